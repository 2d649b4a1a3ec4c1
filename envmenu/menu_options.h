// The menu's own options: [Opcoes] of PavrixMN.ini beside the program.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/status.h"

namespace envmenu {

inline constexpr std::string_view kOptionsSection = "Opcoes";
inline constexpr std::string_view kKeyStayLoaded = "PermanecerCarregado";
inline constexpr std::string_view kKeyStatusBar = "BarraStatus";
inline constexpr std::string_view kKeyToolBar = "BarraFerramentas";
inline constexpr std::string_view kKeyViewStyle = "ViewStyle";

// The list's views, numbered as the ini stores them.
enum class ViewStyle : int {
  kIcon = 0,
  kSmallIcon = 1,
  kList = 2,
  kReport = 3,
};

struct MenuOptions {
  bool StayLoaded = true;
  bool StatusBar = true;
  bool ToolBar = true;
  ViewStyle View = ViewStyle::kReport;
};

// The program's path without its extension, followed by ".ini".
std::string MenuIniPath(std::string_view ExePath);

// On when the upper-cased value equals "SIM".
bool IsYes(std::string_view Value);
// "SIM" or "NÃO".
std::string YesNoText(bool On);
// A whole number from 0 to 3 gives its view; any other text gives the large icons.
ViewStyle ParseViewStyle(std::string_view Value);

// Every option of the file, with its default when missing or empty.
MenuOptions ReadMenuOptions(const std::string& IniPath);
[[nodiscard]] platform::Status WriteYesNoOption(const std::string& IniPath, std::string_view Key,
                                                bool On);
[[nodiscard]] platform::Status WriteViewStyleOption(const std::string& IniPath, ViewStyle View);

}  // namespace envmenu
