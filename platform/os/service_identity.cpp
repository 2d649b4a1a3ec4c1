#include "platform/os/service_identity.h"

extern char** environ;

namespace platform {
namespace {

// systemd's variables for the main process of a unit (notify socket, watchdog, socket
// activation, the unit's folders, the OnFailure= handler's MONITOR_* and the manager's pids).
constexpr std::string_view kSystemdNames[] = {
    "NOTIFY_SOCKET",   "WATCHDOG_PID",   "WATCHDOG_USEC",           "LISTEN_PID",
    "LISTEN_FDS",      "LISTEN_FDNAMES", "INVOCATION_ID",           "JOURNAL_STREAM",
    "MAINPID",         "MANAGERPID",     "RUNTIME_DIRECTORY",       "STATE_DIRECTORY",
    "CACHE_DIRECTORY", "LOGS_DIRECTORY", "CONFIGURATION_DIRECTORY", "CREDENTIALS_DIRECTORY",
};

constexpr std::string_view kOurPrefix = "PAVRIX_SERVICE_";
constexpr std::string_view kBackEndChoice = "PAVRIX_SERVICE_MANAGER";
constexpr std::string_view kOnFailurePrefix = "MONITOR_";

}  // namespace

bool IsServiceIdentityVariable(std::string_view name) {
  if (name.starts_with(kOurPrefix)) return name != kBackEndChoice;
  if (name.starts_with(kOnFailurePrefix)) return true;
  for (std::string_view n : kSystemdNames) {
    if (name == n) return true;
  }
  return false;
}

std::vector<std::string> EnvironmentWithoutServiceIdentity() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (IsServiceIdentityVariable(entry.substr(0, entry.find('=')))) continue;
    env.emplace_back(entry);
  }
  return env;
}

}  // namespace platform
