/*
 * Checks names typed for new or renamed environments, and finds free names for copies. TrimName
 * cuts the answer, and CandidatePath turns it into the file it would become. CheckConfigName then
 * refuses it for a bad character, or when FileExistsNoCase finds a file of that name in any case.
 */
#include "envmenu/config_name.h"

#include "envmenu/config_list.h"
#include "platform/os/files.h"
#include "platform/os/ini.h"
#include "shared/path_helpers.h"

namespace envmenu {
namespace {

// Every byte up to and including the blank counts, so tabs and line breaks are trimmed too.
bool Trimmable(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

std::string TrimName(std::string_view Answer) {
  std::size_t b = 0, e = Answer.size();
  while (b < e && Trimmable(Answer[b])) ++b;
  while (e > b && Trimmable(Answer[e - 1])) --e;
  return std::string(Answer.substr(b, e - b));
}

std::string CandidatePath(std::string_view ConfigsDir, std::string_view Name) {
  return shared::AddTrailingBackslash(ConfigsDir) + std::string(Name) + ".ini";
}

bool FileExistsNoCase(const std::string& Path) {
  const std::string native = shared::NativePath(Path);
  const std::string folder = shared::FolderOf(native);
  // A path with no folder is tested as it is. Otherwise the file name is looked up in its folder
  // regardless of case.
  const std::string found =
      folder.empty() ? native : platform::ResolveFixedName(folder, shared::FileNameOnly(native));
  return platform::EntryExists(found);
}

NameCheck CheckConfigName(std::string_view Name, const std::string& Candidate) {
  if (Name.empty()) return NameCheck::kEmpty;
  if (Name.find_first_of(".:\\/|*?<>") != std::string_view::npos) return NameCheck::kInvalid;
  if (!UsableConfigName(Name)) return NameCheck::kInvalid;
  if (FileExistsNoCase(Candidate)) return NameCheck::kExists;
  return NameCheck::kAccepted;
}

std::string CopyTargetName(std::string_view Folder, std::string_view Base, std::string_view Ext) {
  const std::string head = shared::AddTrailingBackslash(Folder) + std::string(Base) + "(Copia ";
  // There is no upper bound: k climbs until a name is free. For example, if "Padrao(Copia 1).ini"
  // is taken, the result is "Padrao(Copia 2).ini".
  for (int k = 1;; ++k) {
    std::string name = head + std::to_string(k) + ")." + std::string(Ext);
    if (!FileExistsNoCase(name)) return name;
  }
}

}  // namespace envmenu
