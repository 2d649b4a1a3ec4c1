// Values: conversions, the fixed-width date-time text, conversion to a field's type.
#include "platform/db/value.h"

#include <gtest/gtest.h>

#include "platform/db/datetime_text.h"
#include "platform/db/error.h"

namespace platform::db {
namespace {

// Each case is rendered, parsed back and rendered again, so both directions agree on the text. Day
// 40543 is 31 Dec 2010: 86399999.6 ms into it rounds to 86400000 ms, a whole day, which carries
// the last case to 1 Jan 2011.
TEST(DateTimeText, FixedWidthTextRoundTrips) {
  struct Case {
    TDateTime t;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "1899-12-30 00:00:00.000"},
      {2.5, "1900-01-01 12:00:00.000"},
      {-1.25, "1899-12-29 06:00:00.000"},  // before day 0 the fraction still counts forward
      {39910.75, "2009-04-07 18:00:00.000"},
      {40543.0 + (86399999.0 / 86400000.0), "2010-12-31 23:59:59.999"},
      {40543.0 + (86399999.6 / 86400000.0), "2011-01-01 00:00:00.000"},  // rounds to the next day
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DateTimeToIsoText(c.t), c.text);
    auto back = IsoTextToDateTime(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(DateTimeToIsoText(*back), c.text);
    EXPECT_TRUE(IsFixedWidthDateTime(c.text));
  }
  // Rejected are a day the month lacks, hour 24, the display order, a zone offset and trailing
  // text.
  for (const char* bad : {"2009-02-30 00:00:00.000", "2009-04-07 24:00:00", "07/04/2009", "",
                          "2009-04-07 10:00:00+02", "2009-04-07x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsoTextToDateTime(bad).has_value());
  }
  // More than three fraction digits are accepted when parsing, but the rendered text keeps three.
  EXPECT_EQ(DateTimeToIsoText(*IsoTextToDateTime("2009-04-07 10:20:30.123456")),
            "2009-04-07 10:20:30.123");
  EXPECT_FALSE(IsFixedWidthDateTime("2009-04-07 10:20:30"));
}

TEST(Value, ConversionsAndTheirFailures) {
  EXPECT_EQ(Value().AsInteger(), 0);
  EXPECT_EQ(Value().AsString(), "");
  EXPECT_EQ(Value(" 42 ").AsInteger(), 42);
  // Text may use ',' as the decimal separator, and AsString writes floats with ',' too.
  EXPECT_EQ(Value("2,5").AsFloat(), 2.5);
  EXPECT_EQ(Value(2.5).AsString(), "2,5");
  EXPECT_EQ(Value(2.5).AsInteger(), 2);  // to nearest, ties to even
  EXPECT_EQ(Value(3.5).AsInteger(), 4);
  EXPECT_TRUE(Value("True").AsBoolean());
  EXPECT_FALSE(Value("0").AsBoolean());
  // Day 39910 is 7 Apr 2009 and .75 of a day is 18:00; a date-time at midnight prints the date
  // alone.
  EXPECT_EQ(Value::DateTime(39910.75).AsString(), "07/04/2009 18:00:00");
  EXPECT_EQ(Value::DateTime(39910.0).AsString(), "07/04/2009");
  EXPECT_EQ(Value("07/04/2009 18:00:00").AsDateTime(), 39910.75);
  EXPECT_EQ(Value("2009-04-07 18:00:00.000").AsDateTime(), 39910.75);
  EXPECT_THROW((void)Value("abc").AsInteger(), DbError);
  EXPECT_THROW((void)Value("abc").AsDateTime(), DbError);
  // 1e300 is beyond the 64-bit range, so AsInteger raises instead of producing a number.
  EXPECT_THROW((void)Value(1e300).AsInteger(), DbError);
}

TEST(Value, ConvertedToTheFieldsType) {
  EXPECT_EQ(ConvertForField(Value("12"), FieldType::kInteger), Value(12));
  EXPECT_EQ(ConvertForField(Value(12), FieldType::kString), Value("12"));
  // Unlike AsString, conversion to a string field writes a float with '.' and a date-time in the
  // fixed-width ISO form.
  EXPECT_EQ(ConvertForField(Value(1.5), FieldType::kString), Value("1.5"));
  EXPECT_EQ(ConvertForField(Value("07/04/2009"), FieldType::kDateTime), Value::DateTime(39910));
  EXPECT_EQ(ConvertForField(Value::DateTime(39910.75), FieldType::kString),
            Value("2009-04-07 18:00:00.000"));
  EXPECT_EQ(ConvertForField(Value(), FieldType::kInteger), Value());
  EXPECT_EQ(ConvertForField(Value(1), FieldType::kBoolean), Value(true));
  EXPECT_THROW((void)ConvertForField(Value("x"), FieldType::kInteger), DbError);
}

}  // namespace
}  // namespace platform::db
