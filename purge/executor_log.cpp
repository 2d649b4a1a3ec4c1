#include "purge/executor_log.h"

#include "platform/core/clock.h"
#include "platform/os/locale_format.h"
#include "purge/executor_state.h"
#include "shared/dated_log.h"
#include "shared/dialogs.h"
#include "shared/file_helpers.h"
#include "shared/path_helpers.h"

namespace purge {

std::string ExecutorLog::ExpurgoName(std::string_view name) {
  return shared::PathAndNameNoExt(name) + "_Expurgo." + shared::ExtNoDot(name);
}

namespace {

// A relative name (".\Eventos.log", "Erros.log") is taken in the application folder, as every
// other path of our ini files: a service's current folder is wherever it was started from.
std::string InApplicationFolder(std::string name) {
  const std::string& app = ExecutorState().AppDir;
  const bool absolute = !name.empty() && (name.front() == '/' || name.front() == '\\' ||
                                          (name.size() >= 2 && name[1] == ':'));
  if (absolute || name.empty() || app.empty()) return name;
  return shared::AddTrailingBackslash(app) + name;
}

}  // namespace

void ExecutorLog::Configure(bool log_events, std::string_view events_file, bool log_errors,
                            std::string_view errors_file) {
  log_events_ = log_events;
  log_errors_ = log_errors;
  events_file_ = InApplicationFolder(ExpurgoName(events_file));
  errors_file_ = InApplicationFolder(ExpurgoName(errors_file));
}

std::string ExecutorLog::MaskControls(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 32) c = '|';
  }
  return out;
}

void ExecutorLog::LogEvent(int Level, std::string_view Text) const {
  if (Level != 0 && !log_events_) return;
  WriteLogLine(events_file_, Text);
}

void ExecutorLog::LogError(std::string_view Message, std::string_view Detail) const {
  std::string text(Message);
  if (!Detail.empty()) text += " (Obs.: \"" + MaskControls(Detail) + "\")";
  if (!log_errors_) return;
  WriteLogLine(errors_file_, text, shared::LogPriority::kError);
}

void ExecutorLog::WriteLogLine(const std::string& FileName, std::string_view Text,
                               shared::LogPriority priority) {
  const std::string line_text = MaskControls("(Expurgo) " + std::string(Text));
  try {
    // Configure has put relative names in the application folder; a name given here without a
    // folder keeps its day folders in the current folder, not at the root.
    std::string folder = shared::FolderOf(FileName);
    if (folder.empty()) folder.push_back('.');
    const std::string day =
        shared::AddTrailingBackslash(folder) +
        platform::FormatDateTime("yyyy'\\'mm'\\'dd", platform::CurrentClock().Now());
    std::string target = FileName;
    if (shared::ForceDirs(day)) {
      target = shared::AddTrailingBackslash(day) + shared::FileNameOnly(FileName);
    }
    // A line that cannot be written is dropped and counted: the log is the executor's last
    // resort.
    shared::LogLineOptions options;
    options.line_end = "\r\n";
    options.mode = 0666;
    options.priority = priority;
    options.tag = "(Expurgo) ";
    (void)shared::AppendDatedLine(shared::NativePath(target), line_text, options);
  } catch (...) {
    shared::BeepDefault();
  }
}

}  // namespace purge
