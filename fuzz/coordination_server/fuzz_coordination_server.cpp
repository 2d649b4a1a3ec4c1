// The real CoordinationServer fed by two interleaved connections of a fake channel: raw bytes and
// well-formed packets, cut into blocks of any size, drained at any point, connections closed and
// reopened in between. Every file a transaction names lies in a folder of this process; programs
// are never started.
//
// Properties: each complete packet of a connection gets exactly one reply, in order, with its code;
// a declared length outside 0..16384 gets error 66 and the connection is closed; a packed payload
// that does not unpack gets error 87; every reply is a whole packet whose packed payload unpacks;
// no descriptor is left open once the server is gone.
#include <dirent.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "monitor/coordination/coordination_server.h"
#include "monitor/coordination/monitor_protocol.h"
#include "monitor/coordination/wire.h"
#include "platform/core/loop.h"
#include "platform/core/text.h"
#include "transport/compression/packer.h"

namespace {

using monitor::ConnectionId;
using pavrix_fuzz::Fail;
using pavrix_fuzz::Hex;
using pavrix_fuzz::WriteFile;

using Bytes = std::vector<std::uint8_t>;

// No socket has these numbers: the peer reads as "?".
constexpr std::array<ConnectionId, 2> kConnections = {1000001, 1000002};

// The codes served and a few that are not, for the packets the input builds.
constexpr std::uint16_t kCodes[] = {2038, 2039, 2044, 2045, 2046, 2047, 2052, 2056,
                                    2057, 2058, 2059, 2060, 2061, 2062, 2063, 2064,
                                    2066, 2103, 0,    1,    2040, 65535};

std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// The unpacked payload, or nullopt when the container is refused as the server refuses it.
std::optional<Bytes> UnpackLikeTheServer(const Bytes& payload) {
  if (payload.empty()) return payload;
  if (payload.size() >= transport::PackedContainer::kHeaderSize &&
      monitor::GetI32(payload, 4) > static_cast<std::int32_t>(monitor::kMaxPayload)) {
    return std::nullopt;
  }
  try {
    const std::string out = transport::UnpackBytes(AsText(payload));
    if (out.size() > monitor::kMaxPayload) return std::nullopt;
    return Bytes(out.begin(), out.end());
  } catch (const transport::Exception&) {
    return std::nullopt;
  }
}

// PAVRIX_FUZZ_TRACE set: every reply is printed, to follow what an input does.
bool g_trace = false;

// The file area: every path a peer names lands inside it, with its folders kept but "." and ".."
// dropped (nothing in the area is a link, so nothing leads out).
std::string g_area;

std::string AreaPath(const std::string& peer_path) {
  std::string joined;
  std::size_t start = 0;
  while (start <= peer_path.size()) {
    std::size_t end = peer_path.find_first_of("\\/", start);
    if (end == std::string::npos) end = peer_path.size();
    const std::string part = peer_path.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") joined += "/" + part;
    start = end + 1;
  }
  return g_area + (joined.empty() ? "/-" : joined);
}

class FakeChannel : public monitor::CoordinationChannel {
 public:
  explicit FakeChannel(std::size_t take_at_most) : take_at_most_(take_at_most) {}
  int Send(ConnectionId connection, std::span<const std::uint8_t> bytes) override {
    const std::size_t n = std::min(bytes.size(), take_at_most_);
    Bytes& out = sent[connection];
    out.insert(out.end(), bytes.begin(), bytes.begin() + n);
    return static_cast<int>(n);
  }
  void CloseConnection(ConnectionId connection) override { close_requested[connection] = true; }
  bool Closing() const override { return false; }
  void LogError(const std::string&) override {}
  void LogEvent(const std::string&) override {}
  void LogAudit(const std::string&) override {}

  std::map<ConnectionId, Bytes> sent;
  std::map<ConnectionId, bool> close_requested;

 private:
  std::size_t take_at_most_;
};

// What one connection should get, from the bytes the server has drained so far.
struct ExpectedReply {
  std::uint16_t code = 0;
  int error = 0;  // 66 or 87 when that error is certain; 0: any reply
};

struct Peer {
  ConnectionId id = 0;
  Bytes outgoing;   // not yet handed to the server
  Bytes undrained;  // handed over, not yet drained
  Bytes stream;     // drained, not yet a whole packet
  bool refused = false;
  std::deque<ExpectedReply> expected;
};

// The reference reassembly: the packets `stream` completes.
void Reassemble(Peer& p) {
  std::size_t at = 0;
  while (!p.refused && p.stream.size() - at >= monitor::kPacketHeaderSize) {
    const std::span<const std::uint8_t> rest(p.stream.data() + at, p.stream.size() - at);
    const monitor::PacketHeader h = monitor::ReadHeader(rest);
    if (h.length < 0 || static_cast<std::size_t>(h.length) > monitor::kMaxPayload) {
      p.expected.push_back({h.code, monitor::kErrorInvalidData});
      p.refused = true;
      break;
    }
    const std::size_t total = monitor::kPacketHeaderSize + static_cast<std::size_t>(h.length);
    if (rest.size() < total) break;
    ExpectedReply e{h.code, 0};
    if (monitor::HandlerFor(h.code) != nullptr && monitor::RequestIsPacked(h.code) &&
        !UnpackLikeTheServer(Bytes(rest.begin() + 8, rest.begin() + total))) {
      e.error = monitor::kErrorDecompress;
    }
    p.expected.push_back(e);
    at += total;
  }
  p.stream.erase(p.stream.begin(), p.stream.begin() + static_cast<std::ptrdiff_t>(at));
  if (p.refused) p.stream.clear();
}

class Harness {
 public:
  Harness(FuzzedDataProvider& in, std::size_t take_at_most)
      : in_(in), channel_(take_at_most), server_(Settings()) {
    server_.ListeningStarted(channel_);
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      peers_[i].id = kConnections[i];
      server_.ConnectionOpened(peers_[i].id);
    }
  }

  void Run() {
    while (in_.remaining_bytes() > 0) Step();
    for (Peer& p : peers_) {
      while (!p.outgoing.empty()) Hand(p, monitor::kMaxBlockBytes);
    }
    Drain();
    for (Peer& p : peers_) CheckClosed(p);
    server_.ListeningStopped();
  }

 private:
  static monitor::TransactionSettings Settings() {
    monitor::TransactionSettings s = monitor::MonitorTransactionSettings();
    s.server_service_name = [] { return std::string("PavrixSrvFuzz"); };
    s.app_dir = [] { return g_area + "/"; };
    s.monitor_ini = [] { return pavrix_fuzz::ScratchRoot() + "/PavrixMt.INI"; };
    s.local_path = AreaPath;
    s.spawn_detached = [](const platform::SpawnRequest& r) {
      return r.argv[0] == "ok" ? 0 : platform::kErrorFileNotFound;
    };
    return s;
  }

  void Step() {
    Peer& p = peers_[in_.ConsumeIntegralInRange<std::size_t>(0, 1)];
    switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
      case 1: {  // raw bytes
        const std::string raw = in_.ConsumeRandomLengthString(monitor::kMaxPacket);
        p.outgoing.insert(p.outgoing.end(), raw.begin(), raw.end());
        break;
      }
      case 2:
      case 3:
      case 4: {  // a well-formed packet, packed as a peer packs it
        const std::uint16_t code = in_.PickValueInArray(kCodes);
        const std::string payload = in_.ConsumeRandomLengthString(9000);
        std::string body = payload;
        if (monitor::RequestIsPacked(code) && !payload.empty() && in_.ConsumeBool()) {
          body = transport::PackBytes(payload, in_.ConsumeBool() ? transport::TCompressMode::Good
                                                                 : transport::TCompressMode::Fast);
        }
        if (body.size() > monitor::kMaxPayload) break;
        const Bytes packet = monitor::EncodePacket(
            code, in_.ConsumeIntegral<std::uint8_t>(),
            std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        p.outgoing.insert(p.outgoing.end(), packet.begin(), packet.end());
        break;
      }
      case 5:
      case 6:
      case 7:
        Hand(p, in_.ConsumeIntegralInRange<std::size_t>(1, monitor::kMaxBlockBytes));
        break;
      case 8:
        Drain();
        break;
      case 9:
        Reopen(p);
        break;
    }
  }

  // Hands the next n bytes of the peer to the server as one block.
  void Hand(Peer& p, std::size_t n) {
    n = std::min(n, p.outgoing.size());
    if (n == 0) return;
    const Bytes block(p.outgoing.begin(), p.outgoing.begin() + static_cast<std::ptrdiff_t>(n));
    p.outgoing.erase(p.outgoing.begin(), p.outgoing.begin() + static_cast<std::ptrdiff_t>(n));
    server_.DataArrived(p.id, block);
    p.undrained.insert(p.undrained.end(), block.begin(), block.end());
  }

  // Runs the main loop until the hand-overs are done; then every reply must be there.
  void Drain() {
    for (int i = 0; server_.DrainRunning() || server_.Handovers() > 0; ++i) {
      if (i > 100000) Fail("the drain never ends");
      platform::MessageLoop::Current().ProcessMessages();
    }
    for (Peer& p : peers_) {
      p.stream.insert(p.stream.end(), p.undrained.begin(), p.undrained.end());
      p.undrained.clear();
      Reassemble(p);
      CheckReplies(p);
      if (channel_.close_requested[p.id]) Reopen(p);
    }
  }

  void CheckReplies(Peer& p) {
    Bytes& sent = channel_.sent[p.id];
    std::size_t at = 0;
    while (sent.size() - at >= monitor::kPacketHeaderSize) {
      const std::span<const std::uint8_t> rest(sent.data() + at, sent.size() - at);
      const monitor::PacketHeader h = monitor::ReadHeader(rest);
      if (h.length < 0 || static_cast<std::size_t>(h.length) > rest.size() - 8) {
        Fail("a reply is not a whole packet", Hex(AsText(sent)));
      }
      const Bytes wire(rest.begin() + 8, rest.begin() + 8 + h.length);
      at += 8 + static_cast<std::size_t>(h.length);
      if (p.expected.empty()) Fail("a reply without a request", Hex(AsText(wire)));
      const ExpectedReply e = p.expected.front();
      p.expected.pop_front();
      if (h.code != e.code) {
        Fail("reply code", std::to_string(h.code) + " for " + std::to_string(e.code));
      }
      const std::optional<Bytes> payload =
          monitor::ReplyIsPacked(h.code) ? UnpackLikeTheServer(wire) : wire;
      if (!payload) Fail("a packed reply does not unpack", Hex(AsText(wire)));
      const bool error = h.status == monitor::kStatusError;
      if (!error && h.status != monitor::kStatusOk && h.status != monitor::kStatusMoved) {
        Fail("reply status", std::to_string(h.status));
      }
      if (error && payload->size() != monitor::kErrorPayloadSize) {
        Fail("error payload size", std::to_string(payload->size()));
      }
      const int code = error ? monitor::GetU16(*payload, 0) : 0;
      if (g_trace) {
        std::fprintf(stderr, "connection %d: reply %u status %c error %d, %zu bytes\n", p.id,
                     h.code, h.status, code, payload->size());
      }
      if (e.error != 0 && code != e.error) {
        Fail("error code", std::to_string(code) + " where " + std::to_string(e.error) +
                               " was due, transaction " + std::to_string(e.code));
      }
      if (e.error == 0 && code == monitor::kErrorDecompress) {
        Fail("error 87 for a payload that unpacks", std::to_string(e.code));
      }
    }
    if (at != sent.size()) Fail("a reply cut short", Hex(AsText(sent)));
    sent.clear();
    if (!p.expected.empty()) {
      Fail("a request without its reply", "transaction " + std::to_string(p.expected.front().code));
    }
  }

  void CheckClosed(Peer& p) {
    if (p.refused && !channel_.close_requested[p.id]) {
      Fail("a refused packet did not close its connection");
    }
  }

  void Reopen(Peer& p) {
    CheckClosed(p);
    server_.ConnectionClosed(p.id);
    if (server_.PartialPackets() > 1) Fail("a closed connection kept its partial packet");
    channel_.close_requested[p.id] = false;
    channel_.sent[p.id].clear();
    p.undrained.clear();
    p.stream.clear();
    p.refused = false;
    p.expected.clear();
    server_.ConnectionOpened(p.id);
  }

  FuzzedDataProvider& in_;
  FakeChannel channel_;
  monitor::CoordinationServer server_;
  std::array<Peer, 2> peers_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Services are looked up in a platform folder of this process: none is installed.
  ::setenv("PAVRIX_PLATFORM_DIR", (pavrix_fuzz::ScratchRoot() + "/platform").c_str(), 1);
  WriteFile(pavrix_fuzz::ScratchRoot() + "/PavrixMt.INI",
            "[LogsMonitor]\r\nLogErros=Nao\r\n[ParvenkomCliente]\r\nIntervaloExecRotinaServidor=30"
            "\r\n");
  (void)platform::MessageLoop::Current();
  g_trace = std::getenv("PAVRIX_FUZZ_TRACE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_area = pavrix_fuzz::FreshFolder("area");
  ::mkdir((g_area + "/sub").c_str(), 0700);
  WriteFile(g_area + "/a.txt", "conteúdo de a");
  WriteFile(g_area + "/sub/b.bin", std::string(3000, 'b'));
  const int fds = OpenDescriptors();
  {
    FuzzedDataProvider in(data, size);
    const std::size_t take =
        in.ConsumeBool() ? SIZE_MAX : in.ConsumeIntegralInRange<std::size_t>(1, 64);
    Harness(in, take).Run();
  }
  if (OpenDescriptors() != fds) Fail("a descriptor was left open");
  return 0;
}
