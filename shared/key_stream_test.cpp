#include "shared/key_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/testing.h"

namespace shared {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(KeyStreamDecodeTest, FollowsTheRunningKey) {
  // K = 0x1234: first byte xor 0x12; then K = (0x00 + 0x1234) * 3 + 5 = 0x36A1, xor 0x36.
  EXPECT_EQ(KeyStreamDecode(Bytes{0x00, 0xFF}, 0x1234, 3, 5), (Bytes{0x12, 0xC9}));
  EXPECT_EQ(KeyStreamDecode(Bytes{}, 1, 2, 3), Bytes{});
}

TEST(KeyStreamDecodeTest, RunningKeyWrapsAtSixteenBits) {
  // (0xFF + 0xFFFF) * 0xFFFF + 0xFFFF exceeds even 32 bits; modulo 65536 it is 0xFF01.
  EXPECT_EQ(KeyStreamDecode(Bytes{0xFF, 0x01}, 0xFFFF, 0xFFFF, 0xFFFF), (Bytes{0x00, 0xFE}));
}

TEST(KeyStreamDecodeTest, EncoderIsItsInverse) {
  const Bytes plain = {'s', 'e', 'n', 'h', 'a', 0x00, 0xFF, 0x80};
  for (DecoderKeys k : {kDefaultDecoderKeys, DecoderKeys{0, 0, 0}, DecoderKeys{65535, 65535, 65535},
                        DecoderKeys{1, 3, 5}}) {
    SCOPED_TRACE(std::to_string(k.StartKey) + "/" + std::to_string(k.Mult) + "/" +
                 std::to_string(k.Add));
    const Bytes scrambled = KeyStreamEncode(plain, k.StartKey, k.Mult, k.Add);
    ASSERT_EQ(scrambled.size(), plain.size());
    EXPECT_EQ(KeyStreamDecode(scrambled, k.StartKey, k.Mult, k.Add), plain);
  }
}

TEST(DecodeIniValueTest, ScrambledAndClearValues) {
  const DecoderKeys k = kDefaultDecoderKeys;
  const std::string stored = EncodeIniValue("Segredo123", k);
  ASSERT_EQ(stored[0], '*');
  EXPECT_EQ(stored.size(), 1 + 2 * 10u);
  EXPECT_EQ(DecodeIniValue(stored, k), "Segredo123");
  // The other marker, þ, means the same.
  EXPECT_EQ(DecodeIniValue("þ" + stored.substr(1), k), "Segredo123");
  // A last single digit is ignored.
  EXPECT_EQ(DecodeIniValue(stored + "7", k), "Segredo123");
  // The marker alone is the empty password.
  EXPECT_EQ(DecodeIniValue("*", k), "");
  EXPECT_EQ(DecodeIniValue("", k), "");
  EXPECT_EQ(DecodeIniValue("clear", k), "clear");
  // Another installation's keys give another password.
  EXPECT_NE(DecodeIniValue(stored, DecoderKeys{1, 2, 3}), "Segredo123");
  // Windows-1252 text survives the round trip.
  EXPECT_EQ(DecodeIniValue(EncodeIniValue("ação", k), k), "ação");
}

TEST(DecodeIniValueTest, StoredDigitsFollowTheRunningKey) {
  // Keys 0x1234/3/5 turn the bytes 00 FF into 12 C9 (see KeyStreamDecode above); C9 is "É" in
  // Windows-1252. Written out so the reading does not rest on the encoder.
  const DecoderKeys k{0x1234, 3, 5};
  struct Case {
    std::string stored, want;
  } cases[] = {
      {"*00FF", "\x12É"},  {"*00ff", "\x12É"},  // digits of either case
      {"þ00FF", "\x12É"},                       // the other marker
      {"*00FF7", "\x12É"},                      // a last single digit is ignored
      {"*1G", "\x13"},  // a pair reads its leading hexadecimal digits only: 1G is 01
      {"*G1", "\x12"},  // G1 is 00
      {"*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(DecodeIniValue(c.stored, k), c.want);
  }
}

TEST(DecodeIniValueTest, ClearPasswordStartingWithTheMarkerIsTakenAsScrambled) {
  // The stored form cannot tell them apart; installations avoid such clear passwords.
  EXPECT_TRUE(IsScrambledIniValue("*senha"));
  EXPECT_NE(DecodeIniValue("*senha", kDefaultDecoderKeys), "*senha");
  EXPECT_FALSE(IsScrambledIniValue("senha*"));
}

TEST(ReadDecoderKeysTest, SettingsOverrideTheDefaults) {
  pavrix_testing::TempDir dir;
  const std::string ini = dir.File("PavrixMt.INI");
  DecoderKeys keys{};
  ASSERT_TRUE(ReadDecoderKeys(ini, &keys).ok());  // no file: the defaults
  EXPECT_EQ(keys, kDefaultDecoderKeys);

  pavrix_testing::WriteFileBytes(
      ini, "[Criptografia]\r\nChaveInicial=1\r\nchavemultiplicador= 65535 \r\nChaveSoma=\r\n");
  ASSERT_TRUE(ReadDecoderKeys(ini, &keys).ok());
  EXPECT_EQ(keys, (DecoderKeys{1, 65535, kDefaultDecoderKeys.Add}));
}

TEST(ReadDecoderKeysTest, BadValueKeepsItsDefaultAndIsReported) {
  pavrix_testing::TempDir dir;
  const std::string ini = dir.File("a.ini");
  pavrix_testing::WriteFileBytes(ini,
                                 "[Criptografia]\nChaveInicial=7\nChaveSoma=70000\n"
                                 "ChaveMultiplicador=abc\n");
  DecoderKeys keys{};
  const platform::Status st = ReadDecoderKeys(ini, &keys);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("ChaveSoma"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("ChaveMultiplicador"), std::string::npos) << st.message();
  EXPECT_EQ(keys, (DecoderKeys{7, kDefaultDecoderKeys.Mult, kDefaultDecoderKeys.Add}));
}

}  // namespace
}  // namespace shared
