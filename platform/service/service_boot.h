// What the machine's start and stop do with the installed services: at boot every service of
// start type automatic is started, at shutdown every running one is ended, the shutdown control
// first. The administrator's tool runs these from the boot unit.
#pragma once

#include <functional>
#include <string>

#include "platform/service/service_manager.h"

namespace platform {

// How long a start may stay pending without news: the service's wait hint, at least this. A
// service whose check point keeps advancing is waited for up to kBootStartLimitMs.
inline constexpr int kBootMinimumWaitHintMs = 3000;
inline constexpr int kBootStartLimitMs = 120000;
// How long shutdown waits for the services that took the shutdown control, then for the stop of
// the rest.
inline constexpr int kShutdownWaitMs = 20000;
inline constexpr int kShutdownStopWaitMs = 20000;

// One line of progress: what happened to a service. `failure` lines are also in the event log.
using BootProgress = std::function<void(const std::string& line, bool failure)>;

// Starts every installed service of start type automatic that is stopped, in name order, each
// waited for until it runs (see above). A failure is reported, logged to the event log (source
// "pavrix-svc") and does not keep the others from starting. True when every one runs.
bool StartAutomaticServices(ServiceManager& manager, const BootProgress& progress);

// Sends the shutdown control to every running service that accepts it and waits for them
// (kShutdownWaitMs), then stops those still running (kShutdownStopWaitMs). True when every
// service is stopped at the end; what is still running is reported and logged.
bool ShutdownServices(ServiceManager& manager, const BootProgress& progress);

}  // namespace platform
