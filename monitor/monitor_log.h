// The monitor's log: one file per day under the configured log file's folder, dated lines.
#pragma once

#include <string>

#include "platform/core/clock.h"
#include "shared/dated_log.h"

namespace monitor {

// The day's log file for the configured name ArqErros at time `when`: the folder of ArqErros
// (the application folder when it names none), then yyyy/mm/dd/, then its file name.
std::string MonitorLogPath(const std::string& ArqErros, platform::TDateTime when);

// The audit trail of the coordination transactions: a file of its own in the same dated folder
// as the day's log, so that the log (which the alert mails) keeps to errors and events.
inline constexpr const char* kAuditFileName = "TransacoesMon.log";
std::string AuditLogPath(const std::string& ArqErros, platform::TDateTime when);

// Appends one dated line to File, creating its folders and the file when missing; never
// truncates. Appends of the whole process are serialised. A line that cannot be written is
// dropped with a beep and counted (shared/dated_log.h); the result says whether it was written.
// Under systemd the line also goes to the journal with `priority`.
bool AppendLogLine(const std::string& File, const std::string& Text,
                   shared::LogPriority priority = shared::LogPriority::kInfo);

}  // namespace monitor
