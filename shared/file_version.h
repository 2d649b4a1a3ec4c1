// Version numbers of a file (the version record embedded in the family's binaries).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace shared {

struct FileVersionNumbers {
  std::uint16_t Major = 0;
  std::uint16_t Minor = 0;
  std::uint16_t Release = 0;
  std::uint16_t Build = 0;
};

// All four are 0 when the file has no version record or cannot be read.
FileVersionNumbers ReadFileVersion(std::string_view File);
// "Major.Minor.Release.Build" ("0.0.0.0" without a version record).
std::string FileVersionText(std::string_view File);
// "Major.Minor".
std::string VersionMajorMinor(std::string_view File);
// "Release.Build".
std::string VersionReleaseBuild(std::string_view File);
// "Versão " + VersionMajorMinor + " (R." + VersionReleaseBuild + ")".
std::string VersionText(std::string_view File);

}  // namespace shared
