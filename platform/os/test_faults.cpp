/*
 * Builds a table from the real calls with open, read, write, close, copy_file_range, both renames
 * and fsync replaced by functions that read g_faults on each call, so editing g_faults changes the
 * faults at once. Open, read and write share one call counter for interruptions.
 */
#include "platform/os/test_faults.h"

#include <algorithm>
#include <cerrno>

namespace platform {

Faults g_faults;

namespace {

// With eintr_every 3, the 3rd, 6th, 9th counted call fails with EINTR; calls are counted only
// while eintr_every is nonzero.
bool Interrupt() {
  if (g_faults.eintr_every == 0 || ++g_faults.calls % g_faults.eintr_every != 0) return false;
  ++g_faults.interrupted;
  errno = EINTR;
  return true;
}

}  // namespace

SysCalls FaultyCalls() {
  SysCalls calls = RealSysCalls();
  // The entries forward to RealSysCalls(), not Sys(), which would be this very table once in
  // force.
  calls.open = [](const char* path, int flags, mode_t mode) {
    return Interrupt() ? -1 : RealSysCalls().open(path, flags, mode);
  };
  calls.read = [](int fd, void* buffer, std::size_t count) -> ssize_t {
    if (Interrupt()) return -1;
    if (g_faults.read_max != 0) count = std::min(count, g_faults.read_max);
    return RealSysCalls().read(fd, buffer, count);
  };
  calls.write = [](int fd, const void* buffer, std::size_t count) -> ssize_t {
    if (Interrupt()) return -1;
    if (g_faults.write_max != 0) count = std::min(count, g_faults.write_max);
    if (g_faults.enospc_after >= 0) {
      // With enospc_after 100 and 90 written, a 50-byte write moves 10; the next fails with
      // ENOSPC.
      const long room = g_faults.enospc_after - g_faults.written;
      if (room <= 0) {
        errno = ENOSPC;
        return -1;
      }
      count = std::min(count, static_cast<std::size_t>(room));
    }
    const ssize_t n = RealSysCalls().write(fd, buffer, count);
    if (n > 0) g_faults.written += n;
    return n;
  };
  calls.close = [](int fd) {
    // Closes first, so the descriptor is freed even when the failure is reported.
    const int rc = RealSysCalls().close(fd);
    if (!g_faults.close_fails) return rc;
    errno = EIO;
    return -1;
  };
  calls.copy_file_range = [](int in, int out, std::size_t count) -> ssize_t {
    if (!g_faults.no_copy_range) return RealSysCalls().copy_file_range(in, out, count);
    errno = ENOSYS;
    return -1;
  };
  calls.rename_noreplace = [](const char* from, const char* to) {
    if (g_faults.rename_error == 0) return RealSysCalls().rename_noreplace(from, to);
    errno = g_faults.rename_error;
    return -1;
  };
  calls.rename = [](const char* from, const char* to) {
    if (g_faults.replace_error == 0) return RealSysCalls().rename(from, to);
    errno = g_faults.replace_error;
    return -1;
  };
  calls.fsync = [](int fd) {
    if (g_faults.fsync_eintr) {
      // Cleared so the retry reaches fsync_error or the real fsync.
      g_faults.fsync_eintr = false;
      ++g_faults.interrupted;
      errno = EINTR;
      return -1;
    }
    if (g_faults.fsync_error == 0) return RealSysCalls().fsync(fd);
    errno = g_faults.fsync_error;
    return -1;
  };
  return calls;
}

}  // namespace platform
