/*
 * Reads machine and process facts from gethostname, getrlimit and /proc, keeps spare descriptors
 * open on /dev/null, and routes the message beep to a handler set at run time or else to the
 * terminal bell.
 */
#include "platform/os/system_info.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>

#include "platform/os/file_io.h"

namespace platform {
namespace {

// Atomic so a handler can be set on one thread while another beeps.
std::atomic<void (*)(std::uint32_t)> g_beep{nullptr};

// A "Name:   123 kB" line of a /proc file, in bytes; -1 when missing.
std::int64_t ProcField(const char* file, std::string_view name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size(), name) != 0 || line.size() <= name.size() ||
        line[name.size()] != ':')
      continue;
    // stoll skips the spaces and stops at " kB": "VmSize:   123 kB" gives 123 * 1024 = 125952.
    return std::stoll(line.substr(name.size() + 1)) * 1024;
  }
  return -1;
}

}  // namespace

std::string ComputerName() {
  char buf[256] = {};
  // Passing one byte less than the buffer keeps its last zero, so a name that fills it still ends.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::int64_t AvailVirtualMemory() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    std::int64_t used = ProcField("/proc/self/status", "VmSize");
    std::int64_t limit = static_cast<std::int64_t>(lim.rlim_cur);
    // With VmSize unreadable, the whole limit is reported.
    return used < 0 ? limit : std::max<std::int64_t>(0, limit - used);
  }
  std::int64_t avail = ProcField("/proc/meminfo", "MemAvailable");
  std::int64_t swap = ProcField("/proc/meminfo", "SwapFree");
  // A field that is missing counts as 0.
  return std::max<std::int64_t>(0, avail) + std::max<std::int64_t>(0, swap);
}

std::size_t DescriptorLimit() {
  constexpr std::size_t kServiceDefault = 1024;
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kServiceDefault;
  return static_cast<std::size_t>(lim.rlim_cur);
}

void DescriptorReserve::Refill() {
  while (held_.size() < count_) {
    Descriptor fd = OpenFile("/dev/null", O_RDONLY | O_CLOEXEC);
    // Stops at the first failed open, holding fewer than the count.
    if (!fd.valid()) return;
    held_.push_back(std::move(fd));
  }
}

void MessageBeep(std::uint32_t type) {
  if (auto* handler = g_beep.load()) {
    handler(type);
    return;
  }
  // The bell only when standard error is a terminal; the write's result is ignored.
  if (isatty(STDERR_FILENO) == 1) (void)!write(STDERR_FILENO, "\a", 1);
}

void SetBeepHandler(void (*handler)(std::uint32_t type)) { g_beep = handler; }

}  // namespace platform
