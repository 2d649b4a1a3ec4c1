/*
 * Converts between the packed DOS date-time and TDateTime through DateTimeParts, refusing any
 * field outside a real date or time.
 */
#include "platform/os/dos_time.h"

#include "platform/os/os_util.h"

namespace platform {

using detail::DaysInMonth;

std::optional<TDateTime> DosDateTimeToDateTime(std::uint32_t dos) {
  DateTimeParts p;
  // The top seven bits count years from 1980; dos is unsigned, so no sign bits shift in.
  p.year = 1980 + static_cast<int>(dos >> 25);
  p.month = static_cast<int>((dos >> 21) & 0x0F);
  p.day = static_cast<int>((dos >> 16) & 0x1F);
  p.hour = static_cast<int>((dos >> 11) & 0x1F);
  p.minute = static_cast<int>((dos >> 5) & 0x3F);
  // Stored in two-second units, so 0..62 here; 60 and 62 are refused below.
  p.second = static_cast<int>(dos & 0x1F) * 2;
  if (p.month < 1 || p.month > 12) return std::nullopt;
  if (p.day < 1 || p.day > DaysInMonth(p.year, p.month)) return std::nullopt;
  if (p.hour > 23 || p.minute > 59 || p.second > 59) return std::nullopt;
  return EncodeDateTime(p);
}

std::optional<std::uint32_t> DateTimeToDosDateTime(TDateTime t) {
  DateTimeParts p = DecodeDateTime(t);
  // Seven bits hold 0..127, hence 1980..2107.
  if (p.year < 1980 || p.year > 2107) return std::nullopt;
  return static_cast<std::uint32_t>(p.year - 1980) << 25 |
         static_cast<std::uint32_t>(p.month) << 21 | static_cast<std::uint32_t>(p.day) << 16 |
         static_cast<std::uint32_t>(p.hour) << 11 | static_cast<std::uint32_t>(p.minute) << 5 |
         static_cast<std::uint32_t>(p.second / 2);
}

}  // namespace platform
