/*
 * Converts text between Windows-1252 and UTF-8, checks UTF-8, reads and writes length-prefixed
 * short strings, and folds case. Bytes below 0x80 and from 0xA0 to 0xFF have the same code point
 * in both encodings; only 0x80 to 0x9F go through kHigh. DecodeUtf8 is the one decoder used by the
 * converters, the checks and MapLetters, so malformed input is judged the same way everywhere.
 */
#include "platform/core/text.h"

#include <algorithm>
#include <array>

namespace platform {
namespace {

// Code points of 0x80..0x9F; the five undefined bytes keep their C1 value.
constexpr std::array<char32_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t CodePointOf(unsigned char b) {
  if (b >= 0x80 && b <= 0x9F) return kHigh[b - 0x80];
  return b;
}

// Returns -1 when no byte matches. The C1 values kept in kHigh are found by the search, so those
// five bytes convert back to themselves.
int ByteOf(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (std::size_t i = 0; i < kHigh.size(); ++i) {
    if (kHigh[i] == cp) return static_cast<int>(0x80 + i);
  }
  return -1;
}

// Maps each character and re-encodes it as UTF-8. A malformed byte is copied unchanged and only
// that byte is skipped. ASCII stays one byte as long as map keeps ASCII in ASCII, which ToUpper
// and ToLower do.
template <typename Map>
std::string MapLetters(std::string_view utf8, Map map) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {  // most text: one byte each way, without decoding
      out += static_cast<char>(map(b));
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = DecodeUtf8(utf8, i, cp);
    if (n == 0) {
      out += utf8[i++];
      continue;
    }
    AppendUtf8(out, map(cp));
    i += n;
  }
  return out;
}

// Latin-1 lower letters sit 32 above their capitals, except 0xF7 and 0xFF. The remaining
// Windows-1252 pairs are one apart; for example, 0x161 becomes 0x160.
char32_t ToUpper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c == 0x161 || c == 0x153 || c == 0x17E) return c - 1;
  return c;
}

char32_t ToLower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x178) return 0xFF;
  if (c == 0x160 || c == 0x152 || c == 0x17D) return c + 1;
  return c;
}

}  // namespace

// Writes no check of its own, so a surrogate or a value past U+10FFFF is still encoded. Example:
// 0x20AC gives E2 82 AC, that is 0xE0|2, 0x80|0x02, 0x80|0x2C.
void AppendUtf8(std::string& out, char32_t cp) {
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

// Requires i < s.size(). Example: C3 A7 starts cp at 3, then (3 << 6) | 0x27 gives 0xE7. C0 80
// decodes to 0, which is below min 0x80, so the overlong form is rejected.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Runs of ASCII are appended in one step. The reserve allows some growth, since each byte from
// 0x80 up becomes two or three bytes.
std::string Cp1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t ascii = i;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    out.append(bytes.substr(i, ascii - i));  // the same bytes in both encodings
    if (ascii == bytes.size()) break;
    AppendUtf8(out, CodePointOf(static_cast<unsigned char>(bytes[ascii])));
    i = ascii + 1;
  }
  return out;
}

// A malformed byte uses up exactly one input byte and gives one '?', so "\xC3" becomes "?".
std::string Utf8ToCp1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp;
    std::size_t n = DecodeUtf8(utf8, i, cp);
    if (n == 0) {
      out += '?';
      ++i;
      continue;
    }
    int b = ByteOf(cp);
    out += b < 0 ? '?' : static_cast<char>(b);
    i += n;
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t n = DecodeUtf8(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Plain ASCII gives false even though it is valid UTF-8, because it is also valid Windows-1252.
bool LooksLikeUtf8Text(std::string_view bytes) {
  bool multi = std::any_of(bytes.begin(), bytes.end(),
                           [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return multi && IsValidUtf8(bytes);
}

// The length is counted in Windows-1252 bytes after conversion, so a cut never splits a character.
// It is capped by n, by 255 (what the length byte holds) and by the buffer. Example: "NÃOxyz"
// converts to 6 bytes; with n 5 and a 6-byte out, 5 bytes are kept. Bytes past cap are left
// untouched.
void WriteShortString(std::string_view utf8, std::size_t n, std::span<std::uint8_t> out) {
  std::string bytes = Utf8ToCp1252(utf8);
  std::size_t len = std::min({bytes.size(), n, std::size_t{255}});
  std::size_t cap = std::min(n + 1, out.size());
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(cap), 0);
  if (cap == 0) return;
  len = std::min(len, cap - 1);
  out[0] = static_cast<std::uint8_t>(len);
  std::copy_n(bytes.begin(), len, out.begin() + 1);
}

// Example: {200, 'a', 'b', 'c'} with n 80 gives min(200, 80, 3) = 3, so "abc".
std::string ReadShortString(std::span<const std::uint8_t> in, std::size_t n) {
  if (in.empty()) return {};
  std::size_t len = std::min<std::size_t>({in[0], n, in.size() - 1});
  return Cp1252ToUtf8(std::string_view(reinterpret_cast<const char*>(in.data() + 1), len));
}

std::string UpperText(std::string_view utf8) { return MapLetters(utf8, ToUpper); }
std::string LowerText(std::string_view utf8) { return MapLetters(utf8, ToLower); }

// On the ASCII path ToUpper changes only 'a'..'z', so "[" and "{", which also differ by 32, stay
// unequal. Otherwise the upper-cased texts are compared, with malformed bytes compared as they
// are.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  auto ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (ascii(a) && ascii(b)) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return ToUpper(static_cast<unsigned char>(x)) ==
                    ToUpper(static_cast<unsigned char>(y));
           });
  }
  return UpperText(a) == UpperText(b);
}

// Counts lead bytes, meaning any byte that is not 10xxxxxx. It cuts at the lead byte of character
// number chars, so the last counted character's continuation bytes, stray ones included, stay in
// the prefix.
std::string_view Utf8Prefix(std::string_view utf8, std::size_t chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
    if (count == chars) return utf8.substr(0, i);
    ++count;
  }
  return utf8;
}

// Multi-byte UTF-8 bytes are all 0x80 or above, so a character at either end is never cut.
std::string_view TrimControls(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

}  // namespace platform
