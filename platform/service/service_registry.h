// The file registry of the service manager. One folder per service under the services folder,
// named after the service name in lower case:
//   service.conf  the installed configuration (our own line format, read strictly)
//   password      the account's password, 0600, only when one was given
//   process       "pid start_time" of the process the manager started
//   output.log    the program's standard output and error
//   lock          serialises start and removal of this service
//   run/          what the service itself writes, owned by the account it runs as:
//     status      the last status the service published (written by its dispatcher)
//     control     the service's control socket (bound by its dispatcher)
// The services folder holds "lock", which serialises installation and removal. Nothing the
// service's account can write decides what runs or as whom.
#pragma once

#include <optional>
#include <string>

#include "platform/core/status.h"
#include "platform/service/process_identity.h"
#include "platform/service/service_types.h"

namespace platform::service_internal {

inline constexpr std::size_t kMaxServiceNameLength = 80;

// A name of letters, digits, "_", "-" and "." (not starting with "."), at most 80 characters.
[[nodiscard]] Status ValidateServiceName(const std::string& name);
// kErrorInvalidName for a name starting with "-", which systemctl and journalctl take for an
// option; any other name, even one of a unit this layer did not write, passes.
[[nodiscard]] Status RefuseOptionLikeName(const std::string& name);
std::string ServiceKey(const std::string& name);  // lower case: the folder name
// Why a value cannot be written into a service's record or unit: not UTF-8, or a control
// character; with `joins`, also a "\" at its end (a unit would join its next line onto it).
// Empty when it can.
std::string TextFault(const std::string& value, bool joins);
// A configuration either back end installs: a valid name, a display name, an absolute program,
// no line breaks, a known start type, a service of its own process.
[[nodiscard]] Status ValidateServiceConfig(const ServiceConfig& config);

struct ServicePaths {
  std::string folder, config, password, process, output, lock, run, status, control;
};
ServicePaths PathsOf(const std::string& services_dir, const std::string& name);

std::string FormatConfig(const ServiceConfig& config);
// kErrorServiceDatabaseCorrupt with the reason for anything but a well-formed record.
[[nodiscard]] Status ParseConfig(const std::string& text, const std::string& where,
                                 ServiceConfig* out);

// The status line, with the id of the process that wrote it.
std::string FormatStatus(const ServiceStatus& status, pid_t writer);
[[nodiscard]] bool ParseStatus(const std::string& text, ServiceStatus* status, pid_t* writer);

// The status file of the service as its account wrote it (see ReadReportFile): false, and
// logged once, for anything but a small regular file of that account.
[[nodiscard]] bool ReadPublishedStatus(const ServicePaths& paths, std::string* text);

// What a query reads: the published status while the started process lives, else stopped.
ServiceStatus EffectiveStatus(const ServicePaths& paths,
                              std::optional<ProcessIdentity>* process_out = nullptr);

}  // namespace platform::service_internal
