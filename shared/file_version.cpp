/*
 * Reads a file's four version numbers through the platform layer and formats them as text. Every
 * text form calls ReadFileVersion, so VersionText reads the file twice, once through each of its
 * two helpers.
 */
#include "shared/file_version.h"

#include "platform/os/version.h"
#include "shared/dialogs.h"
#include "shared/path_helpers.h"

namespace shared {

FileVersionNumbers ReadFileVersion(std::string_view File) {
  platform::FileVersion v;
  const platform::Status st = platform::ReadFileVersion(NativePath(File), &v);
  // A missing file simply has no version; a file that fails while being read is worth a beep.
  if (!st.ok() && st.code() != platform::kErrorFileNotFound &&
      st.code() != platform::kErrorPathNotFound) {
    BeepDefault();
  }
  return {v.major, v.minor, v.release, v.build};
}

std::string FileVersionText(std::string_view File) {
  const FileVersionNumbers v = ReadFileVersion(File);
  return std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." + std::to_string(v.Release) +
         "." + std::to_string(v.Build);
}

std::string VersionMajorMinor(std::string_view File) {
  const FileVersionNumbers v = ReadFileVersion(File);
  return std::to_string(v.Major) + "." + std::to_string(v.Minor);
}

std::string VersionReleaseBuild(std::string_view File) {
  const FileVersionNumbers v = ReadFileVersion(File);
  return std::to_string(v.Release) + "." + std::to_string(v.Build);
}

std::string VersionText(std::string_view File) {
  return "Versão " + VersionMajorMinor(File) + " (R." + VersionReleaseBuild(File) + ")";
}

}  // namespace shared
