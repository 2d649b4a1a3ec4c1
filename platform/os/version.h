// File versions. Every binary we build carries a version record (pavrix_version_record): the fixed
// file-information layout, 13 little-endian 32-bit words starting with the signature 0xFEEF04BD and
// the structure version 0x00010000, then the file version (major << 16 | minor, release << 16 |
// build) and the product version. The reader scans any file for the first valid record.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/status.h"

namespace platform {

struct FileVersion {
  std::uint16_t major = 0, minor = 0, release = 0, build = 0;
  bool operator==(const FileVersion&) const = default;
};

inline constexpr std::uint32_t kVersionRecordSignature = 0xFEEF04BD;
inline constexpr std::uint32_t kVersionRecordStructVersion = 0x00010000;
inline constexpr std::size_t kVersionRecordSize = 52;

// The file version of the file at path. A file without a record gives 0.0.0.0 and ok; a file that
// cannot be read gives 0.0.0.0 and the failure.
[[nodiscard]] Status ReadFileVersion(const std::string& path, FileVersion* out);

// "major.minor.release.build" in decimal.
std::string FormatFileVersion(const FileVersion& v);

// The version this build was made with (the project's version), whether or not the record is
// linked into the calling binary.
FileVersion BuildVersion();

}  // namespace platform
