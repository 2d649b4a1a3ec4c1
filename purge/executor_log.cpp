#include "purge/executor_log.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "platform/core/clock.h"
#include "platform/os/beneath.h"
#include "platform/os/locale_format.h"
#include "platform/os/sys_calls.h"
#include "purge/executor_state.h"
#include "shared/dated_log.h"
#include "shared/dialogs.h"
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

// One log's folders, held: the configured one, and the day folder of the day last written.
struct ExecutorLog::Target {
  std::mutex mutex;
  std::string file;  // as configured
  shared::HeldLogFolder folders;
  bool failing = false;
};

ExecutorLog::ExecutorLog()
    : events_(std::make_unique<Target>()), errors_(std::make_unique<Target>()) {}
ExecutorLog::~ExecutorLog() = default;

void ExecutorLog::Configure(bool log_events, std::string_view events_file, bool log_errors,
                            std::string_view errors_file) {
  log_events_ = log_events;
  log_errors_ = log_errors;
  events_file_ = InApplicationFolder(ExpurgoName(events_file));
  errors_file_ = InApplicationFolder(ExpurgoName(errors_file));
  for (Target* t : {events_.get(), errors_.get()}) {
    std::lock_guard lock(t->mutex);
    t->folders = shared::HeldLogFolder();
  }
  events_->file = events_file_;
  errors_->file = errors_file_;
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
  Write(*events_, errors_.get(), Text, shared::LogPriority::kInfo);
}

void ExecutorLog::LogError(std::string_view Message, std::string_view Detail) const {
  std::string text(Message);
  if (!Detail.empty()) text += " (Obs.: \"" + MaskControls(Detail) + "\")";
  if (!log_errors_) return;
  Write(*errors_, events_.get(), text, shared::LogPriority::kError);
}

void ExecutorLog::WriteLogLine(const std::string& FileName, std::string_view Text,
                               shared::LogPriority priority) {
  Target t;
  t.file = FileName;
  Write(t, nullptr, Text, priority);
}

void ExecutorLog::Write(Target& to, Target* other, std::string_view Text,
                        shared::LogPriority priority) {
  const std::string line_text = MaskControls("(Expurgo) " + std::string(Text));
  std::string failure;
  std::string failed_path;
  try {
    std::unique_lock lock(to.mutex);
    shared::LogLineOptions options;
    options.line_end = "\r\n";
    options.mode = 0666;
    options.priority = priority;
    options.tag = "(Expurgo) ";
    // Configure has put relative names in the application folder; a name given here without a
    // folder keeps its day folders in the current folder, not at the root.
    std::string folder = shared::NativePath(shared::FolderOf(to.file));
    if (folder.empty()) folder.push_back('.');
    const std::string leaf = shared::FileNameOnly(to.file);
    if (to.folders.path() != folder) to.folders = shared::HeldLogFolder(folder);
    // The day's folder and the line's stamp from one reading of the clock.
    options.when = platform::CurrentClock().Now();
    const std::string day = platform::FormatDateTime("yyyy'/'mm'/'dd", *options.when);
    const platform::CheckedFolder* base = nullptr;
    platform::Status s = to.folders.Folder(&base);
    if (!s.ok()) {
      failed_path = shared::NativePath(to.file);
      failure = s.message();
      shared::LogLineLost(failed_path, line_text, failure, options);
    } else {
      // A day folder that cannot be made leaves the line to the file itself; a link of another
      // account in its place is refused, and the line with it.
      const platform::CheckedFolder* where = nullptr;
      s = to.folders.DayFolder(day, &where);
      if (!s.ok()) where = s.code() == platform::kErrorAccessDenied ? nullptr : base;
      if (where == nullptr) {
        failed_path = base->PathOf(day + "/" + leaf);
        failure = s.message();
        shared::LogLineLost(failed_path, line_text, failure, options);
      } else {
        s = shared::AppendDatedLine(*where, leaf, line_text, options);
        if (!s.ok()) {
          failed_path = where->PathOf(leaf);
          failure = s.message();
        }
      }
    }
    const bool first = !failure.empty() && !to.failing;
    to.failing = !failure.empty();
    lock.unlock();
    if (!first) return;
    const std::string notice = "Não gravou o log " + failed_path + " (" + failure + ")";
    std::fprintf(stderr, "(Expurgo) %s\n", notice.c_str());
    if (other != nullptr) Write(*other, nullptr, notice, shared::LogPriority::kError);
  } catch (...) {
    shared::BeepDefault();
  }
}

}  // namespace purge
