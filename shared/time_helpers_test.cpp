/*
 * Checks the text layouts against a manual clock fixed at 09:05:04 on 7 March 2026, installed for
 * the life of each fixture test, and the DOS conversion with hand-packed values.
 */
#include "shared/time_helpers.h"

#include <gtest/gtest.h>

namespace shared {
namespace {

class TimeTextTest : public ::testing::Test {
 protected:
  // 7 March 2026, 09:05:04.
  platform::ManualClock clock_{platform::EncodeDateTime({2026, 3, 7, 9, 5, 4, 0})};
  // Declared after clock_ because members are built in declaration order, so the clock exists
  // before it is installed.
  platform::ScopedClock use_{clock_};
};

TEST_F(TimeTextTest, KindsOfTheTimeOfDay) {
  EXPECT_EQ(TimeText(1), "09:05:04");
  EXPECT_EQ(TimeText(2), "090504");
  // Kinds 0 and 3 are not among the listed ones and fall to the default "hh:mm".
  EXPECT_EQ(TimeText(0), "09:05");
  EXPECT_EQ(TimeText(3), "09:05");
}

TEST_F(TimeTextTest, KindsOfToday) {
  struct Case {
    int kind;
    std::string want;
  } cases[] = {{1, "07/03/26"},   {2, "070326"},     {3, "260307"},      {4, "07032026"},
               {5, "07/03/2026"}, {0, "07/03/2026"}, {255, "07/03/2026"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(DateText(c.kind), c.want);
  }
}

TEST(SafeFileDateToDateTimeTest, ValidInvalidAndLateDates) {
  EXPECT_EQ(SafeFileDateToDateTime(0), 0);
  // 2024-05-17 13:45:30: date (44 << 9 | 5 << 5 | 17), time (13 << 11 | 45 << 5 | 15).
  const std::uint32_t dos =
      (((44u << 9) | (5u << 5) | 17u) << 16) | ((13u << 11) | (45u << 5) | 15u);
  // DOS years count from 1980, so 44 gives 2024, and seconds are stored halved, so 15 gives 30.
  EXPECT_DOUBLE_EQ(SafeFileDateToDateTime(dos),
                   platform::EncodeDateTime({2024, 5, 17, 13, 45, 30, 0}));
  // Month 0 is rejected.
  EXPECT_EQ(SafeFileDateToDateTime(((44u << 9) | 17u) << 16), 0);
  // 2050-01-02: the top bit is set; read unsigned it is a valid date.
  const std::uint32_t late = ((70u << 9) | (1u << 5) | 2u) << 16;
  EXPECT_DOUBLE_EQ(SafeFileDateToDateTime(late),
                   platform::EncodeDateTime({2050, 1, 2, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace shared
