/*
 * Passes the delay, memory and computer-name calls to the platform layer. It also builds an
 * auto-reset event on a mutex, a condition variable and a flag: Signal sets the flag, and a Wait
 * that returns true clears it.
 */
#include "shared/system_helpers.h"

#include <chrono>

#include "platform/core/loop.h"
#include "platform/os/system_info.h"

namespace shared {

void Delay(std::uint32_t Ms) {
  // Returning here skips the platform call, so no messages run.
  if (Ms == 0) return;
  platform::Delay(Ms);
}

void Event::Signal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = true;
  }
  cv_.notify_one();
}

bool Event::Wait(std::uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers a signal set before the wait began, and spurious wake-ups.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return signaled_; })) {
    return false;
  }
  signaled_ = false;  // auto-reset: one wait consumes one signal
  return true;
}

EventHandle NewEvent() { return std::make_shared<Event>(); }

void SetEvent(const EventHandle& H) {
  if (H) H->Signal();
}

WaitResult WaitEvent(const EventHandle& H, std::uint32_t Ms) {
  if (H) return H->Wait(Ms) ? WaitResult::kSignaled : WaitResult::kTimeout;
  // With no handle, a fresh event that nothing signals makes the call wait the full Ms and report
  // kTimeout.
  Event temporary;
  return temporary.Wait(Ms) ? WaitResult::kSignaled : WaitResult::kTimeout;
}

std::int64_t AvailVirtualMemory() { return platform::AvailVirtualMemory(); }

std::string ComputerNameText() { return platform::ComputerName(); }

}  // namespace shared
