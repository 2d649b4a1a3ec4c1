/*
 * Builds the environment list from the disk. BuildConfigList puts the default ini first, then each
 * usable "*.ini" file that ListConfigFiles finds. MakeConfigItem turns each path into an item with
 * its caption, image, modified stamp and creation text. An item counts as the default one when its
 * folder equals the menu's folder. A file that does not exist still yields an item.
 */
#include "envmenu/config_list.h"

#include <algorithm>

#include "platform/os/files.h"
#include "platform/os/find.h"
#include "platform/os/locale_format.h"
#include "shared/ini_helpers.h"
#include "shared/path_helpers.h"

namespace envmenu {

std::string StampText(double DateTime) {
  return platform::FormatDateTime("dd/mm/yyyy hh:nn:ss", DateTime);
}

ConfigItem MakeConfigItem(const std::string& FilePath, std::string_view AppDir) {
  ConfigItem item;
  item.FilePath = FilePath;
  // AppDir may come with or without its trailing separator, so it is stripped before the folders
  // are compared.
  item.IsDefault = shared::FolderOf(FilePath) == shared::StripTrailingBackslash(AppDir);
  if (item.IsDefault) {
    item.Caption = std::string(kDefaultCaption);
    item.ImageIndex = kImageDefault;
  } else {
    item.Caption = shared::NameNoExt(FilePath);
    item.ImageIndex = kImageNamed;
  }
  const std::string native = shared::NativePath(FilePath);
  // A missing file gives no time, so Modified stays empty.
  if (const auto modified = platform::FileModifiedTime(native))
    item.Modified = StampText(*modified);
  // The creation text is read from the same native path, and is "n/d" when the key is missing.
  item.Created = shared::ReadIniString(native, kConfigSection, kCreatedKey, kNotAvailable);
  return item;
}

bool UsableConfigName(std::string_view Name) {
  // A backslash would split the name: every path of the menu takes it as a separator.
  return std::none_of(Name.begin(), Name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes below 0x20 and the byte 0x7F are refused. Bytes of 0x80 and up, such as those in UTF-8
    // sequences, pass.
    return c == '"' || c == '\\' || u < 0x20 || u == 0x7F;
  });
}

std::vector<std::string> ListConfigFiles(const std::string& ConfigsDir) {
  std::vector<platform::FoundEntry> found;
  std::vector<std::string> files;
  if (!platform::FindEntries(shared::NativePath(ConfigsDir), "*.ini", platform::FindKind::kFiles,
                             &found)) {
    return files;  // no folder: no named environments
  }
  for (const auto& entry : found) {
    // A refused name is skipped silently, so its file never appears in the list.
    if (!UsableConfigName(entry.name)) continue;
    files.push_back(shared::AddTrailingBackslash(ConfigsDir) + entry.name);
  }
  return files;
}

std::vector<ConfigItem> BuildConfigList(std::string_view AppDir, const std::string& DefaultIni,
                                        const std::string& ConfigsDir) {
  std::vector<ConfigItem> items;
  items.push_back(MakeConfigItem(DefaultIni, AppDir));
  for (const auto& file : ListConfigFiles(ConfigsDir))
    items.push_back(MakeConfigItem(file, AppDir));
  return items;
}

std::string StatusTextFor(std::size_t Count) {
  if (Count == 0) return "Nenhuma configuração criada";
  if (Count == 1) return "1 configuração encontrada";
  return std::to_string(Count) + " configurações encontradas";
}

}  // namespace envmenu
