// Open, read, write and close by handle. Handles are ids of the context's file table.
#include <fcntl.h>

#include <string>

#include "monitor/coordination/file_io.h"
#include "monitor/coordination/transactions.h"
#include "shared/error_table.h"

namespace monitor {
namespace {

constexpr std::size_t kOpenArea = 272;
constexpr std::size_t kWriteArea = 12 + kMaxBlockBytes;
constexpr std::size_t kReadArea = 12;
constexpr std::size_t kCloseArea = 4;

constexpr std::int32_t kAccessMask = 0x03;
constexpr std::int32_t kShareMask = 0xF0;
constexpr std::int32_t kShareHighest = 0x40;

Reply HandleError(const Request& req, const char* step, std::int64_t n) {
  return ErrorReply(req.code, shared::kCodeFileTransfer,
                    std::string("(") + step + std::to_string(n) + ")");
}

// The open flags for a mode's access bits, or -1 for a mode that is refused.
int FlagsForMode(std::int32_t mode) {
  if ((mode & kShareMask) > kShareHighest) return -1;
  switch (mode & kAccessMask) {
    case 0:
      return O_RDONLY;
    case 1:
      return O_WRONLY;
    case 2:
      return O_RDWR;
    default:
      return -1;
  }
}

}  // namespace

Reply TrOpenFile(TransactionContext& ctx, const Request& req) {
  const std::vector<std::uint8_t> area = FixedArea(req.payload, kOpenArea);
  const std::string path = ctx.LocalPath(GetShortString(area, 0, 255));
  const std::int32_t mode = GetI32(area, 256);
  int error = 0;
  int fd = -1;
  if (const int flags = FlagsForMode(mode); flags >= 0) fd = OpenRegularFile(path, flags, &error);
  // Only a missing file is created; an existing one is never emptied.
  if (fd < 0 && (mode & 1) != 0) fd = CreateNewFile(path, &error);
  if (fd < 0) return HandleError(req, "Abre,I/O=", -1);
  std::vector<std::uint8_t> reply(4, 0);
  PutI32(reply, 0, ctx.files.Add(fd));
  return OkReply(req.code, std::move(reply));
}

Reply TrWriteByHandle(TransactionContext& ctx, const Request& req) {
  const std::vector<std::uint8_t> area = FixedArea(req.payload, kWriteArea);
  const int fd = ctx.files.Find(GetI32(area, 0));
  const std::int32_t offset = GetI32(area, 4);
  const std::int32_t count = GetI32(area, 8);
  int error = 0;
  if (fd < 0 || !SeekTo(fd, offset, &error)) return HandleError(req, "BU1-Fs,I/O=", -1);
  if (count < 0 || count > kMaxBlockBytes) return HandleError(req, "BU2-Fw,I/O=", 0);
  const std::int64_t written = WriteAll(fd, area.data() + 12, count, &error);
  // A write that failed before its first byte tells -1, as the system's write does.
  if (written < count) return HandleError(req, "BU2-Fw,I/O=", written == 0 ? -1 : written);
  return OkReply(req.code);
}

Reply TrReadByHandle(TransactionContext& ctx, const Request& req) {
  const std::vector<std::uint8_t> area = FixedArea(req.payload, kReadArea);
  const int fd = ctx.files.Find(GetI32(area, 0));
  const std::int32_t count = GetI32(area, 4);
  const std::int32_t offset = GetI32(area, 8);
  int error = 0;
  if (fd < 0 || !SeekTo(fd, offset, &error)) return HandleError(req, "BD1,Fs I/O=", -1);
  if (count < 0 || count > kMaxBlockBytes) return HandleError(req, "BD2,Fr I/O=", -1);
  std::vector<std::uint8_t> reply(5 + static_cast<std::size_t>(count), 0);
  const std::int64_t n = ReadUpTo(fd, reply.data() + 5, count, &error);
  if (n < 0) return HandleError(req, "BD2,Fr I/O=", -1);
  reply.resize(5 + static_cast<std::size_t>(n));
  reply[0] = n == count ? 1 : 0;
  PutI32(reply, 1, static_cast<std::int32_t>(n));
  return OkReply(req.code, std::move(reply));
}

Reply TrCloseFile(TransactionContext& ctx, const Request& req) {
  const std::vector<std::uint8_t> area = FixedArea(req.payload, kCloseArea);
  (void)ctx.files.Close(GetI32(area, 0));
  return OkReply(req.code);
}

}  // namespace monitor
