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
// root and ${XDG_STATE_HOME:-$HOME/.local/state}/parvenkom for others. Not created here.
std::string PlatformDir();
// PlatformDir() + "/" + sub (sub may be ""), created with every missing parent, mode 0700.
[[nodiscard]] Status EnsurePlatformDir(const std::string& sub, std::string* path_out);

// A stored path text ("C:\x\y", "EXCLUIDOS\2024\01") as a Linux path: every backslash becomes "/".
// Nothing else is changed; call it right at the file-system call.
std::string ToNativePath(std::string_view stored);

// True for a path that starts with "/".
bool IsAbsolutePath(std::string_view path);

// Creates every missing folder of path (mode 0750 by default, umask applies). Ok when the folder
// exists afterwards; a path part that is a file fails with kErrorPathNotFound (3).
[[nodiscard]] Status CreateFolders(const std::string& path, unsigned mode = 0750);

}  // namespace platform
