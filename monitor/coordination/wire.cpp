/*
 * Builds and reads the coordination packets: little-endian fields, the 8-byte header and the ok
 * and error replies the handlers return. The readers check bounds and give zero, or an empty
 * string, for a field past the end, so a short payload reads as zeros instead of running off the
 * buffer; the writers expect the span to have room already. ErrorReply lays out a 258-byte area of
 * the code and its text, which ErrorCodeOf reads back from the first two bytes.
 */
#include "monitor/coordination/wire.h"

#include <algorithm>

#include "platform/core/text.h"
#include "shared/error_table.h"

namespace monitor {

// Only the two raw codes skip the container; every other code's payload, including unknown ones,
// counts as packed.
bool RequestIsPacked(std::uint16_t code) {
  return code != static_cast<std::uint16_t>(MonitorTransaction::TrRawRequestUnserved) &&
         code != static_cast<std::uint16_t>(MonitorTransaction::TrWriteByHandleRaw);
}

bool ReplyIsPacked(std::uint16_t code) {
  return code != static_cast<std::uint16_t>(MonitorTransaction::TrRawReplyUnserved) &&
         code != static_cast<std::uint16_t>(MonitorTransaction::TrReadByHandleRaw);
}

PacketHeader ReadHeader(std::span<const std::uint8_t> bytes) {
  PacketHeader h;
  h.code = GetU16(bytes, 0);
  // A header shorter than 3 bytes gives status 0, as GetU16 and GetI32 give 0 for fields past the
  // end.
  h.status = bytes.size() > 2 ? bytes[2] : 0;
  h.length = GetI32(bytes, 4);
  return h;
}

Reply OkReply(std::uint16_t code, std::vector<std::uint8_t> payload) {
  return Reply{code, kStatusOk, std::move(payload)};
}

Reply ErrorReply(std::uint16_t code, int error_code, std::string_view detail) {
  // The area starts zeroed, so bytes past the string's end go out as zeros.
  Reply r{code, kStatusError, std::vector<std::uint8_t>(kErrorPayloadSize, 0)};
  PutU16(r.payload, 0, static_cast<std::uint16_t>(error_code));
  // A code missing from the table adds no text, leaving only the detail.
  std::string text(shared::ErrorMessageText(error_code).value_or(""));
  text += detail;
  platform::WriteShortString(text, 255, std::span<std::uint8_t>(r.payload).subspan(2));
  return r;
}

int ErrorCodeOf(const Reply& reply) {
  if (reply.status != kStatusError || reply.payload.size() < 2) return 0;
  return GetU16(reply.payload, 0);
}

std::vector<std::uint8_t> EncodePacket(std::uint16_t code, std::uint8_t status,
                                       std::span<const std::uint8_t> payload) {
  // Byte 3 stays zero from the vector's fill: it is the reserved header byte.
  std::vector<std::uint8_t> out(kPacketHeaderSize + payload.size(), 0);
  PutU16(out, 0, code);
  out[2] = status;
  PutI32(out, 4, static_cast<std::int32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + kPacketHeaderSize);
  return out;
}

void PutU16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void PutI32(std::span<std::uint8_t> out, std::size_t at, std::int32_t v) {
  PutU32(out, at, static_cast<std::uint32_t>(v));
}

std::uint16_t GetU16(std::span<const std::uint8_t> in, std::size_t at) {
  if (at + 2 > in.size()) return 0;
  // Low byte first: bytes 0x34 0x12 give 0x1234.
  return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}

std::int32_t GetI32(std::span<const std::uint8_t> in, std::size_t at) {
  if (at + 4 > in.size()) return 0;
  std::uint32_t v = 0;
  // Built from the highest byte down, so in[at+3] lands in the top bits; bytes FF FF FF FF give
  // -1.
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + i];
  return static_cast<std::int32_t>(v);
}

std::string GetShortString(std::span<const std::uint8_t> in, std::size_t at, std::size_t capacity) {
  // An offset at or past the end gives an empty string instead of a subspan out of range.
  if (at >= in.size()) return {};
  return platform::ReadShortString(in.subspan(at), capacity);
}

std::vector<std::uint8_t> FixedArea(std::span<const std::uint8_t> payload, std::size_t size) {
  std::vector<std::uint8_t> area(size, 0);
  // A 3-byte payload in an 8-byte area copies 3 bytes and leaves 5 zeros; a longer payload is cut
  // to the area's size.
  std::copy_n(payload.begin(), std::min(size, payload.size()), area.begin());
  return area;
}

}  // namespace monitor
