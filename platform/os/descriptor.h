// A file descriptor closed on every path (through the system call table).
#pragma once

#include <utility>

#include "platform/os/sys_calls.h"

namespace platform {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { (void)reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) (void)reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up the descriptor without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held (its close's result: 0, or -1 with errno) and holds `fd`.
  int reset(int fd = -1) {
    const int rc = fd_ >= 0 ? Sys().close(fd_) : 0;
    fd_ = fd;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace platform
