#include "platform/os/shell_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/core/text.h"
#include "platform/os/paths.h"
#include "platform/os/process.h"
#include "platform/os/sys_calls.h"
#include "platform/os/system_error.h"

namespace platform {
namespace {

constexpr int kOpenerVerdictMs = 3000;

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
  if (platform::Sys().stat(path.c_str(), &st) != 0) return WinErrorForPath(errno, path);
  // Absolute, so that a name such as "-v" never reads as an option of the opener or the shell,
  // and the started program, in its own folder, still finds it.
  if (!IsAbsolutePath(path)) {
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).string();
    path = ec ? "./" + path : std::move(absolute);
  }
  *target = path;
  return 0;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return platform::Sys().stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         platform::Sys().access(path.c_str(), X_OK) == 0;
}

// The opener ends at once with its verdict when nothing can open the document (exit 2: not
// there, others: no program or its start failed); one still running has handed it on.
int HandToOpener(SpawnRequest request, const std::string& target) {
  int ignored = 0;
  std::optional<std::string> opener = ResolveProgram("xdg-open", &ignored);
  if (!opener) return kShellNoAssociation;
  request.argv = {*opener, target};
  Process process;
  if (const int code = Spawn(request, &process); code != 0) return code;
  if (!process.Wait(kOpenerVerdictMs) || !process.ExitCodeKnown() || process.ExitCode() == 0)
    return kShellOpenOk;  // a process still running is given to the background reaper
  return process.ExitCode() == 2 ? kErrorFileNotFound : kShellNoAssociation;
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
