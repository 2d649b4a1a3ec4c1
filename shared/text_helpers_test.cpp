#include "shared/text_helpers.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/number_helpers.h"
#include "shared/short_text.h"

namespace shared {
namespace {

TEST(ExtractFieldTest, FieldsOfSemicolonAndBlankSeparatedTexts) {
  struct Case {
    std::string s;
    int n;
    char sep;
    std::string want;
  } cases[] = {
      {"a;b", 1, ';', "a"},      {"a;b", 2, ';', "b"},
      {"a;b", 3, ';', ""},       {";;a;;b", 1, ';', "a"},
      {";;a;;b", 2, ';', ""},  // two separators in a row enclose an empty field
      {";;a;;b", 3, ';', "b"},   {";;a;;b", 4, ';', ""},
      {"a;b", 0, ';', "a"},  // N of 1 or less gives the first field
      {"a;b", -5, ';', "a"},     {"", 1, ';', ""},
      {"  a   b ", 1, ' ', "a"}, {"  a   b ", 2, ' ', "b"},  // a run of blanks is one separator
      {"  a   b ", 3, ' ', ""},  {"10:30;11:45", 2, ';', "11:45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.s + "\" field " + std::to_string(c.n) + " sep '" + c.sep + "'");
    EXPECT_EQ(ExtractField(c.s, c.n, c.sep), c.want);
  }
  EXPECT_EQ(ExtractWord("  a   b ", 2), "b");
}

TEST(FieldCountTest, CountsLikeTheFamilyDoes) {
  struct Case {
    std::string s;
    char sep;
    int want;
  } cases[] = {
      {";;a;;b", ';', 5},  // leading separators count, although ExtractField skips them
      {"   ", ';', 0},      {"", ';', 0},    {"abc", ';', 1}, {"a;b;", ';', 3},
      {"  a   b ", ' ', 2}, {"   ", ' ', 0}, {"one", ' ', 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.s + "\"");
    EXPECT_EQ(FieldCount(c.s, c.sep), c.want);
  }
}

TEST(RepeatTextTest, RepeatsOrGivesEmpty) {
  EXPECT_EQ(RepeatText("ab", 3), "ababab");
  EXPECT_EQ(RepeatText("ab", 0), "");
  EXPECT_EQ(RepeatText("ab", -2), "");
  EXPECT_EQ(RepeatText("", 4), "");
}

TEST(ReplaceAllTextTest, ReplacesEveryOccurrenceAndAlwaysEnds) {
  struct Case {
    std::string s, old_text, new_text, want;
  } cases[] = {
      // The search resumes behind the inserted text: a join of neighbours is not rescanned.
      {"aabb", "ab", "", "ab"},
      {"aXa", "a", "aa", "aaXaa"},     // doubles every a once and ends
      {"aab", "ab", "bbaa", "abbaa"},  // restarting from the beginning would never end
      {"Hello HELLO hello", "hello", "x", "x x x"},
      {"água ÁGUA", "água", "w", "w w"},  // Latin-1 letters match without regard to case
      {"abc", "", "x", "abc"},            // an empty search text changes nothing
      {"abc", "z", "x", "abc"},
      {"", "a", "b", ""},
      {"a.b.c", ".", "\\", "a\\b\\c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.s + "\" \"" + c.old_text + "\" -> \"" + c.new_text + "\"");
    EXPECT_EQ(ReplaceAllText(c.s, c.old_text, c.new_text), c.want);
    std::string in_place = c.s;
    ReplaceAllTextInPlace(in_place, c.old_text, c.new_text);
    EXPECT_EQ(in_place, c.want);
  }
}

TEST(TrimTest, BlanksOnlyAndNeverTabs) {
  struct Case {
    std::string s, left, right, both;
  } cases[] = {
      {"   ", " ", "", ""},  // the left trim keeps the last character
      {"", "", "", ""},
      {"a b  ", "a b  ", "a b", "a b"},
      {"  a b", "a b", "  a b", "a b"},
      {"\ta\t", "\ta\t", "\ta\t", "\ta\t"},
      {" x ", "x ", " x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.s + "\"");
    EXPECT_EQ(TrimLeftSpaces(c.s), c.left);
    EXPECT_EQ(TrimRightSpaces(c.s), c.right);
    EXPECT_EQ(TrimSpaces(c.s), c.both);
  }
}

TEST(SimNaoTest, WrittenWithTheTilde) {
  EXPECT_EQ(SimNao(true), "Sim");
  EXPECT_EQ(SimNao(false), "Não");
}

TEST(HexToNumberTest, LeadingRunOfAtMostEightDigits) {
  struct Case {
    std::string s;
    std::uint32_t want;
  } cases[] = {
      {"1G", 1},
      {"G1", 0},
      {"ff", 255},
      {"Ab", 0xAB},
      {"", 0},
      {"FFFFFFFF", 0xFFFFFFFFu},
      {"123456789", 0x12345678u},
      {"0", 0},
      {" 1", 0},  // a blank is not a digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.s + "\"");
    EXPECT_EQ(HexToNumber(c.s), c.want);
  }
}

TEST(WordHalvesTest, SplitsThirtyTwoBits) {
  EXPECT_EQ(HiWordOf(0x12345678u), 0x1234);
  EXPECT_EQ(LoWordOf(0x12345678u), 0x5678);
  EXPECT_EQ(HiWordOf(0xFFFF0000u), 0xFFFF);
  EXPECT_EQ(LoWordOf(0xFFFF0000u), 0);
}

TEST(ShortToInt64Test, ReadsThirtyTwoBitIntegersAndNeverThrows) {
  struct Case {
    std::string s;
    std::int64_t want;
  } cases[] = {
      {"  42 ", 42},
      {"-7", -7},
      {"+5", 5},
      {"$1F", 31},
      {"0x10", 16},
      {"X10", 16},
      {"x1f", 31},
      {"12a", 0},
      {"", 0},
      {"   ", 0},
      {"-", 0},
      {"$", 0},
      {"-$5", 0},
      {"4294967296", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483648LL},
      {"2147483648", 0},
      {"$80000000", 0},  // outside the signed range
      {"1 2", 0},
      {"00000000000000000012"
       "34567",
       12},                           // only the first 20 characters are read
      {"  00000000000000000012", 0},  // cut at 20 first (the 12 is lost), then trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.s + "\"");
    EXPECT_EQ(ShortToInt64(c.s), c.want);
  }
}

TEST(ShortTextTest, CutsToItsCapacityInCharacters) {
  ShortText<5> t("ação e mais");
  EXPECT_EQ(t.str(), "ação ");
  EXPECT_EQ(CharCount(t.str()), 5u);
  t = "abc";
  EXPECT_EQ(t.str(), "abc");
  ShortText<5> copy = t;
  t = "zz";
  EXPECT_EQ(copy.str(), "abc");  // copies keep their own text
  EXPECT_EQ(CutToChars("", 3), "");
  EXPECT_EQ(CutToChars("abc", 0), "");
}

}  // namespace
}  // namespace shared
