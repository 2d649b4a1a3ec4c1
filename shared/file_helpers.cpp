#include "shared/file_helpers.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "shared/path_helpers.h"

namespace shared {
namespace {

constexpr std::size_t kTempFolderMaxChars = 255;
constexpr int kNetworkPathMissing = 999;

bool IsSep(char c) { return c == '\\' || c == '/'; }

// "\\server\share\...": Linux has no such paths ("//x" is just "/x"), so they are never created.
bool IsNetworkPath(std::string_view s) { return s.size() >= 2 && IsSep(s[0]) && IsSep(s[1]); }

bool HasWildcard(std::string_view s) { return s.find_first_of("?*") != std::string_view::npos; }

// The full form of a path, relative parts resolved against the current folder (never changed).
std::string FullPath(std::string_view s) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(NativePath(s), ec);
  if (ec) return NativePath(s);
  return full.lexically_normal().string();
}

// The platform layer has no temporary-folder routine yet; this is the Linux rule ($TMPDIR, else
// /tmp) until it has one.
std::string PrivateSystemTempFolder() {
  const char* env = std::getenv("TMPDIR");
  return (env != nullptr && *env != '\0') ? env : "/tmp";
}

}  // namespace

std::string TempFolder() {
  std::string folder = PrivateSystemTempFolder();
  if (folder.back() != '/') folder += '/';
  if (folder.size() > kTempFolderMaxChars) return "";
  return folder;
}

bool ForceDirs(std::string_view S) {
  if (S.empty()) return false;
  return platform::CreateFolders(NativePath(S)).ok() && platform::FolderExists(NativePath(S));
}

int MakeDirPath(std::string_view Path) {
  if (IsNetworkPath(Path)) {
    return platform::FolderExists(NativePath(Path)) ? 0 : kNetworkPathMissing;
  }
  const std::string full = FullPath(Path);
  const platform::Status st = platform::CreateFolders(full);
  if (platform::FolderExists(full)) return 0;
  return st.ok() ? platform::kErrorPathNotFound : st.code();
}

bool FileExistsPlain(std::string_view S) {
  if (S.empty() || HasWildcard(S)) return false;
  return platform::EntryExists(FullPath(S));
}

int CopyFileErr(std::string_view Src, std::string_view Dst) {
  return platform::CopyFile(NativePath(Src), NativePath(Dst), /*replace=*/true).code();
}

std::string UniqueFileName(std::string_view S) {
  std::string candidate(S);
  const std::string stem = PathAndNameNoExt(S);
  const std::string ext = ExtNoDot(S);
  for (unsigned long long n = 1; FileExistsPlain(candidate); ++n) {
    candidate = stem + "(" + std::to_string(n) + ")." + ext;
  }
  return candidate;
}

}  // namespace shared
