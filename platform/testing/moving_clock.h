// A manual clock that moves on by itself, for faults that lie between two readings of the time.
#pragma once

#include <cstdint>

#include "platform/core/clock.h"

namespace pavrix_testing {

// Each reading of the wall time moves it on a millisecond: a value read twice where once was meant
// (a line's day and its stamp) comes out different.
class ClockMovedByEachReading final : public platform::Clock {
 public:
  explicit ClockMovedByEachReading(platform::TDateTime start) : clock_(start) {}
  platform::TDateTime Now() const override {
    const platform::TDateTime now = clock_.Now();
    clock_.Advance(1);
    return now;
  }
  std::uint64_t MonotonicMs() const override { return clock_.MonotonicMs(); }
  std::uint32_t TickCount() const override { return clock_.TickCount(); }
  bool IsManual() const override { return true; }

 private:
  mutable platform::ManualClock clock_;
};

}  // namespace pavrix_testing
