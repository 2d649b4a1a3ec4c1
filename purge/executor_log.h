// The executor's events and errors logs: one line per call, in a day folder beside the configured
// file ("<folder>/yyyy/mm/dd/<name>"), or in the file itself when that folder cannot be made.
// The configured folder (which another account may own) and the day folder are held open while
// their paths still lead to them, opened again (and made) once renamed or removed; the day and the
// line's stamp are one reading of the clock. Every call opens, appends to and closes the file
// beneath them (see platform/os/beneath.h): a link of another account at the file or its day
// folders is not followed, a FIFO not waited on. A log that stops taking lines is said once on
// standard error, in the other log and (by the writer) in the event log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shared/dated_log.h"

namespace purge {

class ExecutorLog {
 public:
  ExecutorLog();
  ~ExecutorLog();
  ExecutorLog(const ExecutorLog&) = delete;
  ExecutorLog& operator=(const ExecutorLog&) = delete;

  // The names as read from the server ini; "_Expurgo." is inserted before their extensions, and
  // a relative name is taken in the application folder (ExecutorState().AppDir).
  void Configure(bool log_events, std::string_view events_file, bool log_errors,
                 std::string_view errors_file);

  // Level 0 always writes; any other level only with [LOGS] LogEventos on.
  void LogEvent(int Level, std::string_view Text) const;
  // With [LOGS] LogErros on: Message, followed by ` (Obs.: "Detail")` when Detail is not empty.
  void LogError(std::string_view Message, std::string_view Detail) const;

  const std::string& EventsFile() const { return events_file_; }
  const std::string& ErrorsFile() const { return errors_file_; }

  // PathAndNameNoExt(name) + "_Expurgo." + ExtNoDot(name).
  static std::string ExpurgoName(std::string_view name);
  // Appends "dd/mm/yyyy hh:mm:ss - (Expurgo) " + Text (control characters as "|"). Never raises.
  // Under systemd the line also goes to the journal with `priority`. Its folders opened for this
  // line alone.
  static void WriteLogLine(const std::string& FileName, std::string_view Text,
                           shared::LogPriority priority = shared::LogPriority::kInfo);
  // Every character below 32 becomes "|".
  static std::string MaskControls(std::string_view text);

 private:
  struct Target;
  // Writes to `to`; when it fails after taking lines, says so once on standard error and in
  // `other`.
  static void Write(Target& to, Target* other, std::string_view Text, shared::LogPriority priority);

  std::unique_ptr<Target> events_, errors_;
  bool log_events_ = false;
  bool log_errors_ = false;
  std::string events_file_;
  std::string errors_file_;
};

}  // namespace purge
