/*
 * Checks the three NTLM primitives against known-answer vectors and against themselves: Base64
 * both ways, MD4 whole and in pieces, and DES under 7-byte keys. Helpers turn results into hex and
 * turn 8-byte DES keys into the 7-byte form DESEncrypt takes, so the DES answers can be given in
 * their usual 8-byte form. Each test reuses one TEncryption across its cases, so state left over
 * from an earlier call would show up in a later result.
 */
#include "transport/http/encryption.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "transport/http/test_hex.h"

namespace transport {
namespace {

using testing::Hex;
using testing::Unhex;

// Runs one Init, Update and Final cycle on a fresh context and returns the digest as hex, the form
// in which the expected values are written.
std::string Md4(TEncryption& enc, const std::string& data) {
  TMD4Context ctx;
  enc.MD4Init(ctx);
  enc.MD4Update(ctx, data.data(), std::uint32_t(data.size()));
  std::string digest;
  enc.MD4Final(ctx, digest);
  return Hex(digest);
}

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  TEncryption enc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(enc.Base64Encode(c.bytes), c.text);
    EXPECT_EQ(enc.Base64Decode(c.text), c.bytes);
  }
}

TEST(Base64Test, AllByteValuesRoundTripWithoutLineBreaks) {
  std::string all(256, '\0');
  std::iota(all.begin(), all.end(), 0);
  TEncryption enc;
  const std::string text = enc.Base64Encode(all);
  // 256 bytes make 86 groups of three, the last one short, so 344 characters; any line break would
  // make the text longer.
  EXPECT_EQ(text.size(), 4u * ((256 + 2) / 3));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(enc.Base64Decode(text), all);
}

// A "=" ends its group: at the third place one byte is kept ("Zm=v" gives "f"), at the first or
// second nothing is; decoding resumes after a padded group, as "Zm8=Zm9v" shows.
TEST(Base64Test, DecodesOnlyCompleteGroupsAndHonoursTheFirstPad) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      {"Zm9vY", "foo"},
      {"Zm9vYm", "foo"},
      {"Zm9vYmE", "foo"},  // leftovers give nothing
      {"=m9v", ""},
      {"Z=9v", ""},  // "=" at the first or second place: none
      {"Zm=v", "f"},
      {"Zm8=Zm9v", "fofoo"},
      {"Zm9v\r\nYmFy", "foobar"},  // characters outside the alphabet are skipped
  };
  TEncryption enc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(enc.Base64Decode(c.text), c.bytes);
  }
}

TEST(Md4Test, MatchesTheStandardSuite) {
  struct Case {
    const char* data;
    const char* digest;
  };
  const Case cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  TEncryption enc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(Md4(enc, c.data), c.digest);
  }
}

TEST(Md4Test, PiecesOfAnySizeGiveTheSameDigestAndFinalClearsTheContext) {
  std::string data(300, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
  TEncryption enc;
  // The totals sit around 56 and 64 bytes, where the final padding spills into an extra block, and
  // the piece sizes cross block edges at different places.
  for (const std::size_t total : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
    const std::string whole = Md4(enc, data.substr(0, total));
    for (const std::size_t piece : {1u, 3u, 17u, 56u, 64u, 100u}) {
      SCOPED_TRACE("total " + std::to_string(total) + " piece " + std::to_string(piece));
      TMD4Context ctx;
      enc.MD4Init(ctx);
      for (std::size_t at = 0; at < total; at += piece) {
        enc.MD4Update(ctx, data.data() + at, std::uint32_t(std::min(piece, total - at)));
      }
      std::string digest;
      enc.MD4Final(ctx, digest);
      EXPECT_EQ(Hex(digest), whole);
      const TMD4Context zero{};
      // MD4Final must leave every byte of the context zero, so it is compared byte by byte with a
      // value-initialised one.
      EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
    }
  }
}

// The 7-byte key whose spread form is the given 8-byte DES key (parity bits dropped).
std::string SevenByteKey(const std::string& key8) {
  // Takes the seven high bits of each of the eight bytes in order: bit n of the result is bit 7 -
  // n % 7 of byte n / 7, so a first byte 0x13 gives 0001001 as the first seven bits.
  std::string key7(7, '\0');
  for (int n = 0; n < 56; ++n) {
    const int bit = (std::uint8_t(key8[std::size_t(n / 7)]) >> (7 - n % 7)) & 1;
    key7[std::size_t(n / 8)] = char(key7[std::size_t(n / 8)] | (bit << (7 - n % 8)));
  }
  return key7;
}

std::array<std::uint8_t, 8> Block(const std::string& hex) {
  const std::string bytes = Unhex(hex);
  std::array<std::uint8_t, 8> block{};
  // The hex text must give at least 8 bytes; only the first 8 are copied.
  std::memcpy(block.data(), bytes.data(), 8);
  return block;
}

TEST(DesTest, MatchesKnownAnswers) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  // The all-zero key encrypting "KGS!@#$%" is what LMResponse computes for each half of an empty
  // password, whose 14 key bytes are all zero.
  const Case cases[] = {
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},  // "Now is t"
      {"0101010101010101", "95f8a5e5dd31d900", "8000000000000000"},
      {"0101010101010101", "0000000000000000", "8ca64de9c1b123a7"},
      {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
      {"0000000000000000", "4b47532140232425", "aad3b435b51404ee"},  // "KGS!@#$%"
  };
  TEncryption enc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string result;
    enc.DESEncrypt(SevenByteKey(Unhex(c.key)), Block(c.plain), result);
    EXPECT_EQ(Hex(result), c.cipher);
  }
}

TEST(DesTest, IgnoresKeyBytesBeyondTheSeventh) {
  TEncryption enc;
  const std::string key = SevenByteKey(Unhex("133457799bbcdff1"));
  std::string a, b;
  enc.DESEncrypt(key, Block("0123456789abcdef"), a);
  // Bytes past the seventh must not change the cipher.
  enc.DESEncrypt(key + "\xff\x01junk", Block("0123456789abcdef"), b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Hex(a), "85e813540f0ab405");
}

}  // namespace
}  // namespace transport
