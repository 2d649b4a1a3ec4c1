// The start and the stop of an opened service, as the monitor's console and its coordination
// transactions both do them. Codes are those of the error table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/service/service_manager.h"

namespace monitor {

// f_ServiceStatus results besides the service states 1 to 7.
inline constexpr int kStatusNoService = 0;
inline constexpr int kStatusNoManager = 255;

// A pending state that lasts longer than this ends the wait with the start/stop error.
inline constexpr std::uint32_t kPendingWaitLimitMs = 120000;
// The start and the stop of an opened service for the console and the coordination
// transactions alike. The wait for the pending state polls once a second through `wait(ms)`,
// which runs the caller's messages (and whatever else the caller serves meanwhile), until the
// state changes, kPendingWaitLimitMs have passed or `stopping()` says the caller is ending.
struct ServiceWait {
  std::function<void(std::uint32_t ms)> wait;
  std::function<bool()> stopping = [] { return false; };
};
// The state, or nullopt when the status cannot be read.
std::optional<platform::ServiceState> QueryServiceState(platform::Service& service);
// 0, kCodeAlreadyRunning, kCodeCannotStart or kCodeStartFailed. With kCodeCannotStart, *reason
// (when given) is what the service manager said; with kCodeStartFailed for a service that ended,
// what kept it from running where the manager can tell (Service::WhyStartEnded).
int StartServiceAndWait(platform::Service& service, const ServiceWait& wait,
                        std::string* reason = nullptr);
// 0, `not_running` when the service is not running, kCodeCannotStop or kCodeStopFailed; *reason
// as for the start.
int StopServiceAndWait(platform::Service& service, const ServiceWait& wait, int not_running,
                       std::string* reason = nullptr);

}  // namespace monitor
