// The dated line every program's logs are made of, and its one writer. Each program keeps its own
// policy around it: which file and folders, the line end, what a failure leads to (a beep, an
// event-log entry, a code for the caller).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/core/clock.h"

namespace shared {

// "dd/mm/yyyy hh:nn:ss - " + text, in local time.
std::string DatedLine(std::string_view text, platform::TDateTime when);

// Appends DatedLine(text, now) + line_end at the end of the file `native_path`, creating it with
// `mode` when missing; an existing file is never emptied. 0, or the errno of the open, write or
// close that failed.
[[nodiscard]] int AppendDatedLine(const std::string& native_path, std::string_view text,
                                  std::string_view line_end, mode_t mode);

}  // namespace shared
