#include "purge/excluded_area.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/os/locale_format.h"
#include "shared/path_helpers.h"

namespace purge {
namespace {

std::string RealPathOf(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return {};
  std::string out(r);
  std::free(r);
  return out;
}

bool Within(const std::string& root, const std::string& path) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root.back() == '/' || path[root.size()] == '/'));
}

}  // namespace

std::string ExcludedDateFolder(platform::TDateTime t) {
  return platform::FormatDateTime("yyyy'\\'mm'\\'dd'\\'", t);
}

std::string Hex8(std::int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(v)));
  if (v > 0xFFFFFFFFLL)
    std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(v));
  return buf;
}

std::string DataPath(const std::string& D, std::string_view relative) {
  return shared::NativePath(shared::AddTrailingBackslash(D) + std::string(relative));
}

bool IsInsideDataFolder(const std::string& D, std::string_view relative, std::string* why) {
  auto refuse = [&](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  // An empty data-folder setting would otherwise make the file system's root the data folder.
  if (shared::StripTrailingBackslash(D).empty())
    return refuse("diretório de dados não configurado");
  const std::string root = RealPathOf(shared::NativePath(D));
  if (root == "/") return refuse("diretório de dados não configurado");
  if (relative.empty()) return refuse("caminho vazio");
  if (relative.front() == '\\' || relative.front() == '/') return refuse("caminho absoluto");
  if (relative.size() >= 2 && relative[1] == ':') return refuse("caminho com unidade");
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(start, end - start) == "..") return refuse("caminho com \"..\"");
    start = end + 1;
  }
  if (root.empty()) return refuse("diretório de dados inexistente");
  // The deepest part of the path that exists must resolve inside the data folder.
  std::filesystem::path p(DataPath(D, relative));
  while (!p.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
      const std::string resolved = RealPathOf(p.string());
      if (resolved.empty() || !Within(root, resolved))
        return refuse("ligação para fora do diretório de dados");
      return true;
    }
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return true;
}

}  // namespace purge
