#include "platform/os/find.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "platform/core/text.h"
#include "platform/os/sys_calls.h"
#include "platform/os/system_error.h"

namespace platform {
namespace {

// The characters of a UTF-8 text, each as its bytes, so that "?" takes one character.
std::vector<std::string_view> Characters(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    // A byte that starts no valid sequence (names are bytes) is a character of its own, so that
    // it cannot swallow the "." that follows it.
    char32_t cp = 0;
    std::size_t len = DecodeUtf8(s, i, cp);
    if (len == 0) len = 1;
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

bool MatchCharacters(const std::vector<std::string_view>& p,
                     const std::vector<std::string_view>& n) {
  // Iterative match with one backtrack point for the last "*".
  std::size_t pi = 0, ni = 0, star = std::string::npos, mark = 0;
  while (ni < n.size()) {
    // A "*" of the pattern is a wildcard even where the name holds a "*" (Linux names may).
    if (pi < p.size() && p[pi] == "*") {
      star = pi++;
      mark = ni;
    } else if (pi < p.size() && (p[pi] == "?" || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (star != std::string::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == "*") ++pi;
  return pi == p.size();
}

bool Wanted(FindKind kind, const FileInfo& info) {
  bool is_dir = info.is_directory();
  if (!is_dir && (info.attributes & kAttrDevice) != 0) return false;
  switch (kind) {
    case FindKind::kFiles:
      return !is_dir;
    case FindKind::kFolders:
      return is_dir;
    case FindKind::kFilesAndFolders:
      return true;
  }
  return false;
}

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  std::string p = UpperText(pattern);
  std::string n = UpperText(name);
  if (MatchCharacters(Characters(p), Characters(n))) return true;
  // "x.*" also matches "x": the system takes a missing extension as an empty one.
  if (p.size() >= 2 && p.compare(p.size() - 2, 2, ".*") == 0 && n.find('.') == std::string::npos) {
    return MatchCharacters(Characters(std::string_view(p).substr(0, p.size() - 2)), Characters(n));
  }
  return false;
}

Status FindEntries(const std::string& folder, std::string_view pattern, FindKind kind,
                   std::vector<FoundEntry>* out) {
  out->clear();
  std::string base = folder.empty() ? "." : folder;
  DIR* dir = platform::Sys().opendir(base.c_str());
  if (dir == nullptr) {
    int err = errno;
    return Status(err == ENOENT || err == ENOTDIR ? kErrorPathNotFound : WinErrorFromErrno(err),
                  "search " + base + ": " + std::strerror(err));
  }
  if (base.back() != '/') base += '/';
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(dir);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!WildcardMatch(pattern, name)) continue;
    FoundEntry found;
    found.name = std::string(name);
    if (!GetFileInfo(base + found.name, &found.info).ok()) continue;  // gone, or a broken link
    if (!Wanted(kind, found.info)) continue;
    out->push_back(std::move(found));
  }
  int err = errno;
  closedir(dir);
  if (err != 0)
    return Status(WinErrorFromErrno(err), "search " + folder + ": " + std::strerror(err));
  return Status::Ok();
}

}  // namespace platform
