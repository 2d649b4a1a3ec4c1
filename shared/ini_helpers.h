// The family's rules for reading and writing ini values, on top of the platform's ini engine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/status.h"

namespace shared {

// Stands for an empty argument, so that the engine always gets a zero-length text and never an
// absent one (an absent section, key or value would enumerate or delete).
inline constexpr std::string_view EmptyArgMarker{"\0", 1};
// A value read is cut to this many characters.
inline constexpr std::size_t kIniValueMaxChars = 511;

// The value of [Section] Key, at most 511 characters. A missing file, section or key, and a key
// present with an empty value, all give Default: an ini cannot set an empty value against a
// non-empty default. Names match without regard to case; the value is trimmed of blanks.
std::string ReadIniString(const std::string& File, std::string_view Section, std::string_view Key,
                          std::string_view Default);
// ReadIniString with the default "".
std::string ReadIniStringNoDefault(const std::string& File, std::string_view Section,
                                   std::string_view Key);

// Writes [Section] Key = Value and never deletes: an empty Value leaves the key with an empty
// value. The failure of the write is returned (missing folder, no rights).
[[nodiscard]] platform::Status WriteIniString(const std::string& File, std::string_view Section,
                                              std::string_view Key, std::string_view Value);
// The older form: an empty Key deletes the whole Section, an empty Value deletes the Key, any
// other Value is written unchanged.
[[nodiscard]] platform::Status WriteIniOrDelete(const std::string& File, std::string_view Section,
                                                std::string_view Key, std::string_view Value);

}  // namespace shared
