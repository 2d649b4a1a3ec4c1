/*
 * Implements the layer's file helpers: a guarded reader for files another account writes,
 * whole-file reads, exact-mode atomic replacement, folder creation, removal that opens each folder
 * from the one above, a poll loop and an flock held for an object's life. LogOnce and
 * SetServiceLayerLog share one process-wide LayerLog, whose mutex guards both the chosen sink and
 * the set of texts already said. The stat, mkdir and chmod calls go through Sys(), the table a
 * test can swap for one that injects faults.
 */
#include "platform/service/state_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/os/beneath.h"
#include "platform/os/file_io.h"
#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "platform/os/sys_calls.h"
#include "platform/service/service_manager.h"

namespace platform::service_internal {
namespace {

// said holds every text already logged, for LogOnce; sink, when set, takes the place of syslog.
struct LayerLog {
  std::mutex mutex;
  std::function<void(const std::string&)> sink;
  std::set<std::string> said;
};

// A function-local static, built on the first call from whichever thread logs or sets a sink
// first.
LayerLog& TheLog() {
  static LayerLog log;
  return log;
}

// Words for the refusal messages of ReadReportFile.
std::string KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

}  // namespace

Status ReadReportFile(const std::string& path, std::string* out, std::size_t limit) {
  out->clear();
  auto refused = [&](const std::string& why) {
    return Status(kErrorInvalidData, path + " was not read: " + why);
  };
  // The folder's owner is an owner the file may have, so the folder is looked at with lstat: a
  // link in its place is refused, not followed.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  struct stat dir {};
  if (Sys().lstat(folder.c_str(), &dir) != 0) return Status::FromErrno("open " + path, errno);
  if (!S_ISDIR(dir.st_mode)) return refused("its folder " + folder + " is " + KindOf(dir.st_mode));
  struct stat before {};
  if (Sys().lstat(path.c_str(), &before) != 0) return Status::FromErrno("open " + path, errno);
  if (!S_ISREG(before.st_mode)) return refused("it is " + KindOf(before.st_mode));
  // Not following a link and not waiting for a writer, whatever was put there since the look.
  Descriptor fd = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) {
    if (errno == ELOOP) return refused("it is a symbolic link");
    return Status::FromErrno("open " + path, errno);
  }
  // The checks are made again on the opened descriptor, because the lstat above may describe an
  // entry replaced before the open.
  struct stat st {};
  if (Sys().fstat(fd.get(), &st) != 0) return Status::FromErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return refused("it is " + KindOf(st.st_mode));
  if (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != dir.st_uid) {
    return refused("it belongs to user " + std::to_string(st.st_uid) + ", not to user " +
                   std::to_string(dir.st_uid) + " of its folder");
  }
  // Any link count but one is refused, so a second name for a file kept elsewhere is never read
  // through this path.
  if (st.st_nlink != 1) {
    return refused("it has " + std::to_string(st.st_nlink) + " names (a hard link)");
  }
  const std::string too_big = "it is larger than " + std::to_string(limit) + " bytes";
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return refused(too_big);
  // One byte more than the limit is asked for: with limit 4096, a file that grew to 5000 bytes
  // after the size check yields 4097 bytes and is refused rather than cut short.
  std::string text(limit + 1, '\0');
  const ssize_t got = ReadFull(fd.get(), text.data(), text.size());
  if (got < 0) return Status::FromErrno("read " + path, errno);
  if (static_cast<std::size_t>(got) > limit) return refused(too_big);  // it grew while being read
  text.resize(static_cast<std::size_t>(got));
  *out = std::move(text);
  return Status::Ok();
}

// The sink is copied under the lock and called after it is released, so a sink that is slow, or
// that logs itself, does not hold the mutex. When 256 texts are remembered the set is emptied
// first, so the 257th distinct text is said and every earlier one can be said once more.
void LogOnce(const std::string& text) {
  std::function<void(const std::string&)> sink;
  {
    LayerLog& log = TheLog();
    std::lock_guard lock(log.mutex);
    // Bounded: a flood of distinct texts is said again rather than kept forever.
    if (log.said.size() >= 256) log.said.clear();
    if (!log.said.insert(text).second) return;
    sink = log.sink;
  }
  if (sink) {
    sink(text);
    return;
  }
  ::syslog(LOG_WARNING, "%s", text.c_str());
}

// out is cleared only after the open succeeds, so a failed open leaves the caller's string
// untouched.
Status ReadWholeFile(const std::string& path, std::string* out) {
  Descriptor fd = OpenFile(path, O_RDONLY);
  if (!fd.valid()) return Status::FromErrno("open " + path, errno);
  out->clear();
  if (!ReadAll(fd.get(), out)) return Status::FromErrno("read " + path, errno);
  return Status::Ok();
}

Status ReplaceFile(const std::string& path, const std::string& bytes, unsigned mode) {
  // The umask must not widen or narrow what the caller asked for (0600 for secrets).
  return ReplaceFileContents(path, bytes,
                             {.new_mode = static_cast<mode_t>(mode), .exact_mode = true});
}

// An existing folder is left as it is, mode included. Otherwise each prefix is made with 0755 from
// the top down and only the last is set to 0700: for "/a/b/c" the prefixes are "/a", "/a/b" and
// "/a/b/c". EEXIST is accepted, so a folder made meanwhile by someone else is not an error.
Status EnsureFolder(const std::string& path) {
  struct stat st {};
  if (Sys().stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Status(kErrorPathNotFound, path + " is not a folder");
  }
  // Each missing folder from the top down.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string at = path.substr(0, end);
    if (!at.empty() && Sys().mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
      return Status::FromErrno("create folder " + path, errno);
    if (end == std::string::npos) break;
  }
  if (Sys().chmod(path.c_str(), 0700) != 0) return Status::FromErrno("chmod " + path, errno);
  return Status::Ok();
}

Status EnsureStateFolder(const std::string& path) {
  if (Status s = CheckStateFolder(path); !s.ok()) return s;
  return EnsureFolder(path);
}

namespace {

// Either code means the entry, or a folder above it, is absent.
bool Gone(const Status& s) {
  return s.code() == kErrorFileNotFound || s.code() == kErrorPathNotFound;
}

// Empties the folder `name` of `parent` and removes it.
Status RemoveTreeBeneath(const CheckedFolder& parent, const std::string& name) {
  // Depth first: each subfolder is emptied through the folder opened above it, entries that
  // vanished meanwhile are skipped, and the emptied folder is then removed from its parent.
  CheckedFolder folder;
  if (Status s = parent.OpenFolder(name, &folder); !s.ok()) return s;
  std::vector<BeneathEntry> entries;
  if (Status s = folder.List("", &entries); !s.ok()) return s;
  for (const BeneathEntry& e : entries) {
    const Status s = e.kind == BeneathEntry::Kind::kFolder ? RemoveTreeBeneath(folder, e.name)
                                                           : folder.DeleteFile(e.name);
    if (!s.ok() && !Gone(s)) return s;
  }
  return parent.RemoveFolder(name);
}

}  // namespace

// A missing state folder or a missing entry both give Ok; a folder entry is removed as a tree,
// anything else is deleted as a single entry.
Status RemoveFromStateFolder(const std::string& folder, const std::string& name) {
  if (Status s = CheckStateFolder(folder); !s.ok()) return s;
  CheckedFolder state;
  Status s = CheckedFolder::Open(folder, &state);
  if (Gone(s)) return Status::Ok();
  if (!s.ok()) return s;
  state.set_literal_names(true);
  struct stat st {};
  s = state.Stat(name, &st);
  if (s.ok()) s = S_ISDIR(st.st_mode) ? RemoveTreeBeneath(state, name) : state.DeleteFile(name);
  return Gone(s) ? Status::Ok() : s;
}

// done() is looked at before the deadline, so it is called at least once even with a timeout of
// zero or less; looks are about 10 ms apart.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

FileLock::~FileLock() = default;  // closing releases the lock

// The descriptor is kept only once the lock is held; on any failure it closes on return and this
// object stays without a lock. O_NOFOLLOW refuses a link at path, and LOCK_EX without LOCK_NB
// waits for another holder.
Status FileLock::Acquire(const std::string& path) {
  Descriptor fd = OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd.valid()) return Status::FromErrno("open lock " + path, errno);
  if (LockFile(fd.get(), LOCK_EX) != 0) return Status::FromErrno("lock " + path, errno);
  fd_ = std::move(fd);
  return Status::Ok();
}

}  // namespace platform::service_internal

namespace platform {

// Set under the mutex LogOnce reads it under; an empty function sends later texts to syslog again.
// Texts already said stay remembered.
void SetServiceLayerLog(std::function<void(const std::string&)> log) {
  service_internal::LayerLog& l = service_internal::TheLog();
  std::lock_guard lock(l.mutex);
  l.sink = std::move(log);
}

}  // namespace platform
