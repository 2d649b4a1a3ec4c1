/*
 * Keeps local date-times as TDateTime, a count of days from 30 Dec 1899 whose fraction is the time
 * of day. The code converts between TDateTime, broken-down parts and Unix seconds. A process-wide
 * clock pointer picks between the system clock and a ManualClock. With ManualClock, tests move
 * time by calling Advance, which also fires the calling thread's due timers in deadline order.
 */
#include "platform/core/clock.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "platform/core/loop.h"

namespace platform {
namespace {

constexpr std::int64_t kMsPerDayWhole = 86400000;
constexpr double kMsPerDay = static_cast<double>(kMsPerDayWhole);

std::atomic<Clock*> g_clock{nullptr};

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so leap days fall at the end. For 2000-01-01 the result is 10957, and
  // Encode adds 25569 to give 36526.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// 1899-12-30 counted from 1970-01-01.
constexpr std::int64_t kEpochOffsetDays = -25569;

}  // namespace

// The whole part counts days and the size of the fraction the time of day, on both sides of day 0:
// -1.25 is 29/12/1899 06:00, as the date-time type defines it (not 28/12/1899 18:00).
TDateTime EncodeDateTime(const DateTimeParts& p) {
  const std::int64_t days =
      DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) -
      kEpochOffsetDays;
  const double frac =
      (((p.hour * 60.0 + p.minute) * 60.0 + p.second) * 1000.0 + p.msec) / kMsPerDay;
  // Before day 0 the fraction is subtracted: 29/12/1899 06:00 is day -1 with fraction 0.25, giving
  // -1.25.
  return days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
}

DateTimeParts DecodeDateTime(TDateTime t) {
  // Truncation sends every value in (-1, 0) to day 0, so -0.25 decodes like 0.25. The sign is
  // dropped from the fraction.
  const double whole = std::trunc(t);
  auto days = static_cast<std::int64_t>(whole);
  // Whole milliseconds, so 23:59:59.9995 does not become second 60 but the next day.
  auto ms = static_cast<std::int64_t>(std::llround(std::fabs(t - whole) * kMsPerDay));
  // For example, -1.9999999999 rounds to 86400000 ms, which becomes 0 ms on day 0.
  if (ms >= kMsPerDayWhole) {
    ms -= kMsPerDayWhole;
    ++days;  // the next calendar day on either side of day 0
  }
  DateTimeParts p;
  CivilFromDays(days + kEpochOffsetDays, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.msec = static_cast<int>(ms % 1000);
  return p;
}

TDateTime FromUnixTime(std::int64_t seconds) {
  time_t tt = static_cast<time_t>(seconds);
  struct tm tm {};
  // localtime_r keeps the caller's struct, so nothing shared is overwritten.
  localtime_r(&tt, &tm);
  return EncodeDateTime(
      {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0});
}

std::int64_t ToUnixTime(TDateTime t) {
  DateTimeParts p = DecodeDateTime(t);
  struct tm tm {};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  // -1 lets mktime decide daylight saving for the local date.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&tm));
}

int DayOfWeek(TDateTime t) {
  auto days = static_cast<std::int64_t>(std::trunc(t));  // the day DecodeDateTime gives
  // Day 0 (30 Dec 1899) was a Saturday.
  std::int64_t r = (days + 6) % 7;
  // C++ % keeps the dividend's sign, so day -1 gives 5 and then 6, a Friday. Day 0 gives 6 and
  // then 7, a Saturday.
  if (r < 0) r += 7;
  return static_cast<int>(r) + 1;
}

TDateTime SystemClock::Now() const {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t tt = ts.tv_sec;
  struct tm tm {};
  localtime_r(&tt, &tm);
  return EncodeDateTime({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000)});
}

std::uint64_t SystemClock::MonotonicMs() const {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec / 1000000);
}

// Truncation to 32 bits wraps the tick count every 2^32 ms, about 49.7 days.
std::uint32_t SystemClock::TickCount() const { return static_cast<std::uint32_t>(MonotonicMs()); }

ManualClock::ManualClock(TDateTime start, std::uint32_t tick_start)
    : wall_(start), tick_start_(tick_start) {}

TDateTime ManualClock::Now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::uint64_t ManualClock::MonotonicMs() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

std::uint32_t ManualClock::TickCount() const {
  std::lock_guard lock(mutex_);
  // The sum is truncated to 32 bits: 0xFFFFFF00 + 0x200 gives 0x100.
  return static_cast<std::uint32_t>(tick_start_ + mono_);
}

void ManualClock::SetNow(TDateTime now) {
  std::lock_guard lock(mutex_);
  wall_ = now;
}

void ManualClock::Advance(std::uint64_t ms) {
  std::uint64_t target;
  {
    std::lock_guard lock(mutex_);
    target = mono_ + ms;
  }
  MessageLoop& loop = MessageLoop::Current();
  // Step to each due deadline in turn so timers fire in order and see the time they were due at.
  for (;;) {
    std::uint64_t next = loop.NextDeadline();
    {
      std::lock_guard lock(mutex_);
      if (next > target || mono_ >= target) break;
      if (next > mono_) {
        wall_ += static_cast<double>(next - mono_) / kMsPerDay;
        mono_ = next;
      }
    }
    loop.RunDueTimers();
  }
  {
    std::lock_guard lock(mutex_);
    if (target > mono_) {
      wall_ += static_cast<double>(target - mono_) / kMsPerDay;
      mono_ = target;
    }
  }
  // Timers due exactly at the target run here. WakeAll lets other threads' loops run theirs.
  loop.RunDueTimers();
  MessageLoop::WakeAll();
}

// The pointer is atomic, so a clock installed on one thread is seen by the others.
Clock& CurrentClock() {
  static SystemClock system;
  Clock* c = g_clock.load();
  return c != nullptr ? *c : system;
}

void SetClock(Clock* clock) { g_clock.store(clock); }

}  // namespace platform
