// One environment of the list: the default one (the client's own ini beside the menu) or a named
// one (an ini file in the folder "Configs").
#pragma once

#include <string>
#include <string_view>

namespace envmenu {

inline constexpr std::string_view kDefaultCaption = "** PADRÃO **";
inline constexpr std::string_view kNotAvailable = "n/d";
inline constexpr std::string_view kConfigSection = "Configuracao";
inline constexpr std::string_view kCreatedKey = "Criacao";

// Image indexes of the two image lists.
inline constexpr int kImageNamed = 0;
inline constexpr int kImageDefault = 1;

struct ConfigItem {
  std::string Caption;   // column 0
  std::string Modified;  // column 1: "dd/mm/yyyy hh:mm:ss", "" when the file does not exist
  std::string Created;   // column 2: [Configuracao] Criacao, "n/d" when missing or empty
  int ImageIndex = kImageNamed;
  bool IsDefault = false;
  // The file itself, as found on disk (a named file may be "x.INI": the name matches any case).
  std::string FilePath;

  // The text of a column (0 to 2), "" for any other.
  const std::string& ColumnText(int Column) const;
  bool operator==(const ConfigItem&) const = default;
};

}  // namespace envmenu
