// Ctrl-C and the system's termination request (SIGINT, SIGTERM) as a stop of the monitor: the
// signal handler only writes to a pipe; the callback runs in the watching thread's loop.
#pragma once

#include <functional>

#include "platform/core/loop.h"

namespace monitor {

class StopSignalWatch {
 public:
  // One watch per process at a time.
  StopSignalWatch(platform::MessageLoop& loop, std::function<void()> on_stop);
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

 private:
  platform::MessageLoop& loop_;
  std::function<void()> on_stop_;
  int read_fd_ = -1;
};

}  // namespace monitor
