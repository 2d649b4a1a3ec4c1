#include "monitor/monitor_log.h"

#include <map>
#include <mutex>

#include "platform/os/beneath.h"
#include "platform/os/locale_format.h"
#include "shared/dated_log.h"
#include "shared/dialogs.h"
#include "shared/path_helpers.h"

namespace monitor {

LogTarget MonitorLogTarget(const std::string& ArqErros, platform::TDateTime when) {
  std::string folder = shared::FolderOf(ArqErros);
  // A name without folder lives with the program, not at the root of the file system.
  if (folder.empty()) folder = shared::AppDir();
  folder = shared::StripTrailingBackslash(shared::NativePath(folder));
  return {folder,
          platform::FormatDateTime("yyyy/mm/dd", when) + "/" + shared::FileNameOnly(ArqErros)};
}

std::string MonitorLogPath(const std::string& ArqErros, platform::TDateTime when) {
  return MonitorLogTarget(ArqErros, when).Path();
}

LogTarget AuditLogTarget(const std::string& ArqErros, platform::TDateTime when) {
  LogTarget target = MonitorLogTarget(ArqErros, when);
  target.rel = shared::FolderOf(target.rel) + "/" + kAuditFileName;
  return target;
}

std::string AuditLogPath(const std::string& ArqErros, platform::TDateTime when) {
  return AuditLogTarget(ArqErros, when).Path();
}

namespace {

constexpr mode_t kLogFolderMode = 0750;

// The configured folders the logs went to, and the day folder under each.
struct OpenFolders {
  platform::CheckedFolder base;
  std::string day_rel;
  platform::CheckedFolder day;
};

struct Appender {
  std::mutex mutex;
  std::map<std::string, OpenFolders> folders;
};

Appender& TheAppender() {
  static Appender a;
  return a;
}

// The folder that holds rel's file under the configured folder, made when missing; reopened once
// it has been removed.
platform::Status DayFolder(const LogTarget& target, const std::string& day_rel,
                           const platform::CheckedFolder** out) {
  OpenFolders& open = TheAppender().folders[target.folder];
  if (open.day_rel == day_rel && open.day.StillThere()) {
    *out = &open.day;
    return platform::Status::Ok();
  }
  open.day = platform::CheckedFolder();
  if (!open.base.StillThere()) {
    platform::Status s =
        platform::CheckedFolder::Open(target.folder, &open.base, true, kLogFolderMode);
    if (!s.ok()) return s;
  }
  platform::Status s = open.base.OpenFolder(day_rel, &open.day, true, kLogFolderMode);
  if (!s.ok()) return s;
  open.day_rel = day_rel;
  *out = &open.day;
  return platform::Status::Ok();
}

}  // namespace

bool AppendLogLine(const LogTarget& Target, const std::string& Text, shared::LogPriority priority) {
  std::lock_guard lock(TheAppender().mutex);
  shared::LogLineOptions options;
  options.priority = priority;
  const std::size_t slash = Target.rel.find_last_of('/');
  const std::string day_rel = slash == std::string::npos ? "" : Target.rel.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? Target.rel : Target.rel.substr(slash + 1);
  const platform::CheckedFolder* day = nullptr;
  if (const platform::Status made = DayFolder(Target, day_rel, &day); !made.ok()) {
    shared::LogLineLost(Target.Path(), Text, made.message(), options);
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
  if (folder.empty()) folder.assign(1, path.starts_with("/") ? '/' : '.');
  return AppendLogLine(LogTarget{folder, shared::FileNameOnly(path)}, Text, priority);
}

}  // namespace monitor
