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

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/clock.h"
#include "platform/core/status.h"
#include "platform/os/beneath.h"
#include "platform/os/journal.h"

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
  // The time the line is stamped with, when the caller chose the line's file (its day) from it:
  // one reading for both, so that a line lies in the file of the day its stamp says. Without it
  // the writer reads the clock.
  std::optional<platform::TDateTime> when;
};

// A log folder held open across lines (its configured path opened as given) and the day folder
// beneath it that took the last line. Each is used only while its name still leads to it: one
// renamed (a rotation, an archiving job), replaced or removed since is opened again, and made
// again where missing, before the line, so that lines follow the configured path. What lies
// beneath is reached under the checked-folder rules (platform/os/beneath.h).
class HeldLogFolder {
 public:
  // `folder` native, as configured; folders are made with `mode`.
  explicit HeldLogFolder(std::string folder = {}, mode_t mode = 0777)
      : path_(std::move(folder)), mode_(mode) {}
  const std::string& path() const { return path_; }
  // The configured folder, made when missing.
  [[nodiscard]] platform::Status Folder(const platform::CheckedFolder** out);
  // The folder `rel` beneath the configured one ("" for itself), made when missing; after a
  // successful Folder.
  [[nodiscard]] platform::Status DayFolder(std::string_view rel,
                                           const platform::CheckedFolder** out);

 private:
  std::string path_;
  mode_t mode_;
  platform::CheckedFolder base_, day_;
  std::string day_rel_;
};

// Appends DatedLine(text, now) + line_end at the end of the file `native_path`, creating it with
// options.mode when missing; an existing file is never emptied, and the line is written whole or
// not at all. 0, or the errno of the open, write or close that failed.
[[nodiscard]] int AppendDatedLine(const std::string& native_path, std::string_view text,
                                  const LogLineOptions& options);
[[nodiscard]] int AppendDatedLine(const std::string& native_path, std::string_view text,
                                  std::string_view line_end, mode_t mode);

// The same, for the file `rel` beneath `folder` (a log folder another account may write): a link,
// a special file or another account's file there is refused without blocking, and the refusal is
// reported and counted as a failed append is, naming the file and why. Ok, or that failure.
[[nodiscard]] platform::Status AppendDatedLine(const platform::CheckedFolder& folder,
                                               std::string_view rel, std::string_view text,
                                               const LogLineOptions& options);

// The same for the file `native_path`, its folder opened as given (for a log written seldom).
[[nodiscard]] platform::Status AppendDatedLineNoFollow(const std::string& native_path,
                                                       std::string_view text,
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
