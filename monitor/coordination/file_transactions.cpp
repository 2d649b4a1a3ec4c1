// Block read and write by file name, delete and move.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "monitor/coordination/file_io.h"
#include "monitor/coordination/transactions.h"
#include "platform/core/status.h"
#include "platform/os/descriptor.h"
#include "platform/os/files.h"
#include "shared/error_table.h"

namespace monitor {
namespace {

constexpr std::size_t kWriteBlockArea = 8456;
constexpr std::size_t kReadBlockArea = 260;
constexpr std::size_t kNameArea = 256;
constexpr std::size_t kMoveArea = 512;
constexpr std::size_t kReadBlockReply = 9 + kMaxBlockBytes;

Reply IoError(const Request& req, int n) {
  return ErrorReply(req.code, shared::kCodeFileTransfer, "(Ioresult=" + std::to_string(n) + ")");
}

// The open file fd goes with the handles held on it (whatever name they opened it by); false
// with *error set otherwise.
bool SharedWithHeld(const FileTable& files, int fd, bool write, int* error) {
  FileKey key;
  if (!FileKeyOf(fd, &key, error)) return false;
  if (write ? files.MayWrite(key) : files.MayRead(key)) return true;
  *error = platform::kErrorSharingViolation;
  return false;
}

// A handle holds the file the name gives: none lets the others delete or rename it.
bool HeldByName(const FileTable& files, const std::string& native_path) {
  FileKey key;
  return NameKeyOf(native_path, &key) && files.Holds(key);
}

}  // namespace

Reply TrWriteFileBlock(TransactionContext& ctx, const Request& req) {
  const std::vector<std::uint8_t> area = FixedArea(req.payload, kWriteBlockArea);
  const std::int32_t offset = GetI32(area, 0);
  const std::string path = ctx.LocalPath(GetShortString(area, 4, 255));
  const std::int32_t count = GetI32(area, 260);
  if (count < 0 || count > kMaxBlockBytes) return IoError(req, platform::kErrorInvalidParameter);
  int error = 0;
  platform::Descriptor file(OpenRegularFile(path, O_RDWR, &error));
  if (file.valid() && !SharedWithHeld(ctx.files, file.get(), true, &error)) {
    return IoError(req, error);
  }
  // Only a missing file is created; an existing one is never emptied.
  if (!file.valid() && offset == 0 && error == platform::kErrorFileNotFound) {
    file.reset(CreateNewFile(path, &error));
  }
  if (!file.valid()) return IoError(req, error);
  if (!SeekTo(file.get(), offset, &error)) return IoError(req, error);
  if (WriteAll(file.get(), area.data() + 264, count, &error) < count) return IoError(req, error);
  return OkReply(req.code);
}

Reply TrReadFileBlock(TransactionContext& ctx, const Request& req) {
  const std::vector<std::uint8_t> area = FixedArea(req.payload, kReadBlockArea);
  const std::int32_t offset = GetI32(area, 0);
  const std::string path = ctx.LocalPath(GetShortString(area, 4, 255));
  int error = 0;
  platform::Descriptor file(OpenRegularFile(path, O_RDONLY, &error));
  if (!file.valid() || !SharedWithHeld(ctx.files, file.get(), false, &error)) {
    return IoError(req, error);
  }
  if (!SeekTo(file.get(), offset, &error)) return IoError(req, error);
  std::vector<std::uint8_t> reply(kReadBlockReply, 0);
  const std::int64_t n = ReadUpTo(file.get(), reply.data() + 9, kMaxBlockBytes, &error);
  if (n < 0) return IoError(req, error);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return IoError(req, platform::WinErrorFromErrno(errno));
  const std::int64_t position = static_cast<std::int64_t>(offset) + n;
  PutI32(reply, 0, static_cast<std::int32_t>(position));
  reply[4] = position < st.st_size ? 1 : 0;
  PutI32(reply, 5, static_cast<std::int32_t>(n));
  return OkReply(req.code, std::move(reply));
}

Reply TrDeleteFile(TransactionContext& ctx, const Request& req) {
  const std::vector<std::uint8_t> area = FixedArea(req.payload, kNameArea);
  const std::string path = ctx.LocalPath(GetShortString(area, 0, 255));
  if (HeldByName(ctx.files, path)) {
    return ErrorReply(req.code, kErrorDelete,
                      "(Ioresult=" + std::to_string(platform::kErrorSharingViolation) + ")");
  }
  if (const platform::Status st = platform::DeleteFile(path); !st.ok()) {
    return ErrorReply(req.code, kErrorDelete, "(Ioresult=" + std::to_string(st.code()) + ")");
  }
  return OkReply(req.code);
}

Reply TrMoveFile(TransactionContext& ctx, const Request& req) {
  const std::vector<std::uint8_t> area = FixedArea(req.payload, kMoveArea);
  const std::string from = ctx.LocalPath(GetShortString(area, 0, 255));
  const std::string to = ctx.LocalPath(GetShortString(area, 256, 255));
  // A handle holds the file, or a file inside the folder: none lets the others move it away.
  if (HeldByName(ctx.files, from) || ctx.files.HoldsInside(from)) {
    return ErrorReply(req.code, kErrorRename);
  }
  if (!platform::MoveFileNoReplace(from, to).ok()) return ErrorReply(req.code, kErrorRename);
  // The peer relies on the new name once it is told so: it must survive a power cut first.
  if (!platform::FlushFolderOf(to).ok()) return ErrorReply(req.code, kErrorRename);
  return Reply{req.code, kStatusMoved, {}};
}

}  // namespace monitor
