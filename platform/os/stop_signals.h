// Ctrl-C and the system's termination request (SIGINT, SIGTERM) as a stop of the program: the
// signal handler only writes to a pipe; the callback runs in the watching thread's loop.
#pragma once

#include <functional>

#include "platform/core/loop.h"

namespace platform {

class StopSignalWatch {
 public:
  // One watch per process at a time. Installed() is false when the pipe or a handler could not be
  // set up (errno set); the signals then keep their default action.
  StopSignalWatch(MessageLoop& loop, std::function<void()> on_stop);
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;
  bool Installed() const { return read_fd_ >= 0; }

 private:
  MessageLoop& loop_;
  std::function<void()> on_stop_;
  int read_fd_ = -1;
};

}  // namespace platform
