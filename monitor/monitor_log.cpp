#include "monitor/monitor_log.h"

#include <mutex>

#include "platform/os/locale_format.h"
#include "platform/os/paths.h"
#include "shared/dated_log.h"
#include "shared/dialogs.h"
#include "shared/path_helpers.h"

namespace monitor {

std::string MonitorLogPath(const std::string& ArqErros, platform::TDateTime when) {
  std::string folder = shared::FolderOf(ArqErros);
  // A name without folder lives with the program, not at the root of the file system.
  if (folder.empty()) folder = shared::AppDir();
  folder = shared::StripTrailingBackslash(shared::NativePath(folder));
  return folder + "/" + platform::FormatDateTime("yyyy/mm/dd", when) + "/" +
         shared::FileNameOnly(ArqErros);
}

std::string AuditLogPath(const std::string& ArqErros, platform::TDateTime when) {
  return shared::FolderOf(MonitorLogPath(ArqErros, when)) + "/" + kAuditFileName;
}

namespace {

std::mutex& AppendMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

bool AppendLogLine(const std::string& File, const std::string& Text, shared::LogPriority priority) {
  const std::string path = shared::NativePath(File);
  std::lock_guard lock(AppendMutex());
  shared::LogLineOptions options;
  options.priority = priority;
  const std::string folder = shared::FolderOf(path);
  if (!folder.empty()) {
    if (const platform::Status made = platform::CreateFolders(folder); !made.ok()) {
      shared::LogLineLost(path, Text, made.message(), options);
      shared::BeepDefault();
      return false;
    }
  }
  if (shared::AppendDatedLine(path, Text, options) != 0) {
    shared::BeepDefault();
    return false;
  }
  return true;
}

}  // namespace monitor
