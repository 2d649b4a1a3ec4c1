// Descriptor-level file I/O with the system's quirks handled once: EINTR retried, short reads and
// writes continued, descriptors closed on exec and on every path. Everything goes through the
// system call table (sys_calls.h). Failures leave errno set; nothing here reports success for a
// byte it did not move.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/descriptor.h"

namespace platform {

// Whether two stat results are of one file (device and inode).
inline bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// open(2) with O_CLOEXEC added; not valid() with errno set on failure.
Descriptor OpenFile(const std::string& path, int flags, mode_t mode = 0);
// openat(2) relative to the folder descriptor `dir`, likewise.
Descriptor OpenFileAt(int dir, const std::string& name, int flags, mode_t mode = 0);

// A new file, never an existing one and never through a symbolic link (O_CREAT | O_EXCL |
// O_NOFOLLOW); `access` is O_WRONLY or O_RDWR, with any extra flags.
Descriptor CreateExclusive(const std::string& path, mode_t mode, int access = O_WRONLY);
Descriptor CreateExclusiveAt(int dir, const std::string& name, mode_t mode, int access = O_WRONLY);

// One read(2): the bytes read (0 at the end), -1 with errno set.
[[nodiscard]] ssize_t ReadSome(int fd, void* buffer, std::size_t count);
// Reads until `count` bytes or the end of the file: the bytes read, -1 with errno set.
[[nodiscard]] ssize_t ReadFull(int fd, void* buffer, std::size_t count);
// Reads to the end of the file, appending to *out; false with errno set.
[[nodiscard]] bool ReadAll(int fd, std::string* out);
// Writes every byte; a write that moves nothing fails with ENOSPC. False with errno set.
[[nodiscard]] bool WriteAll(int fd, std::string_view data);
// The same, telling how far it got: the bytes written, all of them unless *err (0 on success) is
// set to the errno of the failure.
[[nodiscard]] std::size_t WriteFull(int fd, const void* buffer, std::size_t count, int* err);
// Writes `data` at the end of the file `path`, creating it with `mode` when missing (never
// emptying it), whole or not at all: what a failed write left of it is cut off again. 0, or the
// errno of the open, write or close that failed. *torn (when given) is set when a part of `data`
// stayed at the end because it could not be cut off.
[[nodiscard]] int AppendToFile(const std::string& path, std::string_view data, mode_t mode,
                               bool* torn = nullptr);
// Copies the rest of `in` to `out`: copy_file_range where the kernel can, reads and writes
// otherwise. False with errno set.
[[nodiscard]] bool CopyAllBytes(int in, int out);
// The same on a descriptor open for appending (O_APPEND); the descriptor stays open.
[[nodiscard]] int AppendToDescriptor(int fd, std::string_view data, bool* torn = nullptr);
// flock(2) (LOCK_EX, LOCK_SH, LOCK_UN, with LOCK_NB), retried on EINTR: 0, or -1 with errno set.
[[nodiscard]] int LockFile(int fd, int operation);
// mkdir(2), the process's file-creation mask applying: 0, or -1 with errno set.
[[nodiscard]] int MakeFolder(const std::string& path, mode_t mode);
// chmod(2): 0, or -1 with errno set.
[[nodiscard]] int ChangeMode(const std::string& path, mode_t mode);
// Removes the file (not a folder) `name` of the folder descriptor `dir`: 0, or -1 with errno set.
[[nodiscard]] int RemoveFileAt(int dir, const std::string& name);
// The names in the folder `path`, without "." and "..", in the order the file system lists them;
// false with errno set.
[[nodiscard]] bool ListFolder(const std::string& path, std::vector<std::string>* names);
// Calls each for every entry of the open folder listing dir but "." and "..", then closes it: 0, or
// the errno of the read that failed.
[[nodiscard]] int EachFolderEntry(DIR* dir, const std::function<void(const dirent&)>& each);
// fsync(2), retried on EINTR: 0, or -1 with errno set.
[[nodiscard]] int SyncFile(int fd);
// The whole of the file `path` (extra open flags such as O_NOFOLLOW); false with errno set.
[[nodiscard]] bool ReadFile(const std::string& path, std::string* out, int extra_flags = 0);

}  // namespace platform
