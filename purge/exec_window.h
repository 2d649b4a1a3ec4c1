// The executor window TfrExecExpurgo: settings, logs, the database connection and the timers;
// the start check, the daily planning of the purge and the purge run itself. All its work runs
// in the message loop of the thread that created it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/loop.h"
#include "platform/core/window.h"
#include "purge/executor_database.h"
#include "purge/executor_log.h"
#include "purge/purge_env.h"
#include "shared/config_records.h"

namespace purge {

class TfrExecExpurgo : public platform::Window {
 public:
  // FormCreate: reads the settings (ExecutorState() gives the ini paths and the mode flags),
  // enables tmIniciar and tmReprogramaExpurgo. stop_asked becomes StopAsked before anything
  // runs: the creation may already wait for the database.
  explicit TfrExecExpurgo(std::function<bool()> stop_asked = {});
  // FormDestroy: logs the end and writes [JanelaServidor] Handle = 65535.
  ~TfrExecExpurgo() override;

  // Also makes a running purge end at its next step.
  void StopTimers();
  void ReprogramPurge();
  [[nodiscard]] bool f_IniciaServidor();
  [[nodiscard]] bool CheckDataFolder();
  void RunPurge(bool Forced);

  void btProcessaClick() { RunPurge(true); }
  void btEncerrarClick() { Close(); }
  // A close request (title-bar button, btEncerrar, a close message): FormCloseQuery, FormClose.
  // True when the window closed (the application is then told to terminate).
  bool Close();

  // The application's message hook: the stop request in the application modes.
  void WndProc(platform::Message& m) override;

  // Tells the application to terminate; by default quits the loop of the window's thread.
  std::function<void()> Terminate;
  // The service mode's pause between failed start checks; true when a stop request ended it.
  // By default a plain wait of the given milliseconds.
  std::function<bool(std::uint32_t ms)> ServiceWait;
  // True once a stop has been asked from outside the window's loop (the service manager, a stop
  // signal); asked from the window's thread, also while a statement waits for the database. By
  // default never.
  std::function<bool()> StopAsked;
  // StopTimers ran or StopAsked says so: no purge starts and a running one ends at its next step.
  bool StopRequested() const { return stopping_ || (StopAsked && StopAsked()); }

  // State, for the shell and the tests.
  PurgePanel& Panel() { return panel_; }
  shared::T_RegCfgServidor& Config() { return config_; }
  ExecutorDatabase& Db() { return db_; }
  const ExecutorLog& Log() const { return log_; }
  bool Initialised() const { return initialised_; }
  bool Scheduled() const { return scheduled_; }
  bool PurgeRunning() const { return purge_running_; }
  std::uint32_t StopMessage() const { return stop_message_; }
  platform::Timer& tmIniciar() { return tmIniciar_; }
  platform::Timer& tmExpurgaArquivos() { return tmExpurgaArquivos_; }
  platform::Timer& tmReprogramaExpurgo() { return tmReprogramaExpurgo_; }
  platform::Timer& tmEncerrar() { return tmEncerrar_; }
  // True once the window has closed with a close action (it no longer works).
  bool Closed() const { return closed_; }

 private:
  void LerCfgExpurgo();
  void tmActivateTimer();
  void tmIniciarTimer();
  void tmReprogramaExpurgoTimer();
  void tmExpurgaArquivosTimer();
  void ArmPurgeTimer(std::uint32_t delay);
  [[nodiscard]] bool RanFor(platform::TDateTime t) const;
  void ClearInterruptedRun();
  void tmEncerrarTimer();
  void RunPurgeHalves();
  [[nodiscard]] bool FormCloseQuery();
  std::string NowText() const;

  shared::T_RegCfgServidor config_;
  ExecutorLog log_;
  ExecutorDatabase db_;
  PurgePanel panel_;
  std::string server_ini_;
  std::string exe_base_name_;
  std::uint32_t stop_message_ = 0;
  bool free_on_close_ = false;  // CloseAction
  bool initialised_ = false;
  bool scheduled_ = false;
  bool purge_running_ = false;
  bool closed_ = false;
  bool stopping_ = false;  // StopTimers ran: no new step of a running purge starts
  // The wall-clock time the armed purge timer stands for (0: not armed by this window), the
  // monotonic time it fires at, and the last scheduled time a timer run was made for: a step of
  // the clock moves the timer to the time, and never runs one scheduled time twice.
  platform::TDateTime armed_for_ = 0;
  std::uint64_t armed_fires_at_ = 0;
  platform::TDateTime last_scheduled_run_ = 0;
  // The wall time of the start, then of the last planning: today's scheduled time passed since
  // then and not run yet runs at the next planning.
  platform::TDateTime last_planning_ = 0;

  platform::Timer tmEncerrar_;
  platform::Timer tmActivate_;
  platform::Timer tmIniciar_;
  platform::Timer tmExpurgaArquivos_;
  platform::Timer tmReprogramaExpurgo_;
};

}  // namespace purge
