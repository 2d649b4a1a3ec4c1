// The set of watchdog windows of the coordination window: the reconciliation with the instance
// files (p_VerDiretoriosMonitoracao) and the folder watch that triggers it.
//
// Thread: create, Start and destroy it on the coordination window's thread. Every window of the
// set lives on that thread too: the folder watch hands its changes over to it, so a pass never has
// to end a window of another thread. One lock guards the list, held only while an entry is added,
// looked up or removed.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "monitor/watchdog/folder_monitor.h"
#include "monitor/watchdog/instance_file.h"
#include "monitor/watchdog/watchdog_services.h"
#include "monitor/watchdog/watchdog_window.h"
#include "platform/core/loop.h"
#include "shared/config_records.h"

namespace monitor {

class WatchdogSet {
 public:
  // instance_folder: AppDir + "Parvenkom.mon". config: the coordination window's record, copied
  // into every new window. default_exec: the watched server's program set at start.
  WatchdogSet(std::string instance_folder, const shared::T_RegCfgMonitor& config,
              std::string default_exec, WatchdogServices services);
  ~WatchdogSet();  // frees every window
  WatchdogSet(const WatchdogSet&) = delete;
  WatchdogSet& operator=(const WatchdogSet&) = delete;

  // Before Start: what writes the monitor's own instance file, when its first write failed. Each
  // cycle calls it until it succeeds; the passes then go on as usual.
  void SetInstanceWriter(std::function<bool()> writer) { instance_writer_ = std::move(writer); }
  // The folder watch (a watch that cannot start is logged), then the first pass. While the own
  // instance file is not written, or an instance names a service that does not exist, a pass is
  // retried every cycle.
  void Start();
  // Every window of the set is destroyed.
  void FreeAll();

  void p_VerDiretoriosMonitoracao();
  void FolderMonitor1Change();

  std::size_t Count() const;
  // The service names of the windows of the set. Any thread.
  std::vector<std::string> ServiceNames() const;
  // The windows' state, for tests: the window at index i (nullptr past the end).
  TfrMonitorParvenkom* At(std::size_t i) const;
  TFolderMonitor& FolderMonitor1() { return folder_monitor_; }
  std::uint64_t PassCount() const { return passes_; }
  bool RetryPending() const { return tmRetry.Enabled(); }

 private:
  void Reconcile(const InstanceEntry& entry);
  TfrMonitorParvenkom* FindWindow(const std::string& file_name) const;
  void Remove(TfrMonitorParvenkom* window);
  void Release(TfrMonitorParvenkom* window);
  void Add(const InstanceEntry& entry);
  void tmRetryTimer();
  void UpdateRetry();
  // Logs once, until the service exists again, that the instance's service does not exist.
  void TellMissing(const InstanceEntry& entry, int state);
  // Logs once for each reason, until the server's ini reads again, that it cannot be read.
  void TellUnreadable(const InstanceEntry& entry);

  std::string folder_;
  shared::T_RegCfgMonitor config_;
  std::string default_exec_;
  WatchdogServices services_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<TfrMonitorParvenkom>> windows_;
  // Windows taken out of the set while their cycle ran; destroyed once it has returned.
  std::vector<std::unique_ptr<TfrMonitorParvenkom>> retired_;
  bool RescanRunning = false;
  bool rescan_again_ = false;
  std::uint64_t passes_ = 0;
  std::function<bool()> instance_writer_;
  // The last pass found an instance whose service does not exist (or no manager to ask).
  bool missing_ = false;
  std::set<std::string> missing_told_;                  // instance file names, upper-cased
  std::map<std::string, std::string> unreadable_told_;  // upper-cased name: the reason told
  TFolderMonitor folder_monitor_;
  platform::Timer tmRetry;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace monitor
