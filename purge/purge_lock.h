// The lock that keeps two purges of one server from running at once: an exclusive flock on a
// file beside the server ini, held for the whole run (released when the holder ends, also by a
// crash).
#pragma once

#include <string>

#include "platform/os/descriptor.h"

namespace purge {

class PurgeRunLock {
 public:
  // The lock file of a server ini: its path + ".expurgo.lock".
  static std::string LockFileFor(const std::string& server_ini);

  PurgeRunLock() = default;
  ~PurgeRunLock() { Release(); }
  PurgeRunLock(const PurgeRunLock&) = delete;
  PurgeRunLock& operator=(const PurgeRunLock&) = delete;

  // False when another holder has it or the file cannot be opened; *why says which.
  [[nodiscard]] bool TryAcquire(const std::string& lock_file, std::string* why);
  void Release();
  bool Held() const { return fd_.valid(); }

 private:
  platform::Descriptor fd_;
};

}  // namespace purge
