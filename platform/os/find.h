// Wildcard search of one folder: "*" any run of characters, "?" exactly one, without regard to
// case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/status.h"
#include "platform/os/files.h"

namespace platform {

// Whole-name match of a wildcard pattern, case-insensitive over the Windows-1252 letters. "*.*"
// matches every name, also one without a dot (as the system's search does).
bool WildcardMatch(std::string_view pattern, std::string_view name);

struct FoundEntry {
  std::string name;  // the name alone
  FileInfo info;
};

enum class FindKind {
  kFiles,    // regular files (after symlinks), hidden ones included
  kFolders,  // folders, without "." and ".."
  kFilesAndFolders,
};

// The entries of folder whose names match pattern, in the order the file system lists them.
// A missing folder is kErrorPathNotFound (3); no match is ok with an empty list.
[[nodiscard]] Status FindEntries(const std::string& folder, std::string_view pattern, FindKind kind,
                                 std::vector<FoundEntry>* out);

}  // namespace platform
