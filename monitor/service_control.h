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

#include "platform/service/service_manager.h"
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

// f_ServiceStatus results besides the service states 1 to 7.
inline constexpr int kStatusNoService = 0;
inline constexpr int kStatusNoManager = 255;

// A pending state that lasts longer than this ends the wait with the start/stop error.
inline constexpr std::uint32_t kPendingWaitLimitMs = 120000;

void p_StartService(const std::string& ServiceName, const std::string& LogTarget);
void p_StopService(const std::string& ServiceName, const std::string& LogTarget, bool Signal);
// The request a console "/STOP" leaves when the service cannot stop the monitor: the ini keys
// and the stop message posted to the stored window handle.
void p_SignalMonitorStop();
int f_ServiceStatus(const std::string& ServiceName);
void p_execprog(const std::string& CommandLine, const std::string& LogTarget);
void p_WriteCodedLog(int Code, const std::string& Text, const std::string& LogTarget);

// Name of the monitor's registered window message: the program's file name without extension.
std::string MonitorMessageName();

// The start and the stop of an opened service for the console and the coordination
// transactions alike. The wait for the pending state polls once a second through `wait(ms)`,
// which runs the caller's messages (and whatever else the caller serves meanwhile), until the
// state changes, kPendingWaitLimitMs have passed or `stopping()` says the caller is ending.
struct ServiceWait {
  std::function<void(std::uint32_t ms)> wait;
  std::function<bool()> stopping = [] { return false; };
};
// The state, or nullopt when the status cannot be read.
std::optional<platform::ServiceState> QueryServiceState(platform::Service& service);
// 0, kCodeAlreadyRunning, kCodeCannotStart or kCodeStartFailed.
int StartServiceAndWait(platform::Service& service, const ServiceWait& wait);
// 0, `not_running` when the service is not running, kCodeCannotStop or kCodeStopFailed.
int StopServiceAndWait(platform::Service& service, const ServiceWait& wait, int not_running);

}  // namespace monitor
