/*
 * Checks the NTLM message builders and the two text helpers against fixed bytes, so any change to
 * a layout, an offset or a case rule shows up as a hex mismatch. Messages are Base64-decoded and
 * compared as hex strings. The type-1 and type-3 tests pin every header field. Type-2 tests cover
 * both the lenient DecodeType2 and the strict CheckType2. NthPos and the encoders are checked with
 * small traced cases.
 */
#include "transport/http/ntlm_msgs.h"

#include <gtest/gtest.h>

#include "transport/http/encryption.h"
#include "transport/http/test_hex.h"

namespace transport {
namespace {

using testing::Hex;
using testing::Unhex;

// The expected LM and NT responses in the vector test hold only for this exact challenge.
constexpr TNtlmChallenge kChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// A fresh TEncryption per call, so the tests share no state between decodes.
std::string Decode(const std::string& base64) { return TEncryption().Base64Decode(base64); }
std::string Encode(const std::string& bytes) { return TEncryption().Base64Encode(bytes); }

TEST(NtlmType1Test, BuildsTheNegotiateMessageByteForByte) {
  TNTLM ntlm;
  const std::string msg = Decode(ntlm.Type1Message("host1", "corp"));
  EXPECT_EQ(Hex(msg),
            "4e544c4d53535000"  // "NTLMSSP" and a zero byte
            "01000000"          // type 1
            "03b20000"          // flags
            "0400040025000000"  // domain: 4, 4, offset 37
            "0500050020000000"  // workstation: 5, 5, offset 32
            "484f535431"        // HOST1
            "434f5250");        // CORP
  // The fixed head is 32 bytes, the 5-byte workstation follows at 32 and the 4-byte domain at 37:
  // 32 + 5 + 4 = 41. Nothing is padded after the names, and both come out upper-cased.
  EXPECT_EQ(msg.size(), 41u);
}

TEST(NtlmResponsesTest, MatchThePublishedVersionOneVectors) {
  struct Case {
    const char* password;
    const char* lm;
    const char* nt;
  };
  const Case cases[] = {
      {"Password", "98f0c4d0369b4567fea66138811999832e6e9354604419db",
       "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"},
      {"SecREt01", "c3bb291ad913cd8702723beaecf82ff9eb0b8a50debdf883",
       "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // Each response is 24 bytes, so it compares as 48 hex characters.
    EXPECT_EQ(Hex(TNTLM::LMResponse(c.password, kChallenge)), c.lm);
    EXPECT_EQ(Hex(TNTLM::NTResponse(c.password, kChallenge)), c.nt);
  }
}

TEST(NtlmResponsesTest, LmUpperCasesAndCutsAt14WhileNtTakesThePasswordWhole) {
  EXPECT_EQ(TNTLM::LMResponse("password", kChallenge), TNTLM::LMResponse("PASSWORD", kChallenge));
  EXPECT_NE(TNTLM::NTResponse("password", kChallenge), TNTLM::NTResponse("PASSWORD", kChallenge));
  const std::string fourteen = "ABCDEFGHIJKLMN";
  EXPECT_EQ(TNTLM::LMResponse(fourteen + "O", kChallenge), TNTLM::LMResponse(fourteen, kChallenge));
  // The 13-character prefix must differ from the full 14, which shows the cut falls at exactly 14
  // characters and not earlier.
  EXPECT_NE(TNTLM::LMResponse(fourteen.substr(0, 13), kChallenge),
            TNTLM::LMResponse(fourteen, kChallenge));
  EXPECT_NE(TNTLM::NTResponse(fourteen + "O", kChallenge), TNTLM::NTResponse(fourteen, kChallenge));
}

TEST(NtlmType3Test, BuildsTheAuthenticateMessageByteForByte) {
  TNTLM ntlm;
  const std::string msg =
      Decode(ntlm.Type3Message("Domain", "computer", "User", "Password", kChallenge));
  // After the 64-byte head, the buffers lie in the order domain, user, workstation, LM, NT. That
  // gives 64 + 12 = 76, then 76 + 8 = 84, then 84 + 16 = 100, then 100 + 24 = 124, ending at 148.
  // Domain and workstation are upper-cased; the user keeps its case.
  EXPECT_EQ(Hex(msg),
            "4e544c4d53535000"
            "03000000"
            "1800180064000000"                  // LM response: 24, 24, offset 100
            "180018007c000000"                  // NT response: 24, 24, offset 124
            "0c000c0040000000"                  // domain: 12, 12, offset 64
            "080008004c000000"                  // user: 8, 8, offset 76
            "1000100054000000"                  // workstation: 16, 16, offset 84
            "0000000094000000"                  // session key: empty, offset 148
            "01820000"                          // flags
            "44004f004d00410049004e00"          // DOMAIN
            "5500730065007200"                  // User, case kept
            "43004f004d0050005500540045005200"  // COMPUTER
            "98f0c4d0369b4567fea66138811999832e6e9354604419db"
            "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

TEST(NtlmType3Test, LaysOutBuffersFromTheirLengths) {
  TNTLM ntlm;
  struct Case {
    const char* domain;
    const char* user;
    const char* host;
    int user_off, host_off, lm_off, nt_off, end;
  };
  const Case cases[] = {
      {"D", "ab", "PC", 66, 70, 74, 98, 122},
      {"", "ab", "PC", 64, 68, 72, 96, 120},
  };
  // Reads only the low two bytes of a little-endian offset, which is enough for messages under
  // 65536 bytes.
  auto u16 = [](const std::string& m, std::size_t at) {
    return int(std::uint8_t(m[at])) | (int(std::uint8_t(m[at + 1])) << 8);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("domain '") + c.domain + "'");
    const std::string msg = Decode(ntlm.Type3Message(c.domain, c.host, c.user, "x", kChallenge));
    // Each buffer descriptor holds a 2-byte length, a 2-byte max length and a 4-byte offset, so
    // the offset sits 4 bytes into it. The domain's descriptor starts at 28, so its offset is at
    // 32.
    EXPECT_EQ(u16(msg, 32), 64);
    EXPECT_EQ(u16(msg, 40), c.user_off);
    EXPECT_EQ(u16(msg, 48), c.host_off);
    EXPECT_EQ(u16(msg, 16), c.lm_off);
    EXPECT_EQ(u16(msg, 24), c.nt_off);
    EXPECT_EQ(u16(msg, 56), c.end);
    EXPECT_EQ(int(msg.size()), c.end);
  }
}

TEST(NtlmType3Test, EightBitNamesBecomeTheirByteValuesInUtf16) {
  // "José" travels as its Windows-1252 bytes; é is 0xE9, so its UTF-16 unit is E9 00.
  EXPECT_EQ(Hex(TNTLM::ToUnicode("Jos\xe9")), "4a006f007300e900");
  TNTLM ntlm;
  // The UTF-8 é becomes the single byte E9. With an empty domain the user starts right at 64 and
  // takes 8 bytes.
  const std::string msg = Decode(ntlm.Type3Message("", "PC", "Jos\xc3\xa9", "x", kChallenge));
  EXPECT_EQ(Hex(msg.substr(64, 8)), "4a006f007300e900");
}

// Forty bytes: signature 8, type 4, empty target name 8, flags 4, challenge 8 and 8 zero bytes.
std::string Type2Bytes() {
  return Unhex(
      "4e544c4d53535000"
      "02000000"
      "0000000028000000"
      "01820000"
      "0123456789abcdef"
      "0000000000000000");
}

TEST(NtlmType2Test, TakesTheChallengeFromOffset24) {
  TNTLM ntlm;
  EXPECT_EQ(ntlm.DecodeType2(Encode(Type2Bytes())).Challenge(), kChallenge);
  // A message of 24 bytes or fewer has no challenge: all zero.
  EXPECT_EQ(ntlm.DecodeType2(Encode(Type2Bytes().substr(0, 24))).Challenge(), TNtlmChallenge{});
  // Undecodable text does not throw; the challenge is simply zero.
  EXPECT_EQ(ntlm.DecodeType2("not base64 at all!").Challenge(), TNtlmChallenge{});
}

TEST(NtlmType2Test, CheckRefusesMalformedChallenges) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::string wrong_sig = Type2Bytes();
  wrong_sig[0] = 'X';
  std::string wrong_type = Type2Bytes();
  wrong_type[8] = 3;
  // 32 bytes is the shortest text accepted and 31 is refused. A trailing "!" or a dropped first
  // character makes the Base64 non-canonical.
  const Case cases[] = {
      {Encode(Type2Bytes()), true},
      {Encode(Type2Bytes().substr(0, 32)), true},
      {"", false},
      {Encode(Type2Bytes().substr(0, 31)), false},
      {Encode(wrong_sig), false},
      {Encode(wrong_type), false},
      {Encode(Type2Bytes()) + "!", false},
      {Encode(Type2Bytes()).substr(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TNTLM::CheckType2(c.text).empty(), c.ok) << TNTLM::CheckType2(c.text);
  }
}

TEST(NthPosTest, CountsFromEitherEnd) {
  struct Case {
    const char* sub;
    const char* s;
    int n;
    int pos;
  };
  const Case cases[] = {
      {":", "a:b:c", -1, 4}, {":", "a:b:c", 2, 4}, {":", "a:b:c", 1, 2},    {":", "a:b:c", -2, 2},
      {":", "a:b:c", -3, 0}, {":", "a:b:c", 4, 7}, {":", "abc", 1, 4},      {":", "abc", -1, 0},
      {"aa", "aaa", 2, 2},   {":", "a:b", 0, 0},   {"@", "u:p@h:1", -1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sub) + " in " + c.s + " n " + std::to_string(c.n));
    EXPECT_EQ(NthPos(c.sub, c.s, c.n), c.pos);
  }
}

TEST(EncodeLineTest, Base64AndUuencodeLines) {
  auto line = [](int mode, const std::string& data) {
    return EncodeLine(mode, reinterpret_cast<const std::uint8_t*>(data.data()), int(data.size()));
  };
  EXPECT_EQ(line(1, "abc"), "YWJj");
  EXPECT_EQ(line(1, "a"), "YQ==");
  EXPECT_EQ(line(2, "ab"), "YWI=");
  EXPECT_EQ(line(1, ""), "");
  EXPECT_EQ(line(0, ""), "`");
  // In UUencode the length character for 3 bytes is '#', and an empty line is only its length
  // character "`".
  EXPECT_EQ(line(0, "Cat"), "#0V%T");
  // A short last group is completed with zero bytes, which encode as "`".
  EXPECT_EQ(line(0, "a"), "!80``");
}

TEST(EncodeStreamBase64Test, OneLinePer45Bytes) {
  TMemoryStream stream(std::string(46, 'x'));
  ASSERT_EQ(stream.Seek(10, TSeekOrigin::soBeginning), 10);  // it starts from the start anyway
  const auto lines = EncodeStreamBase64(stream);
  ASSERT_EQ(lines.size(), 2u);
  // 45 bytes give 45 / 3 × 4 = 60 characters; the 46th byte alone gives "eA==".
  EXPECT_EQ(lines[0].size(), 60u);
  EXPECT_EQ(lines[1], "eA==");
  TMemoryStream empty;
  // An empty stream yields no lines at all, not one empty line.
  EXPECT_TRUE(EncodeStreamBase64(empty).empty());
}

}  // namespace
}  // namespace transport
