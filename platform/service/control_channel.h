// The control channel between the manager and a running service: a Unix seqpacket socket bound by
// the service's dispatcher. One request (a control code) and one reply (a result code and the
// status after the handler ran) per connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/core/status.h"
#include "platform/service/service_types.h"

namespace platform::service_internal {

inline constexpr std::uint32_t kControlMagic = 0x50565343;  // "PVSC"

struct ControlRequest {
  std::uint32_t magic = kControlMagic;
  std::uint32_t control = 0;
};

struct ControlReply {
  std::uint32_t magic = kControlMagic;
  std::int32_t code = 0;
  std::uint32_t fields[7] = {};
};

void StatusToFields(const ServiceStatus& s, std::uint32_t (&f)[7]);
ServiceStatus StatusFromFields(const std::uint32_t (&f)[7]);

// Whether a service in state `now` takes `control` (interrogate always; others as its accepted
// controls say, none while start or stop pending): kErrorInvalidServiceControl or
// kErrorServiceCannotAcceptCtrl otherwise.
[[nodiscard]] Status CheckControl(const std::string& name, std::uint32_t control,
                                  const ServiceStatus& now);

// Sends one control and waits up to timeout_ms for the reply. The control goes only to the
// service's own process `expected`: a socket held by any other process (what a link planted at
// the socket's name leads to) is refused with kErrorAccessDenied naming that process.
[[nodiscard]] Status SendControl(const std::string& socket_path, const std::string& service,
                                 pid_t expected, std::uint32_t control, int timeout_ms,
                                 ServiceStatus* out);

}  // namespace platform::service_internal
