/*
 * Records each change point. An optional in-process observer sees it first. Then, when
 * PAVRIX_CHANGE_TRACE names a file, the lines already in that file give this change its number,
 * all under an exclusive flock that every process using the file shares. The process either
 * appends a crash line and exits, or appends an ordinary line.
 */
#include "platform/os/change_points.h"

#ifdef PAVRIX_CHANGE_POINTS

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/os/os_util.h"

namespace platform {
namespace {

// Null means no observer. It is atomic so that a test can swap it while other threads are noting
// changes.
std::atomic<ChangeObserverFn> g_observer{nullptr};

// The number of lines in the open trace, read from its start.
long CountLines(int fd) {
  long lines = 0;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    // pread reads at `at` without moving the descriptor's offset. A read error ends the count as
    // if the end of the file had been reached.
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return lines;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n' ? 1 : 0;
    at += n;
  }
}

}  // namespace

ChangeObserverFn SetChangeObserverForTesting(ChangeObserverFn fn) {
  return g_observer.exchange(fn);
}

void NoteChange(std::string_view what, const std::string& path) {
  if (ChangeObserverFn observer = g_observer.load()) observer(what, path);
  const char* trace = std::getenv("PAVRIX_CHANGE_TRACE");
  if (trace == nullptr || *trace == '\0') return;
  const int fd = ::open(trace, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The lock is held until close, or _exit, releases it. Counting and appending are therefore one
  // step across processes, so two processes cannot take the same number.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Example: a trace already holding 3 lines gives this change n = 4.
  const long n = CountLines(fd) + 1;
  const char* crash_at = std::getenv("PAVRIX_CRASH_AT_CHANGE");
  if (crash_at != nullptr && std::atol(crash_at) == n) {
    (void)detail::WriteAll(fd,
                           "crash\t" + std::to_string(n) + "\t" + std::to_string(getpid()) + "\n");
    ::_exit(kCrashAtChangeExit);
  }
  (void)detail::WriteAll(fd, std::to_string(n) + "\t" + std::string(what) + "\t" + path + "\n");
  ::close(fd);
}

}  // namespace platform

#endif
