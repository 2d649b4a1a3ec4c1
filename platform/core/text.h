// Text at the edges: UTF-8 inside the programs, Windows-1252 where bytes leave or enter in 8-bit
// form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Every byte has a form: 0x81, 0x8D, 0x8F, 0x90 and 0x9D map to the C1 controls of the same value.
std::string Cp1252ToUtf8(std::string_view bytes);
// A character with no Windows-1252 form becomes "?"; malformed UTF-8 bytes do too.
std::string Utf8ToCp1252(std::string_view utf8);
bool IsValidUtf8(std::string_view bytes);
// True for valid UTF-8 that holds at least one multi-byte sequence (plain ASCII is both encodings).
bool LooksLikeUtf8Text(std::string_view bytes);

// One UTF-8 sequence at s[i]: its length and code point, or 0 when malformed (overlong forms,
// surrogates and values past U+10FFFF included).
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp);
void AppendUtf8(std::string& out, char32_t cp);

// Fixed-length short strings: one length byte followed by n bytes of Windows-1252 text.
// The writer fills out[0..n]; a longer text is cut to n bytes, unused bytes are zero.
void WriteShortString(std::string_view utf8, std::size_t n, std::span<std::uint8_t> out);
// Reads a short string of capacity n from in (at least n + 1 bytes, else what is there).
// A length byte above n is taken as n.
std::string ReadShortString(std::span<const std::uint8_t> in, std::size_t n);

// Case folding of the Windows-1252 repertoire carried in UTF-8 (ASCII and Latin-1 letters).
std::string UpperText(std::string_view utf8);
std::string LowerText(std::string_view utf8);
bool EqualsNoCase(std::string_view a, std::string_view b);

// The first `chars` characters of a UTF-8 text (all of it when shorter), never cut inside one.
std::string_view Utf8Prefix(std::string_view utf8, std::size_t chars);
// The text without the blanks and control characters (bytes up to 32) at both ends.
std::string_view TrimControls(std::string_view s);

}  // namespace platform
