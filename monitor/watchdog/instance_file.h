// The instance folder "Parvenkom.mon" and its ".#i#" files: one small ini per watched server
// instance, [Instancia] Config (the server's ini) and Exec (the server's program).
#pragma once

#include <string>
#include <vector>

#include "platform/core/status.h"

namespace monitor {

inline constexpr const char* kInstanceExtension = ".#i#";

struct InstanceEntry {
  std::string FileName;     // the instance file's name, without folder
  std::string Path;         // its full path
  std::string Config;       // [Instancia] Config, with its default
  std::string Exec;         // [Instancia] Exec, with its default
  std::string ServiceName;  // [Servico] ServiceName of Config, "" when missing
  // Whether Config could be read (a missing one can: its keys take their defaults); a FIFO, a
  // link of another account or an endless file in its place cannot, and says why.
  platform::Status ConfigStatus;
};

// The instance files of the folder, in the order the system lists them: names ending in ".#i#"
// (without regard to case) that are regular files (not links) of this process's user or root.
// Files of other users are left out: they could point the monitor at any service; so are names
// holding a "\", which the family's paths take for a separator.
std::vector<std::string> ListInstanceFiles(const std::string& folder);

// Reads one instance file. default_exec is the watched server's program set at start.
InstanceEntry ReadInstanceFile(const std::string& folder, const std::string& file_name,
                               const std::string& default_exec);

}  // namespace monitor
