// Byte streams of the transport components: an abstract stream, a memory stream and file streams.
//
// Reads and writes move what they can and say how much; a negative result is an I/O failure.
// None of these classes throws for I/O: callers decide which failure text applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/status.h"
#include "platform/os/descriptor.h"
#include "platform/os/files.h"

namespace transport {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;

  // Reads up to count bytes into buffer. Returns the number read (0 at the end), -1 on failure.
  [[nodiscard]] virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  // Writes count bytes. Returns the number written (less than count on failure, -1 when none).
  [[nodiscard]] virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  // Moves the position. Returns the new position, -1 on failure (the position is then unchanged).
  [[nodiscard]] virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  // The whole size in bytes, -1 when it cannot be taken.
  [[nodiscard]] virtual std::int64_t Size() = 0;

  [[nodiscard]] std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
};

// A growable block of memory. Writing past the end extends it.
class TMemoryStream final : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<std::uint8_t> bytes) : data_(std::move(bytes)) {}
  // Through byte pointers, so the copies are one memmove each rather than a conversion loop.
  explicit TMemoryStream(const std::string& bytes)
      : data_(reinterpret_cast<const std::uint8_t*>(bytes.data()),
              reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size()) {}

  [[nodiscard]] std::int64_t Read(void* buffer, std::int64_t count) override;
  [[nodiscard]] std::int64_t Write(const void* buffer, std::int64_t count) override;
  [[nodiscard]] std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  [[nodiscard]] std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }

  // Cuts or extends (with zeros) the content; the position stays, clamped to the new size.
  void SetSize(std::int64_t size);
  void Clear();
  const std::vector<std::uint8_t>& Bytes() const { return data_; }
  std::string AsString() const {
    return {reinterpret_cast<const char*>(data_.data()), data_.size()};
  }
  // Room for count bytes in all, so that writes up to it do not move the content.
  void Reserve(std::size_t count) { data_.reserve(count); }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t position_ = 0;
};

// A file opened by descriptor. Not copyable; the descriptor is closed with the object.
class TFileStream : public TStream {
 public:
  enum class Mode {
    kRead,       // an existing file, read only
    kCreate,     // created or truncated, read and write
    kReadWrite,  // an existing file, read and write
  };

  // Opens path; on failure returns nullptr and sets status (with the Windows error code).
  [[nodiscard]] static std::unique_ptr<TFileStream> Open(const std::string& path, Mode mode,
                                                         platform::Status& status);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  [[nodiscard]] std::int64_t Read(void* buffer, std::int64_t count) override;
  [[nodiscard]] std::int64_t Write(const void* buffer, std::int64_t count) override;
  [[nodiscard]] std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  [[nodiscard]] std::int64_t Size() override;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 protected:
  TFileStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void CloseFd();

 private:
  platform::Descriptor fd_;
  std::string path_;
};

// Writes a new version of a file through platform::FileReplacement: the bytes go to a temporary
// file beside the target, which Commit() flushes to disk and renames over the target (keeping its
// mode and owner). Destroyed without Commit(), the temporary file is removed and the target stays
// as it was.
class TReplacingFileStream final : public TFileStream {
 public:
  [[nodiscard]] static std::unique_ptr<TReplacingFileStream> Create(const std::string& target,
                                                                    platform::Status& status);
  ~TReplacingFileStream() override;

  [[nodiscard]] platform::Status Commit();
  const std::string& target() const { return target_; }

 private:
  TReplacingFileStream(int fd, platform::FileReplacement replacement, std::string target)
      : TFileStream(fd, replacement.temp_path()),
        replacement_(std::move(replacement)),
        target_(std::move(target)) {}

  platform::FileReplacement replacement_;
  std::string target_;
};

// The size of the file at path from its directory entry, -1 when it cannot be taken.
[[nodiscard]] std::int64_t GetFileSize64(const std::string& path);

}  // namespace transport
