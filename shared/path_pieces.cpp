// The pure path pieces (no disk access). A separator is "\" or "/"; a colon separates only as the
// drive colon of "C:".
#include <cctype>

#include "shared/path_helpers.h"

namespace shared {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDriveColonAt(std::string_view s, std::size_t i) {
  return i == 1 && s.size() >= 2 && s[1] == ':' &&
         std::isalpha(static_cast<unsigned char>(s[0])) != 0;
}

// Index of the last separator or drive colon, or npos.
std::size_t LastDelimiter(std::string_view s) {
  for (std::size_t i = s.size(); i-- > 0;) {
    if (IsSeparator(s[i]) || IsDriveColonAt(s, i)) return i;
  }
  return std::string_view::npos;
}

// The folder part with its trailing separator ("" when there is none).
std::string_view FolderPart(std::string_view s) {
  const std::size_t at = LastDelimiter(s);
  return at == std::string_view::npos ? std::string_view{} : s.substr(0, at + 1);
}

// The extension of the file-name part, dot included ("" when there is none).
std::string_view ExtensionWithDot(std::string_view s) {
  const std::string_view name = s.substr(FolderPart(s).size());
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

// The separator a path already uses; "\" when it uses none.
char SeparatorOf(std::string_view s) {
  for (std::size_t i = s.size(); i-- > 0;) {
    if (IsSeparator(s[i])) return s[i];
  }
  return '\\';
}

}  // namespace

std::string FileNameOnly(std::string_view S) { return std::string(S.substr(FolderPart(S).size())); }

std::string NameNoExt(std::string_view S) {
  const std::string_view name = S.substr(FolderPart(S).size());
  return std::string(name.substr(0, name.size() - ExtensionWithDot(S).size()));
}

std::string PathAndNameNoExt(std::string_view S) {
  return std::string(FolderPart(S)) + NameNoExt(S);
}

std::string FolderOf(std::string_view S) {
  const std::string_view p = FolderPart(S);
  if (p.size() == 3 && p[1] == ':' && IsSeparator(p[2])) return std::string(p);
  if (p.size() == 2 && p[1] == ':') return std::string(p);
  if (p.size() == 1 && IsSeparator(p[0])) return std::string(p);
  if (p.empty() || !IsSeparator(p.back())) return std::string(p);
  return StripTrailingBackslash(p.substr(0, p.size() - 1));
}

std::string DirAndNameNoExt(std::string_view S) {
  const std::string folder = FolderOf(S);
  if (folder.empty()) return NameNoExt(S);
  return folder + SeparatorOf(FolderPart(S)) + NameNoExt(S);
}

std::string StripTrailingBackslash(std::string_view S) {
  if (!S.empty() && IsSeparator(S.back())) S.remove_suffix(1);
  return std::string(S);
}

std::string AddTrailingBackslash(std::string_view S) {
  if (!S.empty() && IsSeparator(S.back())) return std::string(S);
  if (S.empty()) return "\\";
  return std::string(S) + SeparatorOf(S);
}

std::string ExtNoDot(std::string_view FileName) {
  const std::string_view ext = ExtensionWithDot(FileName);
  return ext.empty() ? std::string() : std::string(ext.substr(1));
}

std::string NativePath(std::string_view S) {
  std::string out(S);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace shared
