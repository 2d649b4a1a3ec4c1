#include "updater/file_replace.h"

#include "platform/os/files.h"
#include "shared/com_helpers.h"
#include "shared/path_helpers.h"

namespace updater {
namespace {

constexpr std::string_view kLibraryExtensions = "OCX DLL";

// Whether something stands at path. Not shared::FileExistsPlain: a Linux file name may hold "*" or
// "?", and such an installed file must still be backed up and replaced.
bool EntryAt(const std::string& native_path) { return platform::EntryExists(native_path); }

}  // namespace

bool IsLibraryExtension(std::string_view Ext) {
  return !Ext.empty() && kLibraryExtensions.find(Ext) != std::string_view::npos;
}

ReplaceResult ReplaceInstalledFile(const std::string& SourcePath, const std::string& TargetPath,
                                   const std::string& BackupPath) {
  ReplaceResult result;
  const std::string target = shared::NativePath(TargetPath);
  const std::string backup = shared::NativePath(BackupPath);
  platform::Status backup_status;
  if (EntryAt(target)) backup_status = platform::MoveFileNoReplace(target, backup);

  const platform::Status moved =
      platform::MoveFileNoReplace(shared::NativePath(SourcePath), target);
  if (moved.ok()) {
    result.moved = true;
    if (IsLibraryExtension(shared::ExtNoDot(TargetPath))) (void)shared::RegisterServer(target);
    return result;
  }
  // A failed backup explains the failed move better than the occupied target does.
  result.failure = backup_status.ok() ? moved : backup_status;
  if (backup_status.ok() && EntryAt(backup)) {
    result.backup_left = !platform::MoveFileNoReplace(backup, target).ok();
  }
  return result;
}

}  // namespace updater
