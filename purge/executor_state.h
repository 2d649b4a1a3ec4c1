// The executor's process-wide state: its names, the mode flags chosen by the command line and the
// paths of its two ini files. Written by the main thread before any window exists; read after.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace purge {

inline constexpr std::string_view ExecutorServiceName = "ParvenkomExpurgo";
inline constexpr std::string_view ExecutorDisplayName = "Parvenkom Expurgo de Arquivos";
inline constexpr std::string_view ExecutorWindowClass = "TfrExecExpurgo";

struct ExecutorProcessState {
  bool ApplicationMode = false;  // runs as an application, not as the service
  bool RunSwitch = false;        // the application mode was chosen by "/RUN"
  bool ForceSwitch = false;      // "/FORCE": purge at once, then end
  std::string AppDir;            // the executable's folder, with its trailing separator
  std::string ExePath;           // the executable's full path
  std::string
      ServerIniName;  // AppDir + the server ini (PAVRIXSR.INI, found without regard to case)
  std::string ExecutorIniPath;  // AppDir + PAVRIXEX.INI
};

// The process's one instance.
ExecutorProcessState& ExecutorState();

// Sets AppDir, ExePath and the two ini paths from the executable's folder (InitIniPaths) and
// overwrites the product constant of the server ini's name with its path.
void InitIniPaths(const std::string& app_dir, const std::string& exe_path);

// The error, naming the file and the reason, when the server's or the executor's ini exists but
// cannot be read: the executor then does not run on defaults. nullopt when both can be read or
// are missing.
std::optional<std::string> UnreadableIni();

// Appends "dd/mm/yyyy hh:mm:ss - " + Text to AppDir + FileName (created when missing, never
// emptied) and, unless Silent, writes Text as a line to standard output. Beeps on an I/O failure;
// never raises.
void AppendServiceLog(std::string_view FileName, std::string_view Text, bool Silent);
void LogPreService(std::string_view Text, bool Silent);
// One error entry in the event log, source ExecutorServiceName.
void ReportEventLog(int Code, std::string_view Text);

}  // namespace purge
