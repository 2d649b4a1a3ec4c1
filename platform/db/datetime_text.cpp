/*
 * Converts TDateTime values to and from two text forms: the fixed-width "YYYY-MM-DD HH:MM:SS.mmm"
 * text and the day-first display text. Both parsers read fields at fixed positions with Digits and
 * pass them to Join, which checks the calendar and the time of day before encoding. Malformed or
 * out-of-range text therefore comes back as nullopt, never as an exception.
 */
#include "platform/db/datetime_text.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace platform::db {
namespace {

// A calendar date with a valid time of day, in the one encoding of the clock.
std::optional<TDateTime> Join(int y, int mo, int d, int h, int mi, int s, int ms) {
  const std::chrono::year_month_day ymd{std::chrono::year{y},
                                        std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // ymd.ok() rejects dates such as 2023-02-30. Negative fields cannot reach here, because Digits
  // only produces non-negative values.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return EncodeDateTime({y, mo, d, h, mi, s, ms});
}

bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // Every parser relies on this bound: a successful read proves the string reaches at + n, so
  // later index checks stay in range.
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string DateTimeToIsoText(TDateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.msec);
  return buf;
}

std::optional<TDateTime> IsoTextToDateTime(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
  // Digits(s, 0, 4) proves the length is at least 4, and the size test then guarantees that s[4]
  // and s[7] exist.
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  std::size_t at = 10;
  if (at < s.size()) {
    if (s[at] != ' ' && s[at] != 'T') return std::nullopt;
    if (!Digits(s, at + 1, 2, h) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !Digits(s, at + 4, 2, mi)) {
      return std::nullopt;
    }
    at += 6;
    if (at < s.size()) {
      if (s[at] != ':' || !Digits(s, at + 1, 2, sec)) return std::nullopt;
      at += 3;
      if (at < s.size()) {
        if (s[at] != '.') return std::nullopt;
        ++at;
        // The fraction runs to the end of the string, so nothing may follow it.
        std::size_t digits = s.size() - at;
        if (digits == 0 || digits > 6) return std::nullopt;
        int frac = 0;
        if (!Digits(s, at, digits, frac)) return std::nullopt;
        double scaled = frac;
        // Scaling to milliseconds: ".5" becomes 5*10*10 = 500, and ".123456" becomes 123456/1000 =
        // 123.456, which rounds to 123.
        for (std::size_t i = digits; i < 3; ++i) scaled *= 10;
        for (std::size_t i = 3; i < digits; ++i) scaled /= 10;
        ms = static_cast<int>(std::lround(scaled));
        // ".9996" rounds to 1000, so the result is clamped to stay within the second.
        if (ms > 999) ms = 999;
      }
    }
  }
  return Join(y, mo, d, h, mi, sec, ms);
}

bool IsFixedWidthDateTime(std::string_view s) {
  // The layout test admits only the space separator and a three-digit fraction; the parse then
  // checks the digits and ranges.
  return s.size() == 23 && s[4] == '-' && s[7] == '-' && s[10] == ' ' && s[13] == ':' &&
         s[16] == ':' && s[19] == '.' && IsoTextToDateTime(s).has_value();
}

std::string DateTimeToDisplayText(TDateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  char buf[48];
  // Only an exact midnight drops the time. Milliseconds are never shown, so round-tripping through
  // the display text loses them.
  if (p.hour == 0 && p.minute == 0 && p.second == 0 && p.msec == 0) {
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", p.day, p.month, p.year);
  } else {
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", p.day, p.month, p.year, p.hour,
                  p.minute, p.second);
  }
  return buf;
}

std::optional<TDateTime> DisplayTextToDateTime(std::string_view s) {
  int d = 0, mo = 0, y = 0, h = 0, mi = 0, sec = 0;
  if (s.size() < 10 || !Digits(s, 0, 2, d) || s[2] != '/' || !Digits(s, 3, 2, mo) || s[5] != '/' ||
      !Digits(s, 6, 4, y)) {
    return std::nullopt;
  }
  if (s.size() > 10) {
    // A time part must be exactly "hh:mm:ss", with no fraction and no shorter form.
    if (s.size() != 19 || s[10] != ' ' || !Digits(s, 11, 2, h) || s[13] != ':' ||
        !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
      return std::nullopt;
    }
  }
  return Join(y, mo, d, h, mi, sec, 0);
}

}  // namespace platform::db
