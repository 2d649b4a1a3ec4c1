// Command lines given as one string, split by the Windows rules, and argv vectors written back
// as such a string.
//
// Splitting: arguments are separated by blanks and tabs. The first item (the program) ends at the
// first blank outside double quotes; its quotes are removed and backslashes are plain characters.
// For every further item: 2n backslashes before a double quote give n backslashes and the quote
// opens or closes a quoted run; 2n+1 backslashes before a quote give n backslashes and a literal
// quote; backslashes before anything else are plain; inside a quoted run, two double quotes give
// one literal quote. A quoted run may be empty ("" is an empty argument).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::vector<std::string> SplitCommandLine(std::string_view command_line);

// An argument written so that the splitter gives it back unchanged (not for the first item).
// Plain arguments are returned as they are; empty ones become "".
std::string QuoteArgument(std::string_view arg);

// The program item: in double quotes when it is empty or holds a blank or tab. A program name
// holding a double quote cannot be written (nullopt).
std::optional<std::string> QuoteProgram(std::string_view program);

// argv joined with single blanks, argv[0] by QuoteProgram and the rest by QuoteArgument, so that
// SplitCommandLine(BuildCommandLine(v)) == v. nullopt for an empty vector or an argv[0] with a
// quote.
std::optional<std::string> BuildCommandLine(const std::vector<std::string>& argv);

}  // namespace platform
