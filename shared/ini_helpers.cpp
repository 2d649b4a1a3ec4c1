/*
 * Applies the family's ini rules on top of the platform engine. ReadIniString and WriteIniString
 * pass each argument through Arg, which turns EmptyArgMarker into a zero-length view;
 * WriteIniOrDelete passes its arguments as given and chooses between deleting the section,
 * deleting the key or writing, depending on which is empty.
 */
#include "shared/ini_helpers.h"

#include "platform/os/ini.h"
#include "shared/short_text.h"

namespace shared {
namespace {

// The engine takes the marker's meaning directly: a zero-length name or value, never an absent
// one. A marker given by a caller means the same.
std::string_view Arg(std::string_view s) { return s == EmptyArgMarker ? std::string_view{} : s; }

}  // namespace

std::string ReadIniString(const std::string& File, std::string_view Section, std::string_view Key,
                          std::string_view Default) {
  // The default also goes through Arg, so a marker default comes back as "" and not as a one-byte
  // text.
  const std::string_view def = Arg(Default);
  const std::optional<std::string> value = platform::IniFind(File, Arg(Section), Arg(Key));
  // An absent key and "Key=" both give the default: with Default "x" either one returns "x".
  if (!value || value->empty()) return std::string(def);
  return CutToChars(*value, kIniValueMaxChars);
}

std::string ReadIniStringNoDefault(const std::string& File, std::string_view Section,
                                   std::string_view Key) {
  // With "" as the default, a missing or empty value reads as "".
  return ReadIniString(File, Section, Key, "");
}

platform::Status WriteIniString(const std::string& File, std::string_view Section,
                                std::string_view Key, std::string_view Value) {
  return platform::IniWriteString(File, Arg(Section), Arg(Key), Arg(Value));
}

platform::Status WriteIniOrDelete(const std::string& File, std::string_view Section,
                                  std::string_view Key, std::string_view Value) {
  // Key is checked before Value, so an empty Key deletes the section whatever Value holds. These
  // arguments skip Arg: a marker has size 1, is not empty, and is written as given.
  if (Key.empty()) return platform::IniDeleteSection(File, Section);
  if (Value.empty()) return platform::IniDeleteKey(File, Section, Key);
  return platform::IniWriteString(File, Section, Key, Value);
}

}  // namespace shared
