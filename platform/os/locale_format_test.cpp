/*
 * Checks the Brazilian date, time and number formats: pattern formatting against one fixed moment,
 * reading dates back along with the texts that must be refused, writing and reading decimals, and
 * that switching the process locale changes none of the results. At builds each expected moment
 * through EncodeDateTime, so the expected values do not depend on the text parsers under test.
 */
#include "platform/os/locale_format.h"

#include <gtest/gtest.h>

#include <clocale>

namespace platform {
namespace {

// Hour, minute, second and millisecond default to zero, so At(y, mo, d) is midnight of that day.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  DateTimeParts p;
  p.year = y, p.month = mo, p.day = d, p.hour = h, p.minute = mi, p.second = s, p.msec = ms;
  return EncodeDateTime(p);
}

TEST(LocaleFormatTest, DatePatterns) {
  // Day 5, month 3, minute 7 and second 9 are all single digits, so a missing zero pad shows at
  // once; 45 ms must print as "045" under zzz.
  const TDateTime t = At(2024, 3, 5, 14, 7, 9, 45);  // a Tuesday
  struct Case {
    const char* pattern;
    const char* text;
  };
  const Case cases[] = {
      {"ddmmyyyyhhnnss", "05032024140709"},
      {"yyyymmdd_hhnnss", "20240305_140709"},
      {"dd/mm/yyyy", "05/03/2024"},
      {"hh:nn:ss", "14:07:09"},
      {"hh:mm", "14:07"},  // m after an hour is minutes
      {"d/m/yy", "5/3/24"},
      {"DD/MM/YYYY HH:NN:SS.ZZZ", "05/03/2024 14:07:09.045"},
      {"ddd dddd", "ter terça-feira"},
      {"mmm mmmm", "mar março"},
      {"'dia' dd \"de\" mmmm", "dia 05 de março"},
      {"c", "05/03/2024 14:07:09"},
      {"dd-mm", "05-03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(FormatDateTime(c.pattern, t), c.text);
  }
  EXPECT_EQ(DateToText(t), "05/03/2024");
  EXPECT_EQ(TimeToText(t), "14:07:09");
  EXPECT_EQ(DateTimeToText(t), "05/03/2024 14:07:09");
  // At midnight the time part is dropped and only the date remains.
  EXPECT_EQ(DateTimeToText(At(2024, 3, 5)), "05/03/2024");
}

TEST(LocaleFormatTest, TheMachineLocaleChangesNothing) {
  // Passing nullptr only queries the locale; the name is copied because a later setlocale call may
  // overwrite the returned string.
  const char* old = std::setlocale(LC_ALL, nullptr);
  std::string saved = old != nullptr ? old : "C";
  // Either locale will do: the test only needs some locale other than the starting one to be
  // active.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr &&
      std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {
    GTEST_SKIP() << "no other locale installed";
  }
  // No grouping by default, and a decimal comma even where the active locale would write something
  // else.
  EXPECT_EQ(FormatDecimal(1234.5, 2), "1234,50");
  EXPECT_EQ(ParseDecimal("1.5"), 1.5);
  EXPECT_EQ(FormatDateTime("c", At(2024, 12, 31, 23, 59, 58)), "31/12/2024 23:59:58");
  // Puts the saved locale back so later tests start from it.
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(LocaleFormatTest, ReadingDates) {
  struct Case {
    const char* text;
    std::optional<TDateTime> value;
  };
  const Case cases[] = {
      {"05/03/2024", At(2024, 3, 5)},
      {" 5/3/2024 ", At(2024, 3, 5)},
      {"05/03/24", At(2024, 3, 5)},
      {"05/03/99", At(1999, 3, 5)},
      {"29/02/2024 23:59:58", At(2024, 2, 29, 23, 59, 58)},
      {"29/02/2024 8:05", At(2024, 2, 29, 8, 5)},
      {"01/01/2024 00:00:01.5", At(2024, 1, 1, 0, 0, 1, 500)},
      {"29/02/2023", std::nullopt},
      {"31/04/2024", std::nullopt},
      {"2024-03-05", std::nullopt},
      {"05/03/2024 24:00", std::nullopt},
      {"05/03/2024 10:60", std::nullopt},
      {"05/03/2024x", std::nullopt},
      {"05/03/202", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<TDateTime> got = TextToDateTime(c.text);
    // A mismatch in presence ends the test here, so values are compared only when both sides hold
    // one.
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (got) {
      // EXPECT_NEAR compares the two moments as floating values within 1e-9 rather than exactly.
      EXPECT_NEAR(*got, *c.value, 1e-9);
    }
  }
}

TEST(LocaleFormatTest, NumbersUseTheDecimalComma) {
  EXPECT_EQ(FormatDecimal(0, 2), "0,00");
  // 2.5 and -2.5 round away from zero to 3 and -3, while -0.001 rounds to zero and is written
  // without a sign.
  EXPECT_EQ(FormatDecimal(2.5, 0), "3");
  EXPECT_EQ(FormatDecimal(-2.5, 0), "-3");
  EXPECT_EQ(FormatDecimal(-0.001, 2), "0,00");
  EXPECT_EQ(FormatDecimal(1234567.891, 2, true), "1.234.567,89");
  // 999.995 rounded to two places carries into a new thousands group, giving "1.000,00".
  EXPECT_EQ(FormatDecimal(999.995, 2, true), "1.000,00");
  EXPECT_EQ(FormatDecimal(0.05, 1), "0,1");
  EXPECT_EQ(FormatDecimal(12, 3), "12,000");
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"1,5", 1.5},
      {"1.5", 1.5},
      {" -2,25 ", -2.25},
      {"+3", 3.0},
      {"10", 10.0},
      {",5", 0.5},
      {"5,", 5.0},
      {"1,234.5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1e3", std::nullopt},
      {"abc", std::nullopt},
      {",", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The optionals compare equal only when both are nullopt or both hold exactly the same value.
    EXPECT_EQ(ParseDecimal(c.text), c.value);
  }
}

}  // namespace
}  // namespace platform
