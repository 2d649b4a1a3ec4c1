#include "platform/os/dos_time.h"

namespace platform {
namespace {

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<TDateTime> DosDateTimeToDateTime(std::uint32_t dos) {
  DateTimeParts p;
  p.year = 1980 + static_cast<int>(dos >> 25);
  p.month = static_cast<int>((dos >> 21) & 0x0F);
  p.day = static_cast<int>((dos >> 16) & 0x1F);
  p.hour = static_cast<int>((dos >> 11) & 0x1F);
  p.minute = static_cast<int>((dos >> 5) & 0x3F);
  p.second = static_cast<int>(dos & 0x1F) * 2;
  if (p.month < 1 || p.month > 12) return std::nullopt;
  if (p.day < 1 || p.day > DaysInMonth(p.year, p.month)) return std::nullopt;
  if (p.hour > 23 || p.minute > 59 || p.second > 59) return std::nullopt;
  return EncodeDateTime(p);
}

std::optional<std::uint32_t> DateTimeToDosDateTime(TDateTime t) {
  DateTimeParts p = DecodeDateTime(t);
  if (p.year < 1980 || p.year > 2107) return std::nullopt;
  return static_cast<std::uint32_t>(p.year - 1980) << 25 | static_cast<std::uint32_t>(p.month) << 21 |
         static_cast<std::uint32_t>(p.day) << 16 | static_cast<std::uint32_t>(p.hour) << 11 |
         static_cast<std::uint32_t>(p.minute) << 5 | static_cast<std::uint32_t>(p.second / 2);
}

}  // namespace platform
