// Small file helpers of the layer's state folders: whole-file reads, atomic replacement, an
// advisory lock held for a scope, all through the table of system calls (sys_calls.h).
#pragma once

#include <functional>
#include <string>

#include "platform/core/status.h"
#include "platform/os/descriptor.h"

namespace platform::service_internal {

// The whole file. kErrorFileNotFound when it does not exist.
[[nodiscard]] Status ReadWholeFile(const std::string& path, std::string* out);
// Replaces `path` atomically (FileReplacement) by a file of exactly `mode`.
[[nodiscard]] Status ReplaceFile(const std::string& path, const std::string& bytes,
                                 unsigned mode = 0600);
// Creates `path` (and missing parents) with mode 0700 when it does not exist.
[[nodiscard]] Status EnsureFolder(const std::string& path);

// Looks at done() in short steps until it is true or timeout_ms have passed; true when done.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms);

// An exclusive flock on `path` (created 0600) while the object lives.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  [[nodiscard]] Status Acquire(const std::string& path);

 private:
  Descriptor fd_;
};

}  // namespace platform::service_internal
