#include "platform/service/state_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "platform/service/service_manager.h"

namespace platform::service_internal {
namespace {

int RetryOpen(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct LayerLog {
  std::mutex mutex;
  std::function<void(const std::string&)> sink;
  std::set<std::string> said;
};

LayerLog& TheLog() {
  static LayerLog log;
  return log;
}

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
  const std::string folder = std::filesystem::path(path).parent_path().string();
  struct stat dir {};
  if (::lstat(folder.c_str(), &dir) != 0) return Status::FromErrno("open " + path, errno);
  if (!S_ISDIR(dir.st_mode)) return refused("its folder " + folder + " is " + KindOf(dir.st_mode));
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return Status::FromErrno("open " + path, errno);
  if (!S_ISREG(before.st_mode)) return refused("it is " + KindOf(before.st_mode));
  // Not following a link and not waiting for a writer, whatever was put there since the look.
  Fd fd(RetryOpen(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
  if (fd.get() < 0) {
    if (errno == ELOOP) return refused("it is a symbolic link");
    return Status::FromErrno("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::FromErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return refused("it is " + KindOf(st.st_mode));
  if (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != dir.st_uid) {
    return refused("it belongs to user " + std::to_string(st.st_uid) + ", not to user " +
                   std::to_string(dir.st_uid) + " of its folder");
  }
  if (st.st_nlink != 1) {
    return refused("it has " + std::to_string(st.st_nlink) + " names (a hard link)");
  }
  const std::string too_big = "it is larger than " + std::to_string(limit) + " bytes";
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return refused(too_big);
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("read " + path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return refused(too_big);  // it grew while being read
  text.resize(got);
  *out = std::move(text);
  return Status::Ok();
}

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

Status ReadWholeFile(const std::string& path, std::string* out) {
  int fd = RetryOpen(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return Status::FromErrno("open " + path, errno);
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Status::FromErrno("read " + path, err);
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Status::Ok();
}

Status ReplaceFile(const std::string& path, const std::string& bytes, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  std::string tmp =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  int fd = RetryOpen(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     static_cast<mode_t>(mode));
  if (fd < 0) return Status::FromErrno("create " + tmp, errno);
  // The umask must not widen or narrow what the caller asked for (0600 for secrets).
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 &&
            WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Status::FromErrno("write " + tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return Status::FromErrno("replace " + path, err);
  }
  return Status::Ok();
}

Status EnsureFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Status(kErrorPathNotFound, path + " is not a folder");
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec)
    return Status(WinErrorFromErrno(ec.value()), "create folder " + path + ": " + ec.message());
  if (::chmod(path.c_str(), 0700) != 0) return Status::FromErrno("chmod " + path, errno);
  return Status::Ok();
}

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Status FileLock::Acquire(const std::string& path) {
  int fd = RetryOpen(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Status::FromErrno("open lock " + path, errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return Status::FromErrno("lock " + path, err);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return Status::Ok();
}

}  // namespace platform::service_internal

namespace platform {

void SetServiceLayerLog(std::function<void(const std::string&)> log) {
  service_internal::LayerLog& l = service_internal::TheLog();
  std::lock_guard lock(l.mutex);
  l.sink = std::move(log);
}

}  // namespace platform
