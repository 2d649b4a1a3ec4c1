// DOS date and time: 32 bits, the date in the high half (years since 1980, month, day), the time
// in the low half (hours, minutes, seconds / 2). Local time.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/core/clock.h"

namespace platform {

// nullopt for a value whose fields are out of range (month 0 or 13, day 0, hour 24, ...). The value
// is taken as unsigned, so dates from 2044 on (top bit set) convert too.
std::optional<TDateTime> DosDateTimeToDateTime(std::uint32_t dos);
// nullopt outside 1980-01-01 .. 2107-12-31; seconds are rounded down to even.
std::optional<std::uint32_t> DateTimeToDosDateTime(TDateTime t);

}  // namespace platform
