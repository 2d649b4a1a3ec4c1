/*
 * Checks whether a file is locked, and names a script's control file from the script's stored
 * modification time and size.
 */
#include "platform/os/files.h"
#include "platform/os/locale_format.h"
#include "shared/path_helpers.h"
#include "shared/time_helpers.h"
#include "updater/update_run.h"

namespace updater {

bool FileIsLocked(const std::string& Name) { return platform::FileInUse(shared::NativePath(Name)); }

std::string ControlFileName(const std::string& BatPath) {
  const std::string path = shared::NativePath(BatPath);
  platform::FileInfo info;
  if (!platform::GetFileInfo(path, &info).ok()) throw UpdaterError("Não encontrou " + BatPath);

  // A non-positive result is passed to the conversion as 0; the stored time keeps only even
  // seconds, so 14:07:09 is named 140708.
  const std::int64_t dos = platform::FileDosDateTime(path);
  const platform::TDateTime written =
      shared::SafeFileDateToDateTime(dos > 0 ? static_cast<std::uint32_t>(dos) : 0);
  return BatPath + "." + platform::FormatDateTime("yyyymmdd'_'hhnnss", written) + "_" +
         std::to_string(info.size) + ".CTL";
}

}  // namespace updater
