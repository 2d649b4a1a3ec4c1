// The replacement of one installed file by a new one, keeping a backup of the old one.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/status.h"

namespace updater {

struct ReplaceResult {
  bool moved = false;        // the new file is now at the target
  platform::Status failure;  // why not, when not moved
  bool backup_left = false;  // not moved, and the old file could not be put back
};

// Moves an existing TargetPath to BackupPath (a free name), then SourcePath to TargetPath; moves
// never replace. Existence is the entry itself (a name with "*" or "?" included). When the new file cannot be moved in, the backup goes back to TargetPath.
// A moved library (see IsLibraryExtension) is registered.
[[nodiscard]] ReplaceResult ReplaceInstalledFile(const std::string& SourcePath,
                                                 const std::string& TargetPath,
                                                 const std::string& BackupPath);

// True when Ext occurs in "OCX DLL" (case matters; an empty extension never does).
bool IsLibraryExtension(std::string_view Ext);

}  // namespace updater
