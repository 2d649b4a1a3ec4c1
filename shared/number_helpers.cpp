/*
 * Turns text into integers. HexToNumber reads the leading run of hexadecimal digits and stops at
 * the first other character or after eight digits. TryParseInt32 picks hexadecimal or decimal from
 * the prefix and hands the digits to ReadDigits with a range limit. ShortToInt64 cuts and trims
 * the text first and gives 0 whenever TryParseInt32 fails.
 */
#include "shared/number_helpers.h"

#include <cstddef>
#include <limits>

#include "shared/short_text.h"
#include "shared/text_helpers.h"

namespace shared {
namespace {

// Eight hexadecimal digits fill 32 bits, so the shift in HexToNumber never pushes a digit out.
constexpr std::size_t kMaxHexDigits = 8;
constexpr std::size_t kShortIntChars = 20;

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits of one base, all of them, into a value no larger than limit.
bool ReadDigits(std::string_view digits, int base, std::int64_t limit, std::int64_t* out) {
  if (digits.empty()) return false;
  std::int64_t value = 0;
  for (char c : digits) {
    int d = HexDigitValue(c);
    if (d < 0 || d >= base) return false;
    value = value * base + d;
    if (value > limit) return false;
  }
  *out = value;
  return true;
}

}  // namespace

std::uint32_t HexToNumber(std::string_view S) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < S.size() && i < kMaxHexDigits; ++i) {
    int d = HexDigitValue(S[i]);
    if (d < 0) break;
    value = (value << 4) | static_cast<std::uint32_t>(d);
  }
  return value;
}

std::uint16_t HiWordOf(std::uint32_t V) { return static_cast<std::uint16_t>(V >> 16); }
std::uint16_t LoWordOf(std::uint32_t V) { return static_cast<std::uint16_t>(V & 0xFFFF); }

bool TryParseInt32(std::string_view S, std::int32_t* value) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  // Only leading spaces are skipped; a trailing space fails in ReadDigits because it is not a
  // digit.
  std::size_t pos = S.find_first_not_of(' ');
  if (pos == std::string_view::npos) return false;
  std::string_view rest = S.substr(pos);

  std::size_t hex_prefix = 0;
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    hex_prefix = 2;
  } else if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X')) {
    hex_prefix = 1;
  }
  std::int64_t v = 0;
  // The hexadecimal path takes no sign and is limited to INT32_MAX, so "$80000000" fails.
  if (hex_prefix > 0) {
    if (!ReadDigits(rest.substr(hex_prefix), 16, kMax, &v)) return false;
    *value = static_cast<std::int32_t>(v);
    return true;
  }
  bool negative = false;
  if (rest.starts_with('+') || rest.starts_with('-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // A negative number is allowed one more: "-2147483648" reads v = 2147483648, and -v still fits
  // in int32.
  if (!ReadDigits(rest, 10, kMax + (negative ? 1 : 0), &v)) return false;
  *value = static_cast<std::int32_t>(negative ? -v : v);
  return true;
}

std::int64_t ShortToInt64(std::string_view S) {
  // The text is cut before and after trimming, so leading blanks count toward the 20 characters
  // and the trimmed text is at most 20.
  std::string text = CutToChars(TrimSpaces(CutToChars(S, kShortIntChars)), kShortIntChars);
  std::int32_t value = 0;
  if (!TryParseInt32(text, &value)) return 0;
  return value;
}

}  // namespace shared
