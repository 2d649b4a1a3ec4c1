#include "platform/core/crash_point.h"

#ifdef PAVRIX_CRASH_POINTS

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {
namespace {

std::atomic<CrashObserverFn> g_observer{nullptr};
std::atomic<long> g_count{0};
std::atomic<long> g_crash_at{0};
std::string g_trace;  // written once, or by a restart while the process has one thread
std::string g_hold;   // likewise
std::once_flag g_read;

void ReadVariables() {
  const char* at = std::getenv("PAVRIX_CRASH_AT");
  const char* trace = std::getenv("PAVRIX_CRASH_TRACE");
  const char* hold = std::getenv("PAVRIX_CRASH_HOLD");
  g_trace = trace ? trace : "";
  g_hold = hold ? hold : "";
  g_crash_at = at && *at ? std::strtol(at, nullptr, 10) : 0L;
}

// The trace is written with bare system calls: the layer's own file functions pass crash points.
void WriteAll(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The number of lines in the open trace, read from its start.
long CountLines(int fd) {
  long lines = 0;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return lines;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n' ? 1 : 0;
    at += n;
  }
}

// No destructors, no buffers flushed, no atexit: as close to a power cut as a process gets.
[[noreturn]] void Crash() { ::_exit(kCrashExitCode); }

[[noreturn]] void Hold(std::string_view what, std::string_view path) {
  if (!g_trace.empty()) {
    const int fd = ::open(g_trace.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      WriteAll(fd, "hold\t" + std::string(what) + "\t" + std::string(path) + "\t" +
                       std::to_string(::getpid()) + "\n");
      ::close(fd);
    }
  }
  for (;;) ::pause();
}

}  // namespace

CrashObserverFn SetCrashObserverForTesting(CrashObserverFn fn) { return g_observer.exchange(fn); }

void RestartCrashPoints() {
  std::call_once(g_read, [] {});
  ReadVariables();
  g_count = 0;
}

void CrashPoint(std::string_view what, std::string_view path) {
  if (CrashObserverFn observer = g_observer.load()) observer(what, path);
  std::call_once(g_read, ReadVariables);
  if (!g_hold.empty() && path == g_hold) Hold(what, path);
  if (g_trace.empty()) {
    if (++g_count == g_crash_at.load()) Crash();
    return;
  }
  const int fd = ::open(g_trace.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  const long n = CountLines(fd) + 1;
  if (n == g_crash_at.load()) {
    WriteAll(fd, "crash\t" + std::to_string(n) + "\t" + std::to_string(::getpid()) + "\n");
    Crash();
  }
  WriteAll(fd, std::to_string(n) + "\t" + std::string(what) + "\t" + std::string(path) + "\n");
  ::close(fd);
}

}  // namespace platform

#endif
