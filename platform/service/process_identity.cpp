/*
 * Names a process by its pid together with its start time (field 22 of /proc/<pid>/stat), so a
 * stored identity stops matching once the process ends and its pid is reused. Format and Parse
 * convert an identity to and from the text "pid start_time", and IsAlive reads the live process
 * again and compares start times.
 */
#include "platform/service/process_identity.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace platform::service_internal {

std::string ProcessIdentity::Format() const {
  return std::to_string(pid) + " " + std::to_string(start_time);
}

std::optional<ProcessIdentity> ProcessIdentity::Parse(const std::string& text) {
  std::istringstream in(text);
  long long pid = 0;
  unsigned long long start = 0;
  // Both numbers are required and the pid must be positive; "123 456" gives pid 123 and start time
  // 456.
  if (!(in >> pid >> start) || pid <= 0) return std::nullopt;
  std::string rest;
  // Any trailing token, as in "123 456 x", makes the whole text invalid.
  if (in >> rest) return std::nullopt;
  return ProcessIdentity{static_cast<pid_t>(pid), start};
}

std::optional<ProcessIdentity> IdentifyProcess(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that has gone has no stat file, so the read fails and nullopt is returned.
  if (!std::getline(in, line)) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses: the fields resume after the
  // last ")".
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  fields >> state;
  // Field 3, the state, comes right after ")"; zombie and dead processes count as gone.
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  // Fields 4 to 21, then 22 = start time.
  std::string skip;
  // Eighteen tokens, fields 4 to 21, are skipped so that the next read lands on field 22.
  for (int i = 4; i <= 21; ++i) fields >> skip;
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return ProcessIdentity{pid, start};
}

bool IsAlive(const ProcessIdentity& who) {
  auto now = IdentifyProcess(who.pid);
  // The same pid with a different start time belongs to a later process, not the one recorded.
  return now && now->start_time == who.start_time;
}

}  // namespace platform::service_internal
