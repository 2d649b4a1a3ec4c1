#include "purge/purge_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace purge {

std::string PurgeRunLock::LockFileFor(const std::string& server_ini) {
  return server_ini + ".expurgo.lock";
}

bool PurgeRunLock::TryAcquire(const std::string& lock_file, std::string* why) {
  Release();
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (why) *why = "não abriu " + lock_file + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (why) {
      *why = err == EWOULDBLOCK ? "outro expurgo deste servidor em execução (" + lock_file + ")"
                                : "não travou " + lock_file + ": " + std::strerror(err);
    }
    return false;
  }
  fd_ = fd;
  return true;
}

void PurgeRunLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace purge
