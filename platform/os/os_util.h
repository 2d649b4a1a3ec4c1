// Private helpers shared by the layer's sources.
#pragma once

#include <string>
#include <string_view>

namespace platform::detail {

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);  // month 1..12

// The folder part of a Linux path: "." without a "/", "/" for a name in the root.
std::string FolderPart(const std::string& path);

// The layer's temporary name for a file to be named `name` (no folder):
// ".<name>.<pid>.<n>.<random>.tmp".
std::string TempNameFor(const std::string& name);

// s without the blanks, tabs, CRs and LFs around it.
std::string_view TrimBlanks(std::string_view s);

}  // namespace platform::detail
