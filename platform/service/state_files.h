// Small file helpers of the layer's state folders: whole-file reads, atomic replacement, an
// advisory lock held for a scope, all through the table of system calls (sys_calls.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/core/status.h"
#include "platform/os/descriptor.h"

namespace platform::service_internal {

// The whole file. kErrorFileNotFound when it does not exist.
[[nodiscard]] Status ReadWholeFile(const std::string& path, std::string* out);
// At most this much of a file that another account writes is ever read.
inline constexpr std::size_t kMaxReportBytes = 4096;
// A file that a less-privileged account may write (a service's status report): read only when it
// is a regular file with one name, owned by root, by this process's user or by the owner of the
// folder that holds it (the account the manager gave that folder to), and of at most `limit`
// bytes; never through a link, never waiting on a FIFO or a device. kErrorFileNotFound when it
// does not exist; kErrorInvalidData naming why it was not read otherwise.
[[nodiscard]] Status ReadReportFile(const std::string& path, std::string* out,
                                    std::size_t limit = kMaxReportBytes);
// Says `text` in the layer's log (syslog unless SetServiceLayerLog chose another), once per
// process for each distinct text, so that a poll repeated every second does not flood it.
void LogOnce(const std::string& text);

// Replaces `path` atomically (FileReplacement) by a file of exactly `mode`.
[[nodiscard]] Status ReplaceFile(const std::string& path, const std::string& bytes,
                                 unsigned mode = 0600);
// Creates `path` (and missing parents) with mode 0700 when it does not exist.
[[nodiscard]] Status EnsureFolder(const std::string& path);
// The same for a state folder of the layer (the services folder, the window messages' folder),
// which must first pass CheckStateFolder (paths.h): one that fails is neither used nor created.
[[nodiscard]] Status EnsureStateFolder(const std::string& path);

// Removes the entry `name` of the state folder `folder` (CheckStateFolder first) with everything
// beneath it, each folder opened from the one above (beneath.h): a link put anywhere in it by the
// account a folder was lent to is removed, never followed. Ok when nothing is there.
[[nodiscard]] Status RemoveFromStateFolder(const std::string& folder, const std::string& name);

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
