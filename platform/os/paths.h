// Where things are: the running executable, its folder, the layer's machine-wide folder, and the
// conversion of the system's stored path texts to Linux paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/status.h"

namespace platform {

// The full path of the running executable (from /proc/self/exe); "" when it cannot be read.
std::string AppExeName();
// The folder of the running executable, without a trailing "/", or the override below.
std::string AppFolder();

// Points AppFolder() at another folder (tests); nullopt restores the real one. Any thread, but
// meant to be set before the code under test runs.
void SetAppFolderOverride(std::optional<std::string> folder);
class ScopedAppFolder {
 public:
  explicit ScopedAppFolder(std::string folder) { SetAppFolderOverride(std::move(folder)); }
  ~ScopedAppFolder() { SetAppFolderOverride(std::nullopt); }
  ScopedAppFolder(const ScopedAppFolder&) = delete;
  ScopedAppFolder& operator=(const ScopedAppFolder&) = delete;
};

// The folder of the layer's machine-wide state: $PAVRIX_PLATFORM_DIR, else /var/lib/parvenkom for
// root and ${XDG_STATE_HOME:-$HOME/.local/state}/parvenkom for others (with no HOME, under the
// temporary folder: $TMPDIR, else /tmp). Not created here.
std::string PlatformDir();
// PlatformDir() + "/" + sub (sub may be ""), checked (CheckStateFolder) and then created with
// every missing parent, mode 0700. A folder that fails the check is neither used nor created.
[[nodiscard]] Status EnsurePlatformDir(const std::string& sub, std::string* path_out);

// Whether the state folder `path` may be trusted: what runs or is written from it must be this
// account's or root's choice. The folder, when it exists, and each folder above it up to the
// first one owned by root (that one included) must be owned by root or this process's account
// and writable by no other account (neither for all nor for a group other than root's). A folder
// of root's that others may write is accepted when it is sticky, as /tmp is: there no other
// account can remove or rename what it does not own. Missing folders are judged by the folders
// above them. A link on the way must be owned by root or this account and lie in a folder that
// passes the same test, and the folders it leads to are tested in turn. kErrorAccessDenied naming
// the folder (or link) and why otherwise.
[[nodiscard]] Status CheckStateFolder(const std::string& path);

// A stored path text ("C:\x\y", "EXCLUIDOS\2024\01") as a Linux path: every backslash becomes "/".
// Nothing else is changed; call it right at the file-system call.
std::string ToNativePath(std::string_view stored);

// True for a path that starts with "/".
bool IsAbsolutePath(std::string_view path);

// Creates every missing folder of path (mode 0750 by default, umask applies). Ok when the folder
// exists afterwards; a path part that is a file fails with kErrorPathNotFound (3).
[[nodiscard]] Status CreateFolders(const std::string& path, unsigned mode = 0750);

}  // namespace platform
