#include "platform/service/state_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/os/file_io.h"
#include "platform/os/files.h"
#include "platform/os/sys_calls.h"

namespace platform::service_internal {

Status ReadWholeFile(const std::string& path, std::string* out) {
  Descriptor fd = OpenFile(path, O_RDONLY);
  if (!fd.valid()) return Status::FromErrno("open " + path, errno);
  out->clear();
  if (!ReadAll(fd.get(), out)) return Status::FromErrno("read " + path, errno);
  return Status::Ok();
}

Status ReplaceFile(const std::string& path, const std::string& bytes, unsigned mode) {
  // The umask must not widen or narrow what the caller asked for (0600 for secrets).
  return ReplaceFileContents(path, bytes,
                             {.new_mode = static_cast<mode_t>(mode), .exact_mode = true});
}

Status EnsureFolder(const std::string& path) {
  struct stat st {};
  if (Sys().stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Status(kErrorPathNotFound, path + " is not a folder");
  }
  // Each missing folder from the top down.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string at = path.substr(0, end);
    if (!at.empty() && Sys().mkdir(at.c_str(), 0777) != 0 && errno != EEXIST)
      return Status::FromErrno("create folder " + path, errno);
    if (end == std::string::npos) break;
  }
  if (Sys().chmod(path.c_str(), 0700) != 0) return Status::FromErrno("chmod " + path, errno);
  return Status::Ok();
}

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

FileLock::~FileLock() = default;  // closing releases the lock

Status FileLock::Acquire(const std::string& path) {
  Descriptor fd = OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd.valid()) return Status::FromErrno("open lock " + path, errno);
  int rc;
  do {
    rc = Sys().flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Status::FromErrno("lock " + path, errno);
  fd_ = std::move(fd);
  return Status::Ok();
}

}  // namespace platform::service_internal
