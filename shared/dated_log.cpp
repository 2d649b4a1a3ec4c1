#include "shared/dated_log.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/os/beneath.h"
#include "platform/os/file_io.h"
#include "platform/os/locale_format.h"
#include "shared/event_log.h"
#include "shared/path_helpers.h"

namespace shared {
namespace {

constexpr std::uint16_t kLogFailureCode = 999;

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
  Losses& l = w.losses[path];
  l.torn = l.torn || torn;
  if (l.lost++ > 0) return {};
  l.since = Stamp(when);
  l.reason = std::string(reason);
  if (options.caller_reports_failures) return {};
  return LogFailureText(path, reason);
}

void Report(const std::string& text) {
  if (text.empty()) return;
  LogFailureReporter reporter = nullptr;
  {
    Writer& w = TheWriter();
    std::lock_guard lock(w.mutex);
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
  w.reporter = reporter != nullptr ? reporter : DefaultReporter;
}

namespace {

// The line (after the count of lost ones, if any) through append, which writes the data and
// tells its failure (empty on success) and whether a part of it stayed; the failure, or empty.
template <typename Append>
std::string AppendLine(const std::string& native_path, std::string_view text,
                       const LogLineOptions& options, Append append) {
  platform::SendToJournal(options.priority, text);
  Writer& w = TheWriter();
  std::unique_lock lock(w.mutex);
  const platform::TDateTime now = platform::CurrentClock().Now();
  std::string data;
  const auto known = w.losses.find(native_path);
  if (known != w.losses.end()) {
    const Losses& l = known->second;
    if (l.torn) data += options.line_end;
    data += DatedLine(std::string(options.tag) + LostLinesText(l.lost, l.since, l.reason), now);
    data += options.line_end;
  }
  data += DatedLine(text, now);
  data += options.line_end;
  bool torn = false;
  const std::string failure = append(data, &torn);
  if (failure.empty()) {
    if (known != w.losses.end()) w.losses.erase(known);
    return failure;
  }
  const std::string report = CountLost(w, native_path, failure, torn, now, options);
  lock.unlock();
  Report(report);
  return failure;
}

}  // namespace

int AppendDatedLine(const std::string& native_path, std::string_view text,
                    const LogLineOptions& options) {
  int err = 0;
  (void)AppendLine(native_path, text, options, [&](const std::string& data, bool* torn) {
    err = platform::AppendToFile(native_path, data, options.mode, torn);
    return err == 0 ? std::string() : std::string(std::strerror(err));
  });
  return err;
}

platform::Status AppendDatedLine(const platform::CheckedFolder& folder, std::string_view rel,
                                 std::string_view text, const LogLineOptions& options) {
  const std::string path = folder.PathOf(rel);
  platform::Status result = platform::Status::Ok();
  (void)AppendLine(path, text, options, [&](const std::string& data, bool* torn) {
    platform::Descriptor fd;
    result = folder.OpenForAppend(rel, options.mode, &fd);
    if (!result.ok()) return result.message();
    int err = platform::AppendToDescriptor(fd.get(), data, torn);
    if (fd.reset() != 0 && err == 0) err = errno;
    if (err == 0) return std::string();
    result = platform::Status::FromErrno("append to " + path, err);
    return std::string(std::strerror(err));
  });
  return result;
}

int AppendDatedLine(const std::string& native_path, std::string_view text,
                    std::string_view line_end, mode_t mode) {
  LogLineOptions options;
  options.line_end = line_end;
  options.mode = mode;
  return AppendDatedLine(native_path, text, options);
}

void LogLineLost(const std::string& native_path, std::string_view text, std::string_view reason,
                 const LogLineOptions& options) {
  platform::SendToJournal(options.priority, text);
  Writer& w = TheWriter();
  std::unique_lock lock(w.mutex);
  const std::string report =
      CountLost(w, native_path, reason, false, platform::CurrentClock().Now(), options);
  lock.unlock();
  Report(report);
}

}  // namespace shared
