// The console switches of PavrixMt: usage, start, stop and remove of the service, and the account
// of its installation.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace monitor {

// Handles the console switches of args (without the program) in order; the first that acts ends
// the process: its exit code is returned then. nullopt: go on with the program.
[[nodiscard]] std::optional<int> p_ProcessCommandLine(const std::vector<std::string>& args,
                                                      const std::string& ServiceName,
                                                      const std::string& RemoveSuffix,
                                                      const std::string& UsageExtra);
// Writes the help text and waits for Enter.
void p_ShowUsage(const std::string& Extra);

}  // namespace monitor
