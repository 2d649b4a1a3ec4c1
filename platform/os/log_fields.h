// Private helpers of the layer's line logs (event log file, dialog log).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/status.h"

namespace platform::detail {

// The tab-separated fields of a line, unescaped; nullopt when one is malformed.
std::optional<std::vector<std::string>> SplitLogLine(std::string_view line);
// Appends line + "\n" to path with one write under an exclusive lock; the file is created 0600.
[[nodiscard]] Status AppendLogLine(const std::string& path, const std::string& line);

}  // namespace platform::detail
