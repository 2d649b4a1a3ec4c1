/*
 * Turns TDateTime values into text through patterns made of runs of letters, taking day and month
 * names from fixed tables and kDateSeparator and kTimeSeparator for "/" and ":". Parses
 * day/month/year text, with an optional time after it, back into a TDateTime. Also formats
 * decimals with kDecimalSeparator and optional "." thousands groups, and parses them back.
 * DateToText and TimeToText are FormatDateTime with kShortDateFormat and kLongTimeFormat.
 */
#include "platform/os/locale_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/os/os_util.h"

namespace platform {
namespace {

constexpr const char* kShortDays[] = {"dom", "seg", "ter", "qua", "qui", "sex", "sáb"};
constexpr const char* kLongDays[] = {"domingo",      "segunda-feira", "terça-feira", "quarta-feira",
                                     "quinta-feira", "sexta-feira",   "sábado"};
constexpr const char* kShortMonths[] = {"jan", "fev", "mar", "abr", "mai", "jun",
                                        "jul", "ago", "set", "out", "nov", "dez"};
constexpr const char* kLongMonths[] = {"janeiro",  "fevereiro", "março",    "abril",
                                       "maio",     "junho",     "julho",    "agosto",
                                       "setembro", "outubro",   "novembro", "dezembro"};

// Zero-fills on the left up to width but never cuts: Pad(7, 3) is "007", Pad(2024, 2) is "2024".
std::string Pad(int value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < width)
    s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the run of the character at i, ignoring ASCII case, at least 1: "dDm" at 0 gives 2.
std::size_t RunLength(std::string_view p, std::size_t i) {
  std::size_t n = 1;
  while (i + n < p.size() && Lower(p[i + n]) == Lower(p[i])) ++n;
  return n;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 to max_digits digits at pos.
std::optional<int> ReadNumber(std::string_view s, std::size_t& pos, std::size_t max_digits) {
  std::size_t start = pos;
  int value = 0;
  while (pos < s.size() && IsDigit(s[pos]) && pos - start < max_digits)
    value = value * 10 + (s[pos++] - '0');
  if (pos == start) return std::nullopt;
  return value;
}

using detail::DaysInMonth;
using detail::TrimBlanks;

}  // namespace

// A quoted part is copied without its quotes, and an unclosed quote takes the rest of the pattern.
// Any other run of one letter, in either case, picks a field by letter and run length.
std::string FormatDateTime(std::string_view p, TDateTime t) {
  DateTimeParts d = DecodeDateTime(t);
  // DayOfWeek is taken as 1-based, with 1 meaning the first table entry ("dom").
  int wday = DayOfWeek(t) - 1;
  std::string out;
  bool after_hour = false;  // "m" right after an hour is minutes
  for (std::size_t i = 0; i < p.size();) {
    char c = Lower(p[i]);
    if (p[i] == '\'' || p[i] == '"') {
      std::size_t end = p.find(p[i], i + 1);
      if (end == std::string_view::npos) end = p.size();
      out.append(p.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    std::size_t n = RunLength(p, i);
    switch (c) {
      case 'd':
        if (n == 1) out += std::to_string(d.day);
        if (n == 2) out += Pad(d.day, 2);
        if (n == 3) out += kShortDays[wday];
        if (n == 4) out += kLongDays[wday];
        // Five or more "d" give the whole short date.
        if (n >= 5) out += FormatDateTime(kShortDateFormat, t);
        break;
      case 'm':
        // After an hour run, "m" or "mm" means minutes; three or more "m" there are still month
        // names.
        if (after_hour && n <= 2) {
          out += n == 1 ? std::to_string(d.minute) : Pad(d.minute, 2);
        } else {
          if (n == 1) out += std::to_string(d.month);
          if (n == 2) out += Pad(d.month, 2);
          if (n == 3) out += kShortMonths[d.month - 1];
          if (n >= 4) out += kLongMonths[d.month - 1];
        }
        break;
      case 'y':
        // "y" and "yy" give the last two digits (2024 gives "24"); three or more give the padded
        // full year.
        out += n <= 2 ? Pad(d.year % 100, 2) : Pad(d.year, 4);
        break;
      case 'h':
        out += n == 1 ? std::to_string(d.hour) : Pad(d.hour, 2);
        break;
      case 'n':
        out += n == 1 ? std::to_string(d.minute) : Pad(d.minute, 2);
        break;
      case 's':
        out += n == 1 ? std::to_string(d.second) : Pad(d.second, 2);
        break;
      case 'z':
        // "z" and "zz" are unpadded, "zzz" is padded: msec 5 gives "5" or "005".
        out += n < 3 ? std::to_string(d.msec) : Pad(d.msec, 3);
        break;
      case 'c':
        out += FormatDateTime(kShortDateFormat, t) + " " + FormatDateTime(kLongTimeFormat, t);
        break;
      case '/':
        out.append(n, kDateSeparator);
        break;
      case ':':
        out.append(n, kTimeSeparator);
        break;
      default:
        out.append(p.substr(i, n));
        break;
    }
    // Spaces and colons keep the flag, so both "hh:mm" and "h m" give minutes. A quoted part is
    // skipped by continue and keeps it too. Any other run sets the flag only if it is "h".
    if (c != ' ' && c != ':') after_hour = c == 'h';
    i += n;
  }
  return out;
}

std::string DateToText(TDateTime t) { return FormatDateTime(kShortDateFormat, t); }
std::string TimeToText(TDateTime t) { return FormatDateTime(kLongTimeFormat, t); }

std::string DateTimeToText(TDateTime t) {
  DateTimeParts d = DecodeDateTime(t);
  // A value at exactly midnight prints as a date alone.
  if (d.hour == 0 && d.minute == 0 && d.second == 0 && d.msec == 0) return DateToText(t);
  return DateToText(t) + " " + TimeToText(t);
}

std::optional<TDateTime> TextToDateTime(std::string_view text) {
  std::string_view s = TrimBlanks(text);
  std::size_t pos = 0;
  DateTimeParts p;
  std::optional<int> day = ReadNumber(s, pos, 2);
  if (!day || pos >= s.size() || s[pos++] != kDateSeparator) return std::nullopt;
  std::optional<int> month = ReadNumber(s, pos, 2);
  if (!month || pos >= s.size() || s[pos++] != kDateSeparator) return std::nullopt;
  std::size_t year_start = pos;
  std::optional<int> year = ReadNumber(s, pos, 4);
  if (!year) return std::nullopt;
  std::size_t year_digits = pos - year_start;
  // Two-digit years pivot at 50: 49 becomes 2049, 50 becomes 1950. Years of one or three digits
  // are rejected.
  if (year_digits == 2) {
    *year += *year < 50 ? 2000 : 1900;
  } else if (year_digits != 4) {
    return std::nullopt;
  }
  p.day = *day;
  p.month = *month;
  p.year = *year;
  if (p.year < 1 || p.month < 1 || p.month > 12 || p.day < 1 ||
      p.day > DaysInMonth(p.year, p.month)) {
    return std::nullopt;
  }
  if (pos < s.size()) {
    // Only spaces may separate the time from the date.
    if (s[pos] != ' ') return std::nullopt;
    while (pos < s.size() && s[pos] == ' ') ++pos;
    std::optional<int> hour = ReadNumber(s, pos, 2);
    if (!hour || pos >= s.size() || s[pos++] != kTimeSeparator) return std::nullopt;
    std::optional<int> minute = ReadNumber(s, pos, 2);
    if (!minute) return std::nullopt;
    p.hour = *hour;
    p.minute = *minute;
    if (pos < s.size() && s[pos] == kTimeSeparator) {
      ++pos;
      std::optional<int> second = ReadNumber(s, pos, 2);
      if (!second) return std::nullopt;
      p.second = *second;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        std::size_t ms_start = pos;
        std::optional<int> ms = ReadNumber(s, pos, 3);
        if (!ms) return std::nullopt;
        // Fraction digits are scaled to milliseconds: ",5" gives 500, ".05" gives 50.
        for (std::size_t k = pos - ms_start; k < 3; ++k) *ms *= 10;
        p.msec = *ms;
      }
    }
    // Trailing text and out-of-range times (hour 24, minute 60) are rejected.
    if (pos != s.size() || p.hour > 23 || p.minute > 59 || p.second > 59) return std::nullopt;
  }
  return EncodeDateTime(p);
}

// Clamps decimals to 0..15 and rounds the magnitude to that many places before splitting it into
// integer and fraction digits.
std::string FormatDecimal(double value, int decimals, bool group) {
  if (decimals < 0) decimals = 0;
  if (decimals > 15) decimals = 15;
  if (!std::isfinite(value)) return std::isnan(value) ? "NAN" : (value > 0 ? "INF" : "-INF");
  double scale = std::pow(10.0, decimals);
  double scaled = std::round(std::fabs(value) * scale);  // half away from zero
  std::string digits;
  // Below 9e15 the rounded value fits a long long. Larger ones go through "%.0f", whose full
  // integer form fits the buffer.
  if (scaled < 9.0e15) {
    digits = std::to_string(static_cast<long long>(scaled));
  } else {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", scaled);
    digits = buf;
  }
  // Keeps at least one integer digit: 0.05 with 2 decimals scales to 5, so "5" becomes "005",
  // giving integer "0" and fraction "05".
  if (static_cast<int>(digits.size()) <= decimals)
    digits.insert(0, static_cast<std::size_t>(decimals) - digits.size() + 1, '0');
  std::string int_part = digits.substr(0, digits.size() - static_cast<std::size_t>(decimals));
  std::string frac = digits.substr(digits.size() - static_cast<std::size_t>(decimals));
  if (group) {
    // Inserts "." every three digits from the right: "1234567" becomes "1.234.567".
    for (int i = static_cast<int>(int_part.size()) - 3; i > 0; i -= 3)
      int_part.insert(static_cast<std::size_t>(i), 1, '.');
  }
  // A value that rounds to zero, such as -0.001 with 2 decimals, gets no minus sign.
  bool negative = value < 0 && scaled != 0;
  std::string out = negative ? std::string(1, '-') : std::string();
  out += int_part;
  if (decimals > 0) out += kDecimalSeparator + frac;
  return out;
}

// Accepts an optional sign, digits, and at most one "," or "." as the decimal point. A "+" is
// dropped, and grouped text such as "1.234,5" is rejected at the second separator.
std::optional<double> ParseDecimal(std::string_view text) {
  std::string_view s = TrimBlanks(text);
  std::string plain;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    if (s[i] == '-') plain += '-';
    ++i;
  }
  bool separator = false;
  bool digit = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c)) {
      plain += c;
      digit = true;
    } else if ((c == ',' || c == '.') && !separator) {
      plain += '.';
      separator = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  // from_chars must consume the whole rebuilt text, or the input is rejected.
  if (ec != std::errc() || end != plain.data() + plain.size()) return std::nullopt;
  return value;
}

}  // namespace platform
