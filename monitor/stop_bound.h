// The bound on the monitor's stop: once a stop has been asked for (the bound counts from then,
// even while the thread that would act on it is busy), the window's thread has a few seconds to
// come back and end the window, its own end included. When it does not (it is held up in a call
// that does not return, such as a self-test call into the product's control, or waits for a
// transaction that goes on), the work is abandoned: the guard's own thread says so in the logs and
// the process ends.
//
// Threads: the guard runs a thread of its own from construction to Finish (or destruction); the
// three functions are called on that thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace monitor {

// How long a stop waits for the window's thread before it abandons what that thread is doing.
inline constexpr std::chrono::milliseconds kStopBound{5000};

class StopBound {
 public:
  // stop_requested: polled until it is true. abandon: writes what the logs must say of the
  // abandoned work. end_process: reports the stop and ends the process; it does not return.
  StopBound(std::function<bool()> stop_requested, std::function<void()> abandon,
            std::function<void()> end_process, std::chrono::milliseconds bound = kStopBound);
  ~StopBound();
  StopBound(const StopBound&) = delete;
  StopBound& operator=(const StopBound&) = delete;

  // The window's thread came back and ended the window: nothing is abandoned.
  void Finish();

 private:
  void Guard();
  // Waits up to `ms` for Finish; true when it came.
  bool WaitFinished(std::chrono::milliseconds ms);

  std::function<bool()> stop_requested_;
  std::function<void()> abandon_;
  std::function<void()> end_process_;
  std::chrono::milliseconds bound_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace monitor
