// What the watchdog windows take from the rest of the monitor: its log, the service-control
// routines, the monitor's settings and a few facts about the machine. The coordination window
// fills it at start-up; tests fill it with their own recorders. Every function is called on the
// thread of the watchdog window that uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "shared/config_records.h"

namespace monitor {

struct WatchdogServices {
  // The monitor's log ("Erro >>> " is put in front of errors by the log itself).
  std::function<void(const std::string&)> LogError;
  std::function<void(const std::string&)> LogEvent;
  // Appends a dated line to a file of its own (the mail log).
  std::function<void(const std::string& File, const std::string& Text)> AppendLogLine;

  // The service manager: a state 1 to 7, 0 not installed, 255 no manager.
  std::function<int(const std::string& ServiceName)> ServiceStatus;
  std::function<void(const std::string& ServiceName, const std::string& LogTarget)> StartService;
  std::function<void(const std::string& ServiceName, const std::string& LogTarget, bool Signal)>
      StopService;

  // Names read from ini files act only on services registered through the service layer: ""
  // when the service may be started or stopped, else why not (naming its unit). Empty: every
  // name may be acted on.
  std::function<std::string(const std::string& ServiceName)> ServiceRefusal;

  // True once the monitor is asked to stop: a control call that is running is cancelled, and a
  // test cut short so counts for nothing. Empty: never.
  std::function<bool()> StopRequested;

  // The plain wait between the stop and the start of a timetable restart (no messages run);
  // empty: the thread sleeps.
  std::function<void(std::uint32_t ms)> Sleep;

  // Reads the monitor's ini into the record (every field the watchdog uses).
  std::function<void(shared::T_RegCfgMonitor&)> ReadMonitorConfig;
  // The path of the monitor's ini ([APLICACAO] NomeExec is read from it).
  std::string MonitorIni;

  // The host name for the alert; empty: the system's.
  std::function<std::string()> HostName;
  // Where the control's library is loaded from; empty: the monitor's folder.
  std::string ControlFolder;
  // The monitor's program (its name and version go to the control); empty: this executable.
  std::string MonitorExe;
};

}  // namespace monitor
