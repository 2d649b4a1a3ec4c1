// The systemd back end of the service manager: a service is a unit ("<name>.service"). The units
// this layer installs are files in the unit folder ($PAVRIX_SYSTEMD_UNIT_DIR, by default
// /etc/systemd/system) marked with X-Pavrix-Service; start, stop and status go through systemd's
// D-Bus API, and the controls systemd has no word for (pause, continue, interrogate, the
// user-defined ones) through the service's control channel in its runtime folder
// (/run/parvenkom/<name>/control), where its dispatcher also keeps the status it reported.
#pragma once

#include <memory>
#include <string>

#include "platform/service/service_manager.h"

namespace platform::service_internal {

// How long the back end waits for systemd: a start job to reach the service's dispatcher, a stop
// to begin, a stop during removal to end.
inline constexpr int kSystemdStartTimeoutMs = 30000;
inline constexpr int kSystemdControlTimeoutMs = 30000;
inline constexpr int kSystemdRemoveStopTimeoutMs = 30000;

// $PAVRIX_SYSTEMD_UNIT_DIR or /etc/systemd/system.
std::string SystemdUnitDir();
// True when systemd runs this machine.
bool SystemdRunsTheMachine();

// True while systemd brings the machine down (its SystemState is "stopping"); false where
// systemd does not run or cannot be asked.
bool SystemIsShuttingDown();

// Opens the back end: fails with a clear message when systemd does not run the machine or its
// bus cannot be reached. Any user may open it; only root may change units.
[[nodiscard]] Status OpenSystemdServiceManager(std::unique_ptr<ServiceManager>* out);

}  // namespace platform::service_internal
