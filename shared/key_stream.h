// The running-key scrambler of passwords stored in ini files, and the rules for reading such a
// value. The three keys are settings: [Criptografia] ChaveInicial, ChaveMultiplicador and
// ChaveSoma of the program's own ini, with the defaults below. A value scrambled by another
// installation decodes only with the same three keys. A decoded password is never logged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/status.h"

namespace shared {

struct DecoderKeys {
  std::uint16_t StartKey;
  std::uint16_t Mult;
  std::uint16_t Add;
  bool operator==(const DecoderKeys&) const = default;
};

inline constexpr DecoderKeys kDefaultDecoderKeys{40213, 30011, 11437};
inline constexpr std::string_view kDecoderSection = "Criptografia";
inline constexpr std::string_view kStartKeyKey = "ChaveInicial";
inline constexpr std::string_view kMultKey = "ChaveMultiplicador";
inline constexpr std::string_view kAddKey = "ChaveSoma";

// Reads the three keys from IniFile into *keys; a missing key keeps its default. A value that is
// not a number from 0 to 65535 keeps its default and is reported in the returned status.
[[nodiscard]] platform::Status ReadDecoderKeys(const std::string& IniFile, DecoderKeys* keys);

// For each byte B: output B xor (high byte of K), then K := (B + K) * Mult + Add (mod 65536),
// with B the scrambled byte; K starts as StartKey.
std::vector<std::uint8_t> KeyStreamDecode(std::span<const std::uint8_t> Data,
                                          std::uint16_t StartKey, std::uint16_t Mult,
                                          std::uint16_t Add);
// The inverse of KeyStreamDecode.
std::vector<std::uint8_t> KeyStreamEncode(std::span<const std::uint8_t> Plain,
                                          std::uint16_t StartKey, std::uint16_t Mult,
                                          std::uint16_t Add);

// True when a stored value begins with "*" or "þ" (U+00FE): it is taken as scrambled.
bool IsScrambledIniValue(std::string_view Stored);
// The password of a stored ini value (UTF-8 in, UTF-8 out): a value in clear as it is; a
// scrambled one is unscrambled from its pairs of hexadecimal digits (a last single digit is
// ignored) and read as Windows-1252 text.
std::string DecodeIniValue(std::string_view Stored, const DecoderKeys& keys);
// The stored form of a password: "*" followed by two upper-case hexadecimal digits per byte.
std::string EncodeIniValue(std::string_view Password, const DecoderKeys& keys);

}  // namespace shared
