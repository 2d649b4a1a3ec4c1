// The monitor at the edges of what a connection or the system gives it: a peer that never reads
// its replies, replies kept waiting past their time, and accepting when the process is out of
// descriptors.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "monitor/coordination/tests/coordination_fixture.h"
#include "platform/core/clock.h"
#include "platform/os/sys_calls.h"
#include "platform/testing/testing.h"
#include "transport/socket/socket_link.h"
#include "transport/socket/testing/accept_shortage.h"

namespace monitor_test {
namespace {

// A process out of descriptors, without making this one run out (the checkers of the test build
// need descriptors of their own): none is free but those the process closes; each open and each
// accept takes one and fails with EMFILE when none is left.
std::atomic<int> g_free_descriptors{0};
bool TakeDescriptor() {
  int n = g_free_descriptors.load();
  while (n > 0) {
    if (g_free_descriptors.compare_exchange_weak(n, n - 1)) return true;
  }
  errno = EMFILE;
  return false;
}
template <typename Call>
int Taking(Call call) {
  if (!TakeDescriptor()) return -1;
  const int fd = call();
  if (fd < 0) ++g_free_descriptors;
  return fd;
}
int OpenTaking(const char* path, int flags, mode_t mode) {
  return Taking([&] { return platform::RealSysCalls().open(path, flags, mode); });
}
int OpenatTaking(int dir, const char* name, int flags, mode_t mode) {
  return Taking([&] { return platform::RealSysCalls().openat(dir, name, flags, mode); });
}
int CloseFreeing(int fd) {
  const int rc = platform::RealSysCalls().close(fd);
  if (rc == 0) ++g_free_descriptors;
  return rc;
}
int AcceptTaking(int fd, sockaddr* address, socklen_t* length, int flags) {
  return Taking([&] { return ::accept4(fd, address, length, flags); });
}

class OutOfDescriptors {
 public:
  OutOfDescriptors() : calls_(Table()), scope_(calls_) {
    g_free_descriptors = 0;
    transport::SetAcceptCallForTesting(&AcceptTaking);
  }
  ~OutOfDescriptors() { transport::SetAcceptCallForTesting(nullptr); }
  OutOfDescriptors(const OutOfDescriptors&) = delete;
  OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;

 private:
  static platform::SysCalls Table() {
    platform::SysCalls calls = platform::RealSysCalls();
    calls.open = &OpenTaking;
    calls.openat = &OpenatTaking;
    calls.close = &CloseFreeing;
    return calls;
  }
  platform::SysCalls calls_;
  platform::ScopedSysCalls scope_;
};

constexpr int kBlocks = 200;
// Enough replies to fill any socket buffer between the monitor and a peer that does not read.
constexpr int kMaxRequests = 4000;
constexpr std::size_t kFileSize = static_cast<std::size_t>(kBlocks) * 8192;

class ConnectionLimitsTest : public CoordinationTest {
 protected:
  // A file of noise: no two blocks alike.
  std::string WriteNoiseFile() {
    content_.resize(kFileSize);
    std::uint32_t x = 2463534242u;
    for (char& c : content_) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    const std::string path = File("noise.bin");
    pavrix_testing::WriteFileBytes(path, content_);
    return path;
  }
  // A peer with a small receive buffer that opens the file and asks for block after block of it
  // (raw replies, as long as their blocks) and reads nothing, until a reply of the monitor waits
  // for room; the number of block requests it sent (0: none waits).
  int StartSlowReader(ProtocolClient& slow, const std::string& file) {
    if (!slow.Prepare()) return 0;
    slow.SetReceiveBuffer(4096);
    if (!slow.Connect(port_)) return 0;
    const std::vector<std::uint8_t> open = PayloadBuilder(272).Text(0, file).I32(256, 0).bytes;
    if (!slow.SendBytes(RequestBytes(2059, open))) return 0;
    const ClientReply opened = OnClient([&] { return ReadReply(slow); });
    if (opened.status != '1' || opened.payload.size() != 4) return 0;
    const std::int32_t handle = I32At(opened.payload, 0);
    int sent = 0;
    while (sent < kMaxRequests) {
      for (int i = 0; i < 50; ++i, ++sent) {
        const std::int32_t offset = (sent % kBlocks) * 8192;
        const std::vector<std::uint8_t> read =
            PayloadBuilder(12).I32(0, handle).I32(4, 8192).I32(8, offset).bytes;
        if (!slow.SendBytes(RequestBytes(2061, read))) return 0;
      }
      // Until the monitor has taken this batch, or one of its replies waits.
      RunLoopUntil([&] {
        return server().WaitingReplies() == 1 ||
               (!server().DrainRunning() && server().Handovers() == 0);
      });
      if (server().WaitingReplies() == 1) return sent;
    }
    return 0;
  }
  // The reply to the n-th block request of the slow reader is right.
  bool RightBlock(const ClientReply& r, int n) const {
    const std::size_t block = static_cast<std::size_t>(n % kBlocks);
    return r.arrived && r.code == 2061 && r.status == '1' && r.payload.size() == 8197 &&
           r.payload[0] == 1 && I32At(r.payload, 1) == 8192 &&
           std::string(r.payload.begin() + 5, r.payload.end()) ==
               content_.substr(block * 8192, 8192);
  }

  std::string content_;
};

// A peer that does not read holds up only itself: another peer is answered while its reply still
// waits, and it gets every reply, in the order it asked, once it reads.
TEST_F(ConnectionLimitsTest, APeerThatDoesNotReadHoldsUpOnlyItself) {
  StartMonitor();
  const std::string file = WriteNoiseFile();
  ProtocolClient slow;
  const int asked = StartSlowReader(slow, file);
  ASSERT_GT(asked, 0);

  const int port = port_;
  struct Seen {
    ClientReply reply;
    std::size_t connections = 0;
    std::size_t waiting = 0;
  };
  const Seen seen = OnClient([&, port] {
    Seen s;
    ProtocolClient other;
    if (!other.Connect(port) || !other.SendBytes(RequestBytes(2047, {}))) return s;
    s.reply = ReadReply(other, false, 10000);
    // The moment the other peer has its reply, the slow one is still there and still waiting.
    s.connections = window_->OpenConnections();
    s.waiting = server().WaitingReplies();
    return s;
  });
  ASSERT_TRUE(seen.reply.arrived);
  EXPECT_EQ(seen.reply.code, 2047);
  EXPECT_EQ(seen.connections, 2u);
  EXPECT_EQ(seen.waiting, 1u);

  const int wrong = OnClient([&] {
    int wrong_replies = 0;
    for (int i = 0; i < asked; ++i) {
      if (!RightBlock(ReadReply(slow, /*raw_reply=*/true, 10000), i)) ++wrong_replies;
    }
    return wrong_replies;
  });
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(RunLoopUntil([&] { return window_->OpenConnections() == 1; }));
}

// Each reply has its time: one that still cannot go out after it closes its connection, and the
// audit trail says so.
TEST_F(ConnectionLimitsTest, AReplyThatCannotGoOutInItsTimeClosesItsConnection) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  StartMonitor();
  const std::string file = WriteNoiseFile();
  ProtocolClient slow;
  ASSERT_GT(StartSlowReader(slow, file), 0);
  clock.Advance(monitor::kSendLimitMs - monitor::kSendTickMs);
  EXPECT_EQ(window_->OpenConnections(), 1u);
  clock.Advance(monitor::kSendTickMs);
  EXPECT_TRUE(RunLoopUntil([&] { return window_->OpenConnections() == 0; }));
  EXPECT_EQ(server().WaitingReplies(), 0u);
  EXPECT_NE(AuditText().find("Transação 2061 de 127.0.0.1: 1 (resposta não enviada)"),
            std::string::npos)
      << AuditText();
}

// Out of descriptors, the monitor cannot accept; it says so once, and serves the waiting peers
// once descriptors are freed.
TEST_F(ConnectionLimitsTest, OutOfDescriptorsTheShortageIsToldOnceAndServingResumes) {
  StartMonitor();
  std::vector<ProtocolClient> peers(3);
  {
    transport_testing::AcceptShortage shortage;
    for (ProtocolClient& p : peers) ASSERT_TRUE(p.Connect(port_));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < end) platform::MessageLoop::Current().RunOnce(5);
    EXPECT_GE(shortage.Calls(), 1);
    EXPECT_LE(shortage.Calls(), 20);
    shortage.Release();
    const int answered = OnClient([&] {
      int n = 0;
      for (ProtocolClient& p : peers) {
        if (!p.SendBytes(RequestBytes(2047, {}))) continue;
        const ClientReply r = ReadReply(p, false, 10000);
        if (r.arrived && r.code == 2047) ++n;
      }
      return n;
    });
    EXPECT_EQ(answered, 3);
  }
  const std::string log = LogText();
  std::size_t told = 0;
  for (auto at = log.find("erro 10024"); at != std::string::npos;
       at = log.find("erro 10024", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1u) << log;
}

// With every descriptor taken, the port still accepts each peer with the descriptors it keeps in
// reserve, answers it and closes; what a peer's leaving frees lets the next one in.
TEST_F(ConnectionLimitsTest, OutOfDescriptorsThePortStillAcceptsAnswersAndCloses) {
  StartMonitor();
  OutOfDescriptors out;
  for (int peer = 0; peer < 3; ++peer) {
    SCOPED_TRACE(peer);
    const ClientReply r = Transact(2047, {});
    ASSERT_TRUE(r.arrived);
    EXPECT_EQ(r.code, 2047);
    EXPECT_EQ(r.status, '1');
    EXPECT_TRUE(RunLoopUntil([&] { return window_->OpenConnections() == 0; }));
  }
  // A peer that stays does not keep the next from being answered.
  ProtocolClient staying;
  ASSERT_TRUE(staying.Connect(port_));
  ASSERT_TRUE(staying.SendBytes(RequestBytes(2047, {})));
  EXPECT_TRUE(OnClient([&] { return ReadReply(staying); }).arrived);
  EXPECT_TRUE(Transact(2047, {}).arrived);
}

// The handles held are bounded: a full table refuses the open (logged once until it has room
// again), the port goes on answering, and the handles outlive the connection that opened them.
TEST_F(ConnectionLimitsTest, AFullHandleTableRefusesOpensAndTellsItOnce) {
  constexpr std::size_t kCap = 3;
  MonitorSetup setup;
  setup.max_open_files = kCap;
  StartMonitor(setup);
  const std::string file = File("held.bin");
  pavrix_testing::WriteFileBytes(file, "0123");
  const std::vector<std::uint8_t> open = PayloadBuilder(272).Text(0, file).I32(256, 0x42).bytes;
  auto opens = [&](int times) {
    std::vector<ClientReply> replies;
    for (int i = 0; i < times; ++i) replies.push_back(Transact(2059, open));
    return replies;
  };
  const std::vector<ClientReply> first = opens(static_cast<int>(kCap) + 2);
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    const ClientReply& r = first[i];
    ASSERT_TRUE(r.arrived);
    if (i < kCap) {
      EXPECT_EQ(r.status, '1');
    } else {
      EXPECT_EQ(r.status, 'E');
      EXPECT_EQ(r.ErrorCode(), 54);
      EXPECT_EQ(r.Text(), "Erro - Transferência arquivo (Abre,I/O=-1)");
    }
  }
  EXPECT_EQ(server().OpenFiles(), kCap);
  const std::string refusal = "Erro >>> TrOpenFile: 3 arquivos já abertos por handle";
  auto told = [&] {
    const std::string log = LogText();
    std::size_t n = 0;
    for (auto at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(told(), 1u) << LogText();

  // Another peer is served meanwhile, by name too; a handle opened on an earlier connection
  // still writes.
  EXPECT_EQ(Transact(2047, {}).status, '1');
  EXPECT_EQ(Transact(2045, PayloadBuilder(260).Text(4, file).bytes).status, '1');
  const std::int32_t h = I32At(first[0].payload, 0);
  PayloadBuilder write(8204);
  write.I32(0, h).I32(4, 0).I32(8, 1).Bytes(12, std::vector<std::uint8_t>{'W'});
  EXPECT_EQ(Transact(2062, write.bytes).status, '1');
  EXPECT_EQ(pavrix_testing::ReadFileBytes(file), "W123");

  // Closing one makes room; filling the table again is told again.
  EXPECT_EQ(Transact(2064, PayloadBuilder(4).I32(0, h).bytes).status, '1');
  const std::vector<ClientReply> again = opens(2);
  EXPECT_EQ(again[0].status, '1');
  EXPECT_EQ(again[1].status, 'E');
  EXPECT_EQ(told(), 2u) << LogText();
}

}  // namespace
}  // namespace monitor_test
