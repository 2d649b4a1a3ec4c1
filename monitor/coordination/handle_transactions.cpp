// Open, read, write and close by handle. Handles are ids of the context's file table.
#include <fcntl.h>

#include <string>
#include <utility>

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
constexpr std::int32_t kShareRead = 0x20;
constexpr std::int32_t kShareWrite = 0x30;
constexpr std::int32_t kShareReadWrite = 0x40;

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

// What an open of a served mode may do, and what it leaves to the others (0x00 and 0x10 share
// nothing).
FileSharing SharingForMode(std::int32_t mode) {
  const std::int32_t access = mode & kAccessMask;
  const std::int32_t share = mode & kShareMask;
  FileSharing s;
  s.read = access == 0 || access == 2;
  s.write = access == 1 || access == 2;
  s.others_read = share == kShareRead || share == kShareReadWrite;
  s.others_write = share == kShareWrite || share == kShareReadWrite;
  return s;
}

// The created file: read and write, shared with nobody.
constexpr FileSharing kCreatedSharing{true, true, false, false};

// A full table refuses the open before any file is touched, so that the handles held can never
// take the descriptors the port needs to answer; the refusal is logged once until it has room.
bool TableHasRoom(TransactionContext& ctx) {
  const std::size_t cap = ctx.MaxOpenFiles();
  if (ctx.files.Size() < cap) {
    ctx.FullTableTold = false;
    return true;
  }
  if (!ctx.FullTableTold) {
    ctx.FullTableTold = true;
    ctx.LogError("TrOpenFile: " + std::to_string(cap) +
                 " arquivos já abertos por handle; nenhum outro é aberto até que algum seja "
                 "fechado");
  }
  return false;
}

}  // namespace

Reply TrOpenFile(TransactionContext& ctx, const Request& req) {
  const std::vector<std::uint8_t> area = FixedArea(req.payload, kOpenArea);
  if (!TableHasRoom(ctx)) return HandleError(req, "Abre,I/O=", -1);
  const std::string path = ctx.LocalPath(GetShortString(area, 0, 255));
  const std::int32_t mode = GetI32(area, 256);
  int error = 0;
  platform::Descriptor fd;
  FileKey file;
  FileSharing sharing = SharingForMode(mode);
  bool held = false;
  if (const int flags = FlagsForMode(mode); flags >= 0) {
    fd.reset(OpenRegularFile(path, flags, &error));
    if (fd.valid() && !FileKeyOf(fd.get(), &file, &error)) (void)fd.reset();
    // Another handle holds the file in a way this open may not go with.
    held = fd.valid() && !ctx.files.MayOpen(file, sharing);
    if (held) (void)fd.reset();
  }
  // Only a missing file is created; an existing one is never emptied, nor one that is open.
  if (!fd.valid() && !held && (mode & 1) != 0) {
    fd.reset(CreateNewFile(path, &error));
    if (fd.valid() && !FileKeyOf(fd.get(), &file, &error)) (void)fd.reset();
    sharing = kCreatedSharing;
  }
  if (!fd.valid()) return HandleError(req, "Abre,I/O=", -1);
  std::vector<std::uint8_t> reply(4, 0);
  PutI32(reply, 0, ctx.files.Add(std::move(fd), file, sharing));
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
