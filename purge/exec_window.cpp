// TfrExecExpurgo: creation and end, the start check, the planning of the purge and the purge run.
#include "purge/exec_window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <thread>

#include "platform/os/files.h"
#include "platform/os/ini.h"
#include "platform/os/locale_format.h"
#include "platform/service/window_messages.h"
#include "purge/excluded_purge.h"
#include "purge/executor_settings.h"
#include "purge/executor_state.h"
#include "purge/file_purge.h"
#include "purge/purge_lock.h"
#include "shared/dialogs.h"
#include "shared/file_helpers.h"
#include "shared/file_version.h"
#include "shared/ini_helpers.h"
#include "shared/path_helpers.h"

namespace purge {
namespace {

constexpr std::uint32_t kDayMs = 86400000;
// The start timers give a drawn window the time to appear before the start check blocks the
// loop. This window is never drawn, so they fire on the loop's first turn (0 would never fire).
constexpr std::uint32_t kStartTimerMs = 1;
// A purge timer that would fire more than this away from its wall-clock time was outrun by a step
// of the clock: it is moved to the time.
constexpr double kClockStepMs = 1000;

// Milliseconds from now to the wall-clock time t, rounded up (negative when t has passed).
double MsUntil(platform::TDateTime t, platform::TDateTime now) {
  return std::ceil((t - now) * kDayMs - 0.5e-3);
}

std::uint32_t MsOfDay(platform::TDateTime t) {
  const platform::DateTimeParts p = platform::DecodeDateTime(t);
  return static_cast<std::uint32_t>(((p.hour * 60 + p.minute) * 60 + p.second) * 1000 + p.msec);
}

// The window's handle and Programado are written anew at every start (Programado before this
// program reads it): a power cut that gives back an older value loses nothing, so the write is
// atomic but does not wait for the folder's flush.
platform::Status WriteStartState(const std::string& server_ini, std::string_view section,
                                 std::string_view key, std::string_view value) {
  return platform::IniWriteStrings(server_ini, {{section, key, value}},
                                   platform::IniFlush::kAtomic);
}

}  // namespace

TfrExecExpurgo::TfrExecExpurgo(std::function<bool()> stop_asked)
    : platform::Window(std::string(ExecutorWindowClass)),
      StopAsked(std::move(stop_asked)),
      db_(config_, log_) {
  const ExecutorProcessState& state = ExecutorState();
  server_ini_ = state.ServerIniName;
  Terminate = [this] { Loop().Quit(); };
  ServiceWait = [](std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  };
  db_.CheckDataFolder = [this] { return CheckDataFolder(); };
  // A statement waiting for a database that another process holds locked gives up on a stop.
  db_.SetStopping([this] { return StopRequested(); });
  db_.ReadSystemTable = [this] { p_LerCfgSistema(db_, config_, log_); };

  exe_base_name_ = shared::NameNoExt(state.ExePath);
  stop_message_ = platform::RegisterWindowMessage(exe_base_name_);
  ReadTempFolderSetting(server_ini_, config_);
  (void)InitTempFolders(config_);
  free_on_close_ = false;
  panel_.Caption = std::string(ExecutorDisplayName);

  ReadLogSettings(server_ini_, config_);
  log_.Configure(config_.LogEventos, config_.ArqEventos, config_.LogErros, config_.ArqErros);
  ReadRecordSwitches(server_ini_, config_);
  shared::DecoderKeys keys = shared::kDefaultDecoderKeys;
  const platform::Status keys_read = shared::ReadDecoderKeys(state.ExecutorIniPath, &keys);
  if (!keys_read.ok()) log_.LogError("Chaves de [Criptografia] inválidas", keys_read.message());
  ReadDatabaseSettings(server_ini_, config_, keys);
  LerCfgExpurgo();
  log_.LogEvent(0, ">>> CARREGADO PARVENKOM EXPURGO <<<");
  ClearInterruptedRun();
  last_planning_ = platform::CurrentClock().Now();

  tmEncerrar_.SetInterval(500);
  tmEncerrar_.OnTimer = [this] { tmEncerrarTimer(); };
  tmActivate_.SetInterval(kStartTimerMs);
  tmActivate_.OnTimer = [this] { tmActivateTimer(); };
  tmIniciar_.SetInterval(kStartTimerMs);
  tmIniciar_.OnTimer = [this] { tmIniciarTimer(); };
  tmExpurgaArquivos_.SetInterval(3600000);
  tmExpurgaArquivos_.OnTimer = [this] { tmExpurgaArquivosTimer(); };
  tmReprogramaExpurgo_.SetInterval(60000);
  tmReprogramaExpurgo_.OnTimer = [this] { tmReprogramaExpurgoTimer(); };
  tmActivate_.SetEnabled(true);
  tmIniciar_.SetEnabled(true);
  tmReprogramaExpurgo_.SetEnabled(true);
}

TfrExecExpurgo::~TfrExecExpurgo() {
  StopTimers();
  tmIniciar_.SetEnabled(false);
  db_.Close();
  log_.LogEvent(0, "*** FINALIZADO PARVENKOM EXPURGO ***");
  // Durable: after a clean end, no later power cut may give back a handle another window
  // can be given.
  const platform::Status s = shared::WriteIniString(server_ini_, "JanelaServidor", "Handle",
                                                    std::to_string(platform::kClosedWindowHandle));
  if (!s.ok()) log_.LogError("Não gravou [JanelaServidor] Handle", s.message());
}

void TfrExecExpurgo::StopTimers() {
  stopping_ = true;
  tmEncerrar_.SetEnabled(false);
  tmActivate_.SetEnabled(false);
  tmExpurgaArquivos_.SetEnabled(false);
  tmReprogramaExpurgo_.SetEnabled(false);
}

std::string TfrExecExpurgo::NowText() const {
  return platform::DateTimeToText(platform::CurrentClock().Now());
}

void TfrExecExpurgo::LerCfgExpurgo() {
  scheduled_ = ReadScheduleSettings(server_ini_, config_);
  if (scheduled_) return;
  if (db_.EnsureConnected("LerCfgExpurgo")) p_LerCfgSistema(db_, config_, log_);
}

bool TfrExecExpurgo::CheckDataFolder() {
  const std::string folder = DataFolder(config_);
  if (!folder.empty() && platform::FolderExists(shared::NativePath(folder))) return true;
  log_.LogError("Erro: não existe o diretório de dados do sistema. Verifique a tabela " +
                    TableName(config_, kTbSistema),
                folder);
  return false;
}

void TfrExecExpurgo::tmActivateTimer() {
  tmActivate_.SetEnabled(false);
  panel_.Caption = std::string(ExecutorDisplayName) + " - Versão " +
                   shared::FileVersionText(ExecutorState().ExePath);
}

bool TfrExecExpurgo::f_IniciaServidor() {
  panel_.btProcessaEnabled = false;
  panel_.btEncerrarEnabled = false;
  bool result = false;
  try {
    const platform::Status s = WriteStartState(server_ini_, "Expurgo", "Programado", "NÃO");
    if (!s.ok()) log_.LogError("Não gravou [Expurgo] Programado", s.message());
    if (db_.AbreBanco("f_IniciaServidor")) {
      result = db_.TestTables(0);
      db_.Close();
    }
  } catch (const std::exception& e) {
    log_.LogError("Iniciando servidor", e.what());
    result = false;
  }
  panel_.btProcessaEnabled = true;
  panel_.btEncerrarEnabled = true;
  panel_.pnMsg = "Pronto...";
  return result;
}

void TfrExecExpurgo::tmIniciarTimer() {
  const ExecutorProcessState& state = ExecutorState();
  tmIniciar_.SetEnabled(false);
  tmReprogramaExpurgo_.SetEnabled(false);
  initialised_ = false;
  panel_.pnMsg = "Aguarde inicialização...";
  platform::ProcessMessages();
  try {
    for (;;) {
      log_.LogEvent(0, "Verificacoes iniciais...");
      try {
        initialised_ = f_IniciaServidor();
      } catch (const std::exception& e) {
        initialised_ = false;
        log_.LogError("Ao chamar f_IniciaServidor", e.what());
      }
      if (initialised_) break;
      if (state.ApplicationMode) {
        // A check given up for a stop is no failure to show.
        if (!StopRequested()) {
          shared::ShowInfo(Handle(), "Erro na inicialização do Expurgo Parvenkom", true);
        }
        tmEncerrar_.SetEnabled(true);
        break;
      }
      shared::BeepDefault();
      // A stop request of the service manager ends the pause and the repetition at once.
      if (ServiceWait && ServiceWait(10000)) break;
    }
    if (initialised_) {
      panel_.pnMsg = "Pronto...";
      panel_.StatusBar = "Hora expurgo:" + platform::TimeToText(config_.HorarioExpurgo);
      if (state.ForceSwitch) {
        RunPurge(true);
        Terminate();
      }
    }
  } catch (const std::exception& e) {
    log_.LogError("Verificacoes iniciais", e.what());
  }
  if (initialised_) {
    const platform::Status s =
        WriteStartState(server_ini_, "JanelaServidor", "Handle", std::to_string(Handle()));
    if (!s.ok()) log_.LogError("Não gravou [JanelaServidor] Handle", s.message());
    if (state.RunSwitch || !state.ApplicationMode) panel_.Visible = false;
    log_.LogEvent(0, "** Verificacoes iniciais concluidas.");
  }
  if (!closed_) tmReprogramaExpurgo_.SetEnabled(true);
}

void TfrExecExpurgo::tmReprogramaExpurgoTimer() {
  tmReprogramaExpurgo_.SetEnabled(false);
  try {
    ReprogramPurge();
  } catch (const std::exception& e) {
    log_.LogError("Reprogramando expurgo", e.what());
  }
  if (!closed_) tmReprogramaExpurgo_.SetEnabled(true);
}

// A run that never reached its end (a kill, a power cut) left Executando = "SIM": once no live
// executor holds the run's lock, the next start says how far it got and clears it.
void TfrExecExpurgo::ClearInterruptedRun() {
  const std::optional<std::string> running =
      platform::IniFind(server_ini_, "Expurgo", "Executando");
  if (!running || !shared::IsSim(*running)) return;
  PurgeRunLock lock;
  if (!lock.TryAcquire(PurgeRunLock::LockFileFor(server_ini_), nullptr)) return;
  const std::optional<std::string> fase = platform::IniFind(server_ini_, "Expurgo", "Fase");
  const std::string reached = !fase           ? "após o expurgo de arquivos"
                              : fase->empty() ? "entre a marcação e os arquivos marcados"
                                              : *fase;
  const std::string detail = "início " +
                             platform::IniFind(server_ini_, "Expurgo", "Ultimo").value_or("?") +
                             ", fase: " + reached;
  log_.LogEvent(0, "Expurgo anterior interrompido (" + detail + "); estado limpo");
  log_.LogError("Expurgo anterior interrompido", detail);
  const platform::Status s = platform::IniWriteStrings(
      server_ini_, {{"Expurgo", "Executando", "NÃO"}}, platform::IniFlush::kAtomic);
  if (!s.ok()) log_.LogError("Não gravou [Expurgo] Executando", s.message());
  const platform::Status d = shared::WriteIniOrDelete(server_ini_, "Expurgo", "Fase", "");
  if (!d.ok()) log_.LogError("Não gravou [Expurgo] Fase", d.message());
}

void TfrExecExpurgo::ArmPurgeTimer(std::uint32_t delay) {
  tmExpurgaArquivos_.SetEnabled(false);
  tmExpurgaArquivos_.SetInterval(delay);
  tmExpurgaArquivos_.SetEnabled(true);
  armed_fires_at_ = platform::CurrentClock().MonotonicMs() + delay;
}

// The timer counts on the steady clock; the purge's time is on the wall clock. Fired early (the
// clock was set back), it waits again for the time.
void TfrExecExpurgo::tmExpurgaArquivosTimer() {
  if (purge_running_) return;
  if (armed_for_ != 0) {
    const double early = MsUntil(armed_for_, platform::CurrentClock().Now());
    if (early > kClockStepMs) {
      ArmPurgeTimer(static_cast<std::uint32_t>(std::min<double>(early, kDayMs)));
      return;
    }
    last_scheduled_run_ = armed_for_;
    armed_for_ = 0;
  }
  RunPurge(false);
}

// A run started at the scheduled time t or after it: by this window's timer, or recorded in
// [Expurgo] Ultimo (whole seconds), also by an earlier start.
bool TfrExecExpurgo::RanFor(platform::TDateTime t) const {
  if (last_scheduled_run_ != 0 && MsUntil(t, last_scheduled_run_) <= kClockStepMs) return true;
  const std::optional<std::string> ultimo = platform::IniFind(server_ini_, "Expurgo", "Ultimo");
  const std::optional<platform::TDateTime> started =
      ultimo ? platform::TextToDateTime(*ultimo) : std::nullopt;
  return started && MsUntil(t, *started) < 1000;
}

void TfrExecExpurgo::ReprogramPurge() {
  // After a stop nothing is planned any more.
  if (StopRequested()) return;
  const platform::TDateTime now = platform::CurrentClock().Now();
  const std::uint32_t now_ms = MsOfDay(now);
  const platform::TDateTime since = last_planning_;
  last_planning_ = now;
  LerCfgExpurgo();
  if (db_.Connected() && !purge_running_) {
    db_.Close();
    log_.LogEvent(-1, "Fechando banco de dados...(!)");
  }
  panel_.StatusBar = "Hora expurgo:" + platform::TimeToText(config_.HorarioExpurgo);
  if (!config_.Ativo) return;
  if (scheduled_) {
    // Armed here: a step of the clock since the arming moves the timer to the time, so that a
    // step forward over it runs the purge now.
    if (armed_for_ == 0 || purge_running_ || !tmExpurgaArquivos_.Enabled()) return;
    const double until = MsUntil(armed_for_, now);
    const std::uint64_t mono = platform::CurrentClock().MonotonicMs();
    const double timer_left =
        armed_fires_at_ > mono ? static_cast<double>(armed_fires_at_ - mono) : 0;
    if (std::abs(until - timer_left) > kClockStepMs) {
      ArmPurgeTimer(static_cast<std::uint32_t>(std::clamp<double>(until, 1, kDayMs)));
    }
    return;
  }
  std::uint32_t target = 0;
  try {
    target = MsOfDay(config_.HorarioExpurgo);
  } catch (const std::exception& e) {
    log_.LogError("Erro no horário de expurgo", e.what());
    return;
  }
  std::uint64_t delay = target >= now_ms ? target - now_ms : kDayMs - (now_ms - target);
  if (delay == 0) delay = 1;
  const platform::TDateTime today_at = now - (static_cast<double>(now_ms) - target) / kDayMs;
  if (target < now_ms && MsUntil(today_at, since) > 0 && !RanFor(today_at)) {
    // Today's time passed since the start or the last planning and has not run (the clock
    // stepped forward over it): that day's purge runs now, not tomorrow.
    delay = 1;
    armed_for_ = today_at;
  } else {
    // The clock set back after a run: the time that has run already waits for its next day.
    while (last_scheduled_run_ != 0 && now + static_cast<double>(delay) / kDayMs <=
                                           last_scheduled_run_ + kClockStepMs / kDayMs) {
      delay += kDayMs;
    }
    armed_for_ = now + static_cast<double>(delay) / kDayMs;
  }
  ArmPurgeTimer(static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, UINT32_MAX)));
  const platform::Status s = WriteStartState(server_ini_, "Expurgo", "Programado", "SIM");
  if (!s.ok()) log_.LogError("Não gravou [Expurgo] Programado", s.message());
}

void TfrExecExpurgo::RunPurge(bool Forced) {
  if (purge_running_ || StopRequested()) return;
  // A refused run of the purge timer ends its arming as a run would: the timer repeats, so it
  // would fire again at another time of day, and Programado = "SIM" would keep the schedule from
  // being planned again.
  const auto refuse = [&](const std::string& message, const std::string& detail) {
    log_.LogError(message, detail);
    // A purge that does not start must leave a trace whatever [LOGS] LogErros says.
    log_.LogEvent(0, message + ": " + detail);
    ReportEventLog(999, message + ": " + detail);
    if (Forced) return;
    tmExpurgaArquivos_.SetEnabled(false);
    const platform::Status s = WriteStartState(server_ini_, "Expurgo", "Programado", "NÃO");
    if (!s.ok()) log_.LogError("Não gravou [Expurgo] Programado", s.message());
  };
  if (const std::optional<std::string> bad = FirstUnsafeName(config_)) {
    refuse("Nome de tabela ou sequence inválido; expurgo não iniciado", *bad);
    return;
  }
  PurgeRunLock lock;
  std::string why;
  if (!lock.TryAcquire(PurgeRunLock::LockFileFor(server_ini_), &why)) {
    refuse("Expurgo não iniciado", why);
    return;
  }
  PurgeEnv env{config_,
               log_,
               db_,
               panel_,
               server_ini_,
               [] { platform::ProcessMessages(); },
               [this] { return StopRequested(); }};
  panel_.pnMsg = "** Início Expurgo **";
  const std::string started = NowText();
  env.WriteExpurgo(
      {{"Executando", "SIM"}, {"Ultimo", started}, {"Termino", ""}, {"Fase", "Inicio..."}});
  tmExpurgaArquivos_.SetEnabled(false);
  purge_running_ = true;
  panel_.btProcessaEnabled = false;
  panel_.btEncerrarEnabled = false;
  try {
    const platform::TDateTime today = platform::CurrentClock().Now();
    const platform::DateTimeParts parts = platform::DecodeDateTime(today);
    const bool purge_day =
        Forced || config_.Periodicidade == 0 ||
        (config_.Periodicidade == 1 && platform::DayOfWeek(today) == config_.Dia) ||
        (config_.Periodicidade == 2 && parts.day == config_.Dia);
    if (purge_day) {
      try {
        log_.LogEvent(0, "[[ INICIO NOVO EXPURGO ]]");
        FilePurge(env).p_ExpurgoAutomaticoArquivos(TableName(config_, kTbArquivos),
                                                   TableName(config_, kTbUsrArq));
        if (!StopRequested()) ExcludedPurge(env).p_ExclusaoAutomaticaConexoesArqExpurgados();
        if (StopRequested()) log_.LogEvent(0, "Expurgo interrompido: o programa está parando");
        log_.LogEvent(0, "** Final Expurgo **");
      } catch (const std::exception& e) {
        log_.LogError("Chamando expurgo de arquivos", e.what());
      }
    }
  } catch (const std::exception& e) {
    log_.LogError("Chamando expurgo de arquivos", e.what());
  }
  panel_.pnMsg = "** Final Expurgo **";
  purge_running_ = false;
  panel_.btProcessaEnabled = true;
  panel_.btEncerrarEnabled = true;
  try {
    ReprogramPurge();
  } catch (const std::exception& e) {
    log_.LogError("Reprogramando expurgo", e.what());
  }
  if (db_.Connected()) {
    db_.Close();
    log_.LogEvent(-1, "Fechando banco de dados...");
  }
  const std::string ended = NowText();
  env.WriteExpurgo({{"Programado", "NÃO"}, {"Executando", "NÃO"}, {"Termino", ended}});
}

bool TfrExecExpurgo::FormCloseQuery() {
  const ExecutorProcessState& state = ExecutorState();
  if (!state.ApplicationMode || state.RunSwitch) return true;
  if (!initialised_ ||
      shared::AskYesNo(Handle(), "Deseja Finalizar o Agente de Expurgo Parvenkom?", "Atenção")) {
    free_on_close_ = true;
    return true;
  }
  return false;
}

bool TfrExecExpurgo::Close() {
  if (closed_) return true;
  if (!FormCloseQuery()) return false;
  if (!free_on_close_) {
    panel_.Visible = !ExecutorState().RunSwitch;
    return false;
  }
  StopTimers();
  closed_ = true;
  Terminate();
  return true;
}

void TfrExecExpurgo::tmEncerrarTimer() {
  tmEncerrar_.SetEnabled(false);
  (void)Close();
  Terminate();
}

void TfrExecExpurgo::WndProc(platform::Message& m) {
  const ExecutorProcessState& state = ExecutorState();
  if (m.msg == stop_message_ && stop_message_ != 0 && m.wParam == 1 &&
      (state.ApplicationMode || state.RunSwitch)) {
    Terminate();
  }
}

}  // namespace purge
