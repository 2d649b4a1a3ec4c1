// "Shell open": the default action for a file or a web address, with the system's result
// convention (above 32 success; 2 file not found, 3 path not found, 5 access denied, 31 no
// program for this kind of file). Two entry points, so that opening a document can never run
// it: files copied from shares or unpacked from archives often carry execute bits.
#pragma once

#include <string>

namespace platform {

inline constexpr int kShellOpenOk = 42;
inline constexpr int kShellNoAssociation = 31;

// For what the caller starts as a program: a script (".bat", ".cmd", ".sh", any case) runs as
// /bin/sh <file> in folder (running it is the job); an executable file is started as a program;
// other files and web addresses go to the opener as in ShellOpenDocument. folder "" keeps the
// caller's current folder for the started program. A relative file is taken in folder (else the
// caller's current folder) and handed on as an absolute path. Never waits but for the opener's
// verdict; the child is reaped in the background.
int ShellOpenProgram(const std::string& file, const std::string& folder);

// For a document or a web address (a "scheme:" prefix): handed to xdg-open (looked for as
// programs are: the application folder, then PATH), never run, whatever its name or mode; without
// an opener, or when the opener finds no program for it, kShellNoAssociation. A missing file is 2
// or 3. Waits only for the opener's verdict, a few seconds at most, never for the document's
// program.
int ShellOpenDocument(const std::string& file, const std::string& folder);

}  // namespace platform
