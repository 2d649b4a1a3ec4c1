// The replacement of one installed file by a new one, keeping a backup of the old one.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/status.h"

namespace updater {

struct ReplaceResult {
  bool moved = false;        // the new file is now at the target
  platform::Status failure;  // why not, when not moved; when moved, why the new file is still
                             // in the update folder
};

// Puts SourcePath at TargetPath and then removes SourcePath. The installed name never goes
// missing: the new bytes come in beside the target first, an existing target keeps its file under
// BackupPath (a free name), and the new file is renamed over it (platform
// ReplaceFileKeepingBackup). A moved library (see IsLibraryExtension) is registered. The source
// goes last, so that a run ended at any step is finished by the next one, which finds the new
// file still there.
[[nodiscard]] ReplaceResult ReplaceInstalledFile(const std::string& SourcePath,
                                                 const std::string& TargetPath,
                                                 const std::string& BackupPath);

// True when Ext occurs in "OCX DLL" (case matters; an empty extension never does).
bool IsLibraryExtension(std::string_view Ext);

}  // namespace updater
