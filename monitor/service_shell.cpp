// Sections: names and account, the application form, the service (dispatcher, service main,
// control handler, execute loop), installation.
#include "monitor/service_shell.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "monitor/coordination/monitor_protocol.h"
#include "monitor/coordination_window.h"
#include "monitor/monitor_log.h"
#include "monitor/service_control.h"
#include "monitor/service_state.h"
#include "monitor/stop_bound.h"
#include "monitor/watchdog_hookup.h"
#include "platform/core/clock.h"
#include "platform/core/loop.h"
#include "platform/core/text.h"
#include "platform/os/dialogs.h"
#include "platform/os/event_log.h"
#include "platform/os/stop_signals.h"
#include "platform/os/system_error.h"
#include "platform/service/service_dispatcher.h"
#include "platform/service/service_manager.h"
#include "shared/dialogs.h"
#include "shared/event_log.h"
#include "shared/path_helpers.h"

namespace monitor {

std::string MonitorServiceName() { return std::string(kServiceClassName).substr(1, 254); }

ServiceAccountData& ServiceAccount() {
  static ServiceAccountData data;
  return data;
}

TParvenMon::TParvenMon(std::vector<std::string> args) : args_(std::move(args)) {}

void TParvenMon::ServiceBeforeInstall(std::string& account, std::string& password) {
  account = ServiceAccount().ServiceAccount;
  password = ServiceAccount().ServicePassword;
  if (!account.empty() && account.find('\\') == std::string::npos) account = ".\\" + account;
}

namespace {

// The coordination window with what plugs into it: the protocol (whose reload transaction hands
// its re-read record to the window) and the watchdog windows. The same in every mode.
class CoordinationRun {
 public:
  CoordinationRun(std::vector<std::string> args, std::function<bool()> stop_requested,
                  std::function<void()> end_application)
      : coordination_(ReloadingSettings()) {
    WindowHost host;
    host.handler = &coordination_;
    host.args = std::move(args);
    host.stop_requested = std::move(stop_requested);
    host.end_application = std::move(end_application);
    watchdogs_.Connect(host);
    window_ = std::make_unique<tfrCoordenaMonitoracao>(std::move(host));
    watchdogs_.Attach(*window_);
  }

  tfrCoordenaMonitoracao& Window() { return *window_; }
  // FormCreate, remembering that the window then runs.
  CreateOutcome Create() {
    const CreateOutcome outcome = window_->FormCreate();
    SetLogName(window_->Config().ArqErros);
    running_ = outcome == CreateOutcome::kRunning;
    return outcome;
  }
  // Frees the window first (FormDestroy), while the protocol and the watchdogs still stand.
  void EndWindow() {
    // Abandoned meanwhile: its end lines are written and the process is ending; freeing it now
    // would write them twice.
    if (ending_.exchange(true)) {
      (void)window_.release();
      return;
    }
    window_.reset();
  }
  // From the stop's guard, while the window's thread is held up: the abandon told in the log
  // (and so in the journal), each transaction it cuts named in the audit trail, then the window's
  // end lines, unless its own end has begun (it is then past them or about to write them). Through
  // the run's own copy of the log's name: a window whose end has begun may be freed meanwhile.
  void Abandon(std::chrono::milliseconds waited) {
    const bool window_ending = ending_.exchange(true);
    if (!running_) return;
    const std::string log = LogName();
    (void)AppendLogLine(MonitorLogTarget(log),
                        "Erro >>> Parada: a tarefa em curso não terminou em " +
                            std::to_string(waited.count() / 1000) + " s e foi abandonada",
                        shared::LogPriority::kError);
    for (const std::string& line : coordination_.CutTransactionLines()) {
      (void)AppendLogLine(AuditLogTarget(log), line);
    }
    if (!window_ending) window_->WriteAbandonedEnd(watchdogs_.WatchedServices());
  }

 private:
  TransactionSettings ReloadingSettings() {
    TransactionSettings settings = MonitorTransactionSettings();
    settings.config_reloaded = [this](const shared::T_RegCfgMonitor& cfg) {
      SetLogName(cfg.ArqErros);
      if (window_) window_->SetConfig(cfg);
    };
    return settings;
  }
  void SetLogName(const std::string& name) {
    std::lock_guard lock(log_mutex_);
    log_name_ = name;
  }
  std::string LogName() {
    std::lock_guard lock(log_mutex_);
    return log_name_;
  }

  CoordinationServer coordination_;
  WatchdogHost watchdogs_;
  std::unique_ptr<tfrCoordenaMonitoracao> window_;
  std::atomic<bool> running_{false};
  std::atomic<bool> ending_{false};
  std::mutex log_mutex_;
  std::string log_name_;  // ArqErros, as the window has it
};

}  // namespace

// ---- Application form ----

namespace {
constexpr char kHangupLogText[] = "Sinal SIGHUP recebido e ignorado: o monitor continua ativo";
}  // namespace

int TParvenMon::RunMonitor(bool AsApplication) {
  if (AsApplication) return RunAsApplication();
  ServiceMain();
  return 0;
}

int TParvenMon::RunAsApplication() {
  try {
    platform::MessageLoop& loop = platform::MessageLoop::Current();
    std::atomic<bool> stop{false};
    tfrCoordenaMonitoracao* window = nullptr;
    // A hangup (the terminal closed, kill -HUP) is no stop: only logged.
    platform::StopSignalWatch signals(
        loop,
        [&] {
          stop = true;
          loop.Quit();
        },
        [&] {
          if (window != nullptr) window->p_LogEvent(kHangupLogText);
        });
    CoordinationRun run(
        args_, [&] { return stop.load(); }, [&] { loop.Quit(); });
    window = &run.Window();
    // Counted from the signal, though the loop that would see it may be held up in a transaction.
    StopBound bound([&] { return stop.load() || platform::StopSignalArrived(); },
                    [&run] { run.Abandon(kStopBound); }, [] { std::_Exit(0); });
    const CreateOutcome outcome = run.Create();
    switch (outcome) {
      case CreateOutcome::kHalt:
        return window->HaltExitCode();
      case CreateOutcome::kEndApplication:
        break;
      case CreateOutcome::kRunning:
        loop.Run();
        break;
    }
    window = nullptr;  // its end may still run the loop
    run.EndWindow();
    bound.Finish();
    return 0;
  } catch (const std::exception& e) {
    p_WriteCodedLog(kCodeCallerText, std::string("Excecao no Monitor: ") + e.what(), "*");
    return 1;
  }
}

// ---- Service ----

namespace {

ServiceControlState& ControlState() {
  static ServiceControlState state;
  return state;
}

// The exit code the service stopped with: the process ends with it too, so that the machine's
// service manager sees a failed start as one.
std::atomic<std::uint32_t> g_service_exit_code{0};

}  // namespace

// The loop waits for its own events with the slice as its bound: socket and timer events are
// served as they come, and the service's requests are still looked at every slice.
void RunServiceLoop(platform::MessageLoop& loop, ServiceControlState& ctl, unsigned slice_ms) {
  while (!ctl.Terminated()) {
    loop.RunOnce(static_cast<int>(slice_ms));
    ctl.HonourPause();
  }
}

void TParvenMon::ServiceMain() {
  ServiceControlState& ctl = ControlState();
  platform::ServiceStatusHandle handle = 0;
  if (const platform::Status st = platform::RegisterServiceCtrlHandler(
          MonitorServiceName(), [&ctl](std::uint32_t code) { ctl.Controller(code); }, &handle);
      !st.ok()) {
    p_WriteCodedLog(
        kCodeCallerText,
        "Erro registrando o controle do servico " + MonitorServiceName() + ": " + st.message(),
        "*");
    return;
  }
  ctl.SetHandle(handle);
  ctl.Report(platform::ServiceState::kStartPending);
  ctl.Report(platform::ServiceState::kRunning);
  std::uint32_t exit_code = 0;
  try {
    CoordinationRun run(
        args_, [&ctl] { return ctl.Terminated(); }, [&ctl] { ctl.Terminate(); });
    tfrCoordenaMonitoracao* window = &run.Window();
    // A stop is honoured within the bound whatever the service thread is held up in, and the
    // bound of a signal counts from the signal, though the main thread that watches the signals
    // may be held up in a transaction.
    StopBound bound([&ctl] { return ctl.Terminated() || platform::StopSignalArrived(); },
                    [&run] { run.Abandon(kStopBound); },
                    [&ctl] {
                      ctl.Report(platform::ServiceState::kStopped);
                      std::_Exit(0);
                    });
    const CreateOutcome outcome = run.Create();
    if (outcome == CreateOutcome::kHalt)
      exit_code = static_cast<std::uint32_t>(window->HaltExitCode());
    if (outcome == CreateOutcome::kRunning) RunServiceLoop(platform::MessageLoop::Current(), ctl);
    run.EndWindow();
    bound.Finish();
  } catch (const std::exception& e) {
    p_WriteCodedLog(kCodeCallerText, std::string("Excecao no Monitor: ") + e.what(), "*");
    exit_code = 1;
  }
  g_service_exit_code = exit_code;
  ctl.Report(platform::ServiceState::kStopped, exit_code);
}

int TParvenMon::RunDispatcher() {
  platform::MessageLoop& main_loop = platform::MessageLoop::Current();
  // The system's stop request reaches the service as a stop control would.
  platform::StopSignalWatch signals(main_loop, [] { ControlState().Terminate(); });
  // A service never shows a box: what it would show goes to the event log.
  platform::SetServiceDialogSink([](const platform::MessageBoxRequest& box, int) {
    shared::WriteEventLog(MonitorServiceName(), 999, box.caption + ": " + box.text,
                          kServiceDisplayName);
  });
  platform::Status result;
  std::thread dispatcher([&] {
    result = platform::StartServiceCtrlDispatcher(
        {{MonitorServiceName(), [this](const std::vector<std::string>&) { RunMonitor(false); }}});
    main_loop.Post([&main_loop] { main_loop.Quit(); });
  });
  main_loop.Run();
  dispatcher.join();
  if (const std::uint32_t code = g_service_exit_code; result.ok()) {
    return static_cast<int>(std::min<std::uint32_t>(code, 255));
  }
  const std::string text = platform::SystemErrorText(result.code());
  platform::EventLogEntry entry;
  entry.source = MonitorServiceName();
  entry.type = platform::EventType::kError;
  entry.strings = {text.empty() ? result.message() : text, result.message()};
  (void)platform::ReportEvent(entry);
  return 1;
}

// ---- Installation ----

namespace {

bool HasSwitch(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& arg : args) {
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) continue;
    if (platform::EqualsNoCase(std::string_view(arg).substr(1), name)) return true;
  }
  return false;
}

void Tell(bool silent, const std::string& text, bool error) {
  if (silent) {
    if (error) std::cerr << text << std::endl;
    return;
  }
  shared::MsgBox(platform::kNoWindow, text, kApplicationTitle,
                 platform::kMbOk | (error ? platform::kMbIconHand : platform::kMbIconAsterisk));
}

std::string ErrorText(const platform::Status& st) {
  std::string text = platform::SystemErrorText(st.code());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? st.message() : text + " (" + st.message() + ")";
}

}  // namespace

int TParvenMon::Install(bool silent) {
  platform::ServiceConfig config;
  config.name = MonitorServiceName();
  config.display_name = kServiceDisplayName;
  config.binary_path = shared::AppExeName();
  config.start_type = platform::ServiceStartType::kAutomatic;
  config.service_type = platform::kServiceWin32OwnProcess;
  // What keeps the servers running is itself kept running by the machine's service manager.
  config.restart_on_failure = true;
  ServiceBeforeInstall(config.account, config.password);
  std::unique_ptr<platform::ServiceManager> manager;
  platform::Status st = platform::OpenServiceManager(&manager);
  std::unique_ptr<platform::Service> service;
  if (st.ok()) st = manager->CreateService(config, &service);
  if (!st.ok()) {
    Tell(silent,
         "Service " + config.name + " failed to install with error: \"" + ErrorText(st) + "\"",
         true);
    return 1;
  }
  Tell(silent, "Service installed successfully", false);
  return 0;
}

int TParvenMon::Uninstall(bool silent) {
  const std::string name = MonitorServiceName();
  std::unique_ptr<platform::ServiceManager> manager;
  platform::Status st = platform::OpenServiceManager(&manager);
  std::unique_ptr<platform::Service> service;
  if (st.ok()) st = manager->OpenService(name, &service);
  if (st.ok()) st = service->Delete();
  if (!st.ok()) {
    Tell(silent, "Service " + name + " failed to uninstall with error: \"" + ErrorText(st) + "\"",
         true);
    return 1;
  }
  Tell(silent, "Service uninstalled successfully", false);
  return 0;
}

int TParvenMon::RunServiceApplication() {
  const bool silent = HasSwitch(args_, "SILENT");
  if (HasSwitch(args_, "INSTALL")) return Install(silent);
  if (HasSwitch(args_, "UNINSTALL")) return Uninstall(silent);
  return RunDispatcher();
}

}  // namespace monitor
