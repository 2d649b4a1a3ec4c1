// The installation of one new file in place of an installed one, keeping a backup of the old one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/core/status.h"
#include "platform/os/beneath.h"

namespace updater {

struct ReplaceResult {
  bool moved = false;        // the new file is now at the target
  platform::Status failure;  // why not, when not moved; when moved, why the new file is still
                             // in the update folder
  bool refused = false;      // the new file itself was refused (not a file, a plant)
  // The new file's permission bits and those of the installed copy (see InstalledMode).
  mode_t source_mode = 0;
  mode_t installed_mode = 0;
};

// The permission bits of an installed copy: the new file's, without the set-user-id and
// set-group-id bits and without write for the group and for others.
mode_t InstalledMode(mode_t source_mode);

// Installs the file Name of NewFiles at TargetPath and then removes it from NewFiles. The new file
// is read through its descriptor under NewFiles' rules (no link, no FIFO, no second name of
// another file where another account writes) and written as a new file of this process's account
// (a new inode with one link, InstalledMode, the new file's times) beside the target under a
// temporary name, flushed. The installed name never goes missing: an existing target keeps its
// file under BackupPath (a free name in the same folder; a second link, or a copy where the file
// system has none) and the copy is renamed over it. A moved library (see IsLibraryExtension) is
// registered. The new file goes last, so that a run ended at any step is finished by the next
// one, which finds it still there.
[[nodiscard]] ReplaceResult ReplaceInstalledFile(const platform::CheckedFolder& NewFiles,
                                                 const std::string& Name,
                                                 const std::string& TargetPath,
                                                 const std::string& BackupPath);

// True when Ext occurs in "OCX DLL" (case matters; an empty extension never does).
bool IsLibraryExtension(std::string_view Ext);

}  // namespace updater
