// The dated line every program's logs are made of, and its one writer. Each program keeps its own
// policy around it: which file and folders, the line end, what a failure leads to (a beep, an
// event-log entry, a code for the caller).
//
// The writer keeps, for each file, the lines it could not write: the first one is reported to the
// event log with the file and the reason, the next ones only counted, and the first line written
// again is preceded by one line telling how many were lost. Under systemd each line (written or
// not) also goes to the journal once, with its priority.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/status.h"
#include "platform/os/journal.h"

namespace platform {
class CheckedFolder;
}

namespace shared {

// "dd/mm/yyyy hh:nn:ss - " + text, in local time.
std::string DatedLine(std::string_view text, platform::TDateTime when);

using LogPriority = platform::JournalPriority;

// How one log's lines are written.
struct LogLineOptions {
  std::string_view line_end = "\n";
  mode_t mode = 0640;
  LogPriority priority = LogPriority::kInfo;
  // Put before the text of the writer's own line (the count of lost lines), as the program puts
  // it before its own texts.
  std::string_view tag;
  // The caller reports every line it could not write itself: the writer does not report the
  // first one again.
  bool caller_reports_failures = false;
};

// Appends DatedLine(text, now) + line_end at the end of the file `native_path`, creating it with
// options.mode when missing; an existing file is never emptied, and the line is written whole or
// not at all. 0, or the errno of the open, write or close that failed.
[[nodiscard]] int AppendDatedLine(const std::string& native_path, std::string_view text,
                                  const LogLineOptions& options);
[[nodiscard]] int AppendDatedLine(const std::string& native_path, std::string_view text,
                                  std::string_view line_end, mode_t mode);

// The same for the file `rel` under a checked folder (see platform/os/beneath.h): no link of
// another account followed, a FIFO or another special file refused without waiting. Ok, or why
// the line was not written (the lost line counted as above).
[[nodiscard]] platform::Status AppendDatedLine(const platform::CheckedFolder& folder,
                                               std::string_view rel, std::string_view text,
                                               const LogLineOptions& options);

// A line for `native_path` that did not reach it at all (its folder could not be made): lost as
// a failed append is, for `reason`.
void LogLineLost(const std::string& native_path, std::string_view text, std::string_view reason,
                 const LogLineOptions& options);

// The line that tells, once a log takes lines again, how many it lost, since when and why.
std::string LostLinesText(unsigned long long lost, std::string_view since, std::string_view reason);
// The event-log text of the first line a log could not take.
std::string LogFailureText(const std::string& native_path, std::string_view reason);

// Where the first lost line of a log is reported; by default the event log with the program's
// name as the source and code 999. A program whose event-log entries have another source sets
// its own.
using LogFailureReporter = void (*)(const std::string& text);
void SetLogFailureReporter(LogFailureReporter reporter);

}  // namespace shared
