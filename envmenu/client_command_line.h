// The command line that starts the client with an environment, and the texts of a failed start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace envmenu {

// The client in double quotes, a blank, each of the menu's own arguments followed by a blank
// (quoted where a blank or quote in it would split it), then, for a named environment, a blank
// and "/CFG:" with the environment's path, both enclosed in one pair of double quotes. The
// default environment (ConfigPath nullopt) gets no switch. nullopt when the client's path holds a
// double quote, which no command line can carry.
std::optional<std::string> BuildClientCommandLine(std::string_view ClientExe,
                                                  const std::vector<std::string>& MenuArgs,
                                                  const std::optional<std::string>& ConfigPath);

// The message for a failed start of the client (Result as the start routines give it).
std::string StartFailureText(int Result, std::string_view ClientExe, bool Waiting);

}  // namespace envmenu
