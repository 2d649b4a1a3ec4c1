/*
 * Locates the executable and the layer's state folder, and decides whether a state folder may be
 * trusted before anything is created in it. PlatformDir picks the folder from the environment and
 * the effective uid. EnsurePlatformDir hands it to CheckStateFolder, which walks the path one
 * component at a time, following links itself and checking each link's folder with
 * CheckFoldersUpward, and then checks the folder reached and those above it. Only after that does
 * CreateFolders make the missing levels. AppFolder can be redirected through an override guarded
 * by one mutex.
 */
#include "platform/os/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/core/crash_point.h"
#include "platform/os/beneath.h"
#include "platform/os/file_io.h"
#include "platform/os/sys_calls.h"
#include "platform/os/system_error.h"

namespace platform {
namespace {

std::mutex& OverrideMutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string>& AppFolderOverride() {
  static std::optional<std::string> folder;
  return folder;
}

// A lone "/" is kept so the root never becomes an empty path; "/a//" becomes "/a".
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string AppExeName() {
  std::string buf(4096, '\0');
  ssize_t n = platform::Sys().readlink("/proc/self/exe", buf.data(), buf.size());
  // A length equal to the buffer size may mean the name was cut short, so it is treated as
  // unreadable, like an error.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string AppFolder() {
  {
    std::lock_guard lock(OverrideMutex());
    // The lock is held only while the override is read; the executable lookup runs outside it.
    if (AppFolderOverride()) return WithoutTrailingSlash(*AppFolderOverride());
  }
  std::string exe = AppExeName();
  // "/usr/bin/app" gives "/usr/bin", a name without "/" gives "", and one in the root gives "/".
  std::size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return exe.substr(0, slash);
}

void SetAppFolderOverride(std::optional<std::string> folder) {
  std::lock_guard lock(OverrideMutex());
  AppFolderOverride() = std::move(folder);
}

std::string PlatformDir() {
  // A non-empty variable wins over everything else, even for root.
  if (const char* dir = std::getenv("PAVRIX_PLATFORM_DIR"); dir != nullptr && *dir != '\0') {
    return WithoutTrailingSlash(dir);
  }
  // The effective uid decides, so a set-uid root process also uses the machine-wide folder.
  if (geteuid() == 0) return "/var/lib/parvenkom";
  // Only an absolute XDG_STATE_HOME counts; an empty or relative one falls through to HOME.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
    return WithoutTrailingSlash(state) + "/parvenkom";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    home = std::getenv("TMPDIR");
    if (home == nullptr || *home != '/') home = "/tmp";
  }
  return WithoutTrailingSlash(home) + "/.local/state/parvenkom";
}

namespace {

// Limits the links followed while resolving one path; going past it fails with ELOOP.
constexpr int kMaxLinks = 40;

Status Untrusted(const std::string& path, const std::string& why) {
  return Status(kErrorAccessDenied,
                "state folder " + path + ": " + why +
                    "; the layer runs nothing from it and creates nothing in it");
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Who may write the folder `path` (a path without links, of status st): see OpenToOthers.
bool FolderOpenToOthers(const std::string& path, const struct stat& st, uid_t self) {
  // O_PATH with O_NOFOLLOW opens the entry itself, never a link's target; fstat then confirms it
  // is still the inode lstat saw.
  Descriptor fd(Sys().open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  struct stat now {};
  // Gone or swapped since it was looked at: taken as open, the caller's look is stale.
  if (!fd.valid() || Sys().fstat(fd.get(), &now) != 0 || !SameInode(now, st)) return true;
  return OpenToOthers(fd.get(), st, self);
}

// The folder `path` (a path without links) and those above it up to the first of root's.
Status CheckFoldersUpward(std::string path) {
  const uid_t self = geteuid();
  // A missing folder is skipped, so the first existing folder above it is judged in its place; the
  // walk ends with Ok at the first folder of root's that passes.
  for (;;) {
    struct stat st {};
    if (Sys().lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return PathError("check state folder", path, errno);
    } else if (S_ISLNK(st.st_mode)) {
      return Untrusted(path, "became a link while it was checked");
    } else if (!S_ISDIR(st.st_mode)) {
      return Status(kErrorPathNotFound, "state folder " + path + ": not a folder");
    } else if (st.st_uid != 0 && st.st_uid != self) {
      return Untrusted(path, "owned by another account (uid " + std::to_string(st.st_uid) + ")");
    } else if (FolderOpenToOthers(path, st, self) &&
               !(st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0)) {
      // The mode is shown as three octal digits of owner, group and others bits, so 0777 reads
      // "777"; when those bits do not explain the verdict, the ACL is named instead.
      return Untrusted(path, ModeLetsOthersWrite(st)
                                 ? "other accounts may write in it (mode " +
                                       std::to_string((st.st_mode >> 6) & 7) +
                                       std::to_string((st.st_mode >> 3) & 7) +
                                       std::to_string(st.st_mode & 7) + ")"
                                 : std::string("its access ACL lets other accounts write in it"));
    } else if (st.st_uid == 0) {
      return Status::Ok();
    }
    // ParentOf("/") is "/", so the walk has to stop here.
    if (path == "/") return Status::Ok();
    path = ParentOf(path);
  }
}

}  // namespace

Status CheckStateFolder(const std::string& path) {
  if (path.empty()) return Status(kErrorPathNotFound, "state folder: no folder named");
  std::string given = path;
  // A relative path is made absolute against the current folder so the walk can start at "/".
  if (given.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return PathError("check state folder", path, errno);
    given = std::string(cwd) + "/" + given;
  }
  // The components still to walk, the next one last; `at` is where the walk is, without links.
  std::vector<std::string> pending;
  // The parts are pushed in reverse so pending.back() is always the next one, and empty parts from
  // repeated slashes are dropped; "/a/b" pushes "b" then "a".
  auto push_components = [&pending](const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t slash = text.find('/', start);
      if (slash == std::string::npos) slash = text.size();
      if (slash > start) parts.push_back(text.substr(start, slash - start));
      start = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_components(given);
  std::string at = "/";
  bool missing = false;
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.back();
    pending.pop_back();
    if (part == ".") continue;
    // ".." is applied to `at`, which contains no links, so "x/link/.." returns to x rather than to
    // the parent of the link's target.
    if (part == "..") {
      at = ParentOf(at);
      continue;
    }
    const std::string next = JoinPath(at, part);
    struct stat st {};
    // Below the first missing component everything is missing too, so lstat is no longer called;
    // the names are only appended, and the final check judges them by the existing folders above.
    if (missing || Sys().lstat(next.c_str(), &st) != 0) {
      if (!missing && errno != ENOENT) return PathError("check state folder", next, errno);
      missing = true;
      at = next;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return PathError("check state folder", path, ELOOP);
      if (st.st_uid != 0 && st.st_uid != geteuid())
        return Untrusted(next, "a link of another account (uid " + std::to_string(st.st_uid) + ")");
      // The link's own folder decides who may change it.
      if (Status s = CheckFoldersUpward(at); !s.ok()) return s;
      char target[4096];
      const ssize_t n = Sys().readlink(next.c_str(), target, sizeof target);
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof target)
        return PathError("check state folder", next, n < 0 ? errno : ENAMETOOLONG);
      const std::string text(target, static_cast<std::size_t>(n));
      // An absolute target restarts the walk at "/", and a relative one continues from the link's
      // folder. Its components are pushed on top of pending, so they are walked before the rest of
      // the original path.
      if (!text.empty() && text.front() == '/') at.assign(1, '/');
      push_components(text);
      continue;
    }
    if (!S_ISDIR(st.st_mode))
      return Status(kErrorPathNotFound, "state folder " + path + ": " + next + " is not a folder");
    at = next;
  }
  // `at` is now the whole path with every link resolved.
  return CheckFoldersUpward(at);
}

Status EnsurePlatformDir(const std::string& sub, std::string* path_out) {
  std::string path = PlatformDir();
  if (!sub.empty()) path += "/" + sub;
  // The check comes first, so a refused folder is never created.
  if (Status st = CheckStateFolder(path); !st.ok()) return st;
  Status st = CreateFolders(path, 0700);
  if (!st.ok()) return st;
  // path_out may be null, and it is set only on success.
  if (path_out != nullptr) *path_out = path;
  return Status::Ok();
}

std::string ToNativePath(std::string_view stored) {
  std::string out(stored);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

Status CreateFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return Status(kErrorPathNotFound, "create folder: empty path");
  // Nearly always the folder is there already: one look instead of one per level.
  struct stat whole {};
  // stat follows links, so a link to a folder counts as the folder being there.
  if (platform::Sys().stat(path.c_str(), &whole) == 0 && S_ISDIR(whole.st_mode))
    return Status::Ok();
  std::string current;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    // current grows one component at a time: "/a/b" gives "", "/a" and "/a/b", and the empty first
    // prefix is skipped.
    current = path.substr(0, next);
    pos = next + 1;
    if (current.empty() || current == "." || current == "..") continue;
    struct stat st {};
    if (platform::Sys().stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return Status(kErrorPathNotFound,
                      "create folder " + path + ": " + current + " is not a folder");
      }
      continue;
    }
    CrashPoint("mkdir", current);
    // EEXIST is accepted, so a folder made by someone else between the stat and the mkdir still
    // counts as success.
    if (platform::Sys().mkdir(current.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return PathError("create folder", current, errno);
    }
  }
  return Status::Ok();
}

}  // namespace platform
