#include "platform/os/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/core/crash_point.h"
#include "platform/os/sys_calls.h"
#include "platform/os/system_error.h"

namespace platform {
namespace {

std::mutex& OverrideMutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string>& AppFolderOverride() {
  static std::optional<std::string> folder;
  return folder;
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string AppExeName() {
  std::string buf(4096, '\0');
  ssize_t n = platform::Sys().readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string AppFolder() {
  {
    std::lock_guard lock(OverrideMutex());
    if (AppFolderOverride()) return WithoutTrailingSlash(*AppFolderOverride());
  }
  std::string exe = AppExeName();
  std::size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return exe.substr(0, slash);
}

void SetAppFolderOverride(std::optional<std::string> folder) {
  std::lock_guard lock(OverrideMutex());
  AppFolderOverride() = std::move(folder);
}

std::string PlatformDir() {
  if (const char* dir = std::getenv("PAVRIX_PLATFORM_DIR"); dir != nullptr && *dir != '\0') {
    return WithoutTrailingSlash(dir);
  }
  if (geteuid() == 0) return "/var/lib/parvenkom";
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
    return WithoutTrailingSlash(state) + "/parvenkom";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') home = "/tmp";
  return WithoutTrailingSlash(home) + "/.local/state/parvenkom";
}

Status EnsurePlatformDir(const std::string& sub, std::string* path_out) {
  std::string path = PlatformDir();
  if (!sub.empty()) path += "/" + sub;
  Status st = CreateFolders(path, 0700);
  if (!st.ok()) return st;
  if (path_out != nullptr) *path_out = path;
  return Status::Ok();
}

std::string ToNativePath(std::string_view stored) {
  std::string out(stored);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

Status CreateFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return Status(kErrorPathNotFound, "create folder: empty path");
  // Nearly always the folder is there already: one look instead of one per level.
  struct stat whole {};
  if (platform::Sys().stat(path.c_str(), &whole) == 0 && S_ISDIR(whole.st_mode))
    return Status::Ok();
  std::string current;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    current = path.substr(0, next);
    pos = next + 1;
    if (current.empty() || current == "." || current == "..") continue;
    struct stat st {};
    if (platform::Sys().stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return Status(kErrorPathNotFound,
                      "create folder " + path + ": " + current + " is not a folder");
      }
      continue;
    }
    CrashPoint("mkdir", current);
    if (platform::Sys().mkdir(current.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return PathError("create folder", current, errno);
    }
  }
  return Status::Ok();
}

}  // namespace platform
