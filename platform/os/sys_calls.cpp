#include "platform/os/sys_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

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
          return ::copy_file_range(in, nullptr, out, nullptr, count, 0);
        },
    .rename_noreplace =
        [](const char* from, const char* to) {
          return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
        },
    .link = [](const char* from, const char* to) { return ::link(from, to); },
    .unlink = [](const char* path) { return ::unlink(path); },
    .inotify_init = [](int flags) { return ::inotify_init1(flags); },
    .inotify_add_watch = [](int fd, const char* path,
                            std::uint32_t mask) { return ::inotify_add_watch(fd, path, mask); },
    .dlopen = [](const char* path, int flags) { return ::dlopen(path, flags); },
    .dlsym = [](void* library, const char* name) { return ::dlsym(library, name); },
    .dlclose = [](void* library) { return ::dlclose(library); },
    .sigaction = [](int signal, const struct sigaction* action,
                    struct sigaction* old) { return ::sigaction(signal, action, old); },
    .ftruncate = [](int fd, off_t length) { return ::ftruncate(fd, length); },
};

std::atomic<const SysCalls*> g_table{&kReal};

}  // namespace

const SysCalls& Sys() { return *g_table.load(std::memory_order_acquire); }

const SysCalls& RealSysCalls() { return kReal; }

ScopedSysCalls::ScopedSysCalls(const SysCalls& calls) : old_(g_table.exchange(&calls)) {}

ScopedSysCalls::~ScopedSysCalls() { g_table.store(old_); }

}  // namespace platform
