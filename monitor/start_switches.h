// The process-wide values set once at load from the command line: where a console "/STOP" that
// cannot reach the service leaves its stop request for the runner.
#pragma once

#include <string>
#include <vector>

namespace monitor {

struct StartSwitchesData {
  // Path of the runner's ini; made absolute at load.
  std::string RunnerIniPath = "RunSrvc.ini";
  // A console "/STOP" that cannot reach the service also writes the request into RunnerIniPath.
  bool SignalRunner = true;
  // Names the runner's section: "Executar" + f_NumberOrEmpty(RunnerInstance).
  int RunnerInstance = 0;
  // Folder in which a RunnerIniPath without folder is placed.
  std::string DataFolder = "/opt/parvenkom/data/";
};

// The process's one instance. Written only by ParseStartSwitches, before any other thread runs.
StartSwitchesData& StartSwitches();

// Reads the "/R", "/A" and "/-A" switches of args (the arguments without the program) into
// StartSwitches(), then settles DataFolder and RunnerIniPath from the files beside the program.
void ParseStartSwitches(const std::vector<std::string>& args);

// The decimal text of N, or "" for 0.
std::string f_NumberOrEmpty(int N);

// The runner's section for the current switches ("Executar", "Executar7", ...).
std::string RunnerSection();

// The monitor's default ini: the program's path with its extension replaced by ".INI", found
// without regard to case beside the program.
std::string DefaultMonitorIniName();

}  // namespace monitor
