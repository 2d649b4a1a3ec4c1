// Number helpers: hexadecimal and integer reading, halves of 32-bit values.
#pragma once

#include <cstdint>
#include <string_view>

namespace shared {

// The value of the run of hexadecimal digits (either case, at most eight) at the start of S;
// 0 when S does not begin with one. "1G" gives 1, "G1" gives 0.
std::uint32_t HexToNumber(std::string_view S);
std::uint16_t HiWordOf(std::uint32_t V);
std::uint16_t LoWordOf(std::uint32_t V);
// The first 20 characters of S, trimmed, read as a signed 32-bit integer: decimal with an
// optional sign, or hexadecimal after "$", "x", "X", "0x" or "0X". 0 for anything else, an empty
// text or a value outside the 32-bit range. Never throws.
std::int64_t ShortToInt64(std::string_view S);
// The integer conversion behind ShortToInt64, on the whole of S (leading blanks allowed): false
// for any other character, an empty text or a value outside the signed 32-bit range.
[[nodiscard]] bool TryParseInt32(std::string_view S, std::int32_t* value);

}  // namespace shared
