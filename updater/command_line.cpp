/*
 * Splits the updater's arguments into source, target, program and further arguments, after an
 * optional relaunch switch that must be exactly the first argument, and derives the texts a run
 * builds from them: a product word, a time stamp and a quoted argument list.
 */
#include "updater/command_line.h"

#include "platform/core/text.h"
#include "platform/os/locale_format.h"

namespace updater {
namespace {

// An out-of-range position gives an empty string, so a short argument list leaves the later fields
// empty instead of failing.
std::string ArgAt(const std::vector<std::string>& args, std::size_t i) {
  return i < args.size() ? args[i] : std::string();
}

}  // namespace

UpdaterCommandLine ParseUpdaterCommandLine(const std::vector<std::string>& args) {
  UpdaterCommandLine cmd;
  std::size_t first = 0;
  // Only an exact match in position 0 counts, so "/$ " or a "/$" in second place is parsed as an
  // ordinary argument.
  if (!args.empty() && args[0] == kSelfUpdateSwitch) {
    cmd.SelfUpdate = true;
    first = 1;
  }
  cmd.SourceDir = ArgAt(args, first);
  cmd.TargetDir = ArgAt(args, first + 1);
  cmd.ProgramToRun = ArgAt(args, first + 2);
  for (std::size_t i = first + 3; i < args.size(); ++i) cmd.Arguments.push_back(args[i]);
  return cmd;
}

std::string ProductWord(std::string_view ProgramToRun) {
  const std::string upper = platform::UpperText(ProgramToRun);
  // Upper-casing first makes the match ignore case, so lower-case paths pick the first word too.
  if (upper.find("PAVRIXSF") != std::string::npos || upper.find("VEXTRONA") != std::string::npos) {
    return "VextrONA";
  }
  return "ParvenKOM";
}

std::string FormatStamp(platform::TDateTime Now) {
  return platform::FormatDateTime("ddmmyyyyhhnnss", Now);
}

std::string ExtraArgs(const std::vector<std::string>& Arguments) {
  std::string out;
  for (const std::string& a : Arguments) out += "\"" + a + "\" ";
  return out;
}

}  // namespace updater
