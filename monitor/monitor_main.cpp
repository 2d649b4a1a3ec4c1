#include "monitor/monitor_main.h"

#include "monitor/command_line.h"
#include "monitor/control_check.h"
#include "monitor/service_shell.h"
#include "monitor/start_switches.h"
#include "platform/core/loop.h"
#include "platform/core/text.h"
#include "platform/os/stop_signals.h"
#include "platform/service/window_messages.h"
#include "shared/event_log.h"
#include "shared/path_helpers.h"

namespace monitor {
namespace {
constexpr char kConsoleHangupText[] =
    "Sinal SIGHUP recebido e ignorado: o comando de console continua";
}  // namespace

int MonitorMain(const std::vector<std::string>& args) {
  // What runs at load, before the program body: the switches, then the control's registration.
  ParseStartSwitches(args);
  if (!InitCheckOcxRegistered()) return kControlMissingExitCode;
  // Windows of this process can be posted to from others (the stop handshake, the ping).
  if (const platform::Status st = platform::InstallWindowEndpoints(); !st.ok()) {
    shared::WriteEventLog(MonitorServiceName(), 999,
                          "Mensagens entre processos indisponíveis: " + st.message(),
                          shared::AppExeName());
  }

  const std::string service_name = MonitorServiceName();
  {
    // The console commands end on Ctrl-C as any console tool; a hangup (the terminal closed)
    // ends none of them, and is logged.
    platform::StopSignalWatch hangups(platform::MessageLoop::Current(), {}, [] {
      shared::WriteEventLog(MonitorServiceName(), 999, kConsoleHangupText, shared::AppExeName());
    });
    if (std::optional<int> ended = p_ProcessCommandLine(args, service_name, "", "")) return *ended;
  }

  TParvenMon service(args);
  if (!args.empty()) {
    const std::string first = platform::UpperText(args.front());
    if (first == "/RUN" || first == "/EXEC") return service.RunMonitor(true);
  }
  return service.RunServiceApplication();
}

}  // namespace monitor
