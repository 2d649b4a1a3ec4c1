// The program body: the switches in turn, or the service dispatcher without arguments; and the
// application modes.
#include "purge/executor_main.h"

#include <iostream>
#include <memory>

#include "platform/core/loop.h"
#include "platform/core/text.h"
#include "platform/service/window_messages.h"
#include "purge/exec_window.h"
#include "purge/executor_state.h"
#include "purge/signal_thread.h"
#include "shared/config_records.h"
#include "shared/dated_log.h"
#include "shared/dialogs.h"
#include "shared/ini_helpers.h"

namespace purge {

int RunServiceDispatcher();

void RunAsApplication() {
  ExecutorProcessState& state = ExecutorState();
  if (const std::optional<std::string> unreadable = UnreadableIni()) {
    LogPreService(*unreadable, false);
    ReportEventLog(999, *unreadable);
    return;
  }
  const bool multiple = shared::IsSim(shared::ReadIniString(state.ExecutorIniPath, "Aplicacao",
                                                            "PermiteMultiplasInstancias", "SIM"));
  state.ApplicationMode = true;
  std::cout.flush();
  const platform::HWND existing = platform::FindWindowByClass(std::string(ExecutorWindowClass));
  if (state.RunSwitch && existing != platform::kNoWindow && !multiple) {
    shared::BeepDefault();
    return;
  }
  platform::MessageLoop& loop = platform::MessageLoop::Current();
  loop.ResetQuit();
  {
    // The signals are watched before the window is made: its creation may already wait for the
    // database. What the signal thread posts may still wait in the loop once the window is gone.
    auto window = std::make_shared<TfrExecExpurgo*>(nullptr);
    SignalThread signals(
        loop,
        [window] {
          if (*window == nullptr) return;
          (*window)->Log().LogEvent(0, "Sinal de parada recebido; encerrando...");
          (*window)->StopTimers();
          (*window)->Terminate();
        },
        [window] {
          if (*window == nullptr) return;
          (*window)->Log().LogEvent(0, "Sinal SIGHUP recebido e ignorado; o programa continua");
        });
    TfrExecExpurgo form([&signals] { return signals.Stopped(); });
    *window = &form;
    loop.Run();
    form.StopTimers();
    form.StopAsked = nullptr;
    *window = nullptr;
  }
}

int ExecutorMain(const std::vector<std::string>& args) {
  // The first line a log cannot take goes to the event log under the service's own name.
  shared::SetLogFailureReporter([](const std::string& text) { ReportEventLog(999, text); });
  if (args.empty()) return RunServiceDispatcher();
  const std::string name(ExecutorServiceName);
  for (const std::string& arg : args) {
    if (arg == "/?") {
      WriteUsage();
      continue;
    }
    const std::string sw = platform::UpperText(arg);
    ExecutorProcessState& state = ExecutorState();
    if (sw == "/INSTALL" || sw == "/INSTALL_AUTO_START" || sw == "/INSTALL_DEMAND_START") {
      InstallService(sw);
    } else if (sw == "/REMOVE") {
      RemoveService();
    } else if (sw == "/EXEC") {
      state.RunSwitch = false;
      RunAsApplication();
    } else if (sw == "/FORCE") {
      state.RunSwitch = false;
      state.ForceSwitch = true;
      RunAsApplication();
    } else if (sw == "/RUN") {
      state.RunSwitch = true;
      RunAsApplication();
    } else if (sw == "/START") {
      std::cout << "Startando service " + name + "..." << std::endl;
      StartServiceCmd(name, false);
    } else if (sw == "/STOP") {
      std::cout << "Parando service " + name + "..." << std::endl;
      StopServiceCmd(name, false);
    }
  }
  return 0;
}

}  // namespace purge
