// A process named by its id and its start time, so that a recycled process id is not taken for
// the process that had it before.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform::service_internal {

struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot, from /proc/<pid>/stat

  // "pid start_time"
  std::string Format() const;
  static std::optional<ProcessIdentity> Parse(const std::string& text);
};

// The identity of a running process; nullopt when it has gone (zombies included).
std::optional<ProcessIdentity> IdentifyProcess(pid_t pid);
inline ProcessIdentity Self() { return IdentifyProcess(::getpid()).value_or(ProcessIdentity{}); }
// True while that very process runs (not a zombie, not a later process with the same id).
bool IsAlive(const ProcessIdentity& who);

}  // namespace platform::service_internal
