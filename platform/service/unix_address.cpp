/*
 * Fills a sockaddr_un from a path. A path that fits is copied whole; otherwise its folder is
 * opened with O_PATH and the socket is addressed as /proc/self/fd/<fd>/<name>. The folder
 * descriptor is closed when it is replaced or on destruction.
 */
#include "platform/service/unix_address.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/sys_calls.h"

namespace platform::service_internal {

UnixAddress::~UnixAddress() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

Status UnixAddress::Set(const std::string& path) {
  addr_ = {};
  addr_.sun_family = AF_UNIX;
  if (path.size() < sizeof(addr_.sun_path)) {
    std::memcpy(addr_.sun_path, path.c_str(), path.size() + 1);
    return Status::Ok();
  }
  auto slash = path.rfind('/');
  if (slash == std::string::npos)
    return Status(kErrorFilenameExcedRange, "socket name too long: " + path);
  // A socket in the root directory, with its slash at 0, keeps "/" as the folder. For example,
  // "/a/.../sock" with the folder on fd 7 becomes "/proc/self/fd/7/sock".
  std::string folder = path.substr(0, slash == 0 ? 1 : slash);
  if (folder_fd_ >= 0) ::close(folder_fd_);
  folder_fd_ = platform::Sys().open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (folder_fd_ < 0) return Status::FromErrno("open " + folder, errno);
  std::string short_path = "/proc/self/fd/" + std::to_string(folder_fd_) + path.substr(slash);
  if (short_path.size() >= sizeof(addr_.sun_path)) {
    return Status(kErrorFilenameExcedRange, "socket name too long: " + path);
  }
  std::memcpy(addr_.sun_path, short_path.c_str(), short_path.size() + 1);
  return Status::Ok();
}

}  // namespace platform::service_internal
