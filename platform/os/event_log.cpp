/*
 * Writes event-log entries either as escaped, tab-separated lines appended to the file named by
 * PAVRIX_EVENTLOG_FILE or, when that is unset or empty, to syslog under the entry's source as
 * ident. It also reads such file lines back. EventTypeName's spellings serve both directions, so
 * FormatEventLogLine and ParseEventLogLine round-trip source, type, category and strings. Syslog
 * writes are serialised by one mutex, because openlog, syslog and closelog share process-wide
 * state.
 */
#include "platform/os/event_log.h"

#include <syslog.h>

#include <cstdlib>
#include <mutex>

#include "platform/os/file_io.h"
#include "platform/os/log_fields.h"

namespace platform {
namespace {

// Audit failures share warning priority; the return after the switch covers values cast into the
// enum outside its five members.
int SyslogPriority(EventType type) {
  switch (type) {
    case EventType::kError:
      return LOG_ERR;
    case EventType::kWarning:
      return LOG_WARNING;
    case EventType::kInformation:
      return LOG_INFO;
    case EventType::kAuditSuccess:
      return LOG_NOTICE;
    case EventType::kAuditFailure:
      return LOG_WARNING;
  }
  return LOG_ERR;
}

// The names come from EventTypeName so they are spelled in one place; an unknown name gives
// nullopt.
std::optional<EventType> EventTypeFromName(std::string_view name) {
  for (EventType t : {EventType::kError, EventType::kWarning, EventType::kInformation,
                      EventType::kAuditSuccess, EventType::kAuditFailure}) {
    if (EventTypeName(t) == name) return t;
  }
  return std::nullopt;
}

// openlog keeps the ident pointer, so the ident lives here while the entry is written.
std::mutex g_syslog_mutex;

// The lock spans openlog to closelog, so another thread cannot swap the ident in the middle of an
// entry; the message reads like "[error 2] a b".
void WriteSyslog(const EventLogEntry& entry) {
  std::lock_guard lock(g_syslog_mutex);
  std::string ident = entry.source;
  std::string message(1, '[');
  message += EventTypeName(entry.type);
  message += ' ';
  message += std::to_string(entry.category);
  message += ']';
  // Strings are joined with blanks and not escaped, unlike in the file sink.
  for (const std::string& s : entry.strings) message += " " + s;
  openlog(ident.c_str(), LOG_PID, LOG_USER);
  syslog(SyslogPriority(entry.type), "%s", message.c_str());
  closelog();
}

}  // namespace

std::string EventTypeName(EventType type) {
  switch (type) {
    case EventType::kError:
      return "error";
    case EventType::kWarning:
      return "warning";
    case EventType::kInformation:
      return "information";
    case EventType::kAuditSuccess:
      return "audit-success";
    case EventType::kAuditFailure:
      return "audit-failure";
  }
  return "error";
}

std::string FormatEventLogLine(const EventLogEntry& entry) {
  // Only source and strings are escaped; a type name and a decimal category hold no tab or line
  // break.
  std::string line = EscapeLogField(entry.source) + "\t" + EventTypeName(entry.type) + "\t" +
                     std::to_string(entry.category);
  for (const std::string& s : entry.strings) {
    line += '\t';
    line += EscapeLogField(s);
  }
  return line;
}

std::optional<EventLogEntry> ParseEventLogLine(std::string_view line) {
  std::optional<std::vector<std::string>> fields = detail::SplitLogLine(line);
  // Fewer than three fields lack a source, type or category; any fields past three are strings.
  if (!fields || fields->size() < 3) return std::nullopt;
  std::optional<EventType> type = EventTypeFromName((*fields)[1]);
  if (!type) return std::nullopt;
  const std::string& cat = (*fields)[2];
  // Digits only, at most five, so strtoul cannot overflow; "70000" passes this check and is
  // refused by the bound below.
  if (cat.empty() || cat.size() > 5 || cat.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long category = std::strtoul(cat.c_str(), nullptr, 10);
  if (category > 0xFFFF) return std::nullopt;
  EventLogEntry entry;
  entry.source = (*fields)[0];
  entry.type = *type;
  entry.category = static_cast<std::uint16_t>(category);
  entry.strings.assign(fields->begin() + 3, fields->end());
  return entry;
}

std::vector<EventLogEntry> ReadEventLogFile(const std::string& path) {
  std::vector<EventLogEntry> entries;
  std::string text;
  // An unreadable file gives no entries, just as an empty one does.
  if (!ReadFile(path, &text)) return entries;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // Malformed lines are skipped; a last line without "\n" is still parsed whole, since substr
    // with npos takes the rest.
    if (std::optional<EventLogEntry> e = ParseEventLogLine(rest.substr(0, end))) {
      entries.push_back(std::move(*e));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return entries;
}

Status ReportEvent(const EventLogEntry& entry) {
  if (entry.source.empty()) return Status(kErrorInvalidParameter, "event log: empty source");
  // An empty value counts as unset and sends entries to syslog.
  const char* file = std::getenv("PAVRIX_EVENTLOG_FILE");
  if (file != nullptr && *file != '\0')
    return detail::AppendLogLine(file, FormatEventLogLine(entry));
  // The syslog path reports no failure; only the file sink can fail.
  WriteSyslog(entry);
  return Status::Ok();
}

}  // namespace platform
