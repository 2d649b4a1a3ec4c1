#include "updater/command_line.h"

#include <cstdio>

#include "platform/core/text.h"

namespace updater {
namespace {

std::string ArgAt(const std::vector<std::string>& args, std::size_t i) {
  return i < args.size() ? args[i] : std::string();
}

}  // namespace

UpdaterCommandLine ParseUpdaterCommandLine(const std::vector<std::string>& args) {
  UpdaterCommandLine cmd;
  std::size_t first = 0;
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
  if (upper.find("PAVRIXSF") != std::string::npos || upper.find("VEXTRONA") != std::string::npos) {
    return "VextrONA";
  }
  return "ParvenKOM";
}

std::string FormatStamp(platform::TDateTime Now) {
  const platform::DateTimeParts p = platform::DecodeDateTime(Now);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d%04d%02d%02d%02d", p.day, p.month, p.year, p.hour,
                p.minute, p.second);
  return buf;
}

std::string ExtraArgs(const std::vector<std::string>& Arguments) {
  std::string out;
  for (const std::string& a : Arguments) out += "\"" + a + "\" ";
  return out;
}

}  // namespace updater
