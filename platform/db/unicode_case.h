// Unicode case mapping of UTF-8 text, character by character (the C.UTF-8 tables of the C
// library); bytes that are not valid UTF-8 pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace platform::db {

std::string UnicodeUpper(std::string_view utf8);
std::string UnicodeLower(std::string_view utf8);

}  // namespace platform::db
