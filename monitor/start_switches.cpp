/*
 * Reads the start switches once into the process-wide StartSwitchesData, then fixes where the
 * runner's ini lives. The switch loop runs first; after it, DataFolder is taken from the program's
 * folder when the default monitor ini is there, and then from the product ini's Paths/Data. Only
 * after that is a RunnerIniPath without a folder placed in DataFolder. RunnerSection and the
 * runner stop request read the result.
 */
#include "monitor/start_switches.h"

#include "monitor/decimal_number.h"
#include "platform/core/text.h"
#include "platform/os/files.h"
#include "platform/os/ini.h"
#include "platform/os/paths.h"
#include "shared/ini_helpers.h"
#include "shared/number_helpers.h"
#include "shared/path_helpers.h"

namespace monitor {

StartSwitchesData& StartSwitches() {
  static StartSwitchesData data;
  return data;
}

std::string f_NumberOrEmpty(int N) { return N == 0 ? std::string() : std::to_string(N); }

// With RunnerInstance 7 this gives "Executar7"; with 0 it gives "Executar".
std::string RunnerSection() { return "Executar" + f_NumberOrEmpty(StartSwitches().RunnerInstance); }

std::string DefaultMonitorIniName() {
  const std::string exe = shared::AppExeName();
  return platform::ResolveFixedName(platform::AppFolder(), shared::NameNoExt(exe) + ".INI");
}

void ParseStartSwitches(const std::vector<std::string>& args) {
  StartSwitchesData& s = StartSwitches();
  for (const std::string& arg : args) {
    const std::string u = platform::UpperText(arg);
    // Matched by prefix: "/REMOVE" and "/ACCOUNT:" also land here, which changes nothing they do.
    if (u != "/RUN" && u != "/RECIBOS" && u.starts_with("/R")) {
      // Taken from arg, not u, so the path keeps its case; at most 255 characters after "/R". A
      // bare "/R" leaves the default.
      if (arg.size() > 2) s.RunnerIniPath = arg.substr(2, 255);
      continue;
    }
    if (u.starts_with("/A")) {
      s.SignalRunner = true;
      std::int32_t n = 0;
      // "/A7" gives "7" and instance 7; at most three characters after "/A" are read. If
      // ParseDecimal32 fails, the instance is 0 and the section is plain "Executar".
      s.RunnerInstance = ParseDecimal32(u.substr(2, 3), &n) ? n : 0;
      continue;
    }
    // "/-A" does not start with "/A", so it reaches this line.
    if (u.starts_with("/-A")) s.SignalRunner = false;
  }
  const std::string app_dir = shared::AppDir();
  if (platform::FileExists(DefaultMonitorIniName())) s.DataFolder = app_dir;
  const std::string product_ini =
      platform::ResolveFixedName(platform::AppFolder(), "Parvenkom.ini");
  if (platform::FileExists(product_ini)) {
    // The folder found so far is the default for the key, so a product ini without Paths/Data
    // keeps it.
    s.DataFolder = shared::AddTrailingBackslash(
        shared::ReadIniString(product_ini, "Paths", "Data", s.DataFolder));
  }
  // Runs after DataFolder is settled: "RunSrvc.ini" becomes DataFolder + "RunSrvc.ini", while a
  // path with a folder is kept as given.
  if (shared::FolderOf(s.RunnerIniPath).empty()) s.RunnerIniPath = s.DataFolder + s.RunnerIniPath;
}

}  // namespace monitor
