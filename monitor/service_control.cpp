#include "monitor/service_control.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <ostream>

#include "monitor/console.h"
#include "monitor/decimal_number.h"
#include "monitor/monitor_log.h"
#include "monitor/start_switches.h"
#include "platform/core/loop.h"
#include "platform/core/window.h"
#include "platform/os/command_line.h"
#include "platform/os/system_error.h"
#include "platform/service/service_manager.h"
#include "platform/service/window_messages.h"
#include "shared/dated_log.h"
#include "shared/dialogs.h"
#include "shared/error_table.h"
#include "shared/event_log.h"
#include "shared/ini_helpers.h"
#include "shared/number_helpers.h"
#include "shared/path_helpers.h"
#include "shared/process_helpers.h"

namespace monitor {
namespace {

void CodedEventLog(int Code, const std::string& Text) {
  shared::WriteEventLog(shared::NameNoExt(shared::AppExeName()), static_cast<std::uint16_t>(Code),
                        Text, shared::AppExeName());
}

// Appends to an existing file or creates a missing one; never empties one. 0 or the system's
// error code.
int AppendCodedLine(const std::string& target, const std::string& text) {
  // A name without folder lives with the program, as the monitor's own log does.
  const std::string path =
      shared::NativePath(shared::FolderOf(target).empty() ? shared::AppDir() + target : target);
  shared::LogLineOptions options;
  options.priority = shared::LogPriority::kError;
  // Each line it cannot write goes to the event log whole (below), so none is lost unseen.
  options.caller_reports_failures = true;
  return shared::AppendDatedLineNoFollow(path, text, options).code();
}

// The console waits running its own messages only.
const ServiceWait& ConsoleWait() {
  static const ServiceWait wait{[](std::uint32_t ms) { platform::Delay(ms); }};
  return wait;
}

// StopServiceAndWait's answer for a service that is not running: the console's fallback stop.
constexpr int kNotRunning = -1;

// The runner's and the window's stop request is asked for only by a console "/STOP".
thread_local bool t_signal = false;

}  // namespace

std::string MonitorMessageName() { return shared::NameNoExt(shared::AppExeName()); }

namespace {

// The table's text for `code`, followed by what the service manager said when it refused, so
// that a refused start or stop names its cause (only root may start units, say).
std::string WithReason(int code, const std::string& reason) {
  const std::string text(shared::ErrorMessageText(code).value_or(""));
  if (reason.empty()) return text;
  return text + " (" + reason + ")";
}

}  // namespace

void p_WriteCodedLog(int Code, const std::string& Text, const std::string& LogTarget) {
  std::string text = Text;
  if (text.empty() && Code != kCodeCallerText) {
    text = std::string(shared::ErrorMessageText(Code).value_or(""));
  }
  if (LogTarget == "*") {
    CodedEventLog(Code, text);
    return;
  }
  if (LogTarget.empty()) {
    ConsoleOut() << Code << " - " << text << std::endl;
    return;
  }
  try {
    if (const int err = AppendCodedLine(LogTarget, text); err != 0) {
      CodedEventLog(Code,
                    text + "(erro " + std::to_string(err) + " ao gravar log " + LogTarget + ")");
    }
  } catch (const std::exception& e) {
    CodedEventLog(Code, text + "(erro " + e.what() + " ao gravar log " + LogTarget + ")");
  }
}

void p_StartService(const std::string& ServiceName, const std::string& LogTarget) {
  try {
    std::unique_ptr<platform::ServiceManager> manager;
    if (!platform::OpenServiceManager(&manager).ok()) {
      shared::BeepDefault();
      p_WriteCodedLog(kCodeManagerUnavailable, "", LogTarget);
      return;
    }
    std::unique_ptr<platform::Service> service;
    if (!manager->OpenService(ServiceName, &service).ok()) {
      p_WriteCodedLog(kCodeNotInstalled, "", LogTarget);
      return;
    }
    std::string reason;
    if (const int code = StartServiceAndWait(*service, ConsoleWait(), &reason); code != 0) {
      p_WriteCodedLog(code, WithReason(code, reason), LogTarget);
    }
  } catch (const std::exception& e) {
    p_WriteCodedLog(kCodeCallerText,
                    std::string("Exceção em start service internamente: ") + e.what(), LogTarget);
  }
}

void p_StopService(const std::string& ServiceName, const std::string& LogTarget, bool Signal) {
  t_signal = Signal;
  try {
    std::unique_ptr<platform::ServiceManager> manager;
    if (!platform::OpenServiceManager(&manager).ok()) {
      p_SignalMonitorStop();
      t_signal = false;
      return;
    }
    std::unique_ptr<platform::Service> service;
    if (!manager->OpenService(ServiceName, &service).ok()) {
      p_WriteCodedLog(kCodeNotInstalled, "", LogTarget);
      p_SignalMonitorStop();
      t_signal = false;
      return;
    }
    std::string reason;
    const int code = StopServiceAndWait(*service, ConsoleWait(), kNotRunning, &reason);
    if (code == kNotRunning) {
      p_SignalMonitorStop();
    } else if (code != 0) {
      p_WriteCodedLog(code, WithReason(code, reason), LogTarget);
    }
  } catch (const std::exception& e) {
    p_WriteCodedLog(kCodeCallerText,
                    std::string("Exceção em stop service internamente: ") + e.what(), LogTarget);
  }
  t_signal = false;
}

void p_SignalMonitorStop() {
  if (!t_signal) return;
  // The console's own default ini: "/CONFIG:" is not looked at here.
  const std::string ini = DefaultMonitorIniName();
  std::int32_t handle = 65535;
  if (!ParseDecimal32(shared::ReadIniString(ini, "JanelaMonitor", "Handle", "65535"), &handle)) {
    handle = 65535;
  }
  const std::uint32_t message = platform::RegisterWindowMessage(MonitorMessageName());
  if (const platform::Status st = shared::WriteIniString(ini, "JanelaMonitor", "Encerrar", "SIM");
      !st.ok()) {
    p_WriteCodedLog(kCodeCallerText, "Erro gravando " + ini + ": " + st.message(), "");
  }
  if (StartSwitches().SignalRunner) {
    // A data folder or "/R" name written with backslashes still names the file itself.
    const std::string runner = shared::NativePath(StartSwitches().RunnerIniPath);
    if (const platform::Status st =
            shared::WriteIniString(runner, RunnerSection(), "Finalizar", "SIM");
        !st.ok()) {
      p_WriteCodedLog(kCodeCallerText, "Erro gravando " + runner + ": " + st.message(), "");
    }
  }
  if (message != 0) {
    (void)platform::PostMessage(static_cast<platform::HWND>(handle), message, 1, 0);
  }
}

int f_ServiceStatus(const std::string& ServiceName) {
  int result = kStatusNoService;
  try {
    std::unique_ptr<platform::ServiceManager> manager;
    if (!platform::OpenServiceManager(&manager).ok()) return kStatusNoManager;
    std::unique_ptr<platform::Service> service;
    if (!manager->OpenService(ServiceName, &service).ok()) return kStatusNoService;
    platform::ServiceStatus status;
    if (service->QueryStatus(&status).ok()) result = static_cast<int>(status.current_state);
  } catch (const std::exception& e) {
    shared::WriteEventLog(shared::NameNoExt(shared::AppExeName()), kCodeCallerText,
                          std::string("Exceção verf.status service: ") + e.what(),
                          shared::AppExeName());
  }
  return result;
}

std::string f_ServiceRefusal(const std::string& ServiceName) {
  std::unique_ptr<platform::ServiceManager> manager;
  if (!platform::OpenServiceManager(&manager).ok()) return "";
  std::unique_ptr<platform::Service> service;
  if (!manager->OpenService(ServiceName, &service).ok()) return "";
  const platform::Status registered = service->CheckRegisteredHere();
  return registered.ok() ? "" : registered.message();
}

void p_execprog(const std::string& CommandLine, const std::string& LogTarget) {
  try {
    const int result = shared::StartProcessSimple(CommandLine, shared::kShowNormal);
    if (result != 0) {
      const std::string table(shared::ErrorMessageText(kCodeExecProg).value_or(""));
      p_WriteCodedLog(kCodeExecProg, table + " (Result=" + std::to_string(result) + ")", LogTarget);
    }
  } catch (const std::exception& e) {
    p_WriteCodedLog(kCodeCallerText, std::string("Exceção em p_execproginternamente: ") + e.what(),
                    LogTarget);
  }
}

}  // namespace monitor
