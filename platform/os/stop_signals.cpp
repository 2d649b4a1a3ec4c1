/*
 * Turns SIGINT, SIGTERM and SIGHUP into bytes on a non-blocking pipe that a message loop watches,
 * so the stop and hang-up callbacks run on the loop rather than inside the signal handler. The
 * handler reaches the pipe through a process-wide write end, which the watch publishes before
 * installing its handlers and clears before closing the pipe. Each wake-up drains the pipe and
 * calls each callback at most once, the hang-up callback first. A separate flag records that a
 * stop arrived, for code that checks it instead of waiting on the loop.
 */
#include "platform/os/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/os/file_io.h"

namespace platform {
namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};  // the stops first
constexpr char kStopByte = 1;
constexpr char kHangupByte = 2;

std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_stop_arrived{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Saves and restores errno because the write can change it under the interrupted code. A write end
// of -1 means no watch exists, so the signal is dropped.
void OnSignal(int signal) {
  const int saved = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    if (signal != SIGHUP) g_stop_arrived = true;
    const char byte = signal == SIGHUP ? kHangupByte : kStopByte;
    (void)!Sys().write(fd, &byte, 1);
  }
  errno = saved;
}

void Nothing(int) {}

bool SetAction(int signal, void (*handler)(int), struct sigaction* before) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return Sys().sigaction(signal, &action, before) == 0;
}

}  // namespace

bool StopSignalArrived() { return g_stop_arrived.load(); }

bool SetProcessSignalPolicy() {
  return SetAction(SIGPIPE, Nothing, nullptr) && SetAction(SIGHUP, Nothing, nullptr);
}

StopSignalWatch::StopSignalWatch(MessageLoop& loop, std::function<void()> on_stop,
                                 std::function<void()> on_hangup)
    : loop_(loop), on_stop_(std::move(on_stop)), on_hangup_(std::move(on_hangup)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_fd_ = fds[0];
  g_stop_arrived = false;
  g_write_fd = fds[1];
  // Reads until ReadSome returns 0 or less, which the non-blocking read end gives once the pipe is
  // empty. Several signals in one burst then fold into one call of each callback.
  loop_.WatchFd(read_fd_, EPOLLIN, [this](std::uint32_t) {
    char buffer[64];
    bool stop = false, hangup = false;
    for (ssize_t n; (n = ReadSome(read_fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) (buffer[i] == kHangupByte ? hangup : stop) = true;
    }
    if (hangup && on_hangup_) on_hangup_();
    if (stop && on_stop_) on_stop_();
  });
  set_ = true;
  for (int i = first_watched(); i < 3; ++i) {
    set_ = SetAction(kWatched[i], OnSignal, &before_[i]) && set_;
  }
}

StopSignalWatch::~StopSignalWatch() {
  if (read_fd_ < 0) return;
  for (int i = first_watched(); i < 3; ++i) {
    (void)Sys().sigaction(kWatched[i], &before_[i], nullptr);
  }
  // Taking the write end out first keeps a late handler from writing to a descriptor that is about
  // to be closed.
  const int write_fd = g_write_fd.exchange(-1);
  loop_.UnwatchFd(read_fd_);
  (void)Sys().close(read_fd_);
  if (write_fd >= 0) (void)Sys().close(write_fd);
}

}  // namespace platform
