#include "platform/os/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include "platform/core/crash_point.h"
#include "platform/os/dos_time.h"
#include "platform/os/os_util.h"
#include "platform/os/system_error.h"

namespace platform {
namespace {

using detail::FolderPart;

int RealRenameNoReplace(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

std::atomic<RenameNoReplaceFn> g_rename{&RealRenameNoReplace};

// Closes a descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string NamePart(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new, exclusive temporary file beside target. Returns the descriptor, or -1 with errno set.
int CreateTempBeside(const std::string& target, mode_t mode, std::string* temp_path) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = FolderPart(target) + "/." + NamePart(target) + "." +
                       std::to_string(getpid()) + "." + std::to_string(counter++) + "." +
                       std::to_string(rd() % 100000) + ".tmp";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      *temp_path = name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Copies every byte of in to out.
bool CopyBytes(int in, int out) {
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 20, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    break;  // fall back to read and write
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!detail::WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n)))) return false;
  }
}

void SyncFolderOf(const std::string& path) {
  Fd dir(::open(FolderPart(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)fsync(dir.get());
}

// Writes a copy of the open source into a new temporary file beside target, with the source's
// mode and times, synced. On success *temp_path names it.
Status WriteTempCopy(int src, const struct stat& src_st, const std::string& from,
                     const std::string& target, std::string* temp_path) {
  mode_t mode = src_st.st_mode & 07777;
  Fd out(CreateTempBeside(target, mode | S_IWUSR, temp_path));
  if (out.get() < 0) return PathError("create a copy of " + from + " beside", target, errno);
  auto fail = [&](const std::string& what, int err) {
    out.Close();
    ::unlink(temp_path->c_str());
    return PathError(what, target, err);
  };
  if (!CopyBytes(src, out.get())) return fail("copy " + from + " to", errno);
  if (fchmod(out.get(), mode) != 0) return fail("set the mode of", errno);
  struct timespec times[2] = {src_st.st_atim, src_st.st_mtim};
  if (futimens(out.get(), times) != 0) return fail("set the times of", errno);
  if (fsync(out.get()) != 0) return fail("sync", errno);
  if (out.Close() != 0) return fail("close", errno);
  return Status::Ok();
}

// Links temp to target without replacing; the temporary name goes either way.
Status PublishNoReplace(const std::string& temp, const std::string& target) {
  int rc = ::link(temp.c_str(), target.c_str());
  int err = errno;
  ::unlink(temp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return Status(kErrorAlreadyExists, "move to " + target + ": the target exists");
    return PathError("create", target, err);
  }
  SyncFolderOf(target);
  return Status::Ok();
}

Status MoveAcrossFileSystems(const std::string& from, const std::string& to) {
  Fd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (src.get() < 0) return PathError("open", from, errno);
  struct stat st {};
  if (fstat(src.get(), &st) != 0) return PathError("stat", from, errno);
  if (!S_ISREG(st.st_mode)) {
    return Status(kErrorNotSameDevice, "move " + from + " to " + to + ": only files move across file systems");
  }
  if (::access(to.c_str(), F_OK) == 0) return Status(kErrorAlreadyExists, "move to " + to + ": the target exists");
  std::string temp;
  Status st_copy = WriteTempCopy(src.get(), st, from, to, &temp);
  if (!st_copy.ok()) return st_copy;
  Status published = PublishNoReplace(temp, to);
  if (!published.ok()) return published;
  if (::unlink(from.c_str()) != 0) {
    // Keep one copy only: the source stays, the new one goes.
    int err = errno;
    ::unlink(to.c_str());
    return PathError("remove the moved source", from, err);
  }
  SyncFolderOf(from);
  return Status::Ok();
}

}  // namespace

RenameNoReplaceFn SetRenameNoReplaceForTesting(RenameNoReplaceFn fn) {
  return g_rename.exchange(fn != nullptr ? fn : &RealRenameNoReplace);
}

Status MoveFileNoReplace(const std::string& from, const std::string& to) {
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) return PathError("move", from, errno);
  CrashPoint("move");
  if (g_rename.load()(from.c_str(), to.c_str()) == 0) return Status::Ok();
  int err = errno;
  switch (err) {
    case EEXIST:
    case ENOTEMPTY:
      return Status(kErrorAlreadyExists, "move " + from + " to " + to + ": the target exists");
    case EXDEV:
      return MoveAcrossFileSystems(from, to);
    case EINVAL:
      // A file system without RENAME_NOREPLACE: link + unlink never replaces either.
      if (S_ISREG(st.st_mode) && ::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return Status::Ok();
      }
      if (errno == EEXIST) return Status(kErrorAlreadyExists, "move " + from + " to " + to + ": the target exists");
      return PathError("move " + from + " to", to, errno);
    default:
      return PathError("move " + from + " to", to, err);
  }
}

Status CopyFile(const std::string& from, const std::string& to, bool replace) {
  Fd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) return PathError("copy", from, errno);
  struct stat st {};
  if (fstat(src.get(), &st) != 0) return PathError("stat", from, errno);
  if (!S_ISREG(st.st_mode)) return Status(kErrorAccessDenied, "copy " + from + ": not a file");
  CrashPoint("copy");
  struct stat target {};
  if (stat(to.c_str(), &target) == 0) {
    if (!replace) return Status(kErrorFileExists, "copy to " + to + ": the target exists");
    if (!S_ISREG(target.st_mode) || access(to.c_str(), W_OK) != 0) {
      return Status(kErrorAccessDenied, "copy to " + to + ": the target cannot be replaced");
    }
    if (target.st_dev == st.st_dev && target.st_ino == st.st_ino) {
      return Status(kErrorSharingViolation, "copy " + from + " to " + to + ": the same file");
    }
  }
  std::string temp;
  Status written = WriteTempCopy(src.get(), st, from, to, &temp);
  if (!written.ok()) return written;
  if (!replace) return PublishNoReplace(temp, to);
  // Replacing a copy target is the job here, so a plain rename is right.
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return PathError("replace", to, err);
  }
  SyncFolderOf(to);
  return Status::Ok();
}

Status DeleteFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return PathError("delete", path, errno);
  if (S_ISDIR(st.st_mode)) return Status(kErrorAccessDenied, "delete " + path + ": a folder");
  CrashPoint("delete");
  if (::unlink(path.c_str()) != 0) return PathError("delete", path, errno);
  return Status::Ok();
}

Status RemoveFolder(const std::string& path) {
  CrashPoint("remove folder");
  if (::rmdir(path.c_str()) != 0) return PathError("remove folder", path, errno);
  return Status::Ok();
}

bool FileInUse(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return errno != ENOENT && errno != ENOTDIR;
  return flock(fd.get(), LOCK_EX | LOCK_NB) != 0;  // the lock goes with the descriptor
}

Status GetFileInfo(const std::string& path, FileInfo* out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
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
  if (!name.empty() && name.front() == '.' && name != "." && name != "..") info.attributes |= kAttrHidden;
  info.mtime_unix = st.st_mtim.tv_sec;
  info.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  *out = info;
  return Status::Ok();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool EntryExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::optional<TDateTime> FileModifiedTime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FromUnixTime(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9 / 86400.0;
}

std::int64_t FileDosDateTime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  std::optional<std::uint32_t> dos = DateTimeToDosDateTime(FromUnixTime(st.st_mtim.tv_sec));
  return dos ? static_cast<std::int64_t>(*dos) : -1;
}

}  // namespace platform
