/*
 * Provides the stream classes' I/O: an in-memory byte vector with a movable position, a file
 * reached through a POSIX descriptor, and a file stream that writes into a
 * platform::FileReplacement temporary and hands it back for the rename. TMemoryStream lets the
 * position sit past the end and grows the vector only when a write lands there. TFileStream passes
 * each call to read, write, lseek and fstat and turns failures into -1. TReplacingFileStream keeps
 * the replacement and a duplicate of its descriptor, and Commit must close that duplicate before
 * the replacement finishes.
 */
#include "transport/compression/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os/file_io.h"
#include "platform/os/files.h"

namespace transport {

// ---- TMemoryStream ----

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
  // A position past the end, allowed by Seek, reads as the end. Example: 5 bytes at position 3
  // with count 8 gives n = 2.
  if (count <= 0 || position_ >= data_.size()) return 0;
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(count), data_.size() - position_);
  std::memcpy(buffer, data_.data() + position_, n);
  position_ += n;
  return static_cast<std::int64_t>(n);
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  const auto n = static_cast<std::size_t>(count);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  // Only an append avoids the resize, which would zero-fill bytes that memcpy then overwrites.
  if (position_ == data_.size()) {
    data_.insert(data_.end(), bytes, bytes + n);  // appending: no zero fill first
  } else {
    // A position past the end zero-fills the gap. Example: size 5, position 7, one byte makes size
    // 8 with bytes 5 and 6 zero.
    if (position_ + n > data_.size()) data_.resize(position_ + n);
    std::memcpy(data_.data() + position_, bytes, n);
  }
  position_ += n;
  // Memory writes take every byte, so the requested count is returned.
  return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      base = 0;
      break;
    case TSeekOrigin::soCurrent:
      base = static_cast<std::int64_t>(position_);
      break;
    case TSeekOrigin::soEnd:
      base = static_cast<std::int64_t>(data_.size());
      break;
  }
  const std::int64_t target = base + offset;
  // Only targets before the start fail, and the position stays where it was; targets past the end
  // are accepted.
  if (target < 0) return -1;
  position_ = static_cast<std::size_t>(target);
  return target;
}

void TMemoryStream::SetSize(std::int64_t size) {
  // A negative size clears the content instead of wrapping to a huge unsigned size.
  data_.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
  position_ = std::min(position_, data_.size());
}

void TMemoryStream::Clear() {
  data_.clear();
  position_ = 0;
}

// ---- TFileStream ----

std::unique_ptr<TFileStream> TFileStream::Open(const std::string& path, Mode mode,
                                               platform::Status& status) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started with exec.
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case Mode::kReadWrite:
      flags |= O_RDWR;
      break;
  }
  platform::Descriptor fd = platform::OpenFile(path, flags, 0666);
  if (!fd.valid()) {
    status = platform::Status::FromErrno("open " + path, errno);
    return nullptr;
  }
  struct stat st {};
  // A read-only open of a directory can succeed, so fstat rejects it with EISDIR; if fstat itself
  // fails the open still goes ahead.
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    status = platform::Status::FromErrno("open " + path, EISDIR);
    return nullptr;
  }
  status = platform::Status::Ok();
  // release passes ownership to the stream, so the local Descriptor does not close it on return.
  return std::unique_ptr<TFileStream>(new TFileStream(fd.release(), path));
}

TFileStream::~TFileStream() { CloseFd(); }

void TFileStream::CloseFd() { (void)fd_.reset(); }

std::int64_t TFileStream::Read(void* buffer, std::int64_t count) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::int64_t done = 0;
  // A regular file may deliver less than asked only at its end; keep reading until then.
  while (done < count) {
    const ssize_t n =
        platform::ReadSome(fd_.get(), out + done, static_cast<std::size_t>(count - done));
    // Bytes already read are returned rather than lost; -1 only when the first call fails. A count
    // of 0 or less skips the loop and returns 0.
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::int64_t TFileStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  int err = 0;
  const std::size_t done =
      platform::WriteFull(fd_.get(), buffer, static_cast<std::size_t>(count), &err);
  // A partial write reports its count; -1 only when nothing was written and an error was recorded.
  return done > 0 || err == 0 ? static_cast<std::int64_t>(done) : -1;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  int whence = SEEK_SET;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      whence = SEEK_SET;
      break;
    case TSeekOrigin::soCurrent:
      whence = SEEK_CUR;
      break;
    case TSeekOrigin::soEnd:
      whence = SEEK_END;
      break;
  }
  const off_t pos = ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
  // On failure lseek leaves the file offset as it was, which matches the Seek contract.
  return pos < 0 ? -1 : static_cast<std::int64_t>(pos);
}

std::int64_t TFileStream::Size() {
  struct stat st {};
  // fstat reads the size without moving the file offset.
  if (::fstat(fd_.get(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

// ---- TReplacingFileStream ----

std::unique_ptr<TReplacingFileStream> TReplacingFileStream::Create(const std::string& target,
                                                                   platform::Status& status) {
  platform::FileReplacement replacement;
  status = replacement.Begin(target);
  if (!status.ok()) return nullptr;
  // The stream reads and writes through its own descriptor of the same open file; the
  // replacement flushes and renames it.
  const int fd = ::fcntl(replacement.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    status = platform::Status::FromErrno("create " + target, errno);
    return nullptr;
  }
  // The base is built before the members, so the base takes replacement.temp_path() before the
  // replacement is moved into replacement_.
  return std::unique_ptr<TReplacingFileStream>(
      new TReplacingFileStream(fd, std::move(replacement), target));
}

// Members are destroyed before the base, so replacement_ is torn down while the stream's duplicate
// descriptor is still open; the base destructor then closes that descriptor.
TReplacingFileStream::~TReplacingFileStream() = default;

platform::Status TReplacingFileStream::Commit() {
  // Closing the duplicate first means nothing can be written through the stream once the
  // replacement flushes and renames the file.
  CloseFd();
  return replacement_.Commit();
}

std::int64_t GetFileSize64(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links; a directory gives -1 just as a missing path does.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace transport
