// The watchdog window: loading, the 20-second cycle, the timetable restart and the window's life.
// The self-test and the alert are in server_self_test.cpp.
#include "monitor/watchdog/watchdog_window.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/core/clock.h"
#include "platform/core/text.h"
#include "shared/error_table.h"
#include "shared/ini_helpers.h"
#include "shared/path_helpers.h"
#include "shared/product_constants.h"
#include "shared/text_helpers.h"
#include "shared/time_helpers.h"

namespace monitor {
namespace {

std::uint32_t Ticks() { return platform::CurrentClock().TickCount(); }

bool Upper(const std::string& value, const char* want) {
  return platform::UpperText(value) == want;
}

constexpr std::int64_t kMinutesPerDay = 24 * 60;

// A scheduled minute at or before the latest one restarted, less than a day before it, comes
// round again only because the clock was put back: it has had its restart. A clock put back
// further is taken as set anew.
bool ReplayedMinute(std::int64_t minute, std::int64_t last) {
  return last != 0 && minute <= last && last - minute < kMinutesPerDay;
}

}  // namespace

// Builds "NNN - text": adding 1000 and keeping characters 1 to 3 zero-pads codes 0 to 999 to three
// digits, so 5 gives "1005" and then "005". A code with no table entry takes
// shared::kUnknownErrorText.
std::string ErrorCodeText(int Code) {
  const std::string digits = std::to_string(static_cast<long long>(Code) + 1000);
  const std::optional<std::string_view> text = shared::ErrorMessageText(Code);
  return digits.substr(1, 3) + " - " + std::string(text ? *text : shared::kUnknownErrorText);
}

// The start-up timer fires once after a second. The cycle timer first fires a full cycle after
// construction. tmEsperaExecRot gets interval 0 and is not enabled here.
TfrMonitorParvenkom::TfrMonitorParvenkom(WatchdogServices services)
    : platform::Window("TfrMonitorParvenkom"), services_(std::move(services)) {
  tmIniciar.SetInterval(1000);
  tmIniciar.OnTimer = [this] { tmIniciarTimer(); };
  tmMonitor.SetInterval(kCycleIntervalMs);
  tmMonitor.OnTimer = [this] { tmMonitorTimer(); };
  tmEsperaExecRot.SetInterval(0);
  tmEsperaExecRot.OnTimer = [this] { tmEsperaExecRotTimer(); };
  tmMonitor.SetEnabled(true);
  // FormCreate
  tmIniciar.SetEnabled(true);
}

// Timers are disabled first so none fires while members are torn down. The client control is
// released before the final event is logged.
TfrMonitorParvenkom::~TfrMonitorParvenkom() {
  tmIniciar.SetEnabled(false);
  tmMonitor.SetEnabled(false);
  tmEsperaExecRot.SetEnabled(false);
  control_.reset();
  if (services_.LogEvent) services_.LogEvent("*** FINAL MONITOR " + service_name_ + " ***");
}

// One-shot: it disables itself before marking the window hidden.
void TfrMonitorParvenkom::tmIniciarTimer() {
  tmIniciar.SetEnabled(false);
  hidden_ = true;
}

// ---- Loading ----

void TfrMonitorParvenkom::p_LoadConfiguration(const shared::T_RegCfgMonitor& MonitorConfig,
                                              const std::string& ConfigIni,
                                              const std::string& Exec) {
  monitor_cfg_ = MonitorConfig;
  exec_ = Exec;
  // With no executable given, the name comes from the monitor's ini, defaulting to the product's
  // server executable. A bare file name is placed in the program's folder.
  if (exec_.empty()) {
    exec_ = shared::ReadIniString(shared::NativePath(services_.MonitorIni), "APLICACAO", "NomeExec",
                                  shared::ProductConstants().ServerExeName);
    if (shared::FolderOf(exec_).empty()) exec_ = shared::AppDir() + exec_;
  }
  // An explicit ini wins; otherwise it is DirAndNameNoExt of the executable with ".INI" appended.
  server_ini_ = !ConfigIni.empty() ? ConfigIni : shared::DirAndNameNoExt(exec_) + ".INI";
  const std::string ini = shared::NativePath(server_ini_);
  auto read = [&ini](const char* section, const char* key, std::string_view def) {
    return shared::ReadIniString(ini, section, key, def);
  };
  auto yes = [&read](const char* section, const char* key, std::string_view def) {
    return shared::IsSim(read(section, key, def));
  };
  service_name_ = read("Servico", "ServiceName", shared::ServiceNames().ServerServiceName);

  shared::T_RegCfgServidor& c = server_cfg_;
  // The record is reset first, so a reload keeps no value from an earlier load.
  c = shared::T_RegCfgServidor{};
  c.PortaTcp = read("TCP", "PortaTcp", shared::ProductConstants().DefaultServerPort);
  c.LogEventos = yes("LOGS", "LogEventos", "Nao");
  c.LogErros = yes("LOGS", "LogErros", "Nao");
  c.ArqEventos = read("LOGS", "ArqEventos", ".\\Eventos.log");
  c.ArqErros = read("LOGS", "ArqErros", ".\\Erros.log");
  c.Visivel = yes("INTERFACE", "Visivel", "Sim");
  c.DatabaseName = read("DataBase", "DatabaseName", "");
  c.NetFileDir = read("DataBase", "NetFileDir", "");
  c.PrivateDir = read("DataBase", "PrivateDir", "");
  // The keys count from 1 (Parametro1, Parametro2, ...) while the array counts from 0.
  for (std::size_t i = 0; i < shared::kDbParameters; ++i) {
    c.Parametro[i] = read("DataBase", ("Parametro" + std::to_string(i + 1)).c_str(), "");
  }
  c.ConnectionString = read("DataBase", "ConnectionString", "");
  c.LoginPrompt = yes("DataBase", "LoginPrompt", "Nao");
  static constexpr const char* kTables[] = {"tbGrupos",     "tbArquivos", "tbUsrGrp",
                                            "tbUsuarios",   "tbConexoes", "tbLogin",
                                            "tbPermissoes", "tbUsrArq"};
  for (std::size_t i = 0; i < std::size(kTables); ++i) {
    const std::string key = kTables[i];
    // Tabelas is filled from index 1. Each default is the key cut to eight characters:
    // "tbPermissoes" gives "tbPermis", and "tbLogin" stays whole.
    c.Tabelas[i + 1] = read("Tabelas", kTables[i], key.substr(0, 8));
  }
  c.DiretorioArquivos.Flag = 1;
  c.DiretorioArquivos.Path = read("FTP", "DiretorioArquivosTxRx", "\\parvenkom\\arquivos");
  c.Processar = yes("ProtocoloDeEnvio", "Processar", "Sim");
}

// ---- The cycle ----

void TfrMonitorParvenkom::tmMonitorTimer() {
  // busy_ counts nested runs, because ProcessMessages can dispatch other handlers of this thread,
  // RequestRelease included. While it is above 0 the window is not released.
  ++busy_;
  // The cycle timer stays off for the whole cycle, since a restart or self-test can block far
  // longer than 20 seconds. It is re-enabled only at the end, even after an exception.
  tmMonitor.SetEnabled(false);
  platform::ProcessMessages();
  std::string failure;
  try {
    if (monitor_cfg_.Executa && f_IsRestartTime(monitor_cfg_.Horario)) {
      const std::int64_t minute = CurrentMinute();
      const std::uint32_t now = Ticks();
      // The restart-time test holds for a whole minute, about three 20-second cycles. The
      // 60-second guard lets only one of them restart. The subtraction is unsigned, so it survives
      // the tick count wrapping. The minute check skips a minute seen again after the clock is put
      // back.
      if (static_cast<std::uint32_t>(now - last_restart_time_) >= kRestartGuardMs &&
          !ReplayedMinute(minute, last_restart_minute_)) {
        services_.LogEvent("* Reinício da aplicação solicitado pela configuração *");
        p_RestartaService();
        last_restart_time_ = now;
        last_restart_minute_ = minute;
      }
    }
    // State 0 ends the window, and OnClosed follows once the handler returns. State 1 starts the
    // service, treating it as stopped. State 2 only logs that state's name.
    const int state = services_.ServiceStatus(service_name_);
    switch (state) {
      case 0:
        Close();
        break;
      case 1:
        if (!MayActOn(service_name_)) break;
        services_.LogError(
            ">>> Serviço estava parado!. Reinício solicitado agora pelo monitor <<<");
        services_.StartService(service_name_, LogFile());
        break;
      case 2:
        services_.LogError(service_name_ + " " + std::string(shared::ServiceStateNames[2]));
        break;
      default:
        break;
    }
    if (!closed_) {
      // The status is read again because the switch may have just started the service. The
      // self-test runs only in state 4 and only while [Expurgo] Ativo is not SIM.
      const int again = services_.ServiceStatus(service_name_);
      const std::string ativo =
          shared::ReadIniString(shared::NativePath(server_ini_), "Expurgo", "Ativo", "NAO");
      if (!Upper(ativo, "SIM") && again == 4 && SelfTestDue()) {
        try {
          p_TestServerAndRecover();
        } catch (...) {
          last_test_time_ = Ticks();
          throw;
        }
        last_test_time_ = Ticks();
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
    // An empty message becomes "?" so the logging below, which keys on a non-empty failure, still
    // happens.
    if (failure.empty()) failure = "?";
  }
  tmMonitor.SetEnabled(true);
  platform::ProcessMessages();
  if (!failure.empty()) services_.LogError("tmMonitorTimer:" + failure);
  // EndHandler must come last: it may post the window's release, which is safe only once this
  // handler no longer touches members.
  EndHandler();
}

bool TfrMonitorParvenkom::SelfTestDue() const {
  // The unsigned difference gives the right elapsed time across a tick wrap. With no failures, the
  // normal interval applies; after failures, the retry interval. The comparison is strict: 300000
  // ms is 5.0 minutes, so a 5-minute interval is not yet due.
  const std::uint32_t elapsed_ms = static_cast<std::uint32_t>(Ticks() - last_test_time_);
  const double minutes = elapsed_ms / 1000.0 / 60.0;
  if (failure_count_ == 0) return minutes > monitor_cfg_.IntervaloExecRotinaServidor;
  return minutes > monitor_cfg_.IntervaloRetentativasRotinaServidor;
}

std::int64_t TfrMonitorParvenkom::CurrentMinute() {
  platform::DateTimeParts parts = platform::DecodeDateTime(platform::CurrentClock().Now());
  parts.second = 0;
  parts.msec = 0;
  // Seconds and milliseconds are zeroed so every instant of a minute maps to one number. Noon of
  // day 46000 is 46000.5 × 1440 = 66240720. llround absorbs the floating-point error of the
  // product.
  return std::llround(platform::EncodeDateTime(parts) * static_cast<double>(kMinutesPerDay));
}

bool TfrMonitorParvenkom::MayActOn(const std::string& Service) {
  // With no refusal callback, every service may be started and stopped.
  if (!services_.ServiceRefusal) return true;
  const std::string key = platform::UpperText(Service);
  const std::string refusal = services_.ServiceRefusal(Service);
  // An accepted name is forgotten, so a later refusal of it is logged again.
  if (refusal.empty()) {
    refused_told_.erase(key);
    return true;
  }
  // insert reports true only the first time, so each refusal is logged once per name. Names are
  // upper-cased, so case variants share one entry.
  if (refused_told_.insert(key).second) {
    services_.LogError("Serviço " + Service +
                       " não é iniciado nem parado pelo monitor: " + refusal);
  }
  return false;
}

bool TfrMonitorParvenkom::f_IsRestartTime(const std::string& Horario) const {
  // Compares the first five characters of TimeText(0) with the first five of each ';'-separated
  // field, counted from 1. A list such as "03:00;15:30" matches whenever either entry equals the
  // current text.
  const std::string now = shared::TimeText(0).substr(0, 5);
  const int count = shared::FieldCount(Horario, ';');
  for (int i = 1; i <= count; ++i) {
    if (shared::ExtractField(Horario, i, ';').substr(0, 5) == now) return true;
  }
  return false;
}

void TfrMonitorParvenkom::p_RestartaService() {
  try {
    const std::string ini = shared::NativePath(server_ini_);
    const std::string ativo = shared::ReadIniString(ini, "Expurgo", "Ativo", "_");
    const std::string externo = shared::ReadIniString(ini, "Expurgo", "Externo", "_");
    // While a purge is active, restarts are skipped unless [Expurgo] Externo is also SIM.
    if (Upper(ativo, "SIM") && !Upper(externo, "SIM")) return;
    RestartIfRunning(service_name_);
    const std::string& others = monitor_cfg_.OutrosServicos;
    const int count = shared::FieldCount(others, ';');
    for (int i = 1; i <= count; ++i) RestartIfRunning(shared::ExtractField(others, i, ';'));
  } catch (const std::exception& e) {
    services_.LogError(std::string("p_RestartaService:") + e.what());
  }
}

void TfrMonitorParvenkom::RestartIfRunning(const std::string& Service) {
  // Only a service in state 4 is restarted; any other state is left untouched.
  if (services_.ServiceStatus(Service) != 4) return;
  if (!MayActOn(Service)) return;
  services_.StopService(Service, LogFile(), false);
  // The 15-second pause blocks the window's thread. The injected Sleep lets tests pass over it
  // without real waiting.
  if (services_.Sleep) {
    services_.Sleep(kRestartPauseMs);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(kRestartPauseMs));
  }
  services_.StartService(Service, LogFile());
}

void TfrMonitorParvenkom::tmEsperaExecRotTimer() {
  try {
    tmEsperaExecRot.SetEnabled(false);
    // Disables itself before cancelling the control's pending operation, so it acts once per
    // arming.
    if (control_) control_->CancelaOperacao();
  } catch (const std::exception& e) {
    services_.LogError(std::string("tmEsperaExecRotTimer:") + e.what());
  }
}

// ---- Life ----

void TfrMonitorParvenkom::Close() { closed_ = true; }

void TfrMonitorParvenkom::EndHandler() {
  // Only the outermost handler to finish may post the release.
  if (--busy_ > 0) return;
  if (closed_ || release_requested_) PostLifeEvent();
}

void TfrMonitorParvenkom::RequestRelease() {
  release_requested_ = true;
  // While a cycle runs, the posting is left to that cycle's EndHandler.
  if (busy_ == 0) PostLifeEvent();
}

// The window is released on a later turn of the loop, never under a handler of its own.
void TfrMonitorParvenkom::PostLifeEvent() {
  // The weak pointer to alive_ tells the posted task whether the window still exists. A window
  // busy again at that turn is skipped, and its own EndHandler posts anew. Closing takes
  // precedence over release.
  Loop().Post([weak = std::weak_ptr<bool>(alive_), this] {
    if (weak.expired() || busy_ > 0) return;
    if (closed_ && OnClosed) {
      // The callback is copied first because calling it destroys the window and the member that
      // holds it. Nothing after the call may touch this.
      const std::function<void()> closed = OnClosed;
      closed();  // destroys the window
      return;
    }
    if (release_requested_ && OnRelease) {
      const std::function<void()> release = OnRelease;
      release();
    }
  });
}

}  // namespace monitor
