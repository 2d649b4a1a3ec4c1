/*
 * Gives tests a blocking TCP peer for the coordination port, plus helpers that build and read its
 * packets. RequestBytes packs the payload with transport::PackBytes unless raw, then frames it
 * with monitor::EncodePacket. ProtocolClient sends those bytes with SendBytes and reads replies
 * with Receive, which reads a fixed header and then exactly the declared payload length through
 * ReadExact's poll-and-recv loop. Prepare can make the socket before Connect so SetReceiveBuffer
 * acts first; Connect uses that socket once. PayloadBuilder writes fields at fixed offsets into a
 * zeroed buffer, and I32At, U16At and ErrorText read them back.
 */
#include "monitor/coordination/tests/protocol_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "monitor/coordination/wire.h"
#include "platform/core/text.h"
#include "transport/compression/packer.h"

namespace monitor_test {
namespace {

using Clock = std::chrono::steady_clock;

// Turns a deadline into a poll timeout, clamped at zero so a passed deadline makes poll return at
// once rather than receive a negative value, which poll takes as waiting forever.
int RemainingMs(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::vector<std::uint8_t> Pack(std::span<const std::uint8_t> payload) {
  // An empty payload stays empty instead of becoming a container, so a request with no payload is
  // a bare header.
  if (payload.empty()) return {};
  const std::string packed = transport::PackBytes(std::string(payload.begin(), payload.end()),
                                                  transport::TCompressMode::Good);
  return {packed.begin(), packed.end()};
}

std::vector<std::uint8_t> Unpack(std::span<const std::uint8_t> container) {
  if (container.empty()) return {};
  const std::string plain = transport::UnpackBytes(std::string(container.begin(), container.end()));
  return {plain.begin(), plain.end()};
}

std::vector<std::uint8_t> RequestBytes(std::uint16_t code, std::span<const std::uint8_t> payload,
                                       bool raw) {
  // The status byte is zero in every request; raw sends the bytes as given, which tests use for
  // bodies that are not containers.
  const std::vector<std::uint8_t> body =
      raw ? std::vector<std::uint8_t>(payload.begin(), payload.end()) : Pack(payload);
  return monitor::EncodePacket(code, 0, body);
}

ProtocolClient::~ProtocolClient() { Close(); }

ProtocolClient::ProtocolClient(ProtocolClient&& other) noexcept
    : fd_(other.fd_), prepared_(other.prepared_) {
  // The source is left at -1 so only one destructor closes the descriptor.
  other.fd_ = -1;
  other.prepared_ = false;
}

bool ProtocolClient::Prepare() {
  // Any earlier socket is closed first, so a second Prepare does not leak a descriptor.
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  prepared_ = fd_ >= 0;
  return prepared_;
}

void ProtocolClient::SetReceiveBuffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool ProtocolClient::Connect(int port, const std::string& address) {
  if (!prepared_ && !Prepare()) return false;
  // A prepared socket is used once: clearing the flag makes any later Connect go through Prepare
  // for a fresh socket.
  prepared_ = false;
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // On failure fd_ ends at -1 and prepared_ false.
    Close();
    return false;
  }
  return true;
}

bool ProtocolClient::SendBytes(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the buffer, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ProtocolClient::ReadExact(std::uint8_t* out, std::size_t n, int timeout_ms) {
  // One deadline covers the whole read, so partial recvs share timeout_ms. A poll time-out and a
  // recv of 0 (peer closed) both give false.
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::size_t done = 0;
  while (done < n) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, RemainingMs(end));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t got = ::recv(fd_, out + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<WirePacket> ProtocolClient::Receive(int timeout_ms) {
  std::uint8_t header[monitor::kPacketHeaderSize];
  // Each ReadExact gets the full timeout_ms, so header plus payload may take up to twice it.
  if (!ReadExact(header, sizeof header, timeout_ms)) return std::nullopt;
  WirePacket p;
  p.code = U16At(header, 0);
  p.status = header[2];
  p.reserved = header[3];
  const std::int32_t length = I32At(header, 4);
  // The length is checked before resize, so a bad header cannot force a huge allocation. Its
  // header bytes are already consumed then.
  if (length < 0 || length > static_cast<std::int32_t>(monitor::kMaxPayload)) return std::nullopt;
  p.payload.resize(static_cast<std::size_t>(length));
  if (length > 0 && !ReadExact(p.payload.data(), p.payload.size(), timeout_ms)) return std::nullopt;
  return p;
}

bool ProtocolClient::ClosedByPeer(int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::uint8_t skip[4096];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, RemainingMs(end));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t got = ::recv(fd_, skip, sizeof skip, 0);
    // A recv of 0 is an orderly close. ECONNRESET also counts as closed; a time-out or any other
    // error gives false. Data is discarded.
    if (got == 0) return true;
    if (got < 0 && errno != EINTR) return errno == ECONNRESET;
  }
}

bool ProtocolClient::Silent(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  // Nothing is read. A poll error, or a close that makes the socket readable, both give false.
  return ::poll(&p, 1, timeout_ms) == 0;
}

void ProtocolClient::Close() {
  // With fd_ already -1 this only resets the flags, so the destructor can follow a failed Connect.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  prepared_ = false;
}

PayloadBuilder& PayloadBuilder::I32(std::size_t at, std::int32_t v) {
  // Returns *this so calls chain, as in p.I32(0, 0).Text(4, f).
  monitor::PutI32(bytes, at, v);
  return *this;
}

PayloadBuilder& PayloadBuilder::Text(std::size_t at, const std::string& utf8,
                                     std::size_t capacity) {
  platform::WriteShortString(utf8, capacity, std::span<std::uint8_t>(bytes).subspan(at));
  return *this;
}

PayloadBuilder& PayloadBuilder::Bytes(std::size_t at, std::span<const std::uint8_t> data) {
  std::memcpy(bytes.data() + at, data.data(), data.size());
  return *this;
}

std::int32_t I32At(std::span<const std::uint8_t> bytes, std::size_t at) {
  return monitor::GetI32(bytes, at);
}

std::uint16_t U16At(std::span<const std::uint8_t> bytes, std::size_t at) {
  return monitor::GetU16(bytes, at);
}

std::string ErrorText(std::span<const std::uint8_t> payload) {
  // The text starts after two leading bytes, which the tests read as the error code with U16At.
  // Under 3 bytes there is no text, giving an empty string.
  if (payload.size() < 3) return {};
  return platform::ReadShortString(payload.subspan(2), 255);
}

}  // namespace monitor_test
