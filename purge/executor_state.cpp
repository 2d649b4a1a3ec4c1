/*
 * Holds the single process state, fills its ini paths from the application folder and checks that
 * both ini files can be read. Service log lines are appended under AppDir, and a line that cannot
 * be written is reported to the event log instead.
 */
#include "purge/executor_state.h"

#include <cstring>
#include <iostream>

#include "platform/os/ini.h"
#include "shared/dated_log.h"
#include "shared/dialogs.h"
#include "shared/event_log.h"
#include "shared/path_helpers.h"
#include "shared/product_constants.h"

namespace purge {

// Function-local static: built on the first call, with thread-safe initialisation guaranteed by
// C++11.
ExecutorProcessState& ExecutorState() {
  static ExecutorProcessState state;
  return state;
}

void InitIniPaths(const std::string& app_dir, const std::string& exe_path) {
  ExecutorProcessState& s = ExecutorState();
  s.AppDir = shared::AddTrailingBackslash(app_dir);
  s.ExePath = exe_path;
  s.ServerIniName = platform::ResolveFixedName(s.AppDir, "PAVRIXSR.INI");
  s.ExecutorIniPath = platform::ResolveFixedName(s.AppDir, "PAVRIXEX.INI");
  // Overwrites a shared product constant with the resolved path, so code reading that constant
  // sees the full path only after this call.
  shared::ProductConstants().ServerIniName = s.ServerIniName;
}

std::optional<std::string> UnreadableIni() {
  const ExecutorProcessState& s = ExecutorState();
  // The server ini is checked first; only the first unreadable file is reported.
  for (const std::string& ini : {s.ServerIniName, s.ExecutorIniPath}) {
    if (const platform::Status st = platform::IniCheckReadable(shared::NativePath(ini)); !st.ok())
      return "Arquivo de configuração não pode ser lido: " + st.message();
  }
  return std::nullopt;
}

// A line that cannot be written sounds the beep and goes to the event log with the reason, so that
// the failure is seen where the service shell's other failures are.
void AppendServiceLog(std::string_view FileName, std::string_view Text, bool Silent) {
  // An empty failure means success. Both the append's error code and a thrown exception fill it.
  // Standard output is written even when the append failed.
  std::string failure;
  try {
    const std::string path = shared::NativePath(ExecutorState().AppDir + std::string(FileName));
    if (const int err = shared::AppendDatedLine(path, Text, "\r\n", 0666); err != 0) {
      failure = std::strerror(err);
    }
    if (!Silent) std::cout << Text << std::endl;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) return;
  shared::BeepDefault();
  ReportEventLog(
      999, "Não gravou " + std::string(FileName) + " (" + failure + "): " + std::string(Text));
}

void LogPreService(std::string_view Text, bool Silent) {
  AppendServiceLog("ErrosPreService.log", Text, Silent);
}

void ReportEventLog(int Code, std::string_view Text) {
  // Code is cast to 16 bits, so values above 65535 wrap.
  shared::WriteEventLog(ExecutorServiceName, static_cast<std::uint16_t>(Code), Text,
                        ExecutorDisplayName);
}

}  // namespace purge
