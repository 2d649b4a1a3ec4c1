// A peer of the coordination port for tests and the benchmark: plain blocking sockets on
// 127.0.0.1 with time-outs, packets built and read as the product's programs do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace monitor_test {

// A reply as it came off the wire.
struct WirePacket {
  std::uint16_t code = 0;
  std::uint8_t status = 0;
  std::uint8_t reserved = 0;
  std::vector<std::uint8_t> payload;  // as sent (packed or not)
};

// The payload packed with the Good method (empty stays empty).
std::vector<std::uint8_t> Pack(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> Unpack(std::span<const std::uint8_t> container);
// A request packet: its payload packed unless `raw`.
std::vector<std::uint8_t> RequestBytes(std::uint16_t code, std::span<const std::uint8_t> payload,
                                       bool raw = false);

class ProtocolClient {
 public:
  ProtocolClient() = default;
  ~ProtocolClient();
  ProtocolClient(ProtocolClient&& other) noexcept;
  ProtocolClient(const ProtocolClient&) = delete;
  ProtocolClient& operator=(const ProtocolClient&) = delete;

  // Makes the socket now, for a Connect later that needs no new descriptor.
  bool Prepare();
  bool Connect(int port, const std::string& address = "127.0.0.1");
  // Asks the system for a receive buffer of about `bytes` (before Connect: after Prepare).
  void SetReceiveBuffer(int bytes);
  bool SendBytes(std::span<const std::uint8_t> bytes);
  // One reply packet within timeout_ms; nullopt on time-out or close.
  std::optional<WirePacket> Receive(int timeout_ms = 10000);
  // True when the peer closes the connection within timeout_ms (unread bytes are skipped).
  bool ClosedByPeer(int timeout_ms = 10000);
  // Nothing arrives within timeout_ms.
  bool Silent(int timeout_ms);
  void Close();
  int fd() const { return fd_; }

 private:
  // Reads exactly n bytes; false on time-out or close.
  bool ReadExact(std::uint8_t* out, std::size_t n, int timeout_ms);
  int fd_ = -1;
  bool prepared_ = false;  // fd_ made by Prepare, not connected yet
};

// Payload helpers of the requests.
struct PayloadBuilder {
  std::vector<std::uint8_t> bytes;
  explicit PayloadBuilder(std::size_t size) : bytes(size, 0) {}
  PayloadBuilder& I32(std::size_t at, std::int32_t v);
  PayloadBuilder& Text(std::size_t at, const std::string& utf8, std::size_t capacity = 255);
  PayloadBuilder& Bytes(std::size_t at, std::span<const std::uint8_t> data);
};

std::int32_t I32At(std::span<const std::uint8_t> bytes, std::size_t at);
std::uint16_t U16At(std::span<const std::uint8_t> bytes, std::size_t at);
// The text of an error payload (unpacked).
std::string ErrorText(std::span<const std::uint8_t> payload);

}  // namespace monitor_test
