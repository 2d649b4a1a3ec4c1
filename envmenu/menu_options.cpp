/*
 * Reads and writes the menu's options in the [Opcoes] section of the ini named after the program.
 * Yes/no options are stored as "SIM" or "NÃO", and are read back by comparing the upper-cased text
 * with "SIM". The view is stored as its enum number. Because the defaults are "SIM" and "3", a
 * missing file gives both bars on, stay-loaded on, and the report view.
 */
#include "envmenu/menu_options.h"

#include <charconv>

#include "platform/core/text.h"
#include "shared/ini_helpers.h"
#include "shared/path_helpers.h"

namespace envmenu {

std::string MenuIniPath(std::string_view ExePath) {
  return shared::PathAndNameNoExt(ExePath) + ".ini";
}

// Any other text, including "NÃO" or an empty value, reads as off.
bool IsYes(std::string_view Value) { return platform::UpperText(Value) == "SIM"; }

std::string YesNoText(bool On) { return On ? "SIM" : "NÃO"; }

ViewStyle ParseViewStyle(std::string_view Value) {
  int n = -1;
  const char* end = Value.data() + Value.size();
  const auto [ptr, ec] = std::from_chars(Value.data(), end, n);
  // Trailing characters such as "2x", or no digits at all, give the large icons. "2" gives kList,
  // and "-1" parses but falls to the default.
  if (ec != std::errc() || ptr != end) return ViewStyle::kIcon;
  switch (n) {
    case 1:
      return ViewStyle::kSmallIcon;
    case 2:
      return ViewStyle::kList;
    case 3:
      return ViewStyle::kReport;
    default:
      return ViewStyle::kIcon;
  }
}

MenuOptions ReadMenuOptions(const std::string& IniPath) {
  auto read = [&](std::string_view key, std::string_view def) {
    return shared::ReadIniString(IniPath, kOptionsSection, key, def);
  };
  MenuOptions o;
  o.StayLoaded = IsYes(read(kKeyStayLoaded, "SIM"));
  o.StatusBar = IsYes(read(kKeyStatusBar, "SIM"));
  o.ToolBar = IsYes(read(kKeyToolBar, "SIM"));
  o.View = ParseViewStyle(read(kKeyViewStyle, "3"));
  return o;
}

platform::Status WriteYesNoOption(const std::string& IniPath, std::string_view Key, bool On) {
  return shared::WriteIniString(IniPath, kOptionsSection, Key, YesNoText(On));
}

platform::Status WriteViewStyleOption(const std::string& IniPath, ViewStyle View) {
  // The number written is the enum's own value, which ParseViewStyle reads back to the same view.
  return shared::WriteIniString(IniPath, kOptionsSection, kKeyViewStyle,
                                std::to_string(static_cast<int>(View)));
}

}  // namespace envmenu
