// Wall clock and tick count, injectable so tests drive time instead of sleeping.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {

// Days since 30 Dec 1899, fraction = time of day (local time).
using TDateTime = double;

class Clock {
 public:
  virtual ~Clock() = default;
  // Local wall time.
  virtual TDateTime Now() const = 0;
  // Milliseconds on a steady scale; timers are scheduled on it.
  virtual std::uint64_t MonotonicMs() const = 0;
  // The 32-bit tick count; it wraps.
  virtual std::uint32_t TickCount() const = 0;
  // True when time only moves by Advance (tests): waits advance the clock instead of sleeping.
  virtual bool IsManual() const { return false; }
};

class SystemClock final : public Clock {
 public:
  TDateTime Now() const override;
  std::uint64_t MonotonicMs() const override;
  std::uint32_t TickCount() const override;
};

// Time moves only when the test says so. Advancing fires the due timers of the calling thread's
// loop in deadline order, inside Advance; loops of other threads are woken to run theirs.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TDateTime start = 46000.5, std::uint32_t tick_start = 1000);
  TDateTime Now() const override;
  std::uint64_t MonotonicMs() const override;
  std::uint32_t TickCount() const override;
  bool IsManual() const override { return true; }

  void Advance(std::uint64_t ms);
  void SetNow(TDateTime now);

 private:
  mutable std::mutex mutex_;
  TDateTime wall_;
  std::uint64_t mono_ = 0;
  std::uint32_t tick_start_;
};

// The clock of the process: the system clock unless a test installs another.
Clock& CurrentClock();
void SetClock(Clock* clock);  // nullptr restores the system clock

class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) { SetClock(&clock); }
  ~ScopedClock() { SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// Conversions between TDateTime and the broken-down local date and time.
struct DateTimeParts {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, msec = 0;
};
TDateTime EncodeDateTime(const DateTimeParts& p);
DateTimeParts DecodeDateTime(TDateTime t);
TDateTime FromUnixTime(std::int64_t seconds);  // local time
std::int64_t ToUnixTime(TDateTime t);          // local time
int DayOfWeek(TDateTime t);                    // 1 = Sunday ... 7 = Saturday

}  // namespace platform
