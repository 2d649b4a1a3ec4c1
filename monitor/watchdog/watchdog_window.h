// TfrMonitorParvenkom: the watchdog window of one server instance. Never shown. Every 20 seconds
// its cycle restarts services on the configured timetable, starts the server's service when it
// finds it stopped and, when one is due, tests the server end to end through the product's
// client control, counting failures, sending the e-mail alert and restarting the server after
// too many of them.
//
// Thread: the window belongs to the thread that created it; its timers and every routine run
// there. OnClosed runs (on that thread, after the cycle's handler has returned) when the window
// ends itself because its service is no longer installed: the owner then destroys it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "monitor/watchdog/parvenkom_apix.h"
#include "monitor/watchdog/watchdog_services.h"
#include "platform/core/loop.h"
#include "platform/core/window.h"
#include "shared/config_records.h"

namespace monitor {

inline constexpr std::uint32_t kCycleIntervalMs = 20000;
inline constexpr std::uint32_t kRestartGuardMs = 60000;
inline constexpr std::uint32_t kRestartPauseMs = 15000;
inline constexpr std::uint32_t kAlertRestartWaitMs = 10000;

// "005 - <text of entry 5>"; codes outside 1 to 174 give "Erro desconhecido".
std::string ErrorCodeText(int Code);

class TfrMonitorParvenkom final : public platform::Window {
 public:
  explicit TfrMonitorParvenkom(WatchdogServices services);
  ~TfrMonitorParvenkom() override;  // FormDestroy

  void p_LoadConfiguration(const shared::T_RegCfgMonitor& MonitorConfig,
                           const std::string& ConfigIni, const std::string& Exec);

  const std::string& ServiceName() const { return service_name_; }
  const std::string& Exec() const { return exec_; }
  const std::string& ServerIni() const { return server_ini_; }
  // The name of the instance file the window was made for ("" for a window made otherwise).
  const std::string& InstanceFileName() const { return instance_file_name_; }
  void SetInstanceFileName(std::string name) { instance_file_name_ = std::move(name); }
  const shared::T_RegCfgServidor& ServerConfig() const { return server_cfg_; }
  const shared::T_RegCfgMonitor& MonitorConfig() const { return monitor_cfg_; }

  std::int32_t FailureCount() const { return failure_count_; }
  std::uint32_t LastTestTime() const { return last_test_time_; }
  std::uint32_t LastRestartTime() const { return last_restart_time_; }
  bool Closed() const { return closed_; }
  bool Hidden() const { return hidden_; }
  // The folder of this window's test files (under the system's temporary folder).
  std::string TestFolder() const;

  std::function<void()> OnClosed;
  // True while the cycle runs (its calls may run other handlers of the thread meanwhile).
  bool Busy() const { return busy_ > 0; }
  // Asks for OnRelease on a later turn of the loop, once the cycle is not running.
  void RequestRelease();
  std::function<void()> OnRelease;

  // Event handlers (public for the tests that drive them like the loop does).
  void tmMonitorTimer();
  void tmEsperaExecRotTimer();

  // The self-test and its pieces.
  void p_TestServerAndRecover();
  bool f_ExecutaRotinasComServidor(int& FailureKind);
  bool f_SendTestFile(const std::string& Path);
  bool f_ObtemArquivoDoServidor(const std::string& Path, int& FailureKind);
  void p_CleanTempFolder();

 private:
  void tmIniciarTimer();
  bool f_IsRestartTime(const std::string& Horario) const;
  void p_RestartaService();
  void RestartIfRunning(const std::string& Service);
  bool SelfTestDue() const;
  // False (and the refusal logged once until the name is accepted again) for a service the
  // monitor may not start or stop.
  bool MayActOn(const std::string& Service);
  // The current minute of the wall clock, counted from its epoch.
  static std::int64_t CurrentMinute();
  void Close();
  void SendAlert();
  std::string LogFile() const { return monitor_cfg_.ArqErros; }
  std::string MonitorExe() const;
  void EndHandler();
  void PostLifeEvent();

  WatchdogServices services_;
  std::string service_name_;
  std::string exec_;
  std::string server_ini_;
  std::string instance_file_name_;
  shared::T_RegCfgServidor server_cfg_;
  shared::T_RegCfgMonitor monitor_cfg_;
  std::unique_ptr<TParvenkomAPIX> control_;
  std::uint32_t last_restart_time_ = 0;
  // The latest scheduled minute restarted (0: none): a clock put back replays no earlier one.
  std::int64_t last_restart_minute_ = 0;
  std::set<std::string> refused_told_;  // upper-cased names
  std::uint32_t last_test_time_ = 0;
  std::int32_t failure_count_ = 0;
  bool closed_ = false;
  bool hidden_ = false;
  std::string sent_content_;
  int busy_ = 0;
  bool release_requested_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  platform::Timer tmIniciar;
  platform::Timer tmMonitor;
  platform::Timer tmEsperaExecRot;
};

}  // namespace monitor
