/*
 * Takes and gives back the run lock. TryAcquire opens or creates the lock file without following a
 * symbolic link and takes a non-blocking exclusive flock, keeping the descriptor only on success.
 * Release unlocks and closes it.
 */
#include "purge/purge_lock.h"

#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/os/file_io.h"

namespace purge {

std::string PurgeRunLock::LockFileFor(const std::string& server_ini) {
  return server_ini + ".expurgo.lock";
}

// A lock already held is released first, so a failed attempt leaves no lock held.
bool PurgeRunLock::TryAcquire(const std::string& lock_file, std::string* why) {
  Release();
  platform::Descriptor fd = platform::OpenFile(lock_file, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd.valid()) {
    if (why) *why = "não abriu " + lock_file + ": " + std::strerror(errno);
    return false;
  }
  if (platform::LockFile(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (why) {
      *why = err == EWOULDBLOCK ? "outro expurgo deste servidor em execução (" + lock_file + ")"
                                : "não travou " + lock_file + ": " + std::strerror(err);
    }
    return false;
  }
  fd_ = std::move(fd);
  return true;
}

void PurgeRunLock::Release() {
  if (!fd_.valid()) return;
  (void)platform::LockFile(fd_.get(), LOCK_UN);
  (void)fd_.reset();
}

}  // namespace purge
