/*
 * Maps a configured log name to a folder and a file, dated per day or not, and appends lines there
 * under one process-wide lock. Folders are held open in a map keyed by the configured folder and
 * made on first use with mode 0750. The day folder is resolved beneath the held folder before
 * shared::AppendDatedLine writes. Failures beep and return false.
 */
#include "monitor/monitor_log.h"

#include <map>
#include <mutex>

#include "platform/os/beneath.h"
#include "platform/os/locale_format.h"
#include "shared/dated_log.h"
#include "shared/dialogs.h"
#include "shared/path_helpers.h"

namespace monitor {

std::string LogTarget::Rel(platform::TDateTime when) const {
  if (!dated) return name;
  // For example, name "ErrosMon.log" becomes "yyyy/mm/dd/ErrosMon.log" for the date of when;
  // AppendLogLine later splits it back at the last slash.
  return platform::FormatDateTime("yyyy/mm/dd", when) + "/" + name;
}

LogTarget MonitorLogTarget(const std::string& ArqErros) {
  std::string folder = shared::FolderOf(ArqErros);
  // A name without folder lives with the program, not at the root of the file system.
  if (folder.empty()) folder = shared::AppDir();
  folder = shared::StripTrailingBackslash(shared::NativePath(folder));
  return {folder, shared::FileNameOnly(ArqErros)};
}

std::string MonitorLogPath(const std::string& ArqErros, platform::TDateTime when) {
  return MonitorLogTarget(ArqErros).Path(when);
}

LogTarget AuditLogTarget(const std::string& ArqErros) {
  LogTarget target = MonitorLogTarget(ArqErros);
  // Only the file name changes, so the audit file shares the log's folder and each day's
  // subfolder.
  target.name = kAuditFileName;
  return target;
}

std::string AuditLogPath(const std::string& ArqErros, platform::TDateTime when) {
  return AuditLogTarget(ArqErros).Path(when);
}

namespace {

constexpr mode_t kLogFolderMode = 0750;

struct Appender {
  std::mutex mutex;
  // The configured folders the logs went to.
  std::map<std::string, shared::HeldLogFolder> folders;
};

Appender& TheAppender() {
  static Appender a;
  return a;
}

// The folder that holds the file `rel` under the configured folder, made when missing.
platform::Status FolderOfLine(const LogTarget& target, const std::string& day_rel,
                              const platform::CheckedFolder** out) {
  // try_emplace builds a HeldLogFolder only the first time a folder is seen, and later lines reuse
  // it. Mode 0750 keeps the folders closed to other accounts.
  auto held = TheAppender().folders.try_emplace(target.folder, target.folder, kLogFolderMode).first;
  const platform::CheckedFolder* base = nullptr;
  // The configured folder is checked before its day folder, so a failure there is the reason that
  // goes to LogLineLost.
  if (platform::Status s = held->second.Folder(&base); !s.ok()) return s;
  return held->second.DayFolder(day_rel, out);
}

}  // namespace

bool AppendLogLine(const LogTarget& Target, const std::string& Text, shared::LogPriority priority) {
  std::lock_guard lock(TheAppender().mutex);
  shared::LogLineOptions options;
  options.priority = priority;
  options.when = platform::CurrentClock().Now();
  const std::string rel = Target.Rel(*options.when);
  const std::size_t slash = rel.find_last_of('/');
  const std::string day_rel = slash == std::string::npos ? "" : rel.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const platform::CheckedFolder* day = nullptr;
  if (const platform::Status made = FolderOfLine(Target, day_rel, &day); !made.ok()) {
    shared::LogLineLost(Target.folder + "/" + rel, Text, made.message(), options);
    shared::BeepDefault();
    return false;
  }
  if (!shared::AppendDatedLine(*day, leaf, Text, options).ok()) {
    shared::BeepDefault();
    return false;
  }
  return true;
}

bool AppendLogLine(const std::string& File, const std::string& Text, shared::LogPriority priority) {
  const std::string path = shared::NativePath(File);
  std::string folder = shared::StripTrailingBackslash(shared::FolderOf(path));
  // When the folder comes out empty, it falls back to "/" for an absolute path and otherwise to
  // the current directory ".".
  if (folder.empty()) folder.assign(1, path.starts_with("/") ? '/' : '.');
  return AppendLogLine(LogTarget{folder, shared::FileNameOnly(path), false}, Text, priority);
}

}  // namespace monitor
