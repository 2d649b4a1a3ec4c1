// The system calls the layer makes on files, folders, folder watches, libraries and signals, in
// one table. Every primitive below and in files.h calls through it, so that a test can replace one
// entry (ScopedSysCalls) and make the N-th write short, a truncation fail, a rename cross file
// systems, an open fail with ENOSPC or any call return EINTR, and see what the caller makes of it.
//
// Each entry behaves as its system call: -1 (or nullptr) with errno set on failure.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace platform {

struct SysCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int dir, const char* name, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buffer, std::size_t count);
  ssize_t (*write)(int fd, const void* buffer, std::size_t count);
  int (*close)(int fd);
  int (*fsync)(int fd);
  ssize_t (*copy_file_range)(int in, int out, std::size_t count);
  int (*rename_noreplace)(const char* from, const char* to);  // renameat2, RENAME_NOREPLACE
  int (*rename)(const char* from, const char* to);            // replaces what has the name
  int (*link)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*unlinkat)(int dir, const char* name, int flags);
  int (*stat)(const char* path, struct stat* out);
  int (*lstat)(const char* path, struct stat* out);
  ssize_t (*readlink)(const char* path, char* buffer, std::size_t size);
  int (*fstat)(int fd, struct stat* out);
  int (*chmod)(const char* path, mode_t mode);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*chown)(const char* path, uid_t owner, gid_t group);
  int (*access)(const char* path, int mode);
  int (*flock)(int fd, int operation);
  int (*mkdir)(const char* path, mode_t mode);
  int (*rmdir)(const char* path);
  DIR* (*opendir)(const char* path);
  int (*inotify_init)(int flags);
  int (*inotify_add_watch)(int fd, const char* path, std::uint32_t mask);
  void* (*dlopen)(const char* path, int flags);
  void* (*dlsym)(void* library, const char* name);
  int (*dlclose)(void* library);
  int (*sigaction)(int signal, const struct sigaction* action, struct sigaction* old);
  int (*ftruncate)(int fd, off_t length);
  // The calls relative to folder descriptors that the walks beneath a checked folder make.
  int (*fstatat)(int dir, const char* name, struct stat* out, int flags);
  int (*mkdirat)(int dir, const char* name, mode_t mode);
  int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  // linkat(2); with AT_EMPTY_PATH an open file (one made with O_TMPFILE by openat) gets a name.
  int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
  DIR* (*fdopendir)(int fd);
  // openat2(2) with `resolve` (RESOLVE_* flags); -1 with ENOSYS where the kernel lacks it.
  int (*openat2)(int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve);
  // The access and modification times of an open file (a copy that keeps its source's).
  int (*futimens)(int fd, const struct timespec times[2]);
  // Extended attributes (a folder's access ACL); getxattr follows links, as /proc/self/fd needs.
  ssize_t (*getxattr)(const char* path, const char* name, void* value, std::size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, std::size_t size);
};

// The table in force. Any thread.
const SysCalls& Sys();
// The real calls, for a test table to start from and forward to.
const SysCalls& RealSysCalls();

// Puts `calls` in force for its lifetime (tests). The table must outlive the scope; scopes nest.
class ScopedSysCalls {
 public:
  explicit ScopedSysCalls(const SysCalls& calls);
  ~ScopedSysCalls();
  ScopedSysCalls(const ScopedSysCalls&) = delete;
  ScopedSysCalls& operator=(const ScopedSysCalls&) = delete;

 private:
  const SysCalls* old_;
};

}  // namespace platform
