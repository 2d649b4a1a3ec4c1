// Names and checks of the excluded area EXCLUIDOS of the data folder. Stored texts keep the
// family's form ("EXCLUIDOS\2009\04\07\000003E8.dat"); they become Linux paths only here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/clock.h"

namespace purge {

// "yyyy\mm\dd\" of a date-time.
std::string ExcludedDateFolder(platform::TDateTime t);
// At least 8 upper-case hexadecimal digits; negative values as their 32-bit two's complement.
std::string Hex8(std::int64_t v);
// D (with its trailing separator) + a stored relative path, as a Linux path.
std::string DataPath(const std::string& D, std::string_view relative);

// True when `relative` names a path inside the data folder D: not empty, not absolute, no drive,
// no ".." component, and no symbolic link on the way that leads out of D. Otherwise *why says
// what is wrong.
bool IsInsideDataFolder(const std::string& D, std::string_view relative, std::string* why);

}  // namespace purge
