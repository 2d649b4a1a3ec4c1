#include "platform/os/shell_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

int ShellOpen(const std::string& file, const std::string& folder) {
  if (file.empty()) return kErrorFileNotFound;
  SpawnRequest request;
  request.working_folder = folder.empty() ? "" : ToNativePath(folder);
  int ignored = 0;
  if (IsAddress(file)) {
    std::optional<std::string> opener = ResolveProgram("xdg-open", &ignored);
    if (!opener) return kShellNoAssociation;
    request.argv = {*opener, file};
    return ShellResult(SpawnDetached(request));
  }
  std::string path = ToNativePath(file);
  if (!IsAbsolutePath(path) && !request.working_folder.empty())
    path = request.working_folder + "/" + path;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return WinErrorForPath(errno, path);
  if (IsScript(path)) {
    request.argv = {"/bin/sh", path};
    return ShellResult(SpawnDetached(request));
  }
  if (S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) {
    request.argv = {path};
    return ShellResult(SpawnDetached(request));
  }
  std::optional<std::string> opener = ResolveProgram("xdg-open", &ignored);
  if (!opener) return kShellNoAssociation;
  request.argv = {*opener, path};
  return ShellResult(SpawnDetached(request));
}

}  // namespace platform
