// The event log: entries go to syslog with ident = source; with PAVRIX_EVENTLOG_FILE set they are
// appended to that file instead, one entry a line (see FormatEventLogLine), so tests can read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/status.h"

namespace platform {

enum class EventType : std::uint16_t {
  kError = 1,
  kWarning = 2,
  kInformation = 4,
  kAuditSuccess = 8,
  kAuditFailure = 16,
};

struct EventLogEntry {
  std::string source;
  EventType type = EventType::kError;
  std::uint16_t category = 0;
  std::vector<std::string> strings;  // the system's callers give two
};

// Writes one entry. An empty source is kErrorInvalidParameter; a file sink that cannot be written
// is reported with its errno's code. Any thread.
[[nodiscard]] Status ReportEvent(const EventLogEntry& entry);

// "error", "warning", "information", "audit-success", "audit-failure".
std::string EventTypeName(EventType type);

// The file sink's line: tab-separated "source", type name, category in decimal, then each string,
// every field with "\\", "\t", "\n" and "\r" escaped as \\ \t \n \r. Without the line end ("\n").
std::string FormatEventLogLine(const EventLogEntry& entry);
std::optional<EventLogEntry> ParseEventLogLine(std::string_view line);
// Every entry of a file sink (PAVRIX_EVENTLOG_FILE) in order; none when it cannot be read.
std::vector<EventLogEntry> ReadEventLogFile(const std::string& path);

// The escaping used by the log lines of this layer (event log, dialog log).
std::string EscapeLogField(std::string_view field);
std::optional<std::string> UnescapeLogField(std::string_view field);

}  // namespace platform
