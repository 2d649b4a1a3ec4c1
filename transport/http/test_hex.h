// Hex helpers shared by the tests of this folder.
#pragma once

#include <cstdint>
#include <string>

namespace transport::testing {

// Hex writes each byte as two lowercase digits, high nibble first, so byte 0xA5 becomes "a5".
inline std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    out += kDigits[std::uint8_t(ch) >> 4];
    out += kDigits[std::uint8_t(ch) & 15];
  }
  return out;
}

// Unhex reads digit pairs and ignores an odd trailing digit; std::stoi throws on a pair that
// starts with a non-hex character.
inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace transport::testing
