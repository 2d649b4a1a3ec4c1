#include "updater/file_replace.h"

#include "platform/core/crash_point.h"
#include "platform/os/files.h"
#include "shared/com_helpers.h"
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
  const std::string source = shared::NativePath(SourcePath);
  const std::string target = shared::NativePath(TargetPath);
  bool backed_up = false;
  result.failure = platform::ReplaceFileKeepingBackup(source, target,
                                                      shared::NativePath(BackupPath), &backed_up);
  if (!result.failure.ok()) return result;
  result.moved = true;
  if (IsLibraryExtension(shared::ExtNoDot(TargetPath))) {
    platform::CrashPoint("register", target);
    (void)shared::RegisterServer(target);
  }
  result.failure = platform::DeleteFile(source);
  return result;
}

}  // namespace updater
