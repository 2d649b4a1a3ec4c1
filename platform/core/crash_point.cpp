#include "platform/core/crash_point.h"

#ifdef PAVRIX_CRASH_POINTS

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {
namespace {

std::atomic<long> g_count{0};
std::atomic<long> g_crash_at{0};
std::string g_trace;  // written once, or by a restart while the process has one thread
std::once_flag g_read;

void ReadVariables() {
  const char* at = std::getenv("PAVRIX_CRASH_AT");
  const char* trace = std::getenv("PAVRIX_CRASH_TRACE");
  g_trace = trace ? trace : "";
  g_crash_at = at && *at ? std::strtol(at, nullptr, 10) : 0L;
}

}  // namespace

void RestartCrashPoints() {
  std::call_once(g_read, [] {});
  ReadVariables();
  g_count = 0;
}

void CrashPoint(const char* what) {
  std::call_once(g_read, ReadVariables);
  const long n = ++g_count;
  if (!g_trace.empty()) {
    const int fd = ::open(g_trace.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string line = std::to_string(n) + " " + what + "\n";
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  // No destructors, no buffers flushed, no atexit: as close to a power cut as a process gets.
  if (n == g_crash_at.load()) ::_exit(kCrashExitCode);
}

}  // namespace platform

#endif
