// The coordination packet: an 8-byte header (code, status, reserved, payload length, all
// little-endian) and at most 16384 payload bytes. Requests and replies share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace monitor {

inline constexpr std::size_t kPacketHeaderSize = 8;
inline constexpr std::size_t kMaxPayload = 16384;
inline constexpr std::size_t kMaxPacket = kPacketHeaderSize + kMaxPayload;
// Data areas of the block transactions.
inline constexpr std::int32_t kMaxBlockBytes = 8192;

// Status bytes of replies.
inline constexpr std::uint8_t kStatusOk = '1';
inline constexpr std::uint8_t kStatusMoved = '0';
inline constexpr std::uint8_t kStatusError = 'E';

// The error payload: a 16-bit code and a string[255].
inline constexpr std::size_t kErrorPayloadSize = 258;

enum class MonitorTransaction : std::uint16_t {
  TrStartService = 2038,
  TrStopService = 2039,
  TrWriteFileBlock = 2044,
  TrReadFileBlock = 2045,
  TrRunProgram = 2046,
  TrGetAppFolder = 2047,
  TrServiceStatus = 2052,
  TrDeleteFile = 2056,
  TrRawRequestUnserved = 2057,  // served by nobody, but its request is never decompressed
  TrRawReplyUnserved = 2058,    // served by nobody, but its reply is never compressed
  TrOpenFile = 2059,
  TrWriteByHandleRaw = 2060,
  TrReadByHandleRaw = 2061,
  TrWriteByHandle = 2062,
  TrReadByHandle = 2063,
  TrCloseFile = 2064,
  TrMoveFile = 2066,
  TrReloadMonitorConfig = 2103,
};

// Error codes of the table that the protocol itself answers with.
inline constexpr int kErrorUnsupported = 3;
inline constexpr int kErrorTransactionFailed = 23;
inline constexpr int kErrorBlocked = 56;
inline constexpr int kErrorDelete = 61;
inline constexpr int kErrorRename = 62;
inline constexpr int kErrorInvalidData = 66;
inline constexpr int kErrorDecompress = 87;

// Whether a request's payload travels as a container, and a reply's.
bool RequestIsPacked(std::uint16_t code);
bool ReplyIsPacked(std::uint16_t code);

struct PacketHeader {
  std::uint16_t code = 0;
  std::uint8_t status = 0;
  std::int32_t length = 0;
};

// Reads the header of at least 8 bytes.
PacketHeader ReadHeader(std::span<const std::uint8_t> bytes);

// A request as the handlers see it: its payload already unpacked.
struct Request {
  std::uint16_t code = 0;
  std::vector<std::uint8_t> payload;
};

// A reply before packing.
struct Reply {
  std::uint16_t code = 0;
  std::uint8_t status = kStatusOk;
  std::vector<std::uint8_t> payload;
};

Reply OkReply(std::uint16_t code, std::vector<std::uint8_t> payload = {});
// Status "E", 258 bytes: the code and the table's text for it followed by detail, in 8-bit text
// cut to 255 characters.
Reply ErrorReply(std::uint16_t code, int error_code, std::string_view detail = {});
// The error code of an error reply's unpacked payload (0 when it is none).
int ErrorCodeOf(const Reply& reply);

// Header and payload as they go on the wire (the payload as given).
std::vector<std::uint8_t> EncodePacket(std::uint16_t code, std::uint8_t status,
                                       std::span<const std::uint8_t> payload);

// Little-endian fields and short strings of fixed areas.
void PutU16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t v);
void PutI32(std::span<std::uint8_t> out, std::size_t at, std::int32_t v);
void PutU32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v);
std::uint16_t GetU16(std::span<const std::uint8_t> in, std::size_t at);
std::int32_t GetI32(std::span<const std::uint8_t> in, std::size_t at);
// A string[capacity] at `at`, as UTF-8 (a length byte above capacity is taken as capacity).
std::string GetShortString(std::span<const std::uint8_t> in, std::size_t at, std::size_t capacity);

// The payload copied into a zeroed area of its fixed size (missing fields read as zero).
std::vector<std::uint8_t> FixedArea(std::span<const std::uint8_t> payload, std::size_t size);

}  // namespace monitor
