// How the blocking mode waits: each call gets a deadline and waits with poll() between tries of
// a non-blocking operation, so no call outlasts the component's Timeout.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>

namespace transport {

// The end of a blocking call: Timeout seconds from its start; 0 or less: no limit.
class Deadline {
 public:
  explicit Deadline(int timeout_seconds)
      : limited_(timeout_seconds > 0),
        end_(std::chrono::steady_clock::now() +
             std::chrono::seconds(limited_ ? timeout_seconds : 0)) {}
  // Milliseconds left, for poll(); -1 without a limit.
  int RemainingMs() const {
    if (!limited_) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
  }

 private:
  bool limited_;
  std::chrono::steady_clock::time_point end_;
};

// Waits until fd is ready for `events`: 1 ready (or failed, which the next call reports), 0 the
// time ran out, -1 poll failed (errno).
inline int WaitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, deadline.RemainingMs());
    if (ready >= 0) return ready > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

// Runs a non-blocking operation until it stops saying "would block", waiting for `events` in
// between. Returns the operation's result, or -1 with errno ETIMEDOUT when the time ran out.
template <typename Op>
ssize_t WaitAndRun(int fd, short events, const Deadline& deadline, Op op) {
  for (;;) {
    const ssize_t r = op();
    if (r >= 0 || (errno != EAGAIN && errno != EINTR)) return r;
    if (errno == EINTR) continue;
    const int ready = WaitFor(fd, events, deadline);
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

}  // namespace transport
