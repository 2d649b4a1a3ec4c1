#include "monitor/coordination/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/status.h"
#include "platform/os/system_error.h"

namespace monitor {
namespace {

// The system's code for a seek before the start of a file.
constexpr int kErrorNegativeSeek = 131;

int Fail(int err, int* error) {
  *error = platform::WinErrorFromErrno(err);
  return -1;
}

// A descriptor opened with O_NONBLOCK, kept only for a regular file and made blocking again.
int KeepRegular(int fd, int* error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(err, error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = platform::kErrorAccessDenied;
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(err, error);
  }
  return fd;
}

}  // namespace

int OpenRegularFile(const std::string& native_path, int flags, int* error) {
  const int fd = ::open(native_path.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = platform::WinErrorForPath(errno, native_path);
    return -1;
  }
  return KeepRegular(fd, error);
}

int CreateNewFile(const std::string& native_path, int* error) {
  const int fd = ::open(native_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = platform::WinErrorForPath(errno, native_path);
    return -1;
  }
  return fd;
}

std::int64_t ReadUpTo(int fd, std::uint8_t* buffer, std::int64_t count, int* error) {
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(fd, buffer + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errno, error);
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::int64_t WriteAll(int fd, const std::uint8_t* buffer, std::int64_t count, int* error) {
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, buffer + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail(errno, error);
      break;
    }
    if (n == 0) {
      *error = platform::kErrorDiskFull;
      break;
    }
    done += n;
  }
  return done;
}

bool SeekTo(int fd, std::int64_t offset, int* error) {
  if (offset < 0) {
    *error = kErrorNegativeSeek;
    return false;
  }
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail(errno, error) == 0;
  return true;
}

}  // namespace monitor
