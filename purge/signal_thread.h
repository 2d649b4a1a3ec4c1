// The stop signals of the application modes ("/RUN", "/EXEC", "/FORCE"), watched on a thread of
// their own: a purge that waits for the database sees the stop at once through Stopped(), and the
// callbacks run later on the window's loop.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/core/loop.h"

namespace purge {

class SignalThread {
 public:
  // Returns once the signals are watched. on_stop (SIGINT, SIGTERM) and on_hangup (SIGHUP) are
  // posted to target.
  SignalThread(platform::MessageLoop& target, std::function<void()> on_stop,
               std::function<void()> on_hangup);
  ~SignalThread();
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

  // Any thread.
  bool Stopped() const { return stopped_.load(); }

 private:
  platform::MessageLoop& target_;
  std::function<void()> on_stop_;
  std::function<void()> on_hangup_;
  std::atomic<bool> stopped_{false};
  std::atomic<platform::MessageLoop*> watcher_{nullptr};
  std::thread thread_;
};

}  // namespace purge
