#include "platform/os/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/os/file_io.h"
#include "platform/os/sys_calls.h"

namespace platform {

std::string FormatJournalLines(JournalPriority priority, std::string_view text) {
  // Appended piece by piece: GCC 12's -Wrestrict misreads "<" + std::to_string(...) in a release
  // build.
  std::string prefix = "<";
  prefix += std::to_string(static_cast<int>(priority));
  prefix += '>';
  std::string out;
  for (;;) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += prefix;
    out += line;
    out += '\n';
    if (end == std::string_view::npos || end + 1 == text.size()) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
  char rest = 0;
  if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) {
    return false;
  }
  struct stat st {};
  // The variable is inherited by what the unit starts; only the unit's own stream counts.
  return Sys().fstat(STDERR_FILENO, &st) == 0 && static_cast<std::uintmax_t>(st.st_dev) == device &&
         static_cast<std::uintmax_t>(st.st_ino) == inode;
}

void SendToJournal(JournalPriority priority, std::string_view text) {
  if (!StandardErrorIsJournal()) return;
  const std::string lines = FormatJournalLines(priority, text);
  int err = 0;
  // The journal is a copy: a line it cannot take is still in the log file.
  (void)WriteFull(STDERR_FILENO, lines.data(), lines.size(), &err);
}

}  // namespace platform
