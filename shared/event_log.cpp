#include "shared/event_log.h"

#include <string>

#include "platform/os/event_log.h"

namespace shared {

void WriteEventLog(std::string_view Source, std::uint16_t Code, std::string_view Text,
                   std::string_view ErrText) {
  platform::EventLogEntry entry;
  entry.source = std::string(Source);
  entry.type = platform::EventType::kError;
  entry.category = Code;
  entry.strings = {std::string(ErrText) + ": Codigo do erro=" + std::to_string(Code) + ". ",
                   std::string(Text)};
  // The event log is where failures go; when it cannot take this one there is nowhere else.
  (void)platform::ReportEvent(entry);
}

}  // namespace shared
