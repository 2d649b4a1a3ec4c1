// Starting programs and opening files with the shell. A command line is split by the family's
// quoting rules and started directly, never through a shell. Every child is reaped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/os/process.h"

namespace shared {

// Show modes of a started program's first window (kept for the callers; a Linux program has no
// first window to show).
inline constexpr int kShowHide = 0;
inline constexpr int kShowNormal = 1;
inline constexpr int kShow = 5;

// The started process. Dropping the last reference without waiting hands it to the platform's
// reaper.
struct ProcessHandle {
  platform::Process Process;
};

struct ProcessInformation {
  int ProcessId = 0;
  std::shared_ptr<ProcessHandle> Process;
};

// Starts CmdLine without waiting: 0 and Info filled, or the system error code (2 for a program
// that is not found) with Info untouched.
int StartProcess(std::string_view CmdLine, int Show, ProcessInformation& Info);
// StartProcess with process information of its own.
int StartProcessSimple(std::string_view CmdLine, int Show);
// Starts Cmd and returns when it has ended: 0, or the error code of the failed start (returned at
// once, without a beep). Waits in slices of WaitMs (at least 1 ms between polls); unless
// NoMessages, the calling thread's messages run between the waits. A default beep sounds once
// when the program has ended and its exit code could be read; the exit code is not returned.
int RunAndWait(std::string_view Cmd, int Show, int WaitMs, bool NoMessages);
// RunAndWait(Cmd, Show, 0, false).
int RunAndWaitSimple(std::string_view Cmd, int Show);
// Opens File with its default action, in Dir, for what is started as a program (a script runs,
// an executable starts): above 32 on success, else an error value (2 file not found, 3 path not
// found, ...).
int ShellOpen(std::string_view File, std::string_view Dir, int Show);
// Opens a document or a web address with the program for it, in Dir; never runs File, whatever
// its mode. Results as ShellOpen.
int ShellOpenDocument(std::string_view File, std::string_view Dir, int Show);
// The system's text for an error code, with its line end; "" when it has none.
std::string SystemErrorText(int Code);

}  // namespace shared
