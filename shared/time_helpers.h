// The current time and date as text (the process clock, local time; separators ":" and "/"),
// and DOS file dates.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/clock.h"

namespace shared {

// Kind 1 "hh:mm:ss", 2 "hhmmss", any other "hh:mm".
std::string TimeText(int Kind);
// Today: Kind 1 "dd/mm/yy", 2 "ddmmyy", 3 "yymmdd", 4 "ddmmyyyy", any other "dd/mm/yyyy".
std::string DateText(int Kind);
// A 32-bit DOS date and time (date in the high half) as a date-time; 0 for 0 or an invalid date.
// The value is unsigned, so dates from 2044 on read correctly.
platform::TDateTime SafeFileDateToDateTime(std::uint32_t FileDate);

}  // namespace shared
