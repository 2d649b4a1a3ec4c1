// Building the environment list from the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "envmenu/config_item.h"

namespace envmenu {

// The item for one environment file, whether it exists or not. AppDir is the menu's folder (with
// or without its trailing separator); a file in it is the default environment.
ConfigItem MakeConfigItem(const std::string& FilePath, std::string_view AppDir);

// True for a name the client's command line and the menu's paths can carry: no double quote, no
// backslash, no control character.
bool UsableConfigName(std::string_view Name);

// The "*.ini" files of ConfigsDir (any case; hidden ones too; no folders), in the order the file
// system lists them, leaving out names that UsableConfigName refuses. A missing folder gives none.
std::vector<std::string> ListConfigFiles(const std::string& ConfigsDir);

// The default environment first, then every file of ListConfigFiles.
std::vector<ConfigItem> BuildConfigList(std::string_view AppDir, const std::string& DefaultIni,
                                        const std::string& ConfigsDir);

// "Nenhuma configuração criada", "1 configuração encontrada", "N configurações encontradas".
std::string StatusTextFor(std::size_t Count);

// The menu's time stamps: "dd/mm/yyyy hh:mm:ss".
std::string StampText(double DateTime);

}  // namespace envmenu
