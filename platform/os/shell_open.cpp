#include "platform/os/shell_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/core/text.h"
#include "platform/os/paths.h"
#include "platform/os/process.h"
#include "platform/os/system_error.h"

namespace platform {
namespace {

bool IsScript(const std::string& path) {
  std::size_t dot = path.find_last_of('.');
  std::size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = UpperText(std::string_view(path).substr(dot));
  return ext == ".BAT" || ext == ".CMD" || ext == ".SH";
}

// "http:", "mailto:" ...: letters, digits, "+", "-", "." before a colon, at least two of them
// (so that "C:" is a drive, not a scheme).
bool IsAddress(const std::string& s) {
  std::size_t colon = s.find(':');
  if (colon == std::string::npos || colon < 2) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// Shell results are the start codes, except that success is above 32.
int ShellResult(int start_code) { return start_code == 0 ? kShellOpenOk : start_code; }

SpawnRequest InFolder(const std::string& folder) {
  SpawnRequest request;
  request.working_folder = folder.empty() ? "" : ToNativePath(folder);
  return request;
}

// What is opened or run: a web address as given, a file by its path (a relative one taken in the
// request's folder). 0, or the system's code for a file that is not there.
int Target(const std::string& file, const SpawnRequest& request, std::string* target) {
  if (file.empty()) return kErrorFileNotFound;
  if (IsAddress(file)) {
    *target = file;
    return 0;
  }
  std::string path = ToNativePath(file);
  if (!IsAbsolutePath(path) && !request.working_folder.empty())
    path = request.working_folder + "/" + path;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return WinErrorForPath(errno, path);
  *target = path;
  return 0;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

int HandToOpener(SpawnRequest request, const std::string& target) {
  int ignored = 0;
  std::optional<std::string> opener = ResolveProgram("xdg-open", &ignored);
  if (!opener) return kShellNoAssociation;
  request.argv = {*opener, target};
  return ShellResult(SpawnDetached(request));
}

}  // namespace

int ShellOpenDocument(const std::string& file, const std::string& folder) {
  SpawnRequest request = InFolder(folder);
  std::string target;
  if (const int missing = Target(file, request, &target); missing != 0) return missing;
  return HandToOpener(std::move(request), target);
}

int ShellOpenProgram(const std::string& file, const std::string& folder) {
  SpawnRequest request = InFolder(folder);
  std::string target;
  if (const int missing = Target(file, request, &target); missing != 0) return missing;
  if (!IsAddress(file) && IsScript(target)) {
    request.argv = {"/bin/sh", target};
    return ShellResult(SpawnDetached(request));
  }
  if (!IsAddress(file) && IsExecutableFile(target)) {
    request.argv = {target};
    return ShellResult(SpawnDetached(request));
  }
  return HandToOpener(std::move(request), target);
}

}  // namespace platform
