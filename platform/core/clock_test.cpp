#include "platform/core/clock.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(DateTime, EncodeDecodeKnownDays) {
  struct Case {
    DateTimeParts p;
    double value;
  } cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
      {{2000, 1, 1, 12, 0, 0, 0}, 36526.5},
      {{2026, 12, 16, 6, 0, 0, 0}, 46372.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_DOUBLE_EQ(EncodeDateTime(c.p), c.value);
    DateTimeParts back = DecodeDateTime(c.value);
    EXPECT_EQ(back.year, c.p.year);
    EXPECT_EQ(back.month, c.p.month);
    EXPECT_EQ(back.day, c.p.day);
    EXPECT_EQ(back.hour, c.p.hour);
  }
}

TEST(DateTime, BeforeDayZeroTheFractionIsStillTheTimeOfDay) {
  // The whole part is the day, the size of the fraction the time of day: -1.25 is 29/12/1899
  // 06:00, not 28/12/1899 18:00.
  struct Case {
    double value;
    DateTimeParts p;
    int day_of_week;
  } cases[] = {
      {-1.25, {1899, 12, 29, 6, 0, 0, 0}, 6},    // a Friday
      {-1.0, {1899, 12, 29, 0, 0, 0, 0}, 6},     // midnight of the same day
      {-1.75, {1899, 12, 29, 18, 0, 0, 0}, 6},   // later that day, not earlier
      {-2.5, {1899, 12, 28, 12, 0, 0, 0}, 5},    // a Thursday
      {-36522.5, {1800, 1, 1, 12, 0, 0, 0}, 4},  // a Wednesday
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const DateTimeParts back = DecodeDateTime(c.value);
    EXPECT_EQ(back.year, c.p.year);
    EXPECT_EQ(back.month, c.p.month);
    EXPECT_EQ(back.day, c.p.day);
    EXPECT_EQ(back.hour, c.p.hour);
    EXPECT_EQ(back.minute, c.p.minute);
    EXPECT_DOUBLE_EQ(EncodeDateTime(c.p), c.value);
    EXPECT_EQ(DayOfWeek(c.value), c.day_of_week);
  }
  // Between -1 and 0 the day is day 0: -0.25 is 30/12/1899 06:00, as 0.25 is.
  const DateTimeParts p = DecodeDateTime(-0.25);
  EXPECT_EQ(p.day, 30);
  EXPECT_EQ(p.hour, 6);
  // The last millisecond before a day rounds into the next calendar day on either side of day 0.
  const DateTimeParts next = DecodeDateTime(-1.9999999999);
  EXPECT_EQ(next.day, 30);
  EXPECT_EQ(next.hour, 0);
}

TEST(DateTime, LastMillisecondOfTheDayStaysInTheDay) {
  TDateTime t = EncodeDateTime({2026, 2, 28, 23, 59, 59, 999});
  DateTimeParts p = DecodeDateTime(t);
  EXPECT_EQ(p.day, 28);
  EXPECT_EQ(p.second, 59);
  EXPECT_EQ(p.msec, 999);
}

TEST(DateTime, DayOfWeekAndUnixRoundTrip) {
  EXPECT_EQ(DayOfWeek(EncodeDateTime({2026, 12, 16})), 4);  // a Wednesday
  EXPECT_EQ(DayOfWeek(0.0), 7);                             // 30 Dec 1899, a Saturday
  TDateTime t = EncodeDateTime({2024, 7, 1, 10, 20, 30, 0});
  EXPECT_NEAR(FromUnixTime(ToUnixTime(t)), t, 1e-9);
}

TEST(ManualClock, TickCountWrapsAt32Bits) {
  ManualClock clock(46000.0, 0xFFFFFF00u);
  EXPECT_EQ(clock.TickCount(), 0xFFFFFF00u);
  clock.Advance(0x200);
  EXPECT_EQ(clock.TickCount(), 0x100u);
  EXPECT_EQ(clock.MonotonicMs(), 0x200u) << "the monotonic scale does not wrap";
}

TEST(ManualClock, WallTimeMovesWithAdvance) {
  ManualClock clock(46000.0);
  clock.Advance(6 * 3600 * 1000);
  EXPECT_NEAR(clock.Now(), 46000.25, 1e-9);
  clock.SetNow(46001.0);
  EXPECT_DOUBLE_EQ(clock.Now(), 46001.0);
}

}  // namespace
}  // namespace platform
