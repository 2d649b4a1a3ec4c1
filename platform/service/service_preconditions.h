// What both back ends check before they act on a service, in one place, so that they refuse alike:
// the same conditions, in the same order, with the same codes and texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/status.h"
#include "platform/service/service_types.h"

namespace platform::service_internal {

// kErrorServiceDoesNotExist: "service <name> is not installed".
[[nodiscard]] Status NotInstalled(const std::string& name);
// kErrorServiceNotActive: "service <name> is not running".
[[nodiscard]] Status NotRunning(const std::string& name);

// A start of a service in state `now`: kErrorServiceAlreadyRunning unless it is stopped, then
// kErrorServiceDisabled when its `start_type` (unknown for a unit of someone else) is disabled.
[[nodiscard]] Status CheckStart(const std::string& name, const ServiceStatus& now,
                                std::optional<ServiceStartType> start_type);

// A control sent to a service in state `now`: kErrorServiceNotActive when it is stopped, then
// what CheckControl says.
[[nodiscard]] Status CheckControlNow(const std::string& name, std::uint32_t control,
                                     const ServiceStatus& now);

// A new service among those installed, compared without regard to case: kErrorServiceExists when
// its name is taken, kErrorDuplicateServiceName when its display name is.
[[nodiscard]] Status CheckNewService(const ServiceConfig& config,
                                     const std::vector<ServiceConfig>& installed);

// The account a new service is to run as exists on this machine (none, or LocalSystem, is whoever
// starts it): kErrorServiceLogonFailed naming it otherwise, at install rather than at each start.
[[nodiscard]] Status CheckAccountExists(const ServiceConfig& config);

}  // namespace platform::service_internal
