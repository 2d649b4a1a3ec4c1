#include "monitor/monitor_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/os/locale_format.h"
#include "platform/os/paths.h"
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

std::string DatedLine(const std::string& Text, platform::TDateTime when) {
  return platform::FormatDateTime("dd/mm/yyyy hh:nn:ss", when) + " - " + Text;
}

namespace {

std::mutex& AppendMutex() {
  static std::mutex m;
  return m;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool AppendLogLine(const std::string& File, const std::string& Text) {
  const std::string path = shared::NativePath(File);
  const std::string line = DatedLine(Text, platform::CurrentClock().Now()) + "\n";
  std::lock_guard lock(AppendMutex());
  const std::string folder = shared::FolderOf(path);
  if (!folder.empty() && !platform::CreateFolders(folder).ok()) {
    shared::BeepDefault();
    return false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    shared::BeepDefault();
    return false;
  }
  const bool written = WriteAll(fd, line);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    shared::BeepDefault();
    return false;
  }
  return true;
}

}  // namespace monitor
