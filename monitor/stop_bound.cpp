/*
 * Guards the monitor's stop on a thread started by the constructor. Guard polls stop_requested
 * every 50 ms. Once it is true, Guard gives Finish bound more milliseconds, then calls abandon and
 * end_process. A Finish during either wait makes Guard return.
 */
#include "monitor/stop_bound.h"

namespace monitor {
namespace {

// How often the guard looks whether a stop has been asked for.
constexpr std::chrono::milliseconds kStopLook{50};

}  // namespace

// thread_ is declared last, so the callbacks, bound, mutex and flag are all built before Guard
// starts using them.
StopBound::StopBound(std::function<bool()> stop_requested, std::function<void()> abandon,
                     std::function<void()> end_process, std::chrono::milliseconds bound)
    : stop_requested_(std::move(stop_requested)),
      abandon_(std::move(abandon)),
      end_process_(std::move(end_process)),
      bound_(bound),
      thread_([this] { Guard(); }) {}

StopBound::~StopBound() { Finish(); }

void StopBound::Finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool StopBound::WaitFinished(std::chrono::milliseconds ms) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, ms, [this] { return finished_; });
}

void StopBound::Guard() {
  while (!stop_requested_()) {
    if (WaitFinished(kStopLook)) return;
  }
  if (WaitFinished(bound_)) return;
  abandon_();
  end_process_();
}

}  // namespace monitor
