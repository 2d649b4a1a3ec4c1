// The process's signals. Ctrl-C and the system's termination request (SIGINT, SIGTERM) as a stop
// of the program, a hangup (SIGHUP) as news that never ends it: the signal handler only writes to
// a pipe; the callbacks run in the watching thread's loop.
#pragma once

#include <signal.h>

#include <functional>

#include "platform/core/loop.h"

namespace platform {

// What every program sets first thing: a write to a pipe, console or socket whose reader has
// gone fails with EPIPE instead of ending the program (SIGPIPE), and a hangup (the terminal
// closed, kill -HUP) never ends it. Both are handlers that do nothing, not SIG_IGN, so that the
// programs started from here begin with the default actions again. False (errno set) when a
// handler could not be set.
[[nodiscard]] bool SetProcessSignalPolicy();

// True once SIGINT or SIGTERM has reached the watch in force, from the signal handler itself:
// for a thread that bounds a stop while the watching thread is held up and has not run on_stop.
// A new watch starts it false again. Any thread.
bool StopSignalArrived();

class StopSignalWatch {
 public:
  // One watch per process at a time. Installed() is false when the pipe or a handler could not be
  // set up (errno set); the signals then keep the action they had. on_hangup may be empty: the
  // hangup is then only kept from ending the program. With on_stop empty SIGINT and SIGTERM keep
  // their action (a console tool that simply ends on them).
  StopSignalWatch(MessageLoop& loop, std::function<void()> on_stop,
                  std::function<void()> on_hangup = {});
  ~StopSignalWatch();  // the actions from before the watch again
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;
  bool Installed() const { return read_fd_ >= 0 && set_; }

 private:
  int first_watched() const { return on_stop_ ? 0 : 2; }  // SIGHUP alone without a stop
  MessageLoop& loop_;
  std::function<void()> on_stop_;
  std::function<void()> on_hangup_;
  int read_fd_ = -1;
  struct sigaction before_[3] = {};
  bool set_ = false;
};

}  // namespace platform
