/*
 * Binds every entry of the system-call table to the real call and keeps an atomic pointer to the
 * table in force. Sys() reads that pointer on each call, so a table swapped in takes effect on the
 * very next call made through it. ScopedSysCalls swaps a table in and puts the previous one back
 * when it ends, so scopes that end in reverse order unwind to the table that was in force before
 * them.
 */
#include "platform/os/sys_calls.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

// Lambdas without captures convert to the plain function pointers the fields hold; C++20
// designated initializers must follow the field order of SysCalls.
const SysCalls kReal = {
    .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    .openat = [](int dir, const char* name, int flags,
                 mode_t mode) { return ::openat(dir, name, flags, mode); },
    .read = [](int fd, void* buffer, std::size_t count) { return ::read(fd, buffer, count); },
    .write = [](int fd, const void* buffer,
                std::size_t count) { return ::write(fd, buffer, count); },
    .close = [](int fd) { return ::close(fd); },
    .fsync = [](int fd) { return ::fsync(fd); },
    .copy_file_range =
        [](int in, int out, std::size_t count) {
          // Null offsets make the copy use and advance both descriptors' own file offsets; it
          // returns the bytes copied, 0 at the end of input.
          return ::copy_file_range(in, nullptr, out, nullptr, count, 0);
        },
    .rename_noreplace =
        [](const char* from, const char* to) {
          // With RENAME_NOREPLACE the call fails with EEXIST when `to` exists, where plain rename
          // would replace it.
          return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
        },
    .rename = [](const char* from, const char* to) { return ::rename(from, to); },
    .link = [](const char* from, const char* to) { return ::link(from, to); },
    .unlink = [](const char* path) { return ::unlink(path); },
    .unlinkat = [](int dir, const char* name, int flags) { return ::unlinkat(dir, name, flags); },
    .stat = [](const char* path, struct stat* out) { return ::stat(path, out); },
    .lstat = [](const char* path, struct stat* out) { return ::lstat(path, out); },
    .readlink = [](const char* path, char* buffer,
                   std::size_t size) { return ::readlink(path, buffer, size); },
    .fstat = [](int fd, struct stat* out) { return ::fstat(fd, out); },
    .chmod = [](const char* path, mode_t mode) { return ::chmod(path, mode); },
    .fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
    .fchown = [](int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); },
    .chown = [](const char* path, uid_t owner, gid_t group) { return ::chown(path, owner, group); },
    .access = [](const char* path, int mode) { return ::access(path, mode); },
    .flock = [](int fd, int operation) { return ::flock(fd, operation); },
    .mkdir = [](const char* path, mode_t mode) { return ::mkdir(path, mode); },
    .rmdir = [](const char* path) { return ::rmdir(path); },
    .opendir = [](const char* path) { return ::opendir(path); },
    .inotify_init = [](int flags) { return ::inotify_init1(flags); },
    .inotify_add_watch = [](int fd, const char* path,
                            std::uint32_t mask) { return ::inotify_add_watch(fd, path, mask); },
    .dlopen = [](const char* path, int flags) { return ::dlopen(path, flags); },
    .dlsym = [](void* library, const char* name) { return ::dlsym(library, name); },
    .dlclose = [](void* library) { return ::dlclose(library); },
    .sigaction = [](int signal, const struct sigaction* action,
                    struct sigaction* old) { return ::sigaction(signal, action, old); },
    .ftruncate = [](int fd, off_t length) { return ::ftruncate(fd, length); },
    .fstatat = [](int dir, const char* name, struct stat* out,
                  int flags) { return ::fstatat(dir, name, out, flags); },
    .mkdirat = [](int dir, const char* name, mode_t mode) { return ::mkdirat(dir, name, mode); },
    .renameat2 = [](int from_dir, const char* from, int to_dir, const char* to,
                    unsigned flags) { return ::renameat2(from_dir, from, to_dir, to, flags); },
    .linkat = [](int from_dir, const char* from, int to_dir, const char* to,
                 int flags) { return ::linkat(from_dir, from, to_dir, to, flags); },
    .fdopendir = [](int fd) { return ::fdopendir(fd); },
    .openat2 =
        [](int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
#ifdef SYS_openat2
          // Zeroed first, so no field is left with stray bytes for the kernel to read.
          struct open_how how {};
          how.flags = static_cast<std::uint64_t>(flags);
          // The mode is kept only when flags hold a bit of O_CREAT or O_TMPFILE; openat2 refuses a
          // nonzero mode otherwise, where openat ignores it.
          how.mode = flags & (O_CREAT | O_TMPFILE) ? mode : 0;
          how.resolve = resolve;
          // The size tells the kernel which layout of open_how is passed; syscall returns long,
          // narrowed back to the descriptor's int.
          return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
#else
          (void)dir, (void)path, (void)flags, (void)mode, (void)resolve;
          // Built without the call number, the entry fails just as an older kernel does, so
          // callers need only one fallback path.
          errno = ENOSYS;
          return -1;
#endif
        },
    .futimens = [](int fd, const struct timespec times[2]) { return ::futimens(fd, times); },
    .getxattr = [](const char* path, const char* name, void* value,
                   std::size_t size) { return ::getxattr(path, name, value, size); },
    .fgetxattr = [](int fd, const char* name, void* value,
                    std::size_t size) { return ::fgetxattr(fd, name, value, size); },
};

// Starts at the real table; atomic so any thread reading through Sys() sees a whole pointer while
// a test swaps it.
std::atomic<const SysCalls*> g_table{&kReal};

}  // namespace

// The acquire load pairs with the exchange and store below, so a table's entries filled in before
// it was put in force are seen by the reading thread.
const SysCalls& Sys() { return *g_table.load(std::memory_order_acquire); }

const SysCalls& RealSysCalls() { return kReal; }

// exchange puts `calls` in force and returns the table it replaces in one step; that table is kept
// for the destructor.
ScopedSysCalls::ScopedSysCalls(const SysCalls& calls) : old_(g_table.exchange(&calls)) {}

// Puts back the table from before this scope, not the real one, so an inner scope ending leaves
// the outer scope's table in force.
ScopedSysCalls::~ScopedSysCalls() { g_table.store(old_); }

}  // namespace platform
