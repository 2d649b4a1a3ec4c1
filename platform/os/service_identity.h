// What marks a process as a service: the variables a service manager (ours or the machine's
// systemd) hands the process of a service. A program that a service starts is not that service,
// so every start of a program leaves them out of its environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// True for a variable that names or serves the service a process runs as. The back-end choice
// (PAVRIX_SERVICE_MANAGER) is the machine's, not the service's, and is kept.
bool IsServiceIdentityVariable(std::string_view name);

// This process's environment ("NAME=value" entries) without the service identity variables.
std::vector<std::string> EnvironmentWithoutServiceIdentity();

}  // namespace platform
