/*
 * Reads the three running-key settings from an ini file and uses them to scramble and unscramble
 * password bytes. KeyStreamDecode and KeyStreamEncode share NextKey: each step xors a byte with
 * the high byte of a 16-bit key, then advances the key from the scrambled byte. Because both
 * directions feed the key the same scrambled byte, they stay in step and undo each other.
 * DecodeIniValue checks for a marker, turns hexadecimal pairs into bytes through HexToNumber, runs
 * the decoder and converts the Windows-1252 result to UTF-8. EncodeIniValue does the reverse, and
 * ReadDecoderKeys starts from the defaults and lets ReadOneKey overwrite each field.
 */
#include "shared/key_stream.h"

#include <utility>

#include "platform/core/text.h"
#include "shared/ini_helpers.h"
#include "shared/number_helpers.h"
#include "shared/text_helpers.h"

namespace shared {
namespace {

constexpr std::string_view kThornUtf8 = "\xC3\xBE";  // U+00FE

// Example: scrambled 0x00, key 0x1234, mult 3, add 5 gives (0 + 0x1234) * 3 + 5 = 0x36A1. The
// 32-bit product can itself wrap, as with all three at 0xFFFF, but 2^32 is a multiple of 65536, so
// the masked result is still correct modulo 65536.
std::uint16_t NextKey(std::uint8_t scrambled, std::uint16_t key, std::uint16_t mult,
                      std::uint16_t add) {
  // Unsigned 32-bit arithmetic, kept to 16 bits: the running key wraps modulo 65536.
  const std::uint32_t k = (static_cast<std::uint32_t>(scrambled) + key) * mult + add;
  return static_cast<std::uint16_t>(k & 0xFFFF);
}

// Only the high byte scrambles, so the key 0x36A1 contributes 0x36.
std::uint8_t KeyByte(std::uint16_t key) { return static_cast<std::uint8_t>(key >> 8); }

// One key of [Criptografia]; a missing or empty value keeps *value.
platform::Status ReadOneKey(const std::string& ini, std::string_view name, std::uint16_t* value) {
  const std::string text = TrimSpaces(ReadIniStringNoDefault(ini, kDecoderSection, name));
  if (text.empty()) return platform::Status::Ok();
  std::int32_t parsed = 0;
  // TryParseInt32 also accepts hexadecimal such as "$FFFF". Its 32-bit limit lets "70000" parse,
  // so the range test here is what rejects it.
  if (!TryParseInt32(text, &parsed) || parsed < 0 || parsed > 0xFFFF) {
    std::string message = "[";
    message.append(kDecoderSection).append("] ").append(name).append(" of ").append(ini);
    message.append(" is not a number from 0 to 65535: \"").append(text).append("\"");
    return platform::Status(platform::kErrorInvalidData, message);
  }
  *value = static_cast<std::uint16_t>(parsed);
  return platform::Status::Ok();
}

}  // namespace

// Every field is reset to its default first, so a key that is missing or bad leaves the default in
// place. All three keys are read even after a failure, and the messages are joined with "; ".
platform::Status ReadDecoderKeys(const std::string& IniFile, DecoderKeys* keys) {
  *keys = kDefaultDecoderKeys;
  std::string problems;
  for (auto [name, field] : {std::pair{kStartKeyKey, &keys->StartKey},
                             std::pair{kMultKey, &keys->Mult}, std::pair{kAddKey, &keys->Add}}) {
    const platform::Status st = ReadOneKey(IniFile, name, field);
    if (st.ok()) continue;
    if (!problems.empty()) problems += "; ";
    problems += st.message();
  }
  if (problems.empty()) return platform::Status::Ok();
  return platform::Status(platform::kErrorInvalidData, problems);
}

std::vector<std::uint8_t> KeyStreamDecode(std::span<const std::uint8_t> Data,
                                          std::uint16_t StartKey, std::uint16_t Mult,
                                          std::uint16_t Add) {
  std::vector<std::uint8_t> out;
  out.reserve(Data.size());
  std::uint16_t key = StartKey;
  for (std::uint8_t b : Data) {
    out.push_back(static_cast<std::uint8_t>(b ^ KeyByte(key)));
    // The key advances from the input byte b, which is the scrambled byte, not from the output.
    key = NextKey(b, key, Mult, Add);
  }
  return out;
}

std::vector<std::uint8_t> KeyStreamEncode(std::span<const std::uint8_t> Plain,
                                          std::uint16_t StartKey, std::uint16_t Mult,
                                          std::uint16_t Add) {
  std::vector<std::uint8_t> out;
  out.reserve(Plain.size());
  std::uint16_t key = StartKey;
  for (std::uint8_t p : Plain) {
    const auto scrambled = static_cast<std::uint8_t>(p ^ KeyByte(key));
    out.push_back(scrambled);
    // Feeding the scrambled output here matches what KeyStreamDecode sees, which is why the two
    // functions are inverses.
    key = NextKey(scrambled, key, Mult, Add);
  }
  return out;
}

bool IsScrambledIniValue(std::string_view Stored) {
  return Stored.starts_with('*') || Stored.starts_with(kThornUtf8);
}

std::string DecodeIniValue(std::string_view Stored, const DecoderKeys& keys) {
  if (!IsScrambledIniValue(Stored)) return std::string(Stored);
  // Pairs are counted in characters of the stored text, so work on its 8-bit form.
  const std::string digits = platform::Utf8ToCp1252(Stored).substr(1);
  std::vector<std::uint8_t> data;
  data.reserve(digits.size() / 2);
  // The test i + 1 < size leaves out an odd last digit: for "00FF7" only "00" and "FF" are read.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    data.push_back(static_cast<std::uint8_t>(HexToNumber(std::string_view(digits).substr(i, 2))));
  }
  const std::vector<std::uint8_t> plain = KeyStreamDecode(data, keys.StartKey, keys.Mult, keys.Add);
  return platform::Cp1252ToUtf8(
      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

std::string EncodeIniValue(std::string_view Password, const DecoderKeys& keys) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string bytes = platform::Utf8ToCp1252(Password);
  const std::vector<std::uint8_t> scrambled =
      KeyStreamEncode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                      keys.StartKey, keys.Mult, keys.Add);
  // Output always uses the "*" marker, never "þ".
  std::string out = "*";
  for (std::uint8_t b : scrambled) {
    // The high nibble comes first, so the byte 0xC9 is written as "C9".
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace shared
