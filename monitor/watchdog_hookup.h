// How the coordination window starts and ends its watchdog windows. Part of the monitor's library
// (it needs the window, the log and the service routines); the watchdog library itself depends on
// none of them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/coordination_window.h"
#include "monitor/watchdog/watchdog_set.h"

namespace monitor {

// The watchdog's services as the monitor provides them: the window's log, the service-control
// routines, the monitor's ini.
WatchdogServices MonitorWatchdogServices(tfrCoordenaMonitoracao& window);

// The set for the instance folder beside the program, after its first pass, with its folder
// watch running. Call on the window's thread (its start-up timer); destroy it there too.
std::unique_ptr<WatchdogSet> StartWatchdogs(tfrCoordenaMonitoracao& window);

// What a runner of the coordination window keeps for the watchdogs. Declare it before the window,
// Connect the window's host before making the window, Attach the window once made: the start-up
// timer then starts the set and the window's end frees it. Owner thread only.
class WatchdogHost {
 public:
  void Connect(WindowHost& host);
  void Attach(tfrCoordenaMonitoracao& window) { window_ = &window; }
  WatchdogSet* Set() const { return set_.get(); }
  // The services watched now. Any thread.
  std::vector<std::string> WatchedServices() const;

 private:
  tfrCoordenaMonitoracao* window_ = nullptr;
  mutable std::mutex set_mutex_;  // guards set_ itself for WatchedServices
  std::unique_ptr<WatchdogSet> set_;
};

}  // namespace monitor
