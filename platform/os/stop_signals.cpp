#include "platform/os/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/os/file_io.h"

namespace platform {
namespace {

std::atomic<int> g_write_fd{-1};

void OnSignal(int) {
  const int saved = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    (void)!Sys().write(fd, &byte, 1);
  }
  errno = saved;
}

bool SetHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return Sys().sigaction(SIGINT, &action, nullptr) == 0 &&
         Sys().sigaction(SIGTERM, &action, nullptr) == 0;
}

}  // namespace

StopSignalWatch::StopSignalWatch(MessageLoop& loop, std::function<void()> on_stop)
    : loop_(loop), on_stop_(std::move(on_stop)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_fd_ = fds[0];
  g_write_fd = fds[1];
  loop_.WatchFd(read_fd_, EPOLLIN, [this](std::uint32_t) {
    char buffer[64];
    while (ReadSome(read_fd_, buffer, sizeof buffer) > 0) {
    }
    if (on_stop_) on_stop_();
  });
  (void)SetHandler(OnSignal);
}

StopSignalWatch::~StopSignalWatch() {
  if (read_fd_ < 0) return;
  (void)SetHandler(SIG_DFL);
  const int write_fd = g_write_fd.exchange(-1);
  loop_.UnwatchFd(read_fd_);
  (void)Sys().close(read_fd_);
  if (write_fd >= 0) (void)Sys().close(write_fd);
}

}  // namespace platform
