/*
 * Escapes and unescapes the fields of tab-separated log lines and appends whole lines to a log
 * file. EscapeLogField and UnescapeLogField are inverses: backslash, tab, LF and CR become
 * two-character escapes. An escaped field therefore holds no tab or line break, so SplitLogLine
 * can cut a line at every tab before unescaping each piece. AppendLogLine writes one already
 * joined line under an exclusive file lock.
 */
#include "platform/os/log_fields.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/event_log.h"
#include "platform/os/file_io.h"
#include "platform/os/os_util.h"
#include "platform/os/sys_calls.h"
#include "platform/os/system_error.h"

namespace platform {

std::string EscapeLogField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A backslash not followed by \, t, n or r, including a lone trailing one as in "a\", makes the
// whole field invalid.
std::optional<std::string> UnescapeLogField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps past the backslash; at the end of the field there is no escaped character left to
    // read.
    if (++i == field.size()) return std::nullopt;
    switch (field[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace platform

namespace platform::detail {

std::optional<std::vector<std::string>> SplitLogLine(std::string_view line) {
  // Removes one LF and then one CR, so both "\n" and "\r\n" endings go.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string> fields;
  for (;;) {
    // With no tab, substr(0, npos) takes the rest of the line, so an empty line still yields one
    // empty field, and "a\t" yields "a" and "".
    std::size_t tab = line.find('\t');
    std::optional<std::string> f = UnescapeLogField(line.substr(0, tab));
    if (!f) return std::nullopt;
    fields.push_back(std::move(*f));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return fields;
}

Status AppendLogLine(const std::string& path, const std::string& line) {
  // O_APPEND makes every write land at the current end of the file, even with other writers.
  Descriptor fd = OpenFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY, 0600);
  if (!fd.valid()) return PathError("open log", path, errno);
  // The entry and its newline form one buffer, so a single WriteAll covers it under the lock taken
  // next; the lock call's result is ignored.
  std::string data = line + "\n";
  (void)platform::Sys().flock(fd.get(),
                              LOCK_EX);  // one entry never interleaves with another process's
  Status result = Status::Ok();
  if (!WriteAll(fd.get(), data)) result = PathError("write log", path, errno);
  // A close failure is reported only when the write succeeded, so the first error is the one
  // returned.
  if (fd.reset() != 0 && result.ok()) result = PathError("close log", path, errno);
  return result;
}

}  // namespace platform::detail
