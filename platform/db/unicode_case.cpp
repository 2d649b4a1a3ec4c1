/*
 * Maps UTF-8 text to upper or lower case one code point at a time. ASCII goes through a fixed
 * table, and every other code point goes through towupper_l or towlower_l in a C.UTF-8 locale that
 * is made once and shared by all calls. When that locale cannot be made, non-ASCII characters are
 * copied unchanged. Bytes that DecodeUtf8 rejects are copied one at a time.
 */
#include "platform/db/unicode_case.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "platform/core/text.h"

namespace platform::db {
namespace {

locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

template <typename Map>
std::string MapCase(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = Utf8Locale();
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (cp < 0x80) {
      // Passing a null locale sends the mapper down its ASCII branch, so ASCII results never
      // depend on the locale.
      out += static_cast<char>(map(static_cast<wint_t>(cp), static_cast<locale_t>(nullptr)));
    } else if (loc != static_cast<locale_t>(nullptr)) {
      AppendUtf8(out, static_cast<char32_t>(map(static_cast<wint_t>(cp), loc)));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

wint_t AsciiOrUpper(wint_t c, locale_t loc) {
  if (loc == static_cast<locale_t>(nullptr)) return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
  return towupper_l(c, loc);
}
wint_t AsciiOrLower(wint_t c, locale_t loc) {
  if (loc == static_cast<locale_t>(nullptr)) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  return towlower_l(c, loc);
}

}  // namespace

std::string UnicodeUpper(std::string_view utf8) { return MapCase(utf8, AsciiOrUpper); }
std::string UnicodeLower(std::string_view utf8) { return MapCase(utf8, AsciiOrLower); }

}  // namespace platform::db
