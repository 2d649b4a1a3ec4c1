// The program body of PavrixEx: its command line, the console commands on the service manager,
// the application modes and the service shell (service main, control handler, status reports).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/service/service_types.h"

namespace purge {

// The whole program; returns the exit code (0).
int ExecutorMain(const std::vector<std::string>& args);

// Console commands. Texts go to standard output; "/START" and "/STOP" log into
// ErrosPreService.log as well.
void InstallService(std::string_view Switch);
void RemoveService();
void StartServiceCmd(const std::string& Name, bool Silent);
void StopServiceCmd(const std::string& Name, bool Silent);
void WriteUsage();

// Runs the executor window as an application until it ends.
void RunAsApplication();

// The status fields the next report carries (check point rules included).
platform::ServiceStatus NextServiceStatus(const platform::ServiceStatus& current,
                                          platform::ServiceState state, std::uint32_t exit_code,
                                          std::uint32_t wait_hint);

}  // namespace purge
