/*
 * Tests the Windows-1252 and UTF-8 helpers: every byte round-trips, unmappable or malformed input
 * becomes '?', UTF-8 is detected, short strings are cut and read back, and case folding, character
 * prefixes and end trimming behave as declared.
 */
#include "platform/core/text.h"

#include <gtest/gtest.h>

#include <array>

namespace platform {
namespace {

// Covers all 256 bytes, including the five undefined ones that map to C1 controls.
TEST(Cp1252, EveryByteRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    std::string one(1, static_cast<char>(b));
    std::string utf8 = Cp1252ToUtf8(one);
    EXPECT_TRUE(IsValidUtf8(utf8));
    EXPECT_EQ(Utf8ToCp1252(utf8), one);
  }
}

TEST(Cp1252, KnownCharacters) {
  struct Case {
    const char* bytes;
    const char* utf8;
  } cases[] = {
      {"N\xC3O", "NÃO"}, {"Aten\xE7\xE3o", "Atenção"}, {"\x80", "€"}, {"\x9F", "Ÿ"},
      {"\xFE", "þ"},     {"\x93x\x94", "“x”"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Cp1252ToUtf8(c.bytes), c.utf8);
    EXPECT_EQ(Utf8ToCp1252(c.utf8), c.bytes);
  }
}

// Each malformed byte or unmappable character gives exactly one '?' and the text around it is
// kept.
TEST(Cp1252, UnmappableAndMalformedBecomeQuestionMarks) {
  EXPECT_EQ(Utf8ToCp1252("a\xE4\xB8\x80"
                         "b"),
            "a?b");  // a CJK character
  EXPECT_EQ(Utf8ToCp1252("a\xFF"
                         "b"),
            "a?b");                      // not UTF-8 at all
  EXPECT_EQ(Utf8ToCp1252("\xC3"), "?");  // cut sequence
}

TEST(Utf8Detection, PlainAsciiIsNotTakenAsUtf8) {
  EXPECT_FALSE(LooksLikeUtf8Text("Ativo=SIM\r\n"));
  EXPECT_TRUE(LooksLikeUtf8Text("Ativo=NÃO"));
  // The same word in Windows-1252 bytes: 0xC3 followed by 'O' is not a valid UTF-8 sequence.
  EXPECT_FALSE(LooksLikeUtf8Text("Ativo=N\xC3O"));
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));      // overlong
}

// "Ã" becomes one byte, so the six characters are six bytes and the cut at 5 drops only "z".
TEST(ShortString, WritesLengthByteAndCutsAtCapacity) {
  std::array<std::uint8_t, 6> out;
  out.fill(0xAA);
  WriteShortString("NÃOxyz", 5, out);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data() + 1), 5), "N\xC3Oxy");
  EXPECT_EQ(ReadShortString(out, 5), "NÃOxy");

  out.fill(0xAA);
  WriteShortString("ab", 5, out);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[3], 0) << "unused bytes are zero";
  EXPECT_EQ(ReadShortString(out, 5), "ab");
}

// The length byte 200 is capped first by the 3 bytes that follow, then by the capacity 2.
TEST(ShortString, ReaderTrustsNeitherLengthByteNorBuffer) {
  std::array<std::uint8_t, 4> in = {200, 'a', 'b', 'c'};
  EXPECT_EQ(ReadShortString(in, 80), "abc");
  EXPECT_EQ(ReadShortString(in, 2), "ab");
  EXPECT_EQ(ReadShortString(std::span<const std::uint8_t>(), 5), "");
}

TEST(CaseFolding, Latin1Letters) {
  EXPECT_EQ(UpperText("ação ÿ"), "AÇÃO Ÿ");
  EXPECT_EQ(LowerText("AÇÃO"), "ação");
  EXPECT_TRUE(EqualsNoCase("JanelaMonitor", "JANELAMONITOR"));
  EXPECT_TRUE(EqualsNoCase("Configuração", "CONFIGURAÇÃO"));
  EXPECT_FALSE(EqualsNoCase("abc", "abd"));
  // Without the ASCII letter check, these would compare equal, since they also differ by 32.
  EXPECT_FALSE(EqualsNoCase("[", "{"));
}

TEST(Utf8Prefix, CountsCharactersAndNeverCutsInsideOne) {
  struct Case {
    std::string_view text;
    std::size_t chars;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"ação", 2, "aç"},
      {"ação", 4, "ação"},
      {"ação", 9, "ação"},
      {"ação", 0, ""},
      {"", 3, ""},
      {"€x", 1, "€"},
      // A stray continuation byte stays with the character before it.
      {"a\x80"
       "b",
       1, "a\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.chars));
    EXPECT_EQ(Utf8Prefix(c.text, c.chars), c.prefix);
  }
}

TEST(TrimControls, BlanksAndControlsGoFromBothEndsOnly) {
  EXPECT_EQ(TrimControls(" \t\r\n\x01 a b \x1f\n"), "a b");
  EXPECT_EQ(TrimControls("ação"), "ação");
  EXPECT_EQ(TrimControls(" \t "), "");
  EXPECT_EQ(TrimControls(""), "");
}

}  // namespace
}  // namespace platform
