#include "platform/os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "platform/core/crash_point.h"
#include "platform/os/beneath.h"
#include "platform/os/dos_time.h"
#include "platform/os/file_io.h"
#include "platform/os/os_util.h"
#include "platform/os/sys_calls.h"
#include "platform/os/system_error.h"

namespace platform {
namespace {

using detail::FolderPart;

constexpr std::string_view kTempSuffix = ".tmp";

using Fd = Descriptor;

std::string NamePart(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// ".<name>.<pid>.<counter>.<random>.tmp", the names TempName makes.
bool IsTempName(std::string_view name) {
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(kTempSuffix)) return false;
  std::string_view rest = name.substr(1, name.size() - 1 - kTempSuffix.size());
  for (int field = 0; field < 3; ++field) {
    std::size_t dot = rest.find_last_of('.');
    if (dot == std::string_view::npos || !AllDigits(rest.substr(dot + 1))) return false;
    rest = rest.substr(0, dot);
  }
  return !rest.empty();
}

// A temporary name for a file meant to be called name, in the same folder.
std::string TempLeaf(const std::string& name) { return detail::TempNameFor(name); }

std::string TempName(const std::string& target) {
  return FolderPart(target) + "/" + TempLeaf(NamePart(target));
}

// True while fd is the file that still carries the name path.
bool StillNamed(int fd, const std::string& path) {
  struct stat by_fd {
  }, by_name{};
  return Sys().fstat(fd, &by_fd) == 0 && Sys().lstat(path.c_str(), &by_name) == 0 &&
         SameInode(by_fd, by_name);
}

// Opens a source without blocking on a FIFO or device and without following a link; only a
// regular file is accepted. The descriptor is left in blocking mode for the reads.
Status OpenRegularSource(const std::string& what, const std::string& from, Fd* out,
                         struct stat* st) {
  out->reset(
      Sys().open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
  if (out->get() < 0) {
    const int err = errno;
    if (err == ELOOP)
      return Status(kErrorAccessDenied, what + " " + from + ": a symbolic link, not a file");
    return PathError(what, from, err);
  }
  if (Sys().fstat(out->get(), st) != 0) return PathError("stat", from, errno);
  if (!S_ISREG(st->st_mode)) {
    const char* kind = S_ISDIR(st->st_mode)    ? "a folder"
                       : S_ISFIFO(st->st_mode) ? "a FIFO"
                       : S_ISSOCK(st->st_mode) ? "a socket"
                                               : "a device";
    return Status(kErrorAccessDenied, what + " " + from + ": " + kind + ", not a file");
  }
  const int flags = fcntl(out->get(), F_GETFL);
  if (flags < 0 || fcntl(out->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return PathError("open", from, errno);
  return Status::Ok();
}

// Copies every byte of in to out.
// Where the change is already made and reported, a folder that cannot be flushed fails nothing.
void SyncFolderOf(const std::string& path) { (void)FlushFolderOf(path); }

// Links temp to target without replacing; the temporary name goes either way.
Status PublishNoReplace(const std::string& temp, const std::string& target) {
  CrashPoint("link", target);
  int rc = Sys().link(temp.c_str(), target.c_str());
  int err = errno;
  CrashPoint("delete", temp);
  Sys().unlink(temp.c_str());
  if (rc != 0) {
    if (err == EEXIST)
      return Status(kErrorAlreadyExists, "move to " + target + ": the target exists");
    return PathError("create", target, err);
  }
  SyncFolderOf(target);
  return Status::Ok();
}

}  // namespace

namespace detail {

std::string TempNameFor(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  static std::random_device rd;
  return "." + name + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + "." +
         std::to_string(rd() % 100000) + std::string(kTempSuffix);
}

}  // namespace detail

// A temporary name beside a target, and a lock on its file for as long as it lives: the lock tells
// RemoveLeftoverTempFiles that the file is not a leftover.
struct StagedFile::Temp {
  std::string path;
  Fd fd;
};

StagedFile::StagedFile() = default;
StagedFile::StagedFile(StagedFile&&) noexcept = default;
StagedFile& StagedFile::operator=(StagedFile&&) noexcept = default;
StagedFile::~StagedFile() { Discard(); }

bool StagedFile::staged() const { return temp_ != nullptr && !temp_->path.empty(); }

void StagedFile::Discard() {
  if (!staged()) return;
  CrashPoint("delete", temp_->path);
  Sys().unlink(temp_->path.c_str());
  temp_.reset();
}

namespace {

// A new, exclusive, locked temporary file beside target. Returns the descriptor, or -1 with errno
// set.
int CreateTempBeside(const std::string& target, mode_t mode, std::string* temp_path,
                     bool crash_point = true) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TempName(target);
    if (crash_point) CrashPoint("create", name);
    Fd fd = CreateExclusive(name, mode, O_RDWR);
    if (fd.get() < 0) {
      if (errno != EEXIST) return -1;
      continue;
    }
    // A clean-up that took the name between the create and the lock removes it: take another.
    if (Sys().flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !StillNamed(fd.get(), name)) continue;
    *temp_path = name;
    return fd.release();
  }
  errno = EEXIST;
  return -1;
}

constexpr std::string_view kCopyStep = "copy to";

// Gives the copy out the owner and group of src_st, as far as this process may, as a move keeps
// them; *mode loses the set-user-id and set-group-id bits where the owner stays another account
// (the set-group-id bit alone where only the group does). False (errno set) on another failure.
bool KeepOwner(int out, const struct stat& src_st, mode_t* mode) {
  if (Sys().fchown(out, src_st.st_uid, src_st.st_gid) == 0) return true;
  if (errno != EPERM && errno != EINVAL) return false;
  // A member of the file's group may still give it that group.
  (void)Sys().fchown(out, static_cast<uid_t>(-1), src_st.st_gid);
  struct stat now {};
  if (Sys().fstat(out, &now) != 0) return false;
  if (now.st_uid != src_st.st_uid) *mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (now.st_gid != src_st.st_gid) *mode &= ~static_cast<mode_t>(S_ISGID);
  return true;
}

// Fills out with the source's bytes, mode and times (and, for a move, its owner and group) and
// syncs it: nullptr, or the step that failed (errno set).
const char* FillCopy(int src, const struct stat& src_st, int out, bool keep_owner = false) {
  if (!CopyAllBytes(src, out)) return kCopyStep.data();
  mode_t mode = src_st.st_mode & 07777;
  // The owner before the mode: a change of owner clears the set-id bits that the mode restores.
  if (keep_owner && !KeepOwner(out, src_st, &mode)) return "set the owner of";
  if (Sys().fchmod(out, mode) != 0) return "set the mode of";
  struct timespec times[2] = {src_st.st_atim, src_st.st_mtim};
  if (futimens(out, times) != 0) return "set the times of";
  if (Sys().fsync(out) != 0) return "sync";
  return nullptr;
}

// Writes a copy of the open source into a new temporary file beside target, with the source's
// mode and times, synced.
Status WriteTempCopy(int src, const struct stat& src_st, const std::string& from,
                     const std::string& target, std::string* temp_path, Fd* out) {
  out->reset(CreateTempBeside(target, (src_st.st_mode & 07777) | S_IWUSR, temp_path));
  if (out->get() < 0) return PathError("create a copy of " + from + " beside", target, errno);
  if (const char* step = FillCopy(src, src_st, out->get())) {
    const int err = errno;
    out->reset();
    CrashPoint("delete", *temp_path);
    Sys().unlink(temp_path->c_str());
    return PathError(step == kCopyStep ? "copy " + from + " to" : std::string(step), target, err);
  }
  return Status::Ok();
}

// fsync of the folder dir (O_PATH or not); false when it cannot be flushed.
bool SyncFolderAt(int dir) {
  Fd folder(Sys().openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  return folder.valid() && SyncFile(folder.get()) == 0;
}

Status NameTaken(const std::string& target) {
  return Status(kErrorAlreadyExists, "copy to " + target + ": the target exists");
}

// A new, exclusive, locked temporary file for name in the folder dir; not valid() with errno set.
Fd CreateLockedTempAt(int dir, const std::string& name, std::string* temp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = TempLeaf(name);
    Fd fd = CreateExclusiveAt(dir, candidate, 0600, O_RDWR);
    if (!fd.valid()) {
      if (errno != EEXIST) return fd;
      continue;
    }
    // A clean-up that took the name between the create and the lock removed it: take another.
    struct stat st {};
    if (Sys().flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || Sys().fstat(fd.get(), &st) != 0 ||
        st.st_nlink == 0) {
      continue;
    }
    *temp = std::move(candidate);
    return fd;
  }
  errno = EEXIST;
  return Fd();
}

// Where the file system has no unnamed files: the copy under a locked temporary name that every
// way out of here removes; a process killed meanwhile leaves it to RemoveLeftoverTempFiles.
Status CopyUnderTempName(int src, const struct stat& src_st, int dir, const std::string& name,
                         const std::string& target, bool keep_owner) {
  std::string temp;
  Fd out = CreateLockedTempAt(dir, name, &temp);
  if (!out.valid()) return PathError("create a copy beside", target, errno);
  const std::string temp_path = FolderPart(target) + "/" + temp;
  auto drop_temp = [&] {
    CrashPoint("delete", temp_path);
    (void)RemoveFileAt(dir, temp);
  };
  if (const char* step = FillCopy(src, src_st, out.get(), keep_owner)) {
    const int err = errno;
    drop_temp();
    return PathError(step, target, err);
  }
  CrashPoint("link", target);
  const int rc = Sys().linkat(dir, temp.c_str(), dir, name.c_str(), 0);
  const int err = errno;
  drop_temp();
  if (rc != 0) return err == EEXIST ? NameTaken(target) : PathError("create", target, err);
  return Status::Ok();
}

// Names the unnamed file fd name in dir, never replacing. Linking the descriptor itself needs a
// privilege; without it the link goes through the descriptor's /proc name.
int LinkUnnamed(int fd, int dir, const std::string& name) {
  if (Sys().linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return -1;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return Sys().linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
}

}  // namespace

Status CopyToNewName(int src, int dir, const std::string& name, const std::string& target,
                     bool keep_owner) {
  struct stat src_st {};
  if (Sys().fstat(src, &src_st) != 0) return PathError("copy to", target, errno);
  CrashPoint("create", target);
  Fd out(Sys().openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!out.valid()) {
    if (errno == EOPNOTSUPP || errno == EISDIR)
      return CopyUnderTempName(src, src_st, dir, name, target, keep_owner);
    return PathError("create", target, errno);
  }
  if (const char* step = FillCopy(src, src_st, out.get(), keep_owner))
    return PathError(step, target, errno);
  CrashPoint("link", target);
  if (LinkUnnamed(out.get(), dir, name) != 0)
    return errno == EEXIST ? NameTaken(target) : PathError("create", target, errno);
  return Status::Ok();
}

Status MoveByCopy(int from_dir, const std::string& from_leaf, const std::string& from_path,
                  int to_dir, const std::string& to_leaf, const std::string& to_path) {
  const std::string where = from_path + " to " + to_path;
  struct stat st {};
  if (Sys().fstatat(from_dir, from_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return PathError("move", from_path, errno);
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISLNK(st.st_mode)  ? "a symbolic link"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "a device";
    return Status(kErrorNotSameDevice,
                  "move " + where + ": only files move across file systems (" + kind + ")");
  }
  Fd src(Sys().openat(from_dir, from_leaf.c_str(),
                      O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
  struct stat opened {};
  if (!src.valid()) return PathError("move", from_path, errno);
  if (Sys().fstat(src.get(), &opened) != 0) return PathError("move", from_path, errno);
  if (!SameInode(opened, st)) return PathError("move " + where + ": the source", from_path, EBUSY);
  const int flags = fcntl(src.get(), F_GETFL);
  if (flags < 0 || fcntl(src.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return PathError("move", from_path, errno);
  if (Status copied = CopyToNewName(src.get(), to_dir, to_leaf, to_path, /*keep_owner=*/true);
      !copied.ok())
    return copied;
  (void)SyncFolderAt(to_dir);
  // The old name goes only while it still names the file copied: a newer one put there during
  // the copy stays, and the copy goes instead.
  CrashPoint("delete", from_path);
  struct stat now {};
  int err = 0;
  if (Sys().fstatat(from_dir, from_leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    err = errno;
  else if (!SameInode(now, st))
    err = EBUSY;
  else if (Sys().unlinkat(from_dir, from_leaf.c_str(), 0) != 0)
    err = errno;
  if (err != 0) {
    (void)Sys().unlinkat(to_dir, to_leaf.c_str(), 0);
    (void)SyncFolderAt(to_dir);
    return PathError("move " + where + ": remove the source", from_path, err);
  }
  (void)SyncFolderAt(from_dir);
  return Status::Ok();
}

namespace {

// A second name for the open source beside target, locked like a temporary copy. False when the
// file system cannot link it there (another file system, no hard links, a lock held elsewhere).
bool LinkTempBeside(int src, const std::string& from, const std::string& target,
                    std::string* temp_path, Fd* out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TempName(target);
    CrashPoint("link", name);
    if (Sys().link(from.c_str(), name.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    out->reset(
        Sys().open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
    struct stat linked {
    }, source{};
    const bool ours = out->get() >= 0 && Sys().flock(out->get(), LOCK_SH | LOCK_NB) == 0 &&
                      Sys().fstat(out->get(), &linked) == 0 && Sys().fstat(src, &source) == 0 &&
                      SameInode(linked, source) && StillNamed(out->get(), name);
    if (ours) {
      *temp_path = name;
      return true;
    }
    out->reset();
    CrashPoint("delete", name);
    Sys().unlink(name.c_str());
    return false;
  }
  return false;
}

// The open source copied to the new name to, its folder flushed. What earlier copies into that
// folder left when their process was killed goes first: it would fill the file system.
Status CopyIntoFolderOf(int src, const std::string& to, bool keep_owner = false) {
  const std::string folder = FolderPart(to);
  RemoveLeftoverTempFiles(folder);
  Fd dir(Sys().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir.valid()) return PathError("copy to", to, errno);
  Status copied = CopyToNewName(src, dir.get(), NamePart(to), to, keep_owner);
  if (copied.ok()) (void)SyncFile(dir.get());
  return copied;
}

Status MoveAcrossFileSystems(const std::string& from, const std::string& to) {
  const std::string to_folder = FolderPart(to);
  Fd from_dir(Sys().open(FolderPart(from).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!from_dir.valid()) return PathError("move", from, errno);
  Fd to_dir(Sys().open(to_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!to_dir.valid()) return PathError("move " + from + " to", to, errno);
  struct stat there {};
  if (Sys().fstatat(to_dir.get(), NamePart(to).c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
    return Status(kErrorAlreadyExists, "move to " + to + ": the target exists");
  RemoveLeftoverTempFiles(to_folder);
  return MoveByCopy(from_dir.get(), NamePart(from), from, to_dir.get(), NamePart(to), to);
}

// An existing target's second name backup: a hard link, or a synced copy where the file system
// has no hard links, with the owner, group and mode a link would have. Never replaces backup.
Status KeepBackup(const std::string& target, const std::string& backup) {
  CrashPoint("link", backup);
  if (Sys().link(target.c_str(), backup.c_str()) == 0) return Status::Ok();
  const int err = errno;
  if (err == EEXIST)
    return Status(kErrorAlreadyExists, "back up " + target + ": " + backup + " exists");
  if (err != EPERM && err != EMLINK && err != ENOTSUP && err != ENOSYS) {
    return PathError("back up " + target + " as", backup, err);
  }
  Fd src;
  struct stat st {};
  if (Status opened = OpenRegularSource("back up", target, &src, &st); !opened.ok()) return opened;
  return CopyIntoFolderOf(src.get(), backup, /*keep_owner=*/true);
}

}  // namespace

Status StagedFile::Stage(const std::string& from, const std::string& target, bool may_link) {
  Discard();
  Fd src;
  struct stat st {};
  Status opened = OpenRegularSource("copy", from, &src, &st);
  if (!opened.ok()) return opened;
  auto temp = std::make_unique<Temp>();
  temp_.reset();
  if (!(may_link && LinkTempBeside(src.get(), from, target, &temp->path, &temp->fd))) {
    Status written = WriteTempCopy(src.get(), st, from, target, &temp->path, &temp->fd);
    if (!written.ok()) return written;
  } else if (Sys().fsync(temp->fd.get()) != 0) {
    const int err = errno;
    temp_ = std::move(temp);
    Discard();
    return PathError("sync", from, err);
  }
  target_ = target;
  temp_ = std::move(temp);
  return Status::Ok();
}

Status StagedFile::PublishReplacing() {
  if (!staged()) return Status(kErrorInvalidHandle, "publish " + target_ + ": nothing staged");
  CrashPoint("rename", target_);
  if (Sys().rename(temp_->path.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    Discard();
    return PathError("replace", target_, err);
  }
  // rename() leaves both names when they are links of one file.
  if (EntryExists(temp_->path)) Sys().unlink(temp_->path.c_str());
  temp_->path.clear();
  temp_.reset();
  SyncFolderOf(target_);
  return Status::Ok();
}

Status StagedFile::PublishNoReplacing() {
  if (!staged()) return Status(kErrorInvalidHandle, "publish " + target_ + ": nothing staged");
  // The lock is held until the name is published; PublishNoReplace removes the temporary name.
  std::unique_ptr<Temp> temp = std::move(temp_);
  return PublishNoReplace(temp->path, target_);
}

Status MoveFileNoReplace(const std::string& from, const std::string& to) {
  struct stat st {};
  if (Sys().lstat(from.c_str(), &st) != 0) return PathError("move", from, errno);
  CrashPoint("rename", to);
  if (Sys().rename_noreplace(from.c_str(), to.c_str()) == 0) return Status::Ok();
  int err = errno;
  switch (err) {
    case EEXIST:
    case ENOTEMPTY:
      return Status(kErrorAlreadyExists, "move " + from + " to " + to + ": the target exists");
    case EXDEV:
      return MoveAcrossFileSystems(from, to);
    case EINVAL:
      // A file system without RENAME_NOREPLACE: link + unlink never replaces either.
      if (S_ISREG(st.st_mode) && Sys().link(from.c_str(), to.c_str()) == 0) {
        CrashPoint("delete", from);
        Sys().unlink(from.c_str());
        return Status::Ok();
      }
      if (errno == EEXIST)
        return Status(kErrorAlreadyExists, "move " + from + " to " + to + ": the target exists");
      return PathError("move " + from + " to", to, errno);
    default:
      return PathError("move " + from + " to", to, err);
  }
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  if (Sys().rename(from.c_str(), to.c_str()) != 0)
    return PathError("rename " + from + " to", to, errno);
  return Status::Ok();
}

Status FlushFolderOf(const std::string& path) {
  const std::string folder = FolderPart(path);
  Fd dir(Sys().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir.get() < 0 || Sys().fsync(dir.get()) != 0) {
    return PathError("flush the folder of " + path + ":", folder, errno);
  }
  return Status::Ok();
}

Status CopyFile(const std::string& from, const std::string& to, bool replace) {
  struct stat source {};
  if (Sys().stat(from.c_str(), &source) != 0) return PathError("copy", from, errno);
  struct stat target {};
  if (Sys().stat(to.c_str(), &target) == 0) {
    if (!replace) return Status(kErrorFileExists, "copy to " + to + ": the target exists");
    if (!S_ISREG(target.st_mode) || platform::Sys().access(to.c_str(), W_OK) != 0) {
      return Status(kErrorAccessDenied, "copy to " + to + ": the target cannot be replaced");
    }
    if (SameInode(target, source)) {
      return Status(kErrorSharingViolation, "copy " + from + " to " + to + ": the same file");
    }
  }
  CrashPoint("copy", to);
  if (!replace) {
    Fd src;
    struct stat st {};
    if (Status opened = OpenRegularSource("copy", from, &src, &st); !opened.ok()) return opened;
    return CopyIntoFolderOf(src.get(), to);
  }
  StagedFile staged;
  Status written = staged.Stage(from, to, /*may_link=*/false);
  if (!written.ok()) return written;
  return staged.PublishReplacing();
}

// No crash points of its own: the caller's one stands for the whole replacement, which a crash
// leaves at most an unlocked temporary file of (RemoveLeftoverTempFiles removes it).
struct FileReplacement::Temp {
  std::string path;
  Fd fd;
};

FileReplacement::FileReplacement() = default;
FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;
FileReplacement& FileReplacement::operator=(FileReplacement&&) noexcept = default;
FileReplacement::~FileReplacement() { Discard(); }

int FileReplacement::fd() const { return temp_ == nullptr ? -1 : temp_->fd.get(); }

const std::string& FileReplacement::temp_path() const {
  static const std::string kNone;
  return temp_ == nullptr ? kNone : temp_->path;
}

void FileReplacement::Discard() {
  if (temp_ == nullptr) return;
  (void)temp_->fd.reset();
  Sys().unlink(temp_->path.c_str());
  temp_.reset();
}

Status FileReplacement::Begin(const std::string& target, const ReplaceOptions& options) {
  Discard();
  target_ = target;
  options_ = options;
  struct stat old {};
  const bool replaces = Sys().stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // Only the owner may open it until it has its final mode: a descriptor opened meanwhile would
  // read all that is written after.
  const mode_t create_mode = options.exact_mode || replaces ? 0600 : options.new_mode;
  auto temp = std::make_unique<Temp>();
  temp->fd.reset(CreateTempBeside(target, create_mode, &temp->path, /*crash_point=*/false));
  if (!temp->fd.valid()) return PathError("write", target, errno);
  temp_ = std::move(temp);
  auto fail = [&](int err) {
    Discard();
    return PathError("write", target, err);
  };
  const int fd = temp_->fd.get();
  if (options.exact_mode) {
    if (Sys().fchmod(fd, options.new_mode & 07777) != 0) return fail(errno);
  } else if (replaces) {
    // The owner first: a change of owner clears the set-id bits that the mode then restores.
    if (Sys().fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) return fail(errno);
    if (Sys().fchmod(fd, old.st_mode & 07777) != 0) return fail(errno);
  }
  return Status::Ok();
}

Status FileReplacement::Write(std::string_view bytes) {
  if (temp_ == nullptr) return Status(kErrorInvalidHandle, "write " + target_ + ": not begun");
  if (WriteAll(temp_->fd.get(), bytes)) return Status::Ok();
  const int err = errno;
  Discard();
  return PathError("write", target_, err);
}

Status FileReplacement::Commit() {
  if (temp_ == nullptr) return Status(kErrorInvalidHandle, "write " + target_ + ": not begun");
  auto fail = [&](int err) {
    Discard();
    return PathError("write", target_, err);
  };
  // Flushed before the rename in every case, so that no power cut leaves the target with
  // contents not yet written.
  if (SyncFile(temp_->fd.get()) != 0) return fail(errno);
  // Renamed while still locked, so that no clean-up takes it for a leftover.
  if (Sys().rename(temp_->path.c_str(), target_.c_str()) != 0) return fail(errno);
  temp_->path.clear();
  // The bytes are on disk and named: what the close says changes nothing.
  (void)temp_->fd.reset();
  temp_.reset();
  if (options_.flush_folder) SyncFolderOf(target_);
  return Status::Ok();
}

Status ReplaceFileContents(const std::string& target, std::string_view bytes,
                           const ReplaceOptions& options) {
  FileReplacement replacement;
  if (Status st = replacement.Begin(target, options); !st.ok()) return st;
  if (Status st = replacement.Write(bytes); !st.ok()) return st;
  return replacement.Commit();
}

Status ReplaceFileKeepingBackup(const std::string& from, const std::string& target,
                                const std::string& backup, bool* backed_up) {
  *backed_up = false;
  struct stat old {};
  const bool replacing = Sys().lstat(target.c_str(), &old) == 0;
  if (replacing && S_ISDIR(old.st_mode))
    return Status(kErrorAccessDenied, "replace " + target + ": a folder");
  // A run ended after linking the new file in already put it there.
  struct stat source {};
  if (replacing && Sys().lstat(from.c_str(), &source) == 0 && SameInode(source, old))
    return Status::Ok();
  StagedFile staged;
  Status st = staged.Stage(from, target, /*may_link=*/true);
  if (!st.ok()) return st;
  if (!replacing) return staged.PublishNoReplacing();
  st = KeepBackup(target, backup);
  if (!st.ok()) return st;
  st = staged.PublishReplacing();
  if (!st.ok()) {
    // The old file never left its name; its second name goes again.
    CrashPoint("delete", backup);
    Sys().unlink(backup.c_str());
    return st;
  }
  *backed_up = true;
  return Status::Ok();
}

void RemoveLeftoverTempFiles(const std::string& folder) {
  DIR* dir = Sys().opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    if (IsTempName(e->d_name)) names.emplace_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    Fd fd(Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
    struct stat st {};
    if (fd.get() < 0 || Sys().fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A live writer holds its lock; the lock of a killed one went with its process.
    if (Sys().flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !StillNamed(fd.get(), path)) continue;
    CrashPoint("delete", path);
    Sys().unlink(path.c_str());
  }
}

void RemoveLeftoverTempFiles(const CheckedFolder& folder) {
  std::vector<BeneathEntry> entries;
  if (!folder.List("", &entries).ok()) return;
  for (const BeneathEntry& e : entries) {
    if (e.kind != BeneathEntry::Kind::kFile || !IsTempName(e.name)) continue;
    Fd fd;
    struct stat st {
    }, named{};
    if (!folder.OpenForRead(e.name, &fd, &st, ReadOwner::kAny).ok()) continue;
    if (Sys().flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (!folder.Stat(e.name, &named).ok() || !SameInode(st, named)) continue;
    (void)folder.DeleteFile(e.name);
  }
}

Status DeleteFile(const std::string& path) {
  struct stat st {};
  if (Sys().lstat(path.c_str(), &st) != 0) return PathError("delete", path, errno);
  if (S_ISDIR(st.st_mode)) return Status(kErrorAccessDenied, "delete " + path + ": a folder");
  CrashPoint("delete", path);
  if (Sys().unlink(path.c_str()) != 0) return PathError("delete", path, errno);
  return Status::Ok();
}

Status RemoveFolder(const std::string& path) {
  CrashPoint("remove folder", path);
  if (Sys().rmdir(path.c_str()) != 0) return PathError("remove folder", path, errno);
  return Status::Ok();
}

bool FileInUse(const std::string& path) {
  Fd fd(Sys().open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  if (fd.get() < 0) return errno != ENOENT && errno != ENOTDIR;
  return Sys().flock(fd.get(), LOCK_EX | LOCK_NB) != 0;  // the lock goes with the descriptor
}

Status GetFileInfo(const std::string& path, FileInfo* out) {
  struct stat st {};
  if (Sys().stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  FileInfo info;
  if (S_ISDIR(st.st_mode)) {
    info.attributes |= kAttrDirectory;
  } else if (!S_ISREG(st.st_mode)) {
    info.attributes |= kAttrDevice;
  } else {
    info.attributes |= kAttrArchive;
    info.size = static_cast<std::uint64_t>(st.st_size);
  }
  if ((st.st_mode & S_IWUSR) == 0) info.attributes |= kAttrReadOnly;
  std::string name = NamePart(path);
  if (!name.empty() && name.front() == '.' && name != "." && name != "..")
    info.attributes |= kAttrHidden;
  info.mtime_unix = st.st_mtim.tv_sec;
  info.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  *out = info;
  return Status::Ok();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return Sys().stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(const std::string& path) {
  struct stat st {};
  return Sys().stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool EntryExists(const std::string& path) {
  struct stat st {};
  return Sys().lstat(path.c_str(), &st) == 0;
}

bool RegularFileEntry(const std::string& path) {
  struct stat st {};
  return Sys().lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<TDateTime> FileModifiedTime(const std::string& path) {
  struct stat st {};
  if (Sys().stat(path.c_str(), &st) != 0) return std::nullopt;
  return FromUnixTime(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9 / 86400.0;
}

std::int64_t FileDosDateTime(const std::string& path) {
  struct stat st {};
  if (Sys().stat(path.c_str(), &st) != 0) return -1;
  std::optional<std::uint32_t> dos = DateTimeToDosDateTime(FromUnixTime(st.st_mtim.tv_sec));
  return dos ? static_cast<std::int64_t>(*dos) : -1;
}

}  // namespace platform
