// The update run of PavrixUG: new files moved into the installed folder with dated backups,
// libraries registered, the updater replaced through a relaunched copy of itself, the post-update
// script run once per version, and the program to run started at the end.
//
// Single-threaded. Reports only through message boxes (platform/os/dialogs.h: scripted answers in
// tests, headless or terminal otherwise).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/exception.h"

namespace updater {

// The error the run raises where the system's own run raises one (a missing post-update script).
class UpdaterError : public platform::Exception {
 public:
  using platform::Exception::Exception;
};

// Caption of the in-use question, with its two blanks.
inline constexpr std::string_view kInUseCaption = "Arquivo  em utilização";
// Name of the post-update script beside the program to run.
inline constexpr std::string_view kScriptName = "PavrixUG.bat";
// Title of the box that reports an error which ended the run.
inline constexpr std::string_view kAppTitle = "PavrixUG";

// True when Name cannot be opened for reading and writing or another descriptor holds a lock on
// it. A missing file is not locked.
bool FileIsLocked(const std::string& Name);

// The run marker of the script BatPath: BatPath + "." + its last write "yyyymmdd_hhmmss" (local
// time, DOS two-second grain) + "_" + its size + ".CTL". Throws UpdaterError
// "Não encontrou " + BatPath when there is no such file.
[[nodiscard]] std::string ControlFileName(const std::string& BatPath);

// Beep of Type, then a task-modal box without owner captioned "Atenção" with Text and Type.
void InfoMessage(std::string_view Text, int Type);

// The whole run for args (without the program name). The exit code: 0, or 1 when an error ended
// the run (shown in a box after the program to run was started).
[[nodiscard]] int UpdaterMain(const std::vector<std::string>& args);

// Test seams for what a real file system cannot be made to fail at: the copy of the run marker
// (shared::CopyFileErr) and the start of the script (shared::ShellOpen). Each returns the previous
// one; nullptr restores the real routine.
using CopyFileFn = int (*)(std::string_view Src, std::string_view Dst);
CopyFileFn SetMarkerCopyForTesting(CopyFileFn fn);
using ShellOpenFn = int (*)(std::string_view File, std::string_view Dir, int Show);
ShellOpenFn SetScriptOpenForTesting(ShellOpenFn fn);

}  // namespace updater
