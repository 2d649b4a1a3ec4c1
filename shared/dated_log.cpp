/*
 * Appends timestamped lines to log files through one process-wide writer, whose mutex serializes
 * every append and the per-file loss records. Every append goes through AppendCounted. It sends
 * the text to the journal, then builds the data, putting a lost-lines notice first when the file
 * has losses on record, and hands that data to a write callback. A success erases the file's
 * losses, and a failure is recorded by CountLost. Only the first loss of a run produces report
 * text, which Report passes to the reporter after the lock is released. HeldLogFolder reopens its
 * base and day folders once their names no longer lead to them.
 */
#include "shared/dated_log.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/os/file_io.h"
#include "platform/os/locale_format.h"
#include "platform/os/system_error.h"
#include "shared/event_log.h"
#include "shared/path_helpers.h"

namespace shared {
namespace {

// The event-log code the default reporter gives every first-failure report.
constexpr std::uint16_t kLogFailureCode = 999;

// Reports under the executable's name without extension, and is used whenever no reporter, or a
// null one, has been set.
void DefaultReporter(const std::string& text) {
  WriteEventLog(NameNoExt(AppExeName()), kLogFailureCode, text, AppExeName());
}

// What a log lost since it last took a line.
struct Losses {
  unsigned long long lost = 0;
  std::string since;   // the date and time of the first line lost
  std::string reason;  // why that one was not written
  bool torn = false;   // a part of a line could not be cut off: the next one starts a new line
};

struct Writer {
  std::mutex mutex;
  std::map<std::string, Losses> losses;
  LogFailureReporter reporter = DefaultReporter;
};

Writer& TheWriter() {
  // A function-local static, so the single writer is built on first use and shared by all threads.
  static Writer w;
  return w;
}

std::string Stamp(platform::TDateTime when) {
  return platform::FormatDateTime("dd/mm/yyyy hh:nn:ss", when);
}

// Under the writer's lock. The text to report (outside the lock, since a reporter may log), or
// empty.
std::string CountLost(Writer& w, const std::string& path, std::string_view reason, bool torn,
                      platform::TDateTime when, const LogLineOptions& options) {
  // operator[] makes an empty Losses on this path's first failure, so lost starts at 0.
  Losses& l = w.losses[path];
  // Torn is sticky: once any failed append has left a partial line, the next successful write
  // starts with a line end.
  l.torn = l.torn || torn;
  // Post-increment means only the first loss of a run, when lost was 0, records since and reason;
  // a third failure returns empty and moves lost from 2 to 3.
  if (l.lost++ > 0) return {};
  l.since = Stamp(when);
  l.reason = std::string(reason);
  // When the caller reports failures itself, the loss is still counted for the later notice.
  if (options.caller_reports_failures) return {};
  return LogFailureText(path, reason);
}

void Report(const std::string& text) {
  if (text.empty()) return;
  LogFailureReporter reporter = nullptr;
  {
    Writer& w = TheWriter();
    std::lock_guard lock(w.mutex);
    // The pointer is copied under the lock and called outside it, so a reporter that appends a log
    // line can take this non-recursive mutex again.
    reporter = w.reporter;
  }
  reporter(text);
}

}  // namespace

std::string DatedLine(std::string_view text, platform::TDateTime when) {
  return Stamp(when) + " - " + std::string(text);
}

std::string LostLinesText(unsigned long long lost, std::string_view since,
                          std::string_view reason) {
  // A count of 1 gives "1 linha perdida"; a count of 3 gives "3 linhas perdidas".
  return std::to_string(lost) + (lost == 1 ? " linha perdida" : " linhas perdidas") +
         " deste log desde " + std::string(since) + " (" + std::string(reason) + ")";
}

std::string LogFailureText(const std::string& native_path, std::string_view reason) {
  return "Não gravou o log " + native_path + " (" + std::string(reason) +
         "); as linhas seguintes são contadas até que volte a gravar";
}

void SetLogFailureReporter(LogFailureReporter reporter) {
  Writer& w = TheWriter();
  std::lock_guard lock(w.mutex);
  // A null reporter restores the default, so Report never calls through null.
  w.reporter = reporter != nullptr ? reporter : DefaultReporter;
}

namespace {

// The line's time: the caller's reading of the clock, else one taken now.
platform::TDateTime LineTime(const LogLineOptions& options) {
  return options.when ? *options.when : platform::CurrentClock().Now();
}

// What one append did: 0 and no reason when written, else the errno (or -1 for a refusal) and why.
struct AppendResult {
  int err = 0;
  std::string reason;
  bool torn = false;
};

// The writer's part around one append: the count of lost lines first, the losses kept per file.
template <typename Write>
AppendResult AppendCounted(const std::string& key, std::string_view text,
                           const LogLineOptions& options, Write write) {
  // The text goes to the journal before the lock is taken, so each line reaches it once whether or
  // not the file takes the line.
  platform::SendToJournal(options.priority, text);
  Writer& w = TheWriter();
  std::unique_lock lock(w.mutex);
  // The time is read once under the lock, so the notice and the line carry the same stamp.
  const platform::TDateTime now = LineTime(options);
  std::string data;
  const auto known = w.losses.find(key);
  if (known != w.losses.end()) {
    const Losses& l = known->second;
    // An earlier torn write left a partial line, and this line end closes it before the notice.
    if (l.torn) data += options.line_end;
    data += DatedLine(std::string(options.tag) + LostLinesText(l.lost, l.since, l.reason), now);
    data += options.line_end;
  }
  data += DatedLine(text, now);
  data += options.line_end;
  // The notice and the line go to one write call made under the lock, so lines from different
  // threads never interleave.
  AppendResult result = write(data);
  if (result.err == 0) {
    // Clearing only after a success means the next failure starts a new run and is reported again.
    if (known != w.losses.end()) w.losses.erase(known);
    return result;
  }
  const std::string report = CountLost(w, key, result.reason, result.torn, now, options);
  // The lock is released before reporting, as Report itself locks.
  lock.unlock();
  Report(report);
  return result;
}

}  // namespace

int AppendDatedLine(const std::string& native_path, std::string_view text,
                    const LogLineOptions& options) {
  return AppendCounted(native_path, text, options,
                       [&](const std::string& data) {
                         AppendResult r;
                         r.err = platform::AppendToFile(native_path, data, options.mode, &r.torn);
                         // The errno becomes the reason text shown in the first-failure report and
                         // the lost-lines notice.
                         if (r.err != 0) r.reason = std::strerror(r.err);
                         return r;
                       })
      .err;
}

platform::Status AppendDatedLine(const platform::CheckedFolder& folder, std::string_view rel,
                                 std::string_view text, const LogLineOptions& options) {
  // Losses are keyed by the folder's path for rel, so they are counted per file, as with the
  // by-name overload.
  const std::string path = folder.PathOf(rel);
  platform::Status status;
  (void)AppendCounted(path, text, options, [&](const std::string& data) {
    AppendResult r;
    platform::Descriptor fd;
    status = folder.OpenForAppend(rel, options.mode, &fd);
    if (status.ok()) {
      r.err = platform::AppendToDescriptor(fd.get(), data, &r.torn);
      // A close can fail after a full write; its errno then counts as the failure, but only if the
      // write itself succeeded.
      if (fd.reset() != 0 && r.err == 0) r.err = errno;
      if (r.err != 0) status = platform::PathError("append to", path, r.err);
    }
    if (!status.ok()) {
      // A refusal by OpenForAppend carries no errno, so -1 marks it as failed for AppendCounted.
      if (r.err == 0) r.err = -1;
      r.reason = status.message();
    }
    return r;
  });
  return status;
}

platform::Status AppendDatedLineNoFollow(const std::string& native_path, std::string_view text,
                                         const LogLineOptions& options) {
  // "/var/log/a.log" splits into "/var/log" and "a.log", "/a.log" into "/" and "a.log", and
  // "a.log" into "." and itself.
  const std::size_t slash = native_path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : native_path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? native_path : native_path.substr(slash + 1);
  platform::CheckedFolder checked;
  if (platform::Status s = platform::CheckedFolder::Open(folder, &checked); !s.ok()) {
    // The line is still journaled and counted as lost even though no append is attempted.
    LogLineLost(native_path, text, s.message(), options);
    // A missing folder is the file's path not found, as an append by name says.
    if (s.code() == platform::kErrorFileNotFound)
      return platform::Status(platform::kErrorPathNotFound, s.message());
    return s;
  }
  checked.set_literal_names(true);
  return AppendDatedLine(checked, leaf, text, options);
}

int AppendDatedLine(const std::string& native_path, std::string_view text,
                    std::string_view line_end, mode_t mode) {
  // Priority, tag and failure reporting keep their defaults.
  LogLineOptions options;
  options.line_end = line_end;
  options.mode = mode;
  return AppendDatedLine(native_path, text, options);
}

void LogLineLost(const std::string& native_path, std::string_view text, std::string_view reason,
                 const LogLineOptions& options) {
  // The text is journaled here because AppendCounted is not reached; torn is false because nothing
  // was written.
  platform::SendToJournal(options.priority, text);
  Writer& w = TheWriter();
  std::unique_lock lock(w.mutex);
  const std::string report = CountLost(w, native_path, reason, false, LineTime(options), options);
  lock.unlock();
  Report(report);
}

platform::Status HeldLogFolder::Folder(const platform::CheckedFolder** out) {
  // A base renamed, replaced or removed makes the cached day folder stale too, so it is dropped
  // before the base is reopened.
  if (!base_.StillNamed()) {
    day_ = platform::CheckedFolder();
    day_rel_.clear();
    // On failure day_ stays cleared and *out is left untouched.
    if (platform::Status s = platform::CheckedFolder::Open(path_, &base_, true, mode_); !s.ok())
      return s;
  }
  *out = &base_;
  return platform::Status::Ok();
}

platform::Status HeldLogFolder::DayFolder(std::string_view rel,
                                          const platform::CheckedFolder** out) {
  // An empty rel means the base itself, which requires an earlier successful Folder.
  if (rel.empty()) {
    *out = &base_;
    return platform::Status::Ok();
  }
  // The cached day folder is reused only for the same rel while base_ still names it; a new day or
  // a moved folder reopens it.
  if (day_rel_ != rel || !base_.Names(rel, day_)) {
    day_ = platform::CheckedFolder();
    day_rel_.clear();
    if (platform::Status s = base_.OpenFolder(rel, &day_, true, mode_); !s.ok()) return s;
    // day_rel_ is set only after a successful open, so a failed open leaves no stale cache.
    day_rel_ = std::string(rel);
  }
  *out = &day_;
  return platform::Status::Ok();
}

}  // namespace shared
