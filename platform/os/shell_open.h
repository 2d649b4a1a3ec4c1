// "Shell open": the default action for a file or a web address, with the system's result
// convention (above 32 success; 2 file not found, 3 path not found, 5 access denied, 31 no
// program for this kind of file).
#pragma once

#include <string>

namespace platform {

inline constexpr int kShellOpenOk = 42;
inline constexpr int kShellNoAssociation = 31;

// A script (".bat", ".cmd", ".sh", any case) runs as /bin/sh <file> in folder (running it is the
// job); an executable file is started as a program; other files and web addresses (a "scheme:"
// prefix) go to xdg-open when it is on PATH, else kShellNoAssociation. folder "" keeps the caller's
// current folder for the started program. Never waits; the child is reaped in the background.
int ShellOpen(const std::string& file, const std::string& folder);

}  // namespace platform
