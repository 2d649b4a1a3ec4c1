/*
 * Formats the current local date and time, read once per call from the process clock and split
 * into parts, as fixed-width digit groups in layouts chosen by a Kind number, and turns packed
 * 32-bit DOS timestamps into date-times.
 */
#include "shared/time_helpers.h"

#include <cstdio>

#include "platform/os/dos_time.h"

namespace shared {
namespace {

std::string TwoDigits(int v) {
  char buf[8];
  // v % 100 keeps the last two digits, so year 2026 gives "26" and hour 9 gives "09".
  std::snprintf(buf, sizeof buf, "%02d", v % 100);
  return buf;
}

std::string FourDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04d", v % 10000);
  return buf;
}

platform::DateTimeParts NowParts() {
  return platform::DecodeDateTime(platform::CurrentClock().Now());
}

}  // namespace

std::string TimeText(int Kind) {
  // One clock reading per call, so hour, minute and second all come from the same instant.
  const platform::DateTimeParts p = NowParts();
  const std::string hh = TwoDigits(p.hour), mm = TwoDigits(p.minute), ss = TwoDigits(p.second);
  switch (Kind) {
    case 1:
      return hh + ":" + mm + ":" + ss;
    case 2:
      return hh + mm + ss;
    default:
      return hh + ":" + mm;
  }
}

std::string DateText(int Kind) {
  const platform::DateTimeParts p = NowParts();
  const std::string dd = TwoDigits(p.day), mm = TwoDigits(p.month), yy = TwoDigits(p.year),
                    yyyy = FourDigits(p.year);
  switch (Kind) {
    case 1:
      return dd + "/" + mm + "/" + yy;
    case 2:
      return dd + mm + yy;
    case 3:
      return yy + mm + dd;
    case 4:
      return dd + mm + yyyy;
    default:
      return dd + "/" + mm + "/" + yyyy;
  }
}

platform::TDateTime SafeFileDateToDateTime(std::uint32_t FileDate) {
  // Zero means no date and skips decoding; a decode that yields no value, as for month 0, also
  // gives 0 through value_or.
  if (FileDate == 0) return 0;
  return platform::DosDateTimeToDateTime(FileDate).value_or(0);
}

}  // namespace shared
