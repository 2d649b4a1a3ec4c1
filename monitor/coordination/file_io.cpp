/*
 * Wraps POSIX file calls for the file transactions, turning errno into a Windows error code in
 * *error through Fail. Opens go through KeepRegular, which refuses anything but a regular file.
 * Reads and writes use the platform's whole-transfer helpers, and seeks refuse negative offsets.
 * Failures return -1 or false.
 */
#include "monitor/coordination/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/core/status.h"
#include "platform/os/file_io.h"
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
int KeepRegular(platform::Descriptor fd, int* error) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(errno, error);
  if (!S_ISREG(st.st_mode)) {
    *error = platform::kErrorAccessDenied;
    return -1;
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  // Only O_NONBLOCK is cleared, with the other status flags kept, so later reads and writes on the
  // regular file block as usual.
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return Fail(errno, error);
  return fd.release();
}

}  // namespace

int OpenRegularFile(const std::string& native_path, int flags, int* error) {
  // O_NONBLOCK keeps the open of a fifo from waiting for a writer; KeepRegular then refuses it.
  platform::Descriptor fd = platform::OpenFile(native_path, flags | O_NONBLOCK);
  if (!fd.valid()) {
    *error = platform::WinErrorForPath(errno, native_path);
    return -1;
  }
  return KeepRegular(std::move(fd), error);
}

int CreateNewFile(const std::string& native_path, int* error) {
  platform::Descriptor fd = platform::CreateExclusive(native_path, 0666, O_RDWR);
  if (!fd.valid()) {
    *error = platform::WinErrorForPath(errno, native_path);
    return -1;
  }
  return fd.release();
}

bool FileKeyOf(int fd, FileKey* key, int* error) {
  struct stat st {};
  // Fail always returns -1, so this comparison yields false once *error is set.
  if (::fstat(fd, &st) != 0) return Fail(errno, error) == 0;
  *key = FileKey{st.st_dev, st.st_ino};
  return true;
}

bool NameKeyOf(const std::string& native_path, FileKey* key) {
  struct stat st {};
  if (::lstat(native_path.c_str(), &st) != 0) return false;
  *key = FileKey{st.st_dev, st.st_ino};
  return true;
}

std::int64_t ReadUpTo(int fd, std::uint8_t* buffer, std::int64_t count, int* error) {
  const ssize_t done = platform::ReadFull(fd, buffer, static_cast<std::size_t>(count));
  return done < 0 ? Fail(errno, error) : done;
}

std::int64_t WriteAll(int fd, const std::uint8_t* buffer, std::int64_t count, int* error) {
  int err = 0;
  const std::size_t done = platform::WriteFull(fd, buffer, static_cast<std::size_t>(count), &err);
  // The bytes written so far are returned even on failure, so callers find the failure by
  // comparing the result with count.
  if (err != 0) Fail(err, error);
  return static_cast<std::int64_t>(done);
}

bool SeekTo(int fd, std::int64_t offset, int* error) {
  // A negative offset is refused before lseek is reached.
  if (offset < 0) {
    *error = kErrorNegativeSeek;
    return false;
  }
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail(errno, error) == 0;
  return true;
}

}  // namespace monitor
