/*
 * Builds the stored names of the excluded area (dated folder text, hexadecimal leaf names, data
 * paths) and opens the data folder as a DataArea from which EXCLUIDOS and its dated folders are
 * opened. Open must succeed before Excluded, Dated or the path check can do more than refuse.
 * Dated opens EXCLUIDOS on demand through Excluded and keeps each date's folder.
 * IsInsideDataFolder rejects a relative path first by its text, then walks its existing parent
 * folders, checking that any symbolic link among them stays inside the data folder.
 */
#include "purge/excluded_area.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "platform/os/locale_format.h"
#include "platform/os/sys_calls.h"
#include "shared/path_helpers.h"

namespace purge {
namespace {

constexpr const char* kNotConfigured = "diretório de dados não configurado";
constexpr const char* kLeadsOut = "ligação para fora do diretório de dados";
// Dated folders kept open at once; a run seldom spans more days of entries.
constexpr std::size_t kDatedFoldersKept = 256;

// Splits on both '\' and '/' and drops empty pieces, so "a\\b//c" gives {"a","b","c"}; because the
// loop also runs when start equals the size, the last piece is pushed too.
std::vector<std::string> Components(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) parts.emplace_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string ExcludedDateFolder(platform::TDateTime t) {
  // The quoted backslashes are literal, so 7 April 2009 gives "2009\04\07\".
  return platform::FormatDateTime("yyyy'\\'mm'\\'dd'\\'", t);
}

std::string Hex8(std::int64_t v) {
  char buf[24];
  // Prints the low 32 bits padded to 8 digits, so -1 gives "FFFFFFFF"; a value above 32 bits is
  // printed again whole, so 0x100000000 gives "100000000".
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(v)));
  if (v > 0xFFFFFFFFLL)
    std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(v));
  return buf;
}

std::string DataPath(const std::string& D, std::string_view relative) {
  return shared::NativePath(shared::AddTrailingBackslash(D) + std::string(relative));
}

platform::Status DataArea::Open(const std::string& D) {
  // Everything is reset first, so a failed reopen leaves the area closed with a reason set.
  data_ = {};
  excluded_ = {};
  dated_.clear();
  why_closed_ = kNotConfigured;
  // An empty data-folder setting would otherwise make the file system's root the data folder.
  const std::string folder = shared::StripTrailingBackslash(D);
  if (folder.empty()) return platform::Status(platform::kErrorInvalidParameter, kNotConfigured);
  platform::CheckedFolder opened;
  platform::Status s = platform::CheckedFolder::Open(shared::NativePath(folder), &opened);
  if (!s.ok()) {
    why_closed_ = "diretório de dados inexistente";
    return s;
  }
  struct stat root {
  }, st{};
  // Comparing device and inode with "/" also refuses a D that reaches the root by another spelling
  // or a link; if either stat fails, this check is skipped.
  if (platform::Sys().stat("/", &root) == 0 && platform::Sys().fstat(opened.fd(), &st) == 0 &&
      root.st_dev == st.st_dev && root.st_ino == st.st_ino)
    return platform::Status(platform::kErrorInvalidParameter, kNotConfigured);
  data_ = std::move(opened);
  why_closed_.clear();
  return platform::Status::Ok();
}

platform::Status DataArea::Excluded(bool create, const platform::CheckedFolder** out) {
  *out = nullptr;
  if (!excluded_.is_open()) {
    platform::Status s = data_.OpenFolder("EXCLUIDOS", &excluded_, create);
    if (!s.ok()) return s;
  }
  *out = &excluded_;
  return platform::Status::Ok();
}

platform::Status DataArea::Dated(const std::string& date, bool create,
                                 const platform::CheckedFolder** out) {
  *out = nullptr;
  const auto found = dated_.find(date);
  if (found != dated_.end()) {
    *out = &found->second;
    return platform::Status::Ok();
  }
  const platform::CheckedFolder* excluded = nullptr;
  platform::Status s = Excluded(create, &excluded);
  if (!s.ok()) return s;
  platform::CheckedFolder folder;
  s = excluded->OpenFolder(date, &folder, create);
  if (!s.ok()) return s;
  // When the cache is full it is emptied whole, so a pointer returned by an earlier Dated call
  // must not be kept across a later one.
  if (dated_.size() >= kDatedFoldersKept) dated_.clear();
  *out = &dated_.emplace(date, std::move(folder)).first->second;
  return platform::Status::Ok();
}

bool IsInsideDataFolder(const DataArea& area, std::string_view relative, std::string* why) {
  auto refuse = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  if (relative.empty()) return refuse("caminho vazio");
  // These text checks run before the open state is tested, so a malformed path is refused even
  // when there is no data folder.
  if (relative.front() == '\\' || relative.front() == '/') return refuse("caminho absoluto");
  if (relative.size() >= 2 && relative[1] == ':') return refuse("caminho com unidade");
  const std::vector<std::string> parts = Components(relative);
  for (const std::string& p : parts) {
    if (p == "..") return refuse("caminho com \"..\"");
  }
  if (!area.is_open()) return refuse(area.why_closed());
  // Each folder on the way that exists: a link there must lead to a folder inside the data
  // folder, and be one its rules follow. The file itself is moved or deleted as a name.
  const platform::CheckedFolder& data = area.data();
  std::string prefix;
  // Only the parent components are examined; the last component is the file itself.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    prefix += (prefix.empty() ? "" : "/") + parts[i];
    struct stat st {};
    const platform::Status s = data.Stat(prefix, &st);
    if (!s.ok()) {
      // A missing folder on the way means nothing beyond it can lead out, so the path is accepted.
      if (s.code() == platform::kErrorFileNotFound || s.code() == platform::kErrorPathNotFound)
        return true;
      return refuse(std::string(kLeadsOut) + ": " + s.message());
    }
    if (!S_ISLNK(st.st_mode)) continue;
    platform::CheckedFolder target;
    const platform::Status t = data.OpenFolder(prefix, &target);
    if (!t.ok()) {
      if (t.code() == platform::kErrorFileNotFound || t.code() == platform::kErrorPathNotFound)
        return true;
      return refuse(std::string(kLeadsOut) + ": " + t.message());
    }
    if (!data.Contains(target)) return refuse(kLeadsOut);
  }
  return true;
}

bool IsInsideDataFolder(const std::string& D, std::string_view relative, std::string* why) {
  DataArea area;
  (void)area.Open(D);
  return IsInsideDataFolder(area, relative, why);
}

}  // namespace purge
