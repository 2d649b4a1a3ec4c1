// The updater's arguments and the values a run derives from them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"

namespace updater {

// The switch that marks the relaunched copy of the updater; only as the first argument, exactly.
inline constexpr std::string_view kSelfUpdateSwitch = "/$";

struct UpdaterCommandLine {
  bool SelfUpdate = false;             // started as the relaunched copy
  std::string SourceDir;               // folder holding the new files
  std::string TargetDir;               // installed folder to update
  std::string ProgramToRun;            // started at the end; may be empty
  std::vector<std::string> Arguments;  // passed on to ProgramToRun and to the relaunched copy
};

// args without the program name; a missing argument is empty.
UpdaterCommandLine ParseUpdaterCommandLine(const std::vector<std::string>& args);

// "VextrONA" when ProgramToRun names that product's program, else "ParvenKOM".
std::string ProductWord(std::string_view ProgramToRun);

// The run's stamp "ddmmyyyyhhnnss".
std::string FormatStamp(platform::TDateTime Now);

// Further arguments joined into one text, each in double quotes followed by a blank. Only for
// texts; programs are started from argv vectors.
std::string ExtraArgs(const std::vector<std::string>& Arguments);

}  // namespace updater
