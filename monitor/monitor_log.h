// The monitor's log: one file per day under the configured log file's folder, dated lines.
#pragma once

#include <string>

#include "platform/core/clock.h"
#include "shared/dated_log.h"

namespace monitor {

// Where a line goes: the configured folder, opened as given (the administrator may make it a
// link), and the file beneath it, reached without following what another account left there:
// in the day folder of the line's own date ("yyyy/mm/dd/<name>"), or the folder itself.
struct LogTarget {
  std::string folder;  // native, without a trailing "/"
  std::string name;
  bool dated = true;
  std::string Rel(platform::TDateTime when) const;
  std::string Path(platform::TDateTime when) const { return folder + "/" + Rel(when); }
};

// The log of the configured name ArqErros: the folder of ArqErros (the application folder when it
// names none), then each line's yyyy/mm/dd/, then its file name.
LogTarget MonitorLogTarget(const std::string& ArqErros);
// The day's log file at time `when`.
std::string MonitorLogPath(const std::string& ArqErros, platform::TDateTime when);

// The audit trail of the coordination transactions: a file of its own in the same dated folder
// as the day's log, so that the log (which the alert mails) keeps to errors and events.
inline constexpr const char* kAuditFileName = "TransacoesMon.log";
LogTarget AuditLogTarget(const std::string& ArqErros);
std::string AuditLogPath(const std::string& ArqErros, platform::TDateTime when);

// Appends one dated line to the target, creating its folders and the file when missing; never
// truncates. Appends of the whole process are serialised; the line's day (its file) and its stamp
// are one reading of the clock. The folders are held open and used while their paths still name
// them (shared::HeldLogFolder): a log folder renamed or removed is made again. A line that cannot
// be written (a link, a FIFO or another account's file at its name, a link in place of a folder) is
// dropped with a beep and counted, the first one reported naming the file and why
// (shared/dated_log.h); the result says whether it was written. Under systemd the line also goes to
// the journal with `priority`.
bool AppendLogLine(const LogTarget& Target, const std::string& Text,
                   shared::LogPriority priority = shared::LogPriority::kInfo);
// The same for a file named by its full path, not dated: its folder is the configured one.
bool AppendLogLine(const std::string& File, const std::string& Text,
                   shared::LogPriority priority = shared::LogPriority::kInfo);

}  // namespace monitor
