/*
 * Builds the refusals that both back ends return before they act on a service, each a Status with
 * a fixed code and a message naming the service. The start, control and install checks run their
 * conditions in a set order and stop at the first that fails, so the code reported follows that
 * order.
 */
#include "platform/service/service_preconditions.h"

#include "platform/core/text.h"
#include "platform/service/account_access.h"
#include "platform/service/control_channel.h"
#include "platform/service/systemd_units.h"

namespace platform::service_internal {

Status NotInstalled(const std::string& name) {
  return Status(kErrorServiceDoesNotExist, "service " + name + " is not installed");
}

Status NotRunning(const std::string& name) {
  return Status(kErrorServiceNotActive, "service " + name + " is not running");
}

Status CheckStart(const std::string& name, const ServiceStatus& now,
                  std::optional<ServiceStartType> start_type) {
  if (now.current_state != ServiceState::kStopped) {
    return Status(kErrorServiceAlreadyRunning, "service " + name + " is already running (" +
                                                   ServiceStateName(now.current_state) + ")");
  }
  // An empty start_type never equals kDisabled, so when the start type is unknown the start goes
  // ahead.
  if (start_type == ServiceStartType::kDisabled) {
    return Status(kErrorServiceDisabled, "service " + name + " is disabled");
  }
  return Status::Ok();
}

Status CheckControlNow(const std::string& name, std::uint32_t control, const ServiceStatus& now) {
  // A stopped service is refused here before CheckControl sees the control at all.
  if (now.current_state == ServiceState::kStopped) return NotRunning(name);
  return CheckControl(name, control, now);
}

// Every installed name is compared before any display name, so a config that clashes on both
// reports kErrorServiceExists.
Status CheckNewService(const ServiceConfig& config, const std::vector<ServiceConfig>& installed) {
  for (const auto& o : installed) {
    if (EqualsNoCase(o.name, config.name)) {
      return Status(kErrorServiceExists, "service " + config.name + " already exists");
    }
  }
  for (const auto& o : installed) {
    if (EqualsNoCase(o.display_name, config.display_name)) {
      return Status(kErrorDuplicateServiceName, "display name \"" + config.display_name +
                                                    "\" is already used by service " + o.name);
    }
  }
  return Status::Ok();
}

Status CheckAccountExists(const ServiceConfig& config) {
  // When UnitUser gives no user for the account, there is nothing to look up and the check passes.
  if (UnitUser(config.account).empty()) return Status::Ok();
  ServiceAccount who;
  // The account filled into who is dropped; only whether the lookup succeeded matters.
  if (LookUpServiceAccount(config.name, config.account, &who).ok()) return Status::Ok();
  return Status(kErrorServiceLogonFailed, "install service " + config.name + ": the account \"" +
                                              config.account + "\" does not exist on this machine");
}

}  // namespace platform::service_internal
