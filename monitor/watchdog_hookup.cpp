/*
 * Connects the watchdog library to the monitor. MonitorWatchdogServices fills WatchdogServices
 * with callbacks into the coordination window's logs, the service-control routines and the
 * monitor's ini. StartWatchdogs builds and starts a WatchdogSet from those callbacks. WatchdogHost
 * installs the host's start and free hooks, which create and drop that set. A mutex guards the set
 * pointer, so WatchedServices can read it from any thread.
 */
#include "monitor/watchdog_hookup.h"

#include "monitor/monitor_config.h"
#include "monitor/monitor_log.h"
#include "monitor/service_control.h"
#include "shared/path_helpers.h"
#include "shared/product_constants.h"

namespace monitor {

WatchdogServices MonitorWatchdogServices(tfrCoordenaMonitoracao& window) {
  WatchdogServices s;
  s.LogError = [&window](const std::string& text) { window.p_LogError(text); };
  s.LogEvent = [&window](const std::string& text) { window.p_LogEvent(text); };
  // The result of AppendLogLine is discarded; the callback returns nothing.
  s.AppendLogLine = [](const std::string& file, const std::string& text) {
    (void)AppendLogLine(file, text);
  };
  s.ServiceStatus = [](const std::string& name) { return f_ServiceStatus(name); };
  s.StartService = [](const std::string& name, const std::string& log) {
    p_StartService(name, log);
  };
  s.StopService = [](const std::string& name, const std::string& log, bool signal) {
    p_StopService(name, log, signal);
  };
  s.StopRequested = [&window] { return window.StopRequested(); };
  s.ServiceRefusal = [](const std::string& name) { return f_ServiceRefusal(name); };
  s.MonitorIni = shared::ProductConstants().MonitorIniName;
  // The ini name is captured by value, so the lambda does not depend on the local s it was copied
  // from.
  s.ReadMonitorConfig = [ini = s.MonitorIni](shared::T_RegCfgMonitor& cfg) {
    p_ReadMonitorConfig(ini, cfg);
  };
  return s;
}

std::unique_ptr<WatchdogSet> StartWatchdogs(tfrCoordenaMonitoracao& window) {
  auto set = std::make_unique<WatchdogSet>(shared::AppDir() + kInstanceFolderName, window.Config(),
                                           shared::ProductConstants().ServerExeName,
                                           MonitorWatchdogServices(window));
  // An instance writer is given only while the window has not yet written its instance file.
  if (!window.InstanceFileWritten()) {
    set->SetInstanceWriter([&window] { return window.p_WriteInstanceFile(); });
  }
  set->Start();
  return set;
}

void WatchdogHost::Connect(WindowHost& host) {
  host.start_instance_watch = [this] {
    if (window_ == nullptr) return;
    // The set is built and started outside the lock. The mutex guards only the pointer swap, so
    // WatchedServices never waits on the start.
    std::unique_ptr<WatchdogSet> set = StartWatchdogs(*window_);
    std::lock_guard lock(set_mutex_);
    set_ = std::move(set);
  };
  host.free_watchdogs = [this] {
    std::unique_ptr<WatchdogSet> set;
    {
      std::lock_guard lock(set_mutex_);
      // From here WatchedServices sees no set and returns an empty list.
      set = std::move(set_);
    }
  };  // the windows end outside the lock, each with its line
}

std::vector<std::string> WatchdogHost::WatchedServices() const {
  std::lock_guard lock(set_mutex_);
  return set_ ? set_->ServiceNames() : std::vector<std::string>{};
}

}  // namespace monitor
