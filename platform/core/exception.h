// The one exception base of the project: every failure raised as an exception derives from it,
// so that a caller can tell the project's failures from the standard library's.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed system call: what failed, with the errno it failed with.
class SystemError : public Exception {
 public:
  SystemError(int error, const std::string& what);
  int Errno() const { return errno_; }

 private:
  int errno_;
};

}  // namespace platform
