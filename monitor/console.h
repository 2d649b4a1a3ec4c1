// The console of the command-line switches: where usage text and coded results are written and
// where "Enter" is read. Standard output and input unless a test replaces them.
#pragma once

#include <iosfwd>

namespace monitor {

std::ostream& ConsoleOut();
std::istream& ConsoleIn();

// Replaces the console (nullptr restores the standard streams). Tests only.
void SetConsoleForTesting(std::ostream* out, std::istream* in);

}  // namespace monitor
