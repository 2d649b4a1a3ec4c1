// The service side: the dispatcher a service program hands its service main to, the control
// handler and the status reports.
//
// Threads: StartServiceCtrlDispatcher runs on the calling thread (the dispatcher's thread) until
// the service reports stopped; it starts the service main on a thread of its own (the service
// thread) and calls the control handler on the dispatcher's thread, one control at a time. The
// manager that sent a control gets its answer once the handler has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/status.h"
#include "platform/service/service_types.h"

namespace platform {

// args[0] is the service name, then the arguments given to Service::Start.
using ServiceMainFunction = std::function<void(const std::vector<std::string>& args)>;

struct ServiceTableEntry {
  std::string name;
  ServiceMainFunction main;
};

// The environment variables that mark a program started by the manager.
inline constexpr const char* kServiceNameVariable = "PAVRIX_SERVICE_NAME";
inline constexpr const char* kServiceDirVariable = "PAVRIX_SERVICE_DIR";

// True when this process was started by the service manager (the marker is present).
bool StartedByServiceManager();

// Connects to the manager and runs the service whose name the marker gives (the only entry of an
// own-process table serves whatever its name). Fails at once with
// kErrorFailedServiceControllerConnect when the program was not started by the manager. Returns
// once the service has reported stopped and its service main has returned.
[[nodiscard]] Status StartServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table);

using ServiceControlHandler = std::function<void(std::uint32_t control)>;
// 0 is no handle.
using ServiceStatusHandle = std::uintptr_t;

// From the service main: registers the handler of the named service. Fails
// (kErrorServiceDoesNotExist) for a name this process does not run as a service.
[[nodiscard]] Status RegisterServiceCtrlHandler(const std::string& name,
                                                ServiceControlHandler handler,
                                                ServiceStatusHandle* out);

// Publishes the status; what the manager's queries read. Any thread. Reporting stopped lets the
// dispatcher return once the service main has returned.
[[nodiscard]] Status SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

}  // namespace platform
