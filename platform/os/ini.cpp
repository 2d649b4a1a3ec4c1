#include "platform/os/ini.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/core/crash_point.h"
#include "platform/core/text.h"
#include "platform/os/beneath.h"
#include "platform/os/file_io.h"
#include "platform/os/files.h"
#include "platform/os/os_util.h"
#include "platform/os/sys_calls.h"

namespace platform {
namespace {

enum class Encoding { kCp1252, kUtf8, kUtf8Bom };

struct IniDoc {
  std::vector<std::string> lines;  // UTF-8, without line ends
  Encoding encoding = Encoding::kCp1252;
  bool exists = false;
};

enum class LineKind { kBlank, kComment, kSection, kKey, kOther };

struct Line {
  LineKind kind;
  std::string name;   // section or key name, trimmed
  std::string value;  // key value, trimmed
};

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

Line Classify(std::string_view raw) {
  std::string_view t = Trim(raw);
  if (t.empty()) return {LineKind::kBlank, {}, {}};
  if (t.front() == ';') return {LineKind::kComment, {}, {}};
  if (t.front() == '[') {
    std::size_t close = t.find(']');
    std::string_view name = t.substr(1, close == std::string_view::npos ? t.size() - 1 : close - 1);
    return {LineKind::kSection, std::string(Trim(name)), {}};
  }
  std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return {LineKind::kOther, {}, {}};
  return {LineKind::kKey, std::string(Trim(t.substr(0, eq))), std::string(Trim(t.substr(eq + 1)))};
}

// Read as any file another account may write is: no link of its beyond the folder given, no
// FIFO or device, to a bound. The owner is not asked: anyone's ini is its owner's to fill.
Status ReadWhole(const std::string& path, std::string& out, bool& exists) {
  exists = false;
  const std::size_t slash = path.find_last_of('/');
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  CheckedFolder folder;
  Status st = CheckedFolder::Open(detail::FolderPart(path), &folder);
  folder.set_literal_names(true);
  if (st.ok()) st = folder.ReadFile(leaf, kIniReadBound, &out, ReadOwner::kAny);
  if (st.ok()) {
    exists = true;
    return st;
  }
  if (st.code() == kErrorFileNotFound || st.code() == kErrorPathNotFound) return Status::Ok();
  exists = true;
  // "read <path>: <why>", the system's words for a folder in its place.
  struct stat entry {};
  if (folder.is_open() && folder.Stat(leaf, &entry).ok() && S_ISDIR(entry.st_mode))
    return Status::FromErrno("read " + path, EISDIR);
  const std::string& message = st.message();
  const std::size_t at = message.find(path + ": ");
  const std::string why = at == std::string::npos ? message : message.substr(at + path.size() + 2);
  return Status(st.code(), "read " + path + ": " + why);
}

void Parse(std::string bytes, IniDoc& doc) {
  std::string text;
  if (bytes.compare(0, kBom.size(), kBom) == 0) {
    doc.encoding = Encoding::kUtf8Bom;
    text = bytes.substr(kBom.size());
  } else if (LooksLikeUtf8Text(bytes)) {
    doc.encoding = Encoding::kUtf8;
    text = std::move(bytes);
  } else {
    doc.encoding = Encoding::kCp1252;
    text = Cp1252ToUtf8(bytes);
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    doc.lines.push_back(std::move(line));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
}

Status Load(const std::string& path, IniDoc& doc) {
  std::string bytes;
  Status st = ReadWhole(path, bytes, doc.exists);
  if (!st) return st;
  Parse(std::move(bytes), doc);
  return Status::Ok();
}

// The file `rel` under folder, read to bound; a missing one is an empty document.
Status LoadAt(const CheckedFolder& folder, std::string_view rel, std::size_t bound, IniDoc& doc) {
  std::string bytes;
  Status st = folder.ReadFile(rel, bound, &bytes);
  doc.exists = st.ok();
  if (!st.ok() && st.code() != kErrorFileNotFound) return st;
  Parse(std::move(bytes), doc);
  return Status::Ok();
}

// [first, last) lines of the first section with that name; first is the header line.
bool FindSection(const IniDoc& doc, std::string_view section, std::size_t& first,
                 std::size_t& last) {
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    Line l = Classify(doc.lines[i]);
    if (l.kind != LineKind::kSection || !EqualsNoCase(l.name, Trim(section))) continue;
    first = i;
    last = i + 1;
    while (last < doc.lines.size() && Classify(doc.lines[last]).kind != LineKind::kSection) ++last;
    return true;
  }
  return false;
}

bool FindKey(const IniDoc& doc, std::size_t first, std::size_t last, std::string_view key,
             std::size_t& at, std::string* value) {
  for (std::size_t i = first + 1; i < last; ++i) {
    Line l = Classify(doc.lines[i]);
    if (l.kind == LineKind::kKey && EqualsNoCase(l.name, Trim(key))) {
      at = i;
      if (value != nullptr) *value = std::move(l.value);
      return true;
    }
  }
  return false;
}

std::string Serialise(const IniDoc& doc) {
  std::string text;
  for (const std::string& l : doc.lines) {
    text += l;
    text += "\r\n";
  }
  switch (doc.encoding) {
    case Encoding::kCp1252: {
      // Windows-1252 bytes that form UTF-8 would be read back as UTF-8, changing the text.
      std::string bytes = Utf8ToCp1252(text);
      if (LooksLikeUtf8Text(bytes) && IsValidUtf8(text)) return text;
      return bytes;
    }
    case Encoding::kUtf8:
      return text;
    case Encoding::kUtf8Bom:
      return std::string(kBom) + text;
  }
  return text;
}

std::string FolderOfPath(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file whose contents a write to path changes. Symbolic links at the name are followed, as
// before, but only those that root or the writer itself owns: the rule the kernel applies in
// sticky folders, so that no other account can point a write at a file of its choice. A link
// that leads nowhere is itself replaced.
Status WriteTarget(const std::string& path, std::string* target) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (Sys().lstat(at.c_str(), &st) != 0) {
      *target = errno == ENOENT && hops > 0 ? path : at;
      return Status::Ok();
    }
    if (!S_ISLNK(st.st_mode)) {
      *target = at;
      return Status::Ok();
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
      return Status(kErrorAccessDenied, "write " + path + ": " + at +
                                            " is a symbolic link of another account (uid " +
                                            std::to_string(st.st_uid) + "): not followed");
    }
    char buf[PATH_MAX];
    const ssize_t n = Sys().readlink(at.c_str(), buf, sizeof buf);
    if (n < 0) return Status::FromErrno("write " + path + ": read the link " + at, errno);
    const std::string target(buf, static_cast<std::size_t>(n));
    at = target.front() == '/' ? target : FolderOfPath(at) + "/" + target;
  }
  return Status::FromErrno("write " + path, ELOOP);
}

std::atomic<std::chrono::milliseconds::rep> g_folder_lock_wait_ms{10000};

// Why what lies at a lock file's name can be no writer's lock (nullptr when it can be): a writer
// makes it a regular file with no other name that no other account may open.
const char* NotALock(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_nlink != 1) return "a file with other names";
  if ((st.st_mode & 077) != 0) return "a file other accounts may open";
  return nullptr;
}

// Whether /proc/locks, which every account may read, lists a lock on the file st describes. The
// kernel hands the list out a page a read and starts each read again by position, so a list that
// changes meanwhile can skip a line: it is read twice, and a lock seen in either counts. When it
// cannot be read, true.
bool ListedAsLocked(const struct stat& st) {
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  for (int reading = 0; reading < 2; ++reading) {
    std::string text;
    if (!ReadFile("/proc/locks", &text)) return true;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + pos, end - pos);
      if (line.find(" FLOCK ") != std::string_view::npos && line.find(id) != std::string_view::npos)
        return true;
      pos = end + 1;
    }
  }
  return false;
}

// Whether some process holds a lock on the file at lock that st describes, told without waiting.
// Root asks the file itself: it takes the lock, and keeps it in `probe` so that nobody takes it
// between this look and the removal that follows. Other accounts cannot open what another left
// there and read /proc/locks.
bool SomeoneLocks(const std::string& lock, const struct stat& st, Descriptor* probe) {
  if (geteuid() == 0 && S_ISREG(st.st_mode)) {
    Descriptor f = OpenFile(lock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat opened {};
    if (f.valid() && Sys().fstat(f.get(), &opened) == 0 && SameInode(opened, st)) {
      if (Sys().flock(f.get(), LOCK_EX | LOCK_NB) == 0) {
        *probe = std::move(f);
        return false;
      }
      if (errno == EWOULDBLOCK) return true;
    }
  }
  return ListedAsLocked(st);
}

// What a writer finds at the lock file's name.
enum class LockTry {
  kHeld,      // the lock is ours
  kBusy,      // another writer of this account holds it, or it went away meanwhile: try again
  kForeign,   // something this writer may not take, held by some process
  kUnlocked,  // something this writer may neither take nor remove, that nobody holds
  kNoFolder,  // this writer cannot create files there (nor, then, replace the ini)
};

// One try at the lock file. Its name is never followed. Anything there that is not a usable lock
// of this writer's account is foreign: never opened; root, or the account that owns it, removes it
// once no process holds it; other writers go on without it. At the account's own name (`own`)
// another account's file is no lock of anyone's: removed, held or not, by whoever may.
Status TryLockFile(const std::string& lock, bool own, int& fd, LockTry& result) {
  fd = -1;
  result = LockTry::kBusy;
  Descriptor f = CreateExclusive(lock, 0600, O_RDWR);
  if (f.valid()) {
    // The process's mask may have taken the owner's bits.
    if (Sys().fchmod(f.get(), 0600) != 0) {
      const int err = errno;
      Sys().unlink(lock.c_str());
      return Status::FromErrno("lock " + lock, err);
    }
  } else {
    const int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS) {
      result = LockTry::kNoFolder;
      return Status::Ok();
    }
    if (err != EEXIST) return Status::FromErrno("lock " + lock, err);
    struct stat named {};
    if (Sys().lstat(lock.c_str(), &named) != 0) {
      if (errno == ENOENT) return Status::Ok();  // released meanwhile
      return Status::FromErrno("lock " + lock, errno);
    }
    // A name its holder removes while it is looked at can show no link at all: released.
    if (named.st_nlink == 0) return Status::Ok();
    if (NotALock(named) != nullptr || named.st_uid != geteuid()) {
      const bool others = named.st_uid != geteuid();
      Descriptor probe;
      if (!(own && others) && SomeoneLocks(lock, named, &probe)) {
        // One of the account's own a second name was made for may be a writer's lock still.
        result = own ? LockTry::kBusy : LockTry::kForeign;
        return Status::Ok();
      }
      const bool may_remove = geteuid() == 0 || named.st_uid == geteuid();
      if (!may_remove || (Sys().unlink(lock.c_str()) != 0 && errno != ENOENT))
        result = LockTry::kUnlocked;
      return Status::Ok();
    }
    // Non-blocking, so that nothing put there since the look can hold the open up.
    f = OpenFile(lock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!f.valid()) {
      if (errno == ENOENT || errno == ELOOP) return Status::Ok();  // changed meanwhile
      return Status::FromErrno("lock " + lock, errno);
    }
  }
  if (Sys().flock(f.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK || err == EINTR) return Status::Ok();
    return Status::FromErrno("lock " + lock, err);
  }
  // Its holder removes the name before letting go, so a lock on a file that is no longer the one
  // under the name holds nothing.
  struct stat held {};
  struct stat named {};
  if (Sys().fstat(f.get(), &held) != 0 || Sys().lstat(lock.c_str(), &named) != 0 ||
      !SameInode(held, named) || NotALock(held) != nullptr || held.st_uid != geteuid()) {
    return Status::Ok();
  }
  fd = f.release();
  result = LockTry::kHeld;
  return Status::Ok();
}

// Writers in one process wait for each other here first: the lock files below may be out of
// reach, and a write must never lose another thread's. One of a few locks, by the ini's name.
std::mutex& ProcessLockOf(const std::string& target) {
  static std::mutex locks[16];
  return locks[std::hash<std::string>{}(target) % std::size(locks)];
}

// The lock of one ini file's writers, held for one read, change and write: milliseconds. Files
// beside the ini that exist only while a writer holds them and that only the writer's user can
// open (mode 0600), so an account that may only read the folder or the file cannot hold writes
// up: first the account's own ".<name>.<uid>.lock", which excludes the account's writers from
// each other whatever other accounts do at the shared name, then the shared ".<name>.lock" when
// it can be had. What another account has at the shared name is no lock of this writer's: never
// waited for (it could be held for ever) but written past. Only this account's own writers are
// waited for, for a bounded time; past that the write fails rather than go on unguarded.
class IniWriteLock {
 public:
  IniWriteLock() = default;
  IniWriteLock(const IniWriteLock&) = delete;
  IniWriteLock& operator=(const IniWriteLock&) = delete;
  ~IniWriteLock() {
    Release(shared_);
    Release(own_);
  }

  Status Acquire(const std::string& target) {
    in_process_ = std::unique_lock(ProcessLockOf(target));
    const std::string base =
        FolderOfPath(target) + "/." + target.substr(target.find_last_of('/') + 1);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(g_folder_lock_wait_ms.load());
    // Always in this order, so that writers of the account never wait for each other in a ring.
    LockTry result = LockTry::kBusy;
    const std::string own = base + "." + std::to_string(geteuid()) + ".lock";
    if (Status st = Take(own, true, deadline, own_, result); !st) return st;
    // Nor can the ini be replaced there: the write says why.
    if (result == LockTry::kNoFolder) return Status::Ok();
    return Take(base + ".lock", false, deadline, shared_, result);
  }

 private:
  struct Held {
    std::string path;
    Descriptor fd;
  };

  // The name goes before the lock, so that a writer that locks the file meanwhile sees it gone.
  static void Release(Held& held) {
    if (!held.fd.valid()) return;
    Sys().unlink(held.path.c_str());
    (void)held.fd.reset();
  }

  // Takes the lock at path, waiting only while a writer of this account holds it; fails when one
  // still does at the deadline.
  template <typename TimePoint>
  static Status Take(const std::string& path, bool own, TimePoint deadline, Held& held,
                     LockTry& result) {
    auto pause = std::chrono::microseconds(200);
    for (;;) {
      int fd = -1;
      if (Status st = TryLockFile(path, own, fd, result); !st) return st;
      if (result == LockTry::kHeld) {
        held.fd.reset(fd);
        held.path = path;
      }
      if (result != LockTry::kBusy) return Status::Ok();
      if (TimePoint::clock::now() >= deadline) {
        return Status(kErrorLockViolation,
                      "lock " + path + ": another writer of this account still holds it after " +
                          std::to_string(g_folder_lock_wait_ms.load()) + " ms");
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
  }

  std::unique_lock<std::mutex> in_process_;
  Held own_;
  Held shared_;
};

// Read, change and write back one file under its writers' lock, so writers of different keys in
// other processes never lose each other's changes.
template <typename Change>
Status Update(const std::string& path, Change change, IniFlush flush = IniFlush::kDurable) {
  std::string target;
  if (Status st = WriteTarget(path, &target); !st) return st;
  struct stat folder {};
  int err = 0;
  if (Sys().stat(FolderOfPath(target).c_str(), &folder) != 0) {
    err = errno;
  } else if (!S_ISDIR(folder.st_mode)) {
    err = ENOTDIR;
  }
  if (err != 0) {
    Status st = Status::FromErrno("write " + path, err);
    // A missing folder is "path not found", as callers of the system's ini functions expect.
    if (err == ENOENT || err == ENOTDIR) return Status(kErrorPathNotFound, st.message());
    return st;
  }
  IniWriteLock lock;
  if (Status st = lock.Acquire(target); !st) {
    return Status(st.code(), "write " + path + ": " + st.message());
  }
  IniDoc doc;
  Status st = Load(target, doc);
  if (st) {
    bool changed = change(doc);
    if (changed) {
      CrashPoint("ini", target);
      st = ReplaceFileContents(target, Serialise(doc),
                               {.flush_folder = flush == IniFlush::kDurable});
    }
  }
  return st;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

Status CheckNames(const std::string& path, std::string_view section, std::string_view key) {
  if (Trim(section).empty() || HasLineBreak(section) ||
      section.find(']') != std::string_view::npos) {
    return Status(kErrorInvalidParameter, "ini " + path + ": invalid section name");
  }
  if (HasLineBreak(key) || key.find('=') != std::string_view::npos) {
    return Status(kErrorInvalidParameter, "ini " + path + ": invalid key name");
  }
  return Status::Ok();
}

Status CheckKeyValue(const std::string& path, const IniKeyValue& k) {
  if (Status st = CheckNames(path, k.section, k.key); !st) return st;
  if (Trim(k.key).empty()) {
    return Status(kErrorInvalidParameter, "ini " + path + ": empty key name");
  }
  // Such a line would read back as a comment or a section header.
  if (Trim(k.key).front() == ';' || Trim(k.key).front() == '[') {
    return Status(kErrorInvalidParameter, "ini " + path + ": invalid key name");
  }
  if (HasLineBreak(k.value)) {
    return Status(kErrorInvalidParameter, "ini " + path + ": a value cannot hold a line break");
  }
  return Status::Ok();
}

// Updates the key in place, else appends it to its section, else appends the section.
void SetKey(IniDoc& doc, const IniKeyValue& k) {
  std::string line = std::string(Trim(k.key)) + "=" + std::string(Trim(k.value));
  std::size_t first, last, at;
  if (!FindSection(doc, k.section, first, last)) {
    if (!doc.lines.empty() && !Trim(doc.lines.back()).empty()) doc.lines.emplace_back();
    std::string header = "[";
    header.append(Trim(k.section)).append("]");
    doc.lines.push_back(std::move(header));
    doc.lines.push_back(std::move(line));
    return;
  }
  if (FindKey(doc, first, last, k.key, at, nullptr)) {
    doc.lines[at] = std::move(line);
    return;
  }
  // After the section's last non-blank line, so blank separators stay before the next section.
  std::size_t insert = last;
  while (insert > first + 1 && Trim(doc.lines[insert - 1]).empty()) --insert;
  doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(insert), std::move(line));
}

}  // namespace

void SetIniFolderLockWait(std::chrono::milliseconds wait) { g_folder_lock_wait_ms = wait.count(); }

Status IniCheckReadable(const std::string& path) {
  IniDoc doc;
  return Load(path, doc);
}

namespace {

std::optional<std::string> Find(const IniDoc& doc, std::string_view section, std::string_view key) {
  std::size_t first, last, at;
  std::string value;
  if (!FindSection(doc, section, first, last)) return std::nullopt;
  if (!FindKey(doc, first, last, key, at, &value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> IniFind(const std::string& path, std::string_view section,
                                   std::string_view key) {
  IniDoc doc;
  if (!Load(path, doc)) return std::nullopt;
  return Find(doc, section, key);
}

Status IniFindAt(const CheckedFolder& folder, std::string_view rel, std::string_view section,
                 std::string_view key, std::size_t bound, std::optional<std::string>* out) {
  out->reset();
  IniDoc doc;
  if (Status st = LoadAt(folder, rel, bound, doc); !st) return st;
  *out = Find(doc, section, key);
  return Status::Ok();
}

Status IniWriteStringsAt(const CheckedFolder& folder, std::string_view rel,
                         const std::vector<IniKeyValue>& keys, std::size_t bound, IniFlush flush) {
  const std::string path = folder.PathOf(rel);
  for (const IniKeyValue& k : keys) {
    if (Status st = CheckKeyValue(path, k); !st) return st;
  }
  IniDoc doc;
  if (Status st = LoadAt(folder, rel, bound, doc); !st) return st;
  for (const IniKeyValue& k : keys) SetKey(doc, k);
  if (keys.empty()) return Status::Ok();
  CrashPoint("ini", path);
  return folder.ReplaceFile(rel, Serialise(doc), 0666, flush == IniFlush::kDurable);
}

std::string IniReadString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view def, std::size_t max_chars) {
  std::optional<std::string> v = IniFind(path, section, key);
  std::string out = v ? std::move(*v) : std::string(def);
  if (max_chars != 0) out.resize(Utf8Prefix(out, max_chars).size());
  return out;
}

Status IniWriteString(const std::string& path, std::string_view section, std::string_view key,
                      std::string_view value) {
  return IniWriteStrings(path, {{section, key, value}});
}

Status IniWriteStrings(const std::string& path, const std::vector<IniKeyValue>& keys,
                       IniFlush flush) {
  for (const IniKeyValue& k : keys) {
    if (Status st = CheckKeyValue(path, k); !st) return st;
  }
  return Update(
      path,
      [&](IniDoc& doc) {
        for (const IniKeyValue& k : keys) SetKey(doc, k);
        return !keys.empty();
      },
      flush);
}

Status IniDeleteKey(const std::string& path, std::string_view section, std::string_view key) {
  if (Status st = CheckNames(path, section, key); !st) return st;
  return Update(path, [&](IniDoc& doc) {
    std::size_t first, last, at;
    if (!doc.exists || !FindSection(doc, section, first, last)) return false;
    if (!FindKey(doc, first, last, key, at, nullptr)) return false;
    doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  });
}

Status IniDeleteSection(const std::string& path, std::string_view section) {
  if (Status st = CheckNames(path, section, "x"); !st) return st;
  return Update(path, [&](IniDoc& doc) {
    std::size_t first, last;
    if (!doc.exists || !FindSection(doc, section, first, last)) return false;
    doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(first),
                    doc.lines.begin() + static_cast<std::ptrdiff_t>(last));
    return true;
  });
}

std::vector<std::string> IniSectionNames(const std::string& path) {
  IniDoc doc;
  std::vector<std::string> out;
  if (!Load(path, doc)) return out;
  for (const std::string& raw : doc.lines) {
    Line l = Classify(raw);
    if (l.kind == LineKind::kSection) out.push_back(l.name);
  }
  return out;
}

std::vector<std::string> IniKeyNames(const std::string& path, std::string_view section) {
  IniDoc doc;
  std::vector<std::string> out;
  std::size_t first, last;
  if (!Load(path, doc) || !FindSection(doc, section, first, last)) return out;
  for (std::size_t i = first + 1; i < last; ++i) {
    Line l = Classify(doc.lines[i]);
    if (l.kind == LineKind::kKey) out.push_back(l.name);
  }
  return out;
}

std::string ResolveFixedName(const std::string& folder, std::string_view name) {
  std::string base = folder.empty() ? "." : folder;
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  auto join = [&base](std::string_view leaf) {
    std::string path = base;
    if (path != "/") path += '/';
    path.append(leaf);
    return path;
  };
  std::string joined = join(name);
  struct stat st {};
  if (Sys().stat(joined.c_str(), &st) == 0) return joined;
  DIR* dir = Sys().opendir(base.c_str());
  if (dir == nullptr) return joined;
  std::string found;
  while (dirent* e = readdir(dir)) {
    if (EqualsNoCase(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  closedir(dir);
  if (found.empty()) return joined;
  return join(found);
}

}  // namespace platform
