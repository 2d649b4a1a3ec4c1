// Unix socket addresses for paths of any length: a path too long for sockaddr_un is reached
// through /proc/self/fd/<folder descriptor>/<name>.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "platform/core/status.h"

namespace platform::service_internal {

class UnixAddress {
 public:
  UnixAddress() = default;
  ~UnixAddress();
  UnixAddress(const UnixAddress&) = delete;
  UnixAddress& operator=(const UnixAddress&) = delete;

  [[nodiscard]] Status Set(const std::string& path);
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof(addr_); }

 private:
  sockaddr_un addr_{};
  int folder_fd_ = -1;  // kept open while the short form is in use
};

}  // namespace platform::service_internal
