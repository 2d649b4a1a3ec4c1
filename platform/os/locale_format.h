// The system's Brazilian formats, whatever the machine's locale: dates "dd/mm/yyyy", times
// "hh:mm:ss", date separator "/", time separator ":", decimal separator "," when a number is
// written; "," and "." both accepted when one is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.h"

namespace platform {

inline constexpr char kDateSeparator = '/';
inline constexpr char kTimeSeparator = ':';
inline constexpr char kDecimalSeparator = ',';
inline constexpr std::string_view kShortDateFormat = "dd/mm/yyyy";
inline constexpr std::string_view kLongTimeFormat = "hh:nn:ss";

// Date-time formatting by pattern: d dd ddd dddd (day, Portuguese day names), m mm mmm mmmm
// (month, Portuguese month names), yy yyyy, h hh, n nn (minutes), s ss, z zzz, "/" the date
// separator, ":" the time separator, 'text' and "text" literal, c = short date + " " + long time;
// letters are taken without regard to case; "m" right after "h" or "hh" is minutes. Any other
// character is copied.
std::string FormatDateTime(std::string_view pattern, TDateTime t);
std::string DateToText(TDateTime t);      // "dd/mm/yyyy"
std::string TimeToText(TDateTime t);      // "hh:mm:ss"
std::string DateTimeToText(TDateTime t);  // "dd/mm/yyyy hh:mm:ss", time left out at midnight

// "d/m/yyyy" (also yy: 50-99 -> 19xx, 00-49 -> 20xx), optionally followed by a blank and
// "h:m[:s[.z]]"; blanks around are ignored. nullopt for anything else or an impossible date.
std::optional<TDateTime> TextToDateTime(std::string_view text);

// value with `decimals` digits after the decimal comma (rounded half away from zero); thousands
// grouped with "." when group is true.
std::string FormatDecimal(double value, int decimals, bool group = false);
// A decimal number with "," or "." as its decimal separator (one of them, once), an optional sign
// and blanks around; nullopt for anything else.
std::optional<double> ParseDecimal(std::string_view text);

}  // namespace platform
