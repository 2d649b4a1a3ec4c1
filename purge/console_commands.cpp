// The console commands of PavrixEx on the service manager: install, remove, start and stop.
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "platform/core/loop.h"
#include "platform/core/text.h"
#include "platform/core/window.h"
#include "platform/service/service_manager.h"
#include "platform/service/window_messages.h"
#include "purge/executor_main.h"
#include "purge/executor_state.h"
#include "shared/dialogs.h"
#include "shared/error_table.h"
#include "shared/ini_helpers.h"
#include "shared/number_helpers.h"
#include "shared/path_helpers.h"
#include "shared/process_helpers.h"

namespace purge {
namespace {

using platform::Service;
using platform::ServiceManager;
using platform::ServiceState;
using platform::ServiceStatus;

// Install and remove act on this fixed name, while start and stop take the service name as a
// parameter.
const std::string kName(ExecutorServiceName);

void Line(const std::string& text) { std::cout << text << std::endl; }
void WaitOneSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// The system's text for the status code, with trailing line breaks and spaces trimmed; when the
// system gives no text, the status message is used instead.
std::string LastErrorText(const platform::Status& s) {
  std::string text = shared::SystemErrorText(s.code());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text.empty() ? s.message() : text;
}

// The system's text for the failure and the layer's own words on it.
std::string ReasonText(const platform::Status& s) {
  const std::string text = LastErrorText(s);
  // The layer's words are added only when they differ, so system text A with message B gives "A
  // (B)", and a status with no system text gives B alone.
  return text == s.message() ? text : text + " (" + s.message() + ")";
}

void LogItem(int code, bool Silent) {
  // A code without a text in the table is logged as an empty message.
  LogPreService(std::string(shared::ErrorMessageText(code).value_or("")), Silent);
}

// Waits while the service stays in `pending`: once a second, the pending messages run meanwhile.
void WaitWhilePending(Service& svc, ServiceState pending) {
  // The first status check comes only after one second has passed; a failed status query also ends
  // the wait, so the caller's state check that follows decides the outcome.
  WaitOneSecond();
  for (;;) {
    ServiceStatus st;
    if (!svc.QueryStatus(&st).ok()) return;
    platform::ProcessMessages();
    if (st.current_state != pending) return;
    WaitOneSecond();
  }
}

// The service Name of an open manager; logs kCodeNotInstalled when it is not installed.
std::unique_ptr<Service> OpenCommandService(ServiceManager& manager, const std::string& Name,
                                            bool Silent) {
  std::unique_ptr<Service> svc;
  // Any failure to open the service is reported as not installed.
  if (!manager.OpenService(Name, &svc).ok()) {
    LogItem(shared::kCodeNotInstalled, Silent);
    return nullptr;
  }
  return svc;
}

bool StateIs(Service& svc, ServiceState state) {
  ServiceStatus st;
  // A failed status query counts as not being in `state`.
  return svc.QueryStatus(&st).ok() && st.current_state == state;
}

}  // namespace

// Prints the executable's name without its extension, followed by each accepted switch.
void WriteUsage() {
  const std::string n = shared::NameNoExt(ExecutorState().ExePath);
  Line(n + " sintaxe:");
  Line("");
  Line(n + " /install  (instalar o \"service\" no Windows NT)");
  Line(n + " /remove   (remover o \"service\" do Windows NT)");
  Line(n + " /run      (executar como aplicativo Windows NT ou Windows 95)");
  Line(n + " /start    (rodar service ja instalado)");
  Line(n + " /stop     (parar execucao do service)");
  Line(n + " /exec     (executar como aplicativo, sem simular serviço)");
  Line(n + " /force    (executa expurgo imediatamente em seguida encerra)");
  Line(n + " /? Ajuda");
}

void InstallService(std::string_view Switch) {
  // Only this switch, in any case, installs with start on demand; every other switch installs with
  // automatic start.
  const bool demand = platform::UpperText(Switch) == "/INSTALL_DEMAND_START";
  const std::string exe = ExecutorState().ExePath;
  if (exe.empty()) {
    Line("Nao instalou servico " + kName + ", GetModuleFileName Falhou.");
    return;
  }
  std::unique_ptr<ServiceManager> manager;
  if (!platform::OpenServiceManager(&manager).ok()) {
    Line("Nao deu para instalar servico " + kName + ", OpenSCManager Falhou.");
    return;
  }
  platform::ServiceConfig config;
  config.name = kName;
  config.display_name = std::string(ExecutorDisplayName);
  config.binary_path = exe;
  config.start_type =
      demand ? platform::ServiceStartType::kOnDemand : platform::ServiceStartType::kAutomatic;
  // The service is set to restart on failure whichever start type was chosen.
  config.restart_on_failure = true;
  std::unique_ptr<Service> svc;
  const platform::Status created = manager->CreateService(config, &svc);
  if (created.ok()) {
    Line("Instalacao " + kName + " Ok.");
  } else {
    // The reason follows the fixed words, as the monitor gives it.
    Line("Nao deu para instalar servico " + kName + ", CreateService Falhou. " +
         ReasonText(created));
  }
}

void RemoveService() {
  std::unique_ptr<ServiceManager> manager;
  const platform::Status opened = platform::OpenServiceManager(&manager);
  if (!opened.ok()) {
    Line("Falhou gerenciador de servico (" + LastErrorText(opened) + ").");
    return;
  }
  std::unique_ptr<Service> svc;
  const platform::Status found = manager->OpenService(kName, &svc);
  if (!found.ok()) {
    Line("Service " + kName + " nao disponivel (" + LastErrorText(found) + ").");
    return;
  }
  ServiceStatus st;
  // When the stop request is refused, for instance because the service is not running, removal
  // goes straight to delete.
  if (svc->Stop(&st).ok()) {
    std::cout << "Parando Servico " + kName + "..." << std::flush;
    WaitOneSecond();
    // One dot is printed for each second the service stays in stop-pending.
    while (svc->QueryStatus(&st).ok() && st.current_state == ServiceState::kStopPending) {
      std::cout << "." << std::flush;
      WaitOneSecond();
    }
    std::cout << std::endl;
    // A service that does not reach stopped is left installed.
    if (!svc->QueryStatus(&st).ok() || st.current_state != ServiceState::kStopped) {
      Line("Falhou a Interrupcao do servico " + kName);
      return;
    }
    Line("Servico " + kName + " Parado Agora.");
  }
  const platform::Status deleted = svc->Delete();
  if (deleted.ok()) {
    Line("Desinstalacao do Servico " + kName + " Ok.");
  } else {
    Line("Falhou desinstalacao do service " + kName + " (" + LastErrorText(deleted) + ").");
  }
}

void StartServiceCmd(const std::string& Name, bool Silent) {
  std::unique_ptr<ServiceManager> manager;
  if (!platform::OpenServiceManager(&manager).ok()) {
    // Besides the logged code, a default beep marks the missing service manager, which only the
    // start command does.
    shared::BeepDefault();
    LogItem(shared::kCodeManagerUnavailable, Silent);
    return;
  }
  std::unique_ptr<Service> svc = OpenCommandService(*manager, Name, Silent);
  if (!svc) return;
  if (StateIs(*svc, ServiceState::kRunning)) {
    LogItem(shared::kCodeAlreadyRunning, Silent);
    return;
  }
  if (!svc->Start().ok()) {
    LogItem(shared::kCodeCannotStart, Silent);
    return;
  }
  WaitWhilePending(*svc, ServiceState::kStartPending);
  if (!StateIs(*svc, ServiceState::kRunning)) LogItem(shared::kCodeStartFailed, Silent);
}

void StopServiceCmd(const std::string& Name, bool Silent) {
  std::unique_ptr<ServiceManager> manager;
  if (!platform::OpenServiceManager(&manager).ok()) {
    // Without a service manager, the stop is sent as a window message instead, to the window
    // handle saved in the server INI; 65535, the default, also stands for a missing or unreadable
    // value.
    std::int32_t handle = 65535;
    const std::string stored =
        shared::ReadIniString(ExecutorState().ServerIniName, "JanelaServidor", "Handle", "65535");
    if (!shared::TryParseInt32(stored, &handle)) handle = 65535;
    if (handle == 65535) {
      LogItem(shared::kCodeManagerUnavailable, Silent);
      return;
    }
    // The message is registered under the executable's name without extension and posted with a
    // first parameter of 1; a zero registration or a failed post goes unreported.
    const std::uint32_t msg =
        platform::RegisterWindowMessage(shared::NameNoExt(ExecutorState().ExePath));
    if (msg > 0) (void)platform::PostMessage(static_cast<platform::HWND>(handle), msg, 1, 0);
    return;
  }
  std::unique_ptr<Service> svc = OpenCommandService(*manager, Name, Silent);
  // A service that is not running, or whose status cannot be read, is left alone and nothing is
  // logged.
  if (!svc || !StateIs(*svc, ServiceState::kRunning)) return;
  ServiceStatus st;
  if (!svc->Stop(&st).ok()) {
    LogItem(shared::kCodeCannotStop, Silent);
    return;
  }
  WaitWhilePending(*svc, ServiceState::kStopPending);
  // The stop counts as failed unless the service has reached stopped once the stop-pending wait is
  // over.
  if (!StateIs(*svc, ServiceState::kStopped)) LogItem(shared::kCodeStopFailed, Silent);
}

}  // namespace purge
