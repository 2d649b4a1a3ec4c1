#include "platform/os/paths.h"
#include "shared/path_helpers.h"

namespace shared {

std::string AppExeName() { return platform::AppExeName(); }

// The platform's application folder (which tests may point elsewhere) is FolderOf(AppExeName).
std::string AppDir() { return AddTrailingBackslash(platform::AppFolder()); }

}  // namespace shared
