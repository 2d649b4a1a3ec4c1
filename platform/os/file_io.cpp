/*
 * Wraps the system calls reached through Sys() so that callers see whole operations: calls
 * interrupted by signals are repeated, reads and writes loop until done or at the end, and every
 * descriptor opened here is close-on-exec. WriteFull tracks progress and the error; WriteAll and
 * AppendToDescriptor build on it. AppendToDescriptor uses the count WriteFull returns to cut a
 * partial record back off the file, and AppendToFile adds the open and close around it. Folder
 * listings and whole-file reads also report failure through errno.
 */
#include "platform/os/file_io.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// The call again while it is interrupted by a signal.
template <typename Call>
auto RetryOnEintr(Call call) {
  for (;;) {
    auto result = call();
    // errno is read only when the call returned -1, so a stale EINTR never repeats a call that
    // succeeded.
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace

Descriptor OpenFile(const std::string& path, int flags, mode_t mode) {
  // O_CLOEXEC is always added, so a program started by exec never inherits the descriptor.
  return Descriptor(
      RetryOnEintr([&] { return Sys().open(path.c_str(), flags | O_CLOEXEC, mode); }));
}

Descriptor OpenFileAt(int dir, const std::string& name, int flags, mode_t mode) {
  return Descriptor(
      RetryOnEintr([&] { return Sys().openat(dir, name.c_str(), flags | O_CLOEXEC, mode); }));
}

Descriptor CreateExclusive(const std::string& path, mode_t mode, int access) {
  return OpenFile(path, access | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

Descriptor CreateExclusiveAt(int dir, const std::string& name, mode_t mode, int access) {
  return OpenFileAt(dir, name, access | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

ssize_t ReadSome(int fd, void* buffer, std::size_t count) {
  return RetryOnEintr([&] { return Sys().read(fd, buffer, count); });
}

ssize_t ReadFull(int fd, void* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ReadSome(fd, static_cast<char*>(buffer) + done, count - done);
    if (n < 0) return -1;
    // At end of file the shorter total comes back; callers compare it with count.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool ReadAll(int fd, std::string* out) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ReadSome(fd, buffer, sizeof buffer);
    // On failure *out keeps whatever was already appended.
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<std::size_t>(n));
  }
}

std::size_t WriteFull(int fd, const void* buffer, std::size_t count, int* err) {
  *err = 0;
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = RetryOnEintr(
        [&] { return Sys().write(fd, static_cast<const char*>(buffer) + done, count - done); });
    // A write that returns 0 would loop forever, so it counts as ENOSPC.
    if (n <= 0) {
      *err = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool WriteAll(int fd, std::string_view data) {
  int err = 0;
  (void)WriteFull(fd, data.data(), data.size(), &err);
  // errno is set even on success, to 0.
  errno = err;
  return err == 0;
}

bool CopyAllBytes(int in, int out) {
  for (;;) {
    // Up to 1 MiB a call; 0 means in has nothing left.
    ssize_t n = Sys().copy_file_range(in, out, 1 << 20);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errnos mean the kernel cannot copy between these files, so the loop falls back to
    // reads and writes; any other failure is final.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    break;  // fall back to read and write
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ReadSome(in, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return false;
    if (!WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n)))) return false;
  }
}

int AppendToDescriptor(int fd, std::string_view data, bool* torn) {
  if (torn != nullptr) *torn = false;
  // With O_APPEND one write puts the whole record at the end; a disk that takes only part of it
  // (full, a quota) leaves a short write, which is cut off again so that the next record does
  // not continue a torn one.
  int err = 0;
  const std::size_t written = WriteFull(fd, data.data(), data.size(), &err);
  // Nothing to cut on success or when no byte was written.
  if (err != 0 && written > 0) {
    // After an O_APPEND write the offset sits just past the bytes written, so end minus written is
    // where the record began: a 100-byte file taking 40 of 60 bytes has end 140 and is cut back to
    // 100.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    const bool cut =
        end >= static_cast<off_t>(written) &&
        RetryOnEintr([&] { return Sys().ftruncate(fd, end - static_cast<off_t>(written)); }) == 0;
    if (!cut && torn != nullptr) *torn = true;
  }
  // The write's errno is returned even when the cut succeeded.
  return err;
}

int AppendToFile(const std::string& path, std::string_view data, mode_t mode, bool* torn) {
  if (torn != nullptr) *torn = false;
  Descriptor fd = OpenFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY, mode);
  if (!fd.valid()) return errno;
  const int err = AppendToDescriptor(fd.get(), data, torn);
  // A close that fails may have lost the bytes (NFS, a full disk): that is a failed append.
  if (fd.reset() != 0 && err == 0) return errno;
  return err;
}

int LockFile(int fd, int operation) {
  return RetryOnEintr([&] { return Sys().flock(fd, operation); });
}

int MakeFolder(const std::string& path, mode_t mode) { return Sys().mkdir(path.c_str(), mode); }

int ChangeMode(const std::string& path, mode_t mode) { return Sys().chmod(path.c_str(), mode); }

int RemoveFileAt(int dir, const std::string& name) { return Sys().unlinkat(dir, name.c_str(), 0); }

int EachFolderEntry(DIR* dir, const std::function<void(const dirent&)>& each) {
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; clearing errno first tells them apart.
    errno = 0;
    const dirent* e = readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") each(*e);
  }
  // dir is closed on every path, so the caller must not use it afterwards.
  closedir(dir);
  return err;
}

bool ListFolder(const std::string& path, std::vector<std::string>* names) {
  // On failure names may still hold the entries read before it.
  names->clear();
  DIR* dir = Sys().opendir(path.c_str());
  if (dir == nullptr) return false;
  const int err = EachFolderEntry(dir, [&](const dirent& e) { names->emplace_back(e.d_name); });
  errno = err;
  return err == 0;
}

int SyncFile(int fd) {
  return RetryOnEintr([&] { return Sys().fsync(fd); });
}

bool ReadFile(const std::string& path, std::string* out, int extra_flags) {
  Descriptor fd = OpenFile(path, O_RDONLY | extra_flags);
  // ReadAll appends, so existing contents of *out stay ahead of the file's bytes.
  return fd.valid() && ReadAll(fd.get(), out);
}

}  // namespace platform
