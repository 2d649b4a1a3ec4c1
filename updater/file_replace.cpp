#include "updater/file_replace.h"

#include "platform/os/files.h"
#include "shared/com_helpers.h"
#include "shared/file_helpers.h"
#include "shared/path_helpers.h"

namespace updater {
namespace {

constexpr std::string_view kLibraryExtensions = "OCX DLL";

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
  if (shared::FileExistsPlain(target)) backup_status = platform::MoveFileNoReplace(target, backup);

  const platform::Status moved =
      platform::MoveFileNoReplace(shared::NativePath(SourcePath), target);
  if (moved.ok()) {
    result.moved = true;
    if (IsLibraryExtension(shared::ExtNoDot(TargetPath))) (void)shared::RegisterServer(target);
    return result;
  }
  // A failed backup explains the failed move better than the occupied target does.
  result.failure = backup_status.ok() ? moved : backup_status;
  if (shared::FileExistsPlain(backup) && backup_status.ok()) {
    result.backup_left = !platform::MoveFileNoReplace(backup, target).ok();
  }
  return result;
}

}  // namespace updater
