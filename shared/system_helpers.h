// Timing, events and system information.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace shared {

// Waits at least Ms milliseconds while the calling thread's messages keep running (timers,
// sockets and window messages of this thread may re-enter the caller). 0 returns at once.
void Delay(std::uint32_t Ms);

// An auto-reset event, not signalled. Any thread may signal or wait.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Signal();
  // True when signalled within ms milliseconds; the signal is consumed.
  bool Wait(std::uint32_t ms);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signaled_ = false;
};
using EventHandle = std::shared_ptr<Event>;

// The results of WaitEvent, with the system's values.
enum class WaitResult : std::uint32_t {
  kSignaled = 0,
  kTimeout = 258,
  kFailed = 0xFFFFFFFF,
};

EventHandle NewEvent();
void SetEvent(const EventHandle& H);
// Waits up to Ms for H; with no H it just waits Ms milliseconds (and reports the time-out).
WaitResult WaitEvent(const EventHandle& H, std::uint32_t Ms);

// Free virtual address space of the process in bytes.
std::int64_t AvailVirtualMemory();
// The computer's network name; "" when it cannot be read.
std::string ComputerNameText();

}  // namespace shared
