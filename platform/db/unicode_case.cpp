#include "platform/db/unicode_case.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace platform::db {
namespace {

locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length, 0 when malformed.
std::size_t Decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  char32_t v = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  cp = v;
  return n;
}

void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <typename Map>
std::string MapCase(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = Utf8Locale();
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = Decode(s, i, cp);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(map(static_cast<wint_t>(cp), static_cast<locale_t>(nullptr)));
    } else if (loc != static_cast<locale_t>(nullptr)) {
      Encode(static_cast<char32_t>(map(static_cast<wint_t>(cp), loc)), out);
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
