#include "shared/dated_log.h"

#include "platform/os/file_io.h"
#include "platform/os/locale_format.h"

namespace shared {

std::string DatedLine(std::string_view text, platform::TDateTime when) {
  return platform::FormatDateTime("dd/mm/yyyy hh:nn:ss", when) + " - " + std::string(text);
}

int AppendDatedLine(const std::string& native_path, std::string_view text,
                    std::string_view line_end, mode_t mode) {
  const std::string line = DatedLine(text, platform::CurrentClock().Now()) + std::string(line_end);
  return platform::AppendToFile(native_path, line, mode);
}

}  // namespace shared
