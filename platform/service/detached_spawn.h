// Starts a program detached from the caller: its own session, standard input from /dev/null,
// output appended to a log file, reparented away from the caller (nothing to reap here).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/core/status.h"
#include "platform/service/process_identity.h"

namespace platform::service_internal {

struct DetachedProgram {
  std::string path;               // absolute
  std::vector<std::string> argv;  // argv[0] included
  // "NAME=value", added to (or replacing in) environ, whose service identity variables
  // (platform/os/service_identity.h) are left out: the program is a service of its own.
  std::vector<std::string> extra_env;
  std::string output_path;   // created 0600, appended to
  std::optional<uid_t> uid;  // switch to this user (root callers only)
  std::optional<gid_t> gid;
  std::string user_name;  // whose supplementary groups go with uid
};

// Returns once the program runs (exec succeeded) or with the reason it could not be started.
[[nodiscard]] Status StartDaemon(const DetachedProgram& program, ProcessIdentity* started);

}  // namespace platform::service_internal
