// Starting, stopping and querying services by name, starting command lines, the fallback stop
// request of a console "/STOP", and the coded log all of them report through.
//
// Log targets: "*" the event log, "" the console (one line "code - text"), any other text a file
// that gets a dated line (its folder is not created). Codes are those of the error table or 999.
// Nothing here throws; every routine runs in the caller's thread and the waits of start and stop
// run the caller's pending messages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "monitor/coordination/service_wait.h"
#include "shared/error_table.h"

namespace monitor {

using shared::kCodeAlreadyRunning;
using shared::kCodeCannotStart;
using shared::kCodeCannotStop;
using shared::kCodeExecProg;
using shared::kCodeManagerUnavailable;
using shared::kCodeNotInstalled;
using shared::kCodeNotRunning;
using shared::kCodeStartFailed;
using shared::kCodeStopFailed;
inline constexpr int kCodeCallerText = 999;

void p_StartService(const std::string& ServiceName, const std::string& LogTarget);
void p_StopService(const std::string& ServiceName, const std::string& LogTarget, bool Signal);
// The request a console "/STOP" leaves when the service cannot stop the monitor: the ini keys
// and the stop message posted to the stored window handle.
void p_SignalMonitorStop();
int f_ServiceStatus(const std::string& ServiceName);
// Names read from ini files act only on services registered through the service layer: "" when
// ServiceName may be started and stopped (or cannot be opened at all, which the routines above
// report themselves), else why not, naming its unit.
std::string f_ServiceRefusal(const std::string& ServiceName);
void p_execprog(const std::string& CommandLine, const std::string& LogTarget);
void p_WriteCodedLog(int Code, const std::string& Text, const std::string& LogTarget);

// Name of the monitor's registered window message: the program's file name without extension.
std::string MonitorMessageName();

}  // namespace monitor
