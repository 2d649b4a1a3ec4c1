// The account a service runs as, and whether it can reach the folders and files its service needs:
// named as the cause before a start, instead of a failure inside the service that hides it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/core/status.h"
#include "platform/service/service_types.h"

namespace platform::service_internal {

struct ServiceAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the supplementary groups, the primary one included
};

// The account `account` (a "DOMAIN\" prefix ignored) of service `service`:
// kErrorServiceLogonFailed when it does not exist.
[[nodiscard]] Status LookUpServiceAccount(const std::string& service, const std::string& account,
                                          ServiceAccount* out);

// Whether `who` may pass through every folder down to `path` and use `path` itself as `mode`
// asks (R_OK, W_OK, X_OK bits), by the permission bits. kErrorAccessDenied naming the folder
// or file, the account and `what` (what the service needs it for) otherwise.
[[nodiscard]] Status CheckAccountReaches(const ServiceAccount& who, const std::string& path,
                                         int mode, const std::string& service,
                                         const std::string& what);

}  // namespace platform::service_internal
