// The real program under a low descriptor limit: the files held by handle stay well below it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

#include "monitor/coordination/tests/protocol_client.h"
#include "monitor/tests/program_fixture.h"

namespace monitor_test {
namespace {

using namespace std::chrono_literals;

constexpr rlim_t kLimit = 96;

// The soft descriptor limit of this process, for the programs it starts meanwhile.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old_), 0);
    struct rlimit lowered = old_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~ScopedDescriptorLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old_), 0); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  struct rlimit old_ {};
};

// One request on the client's connection and its reply, unpacked.
std::optional<WirePacket> Ask(ProtocolClient& client, std::uint16_t code,
                              const std::vector<std::uint8_t>& payload) {
  if (!client.SendBytes(RequestBytes(code, payload))) return std::nullopt;
  std::optional<WirePacket> reply = client.Receive(10000);
  if (reply) reply->payload = Unpack(reply->payload);
  return reply;
}

bool Answered(ProtocolClient& client) {
  const std::optional<WirePacket> r = Ask(client, 2047, {});
  return r && r->code == 2047 && r->status == '1';
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(MonitorPortLimits, FilesHeldByHandleStayAtHalfTheDescriptorLimit) {
  PavrixMtFolder mt;
  const int port = FreePort();
  mt.WriteIni({"[TCPMonitor]", "PortaTcp=" + std::to_string(port), "Endereco=127.0.0.1"});
  const std::string file = mt.File("held.bin");
  pavrix_testing::WriteFileBytes(file, "0123");
  pid_t pid = -1;
  {
    ScopedDescriptorLimit limit(kLimit);
    pid = mt.Start({"/EXEC"});
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return CanConnect(port); })) << mt.Output(pid);

  // One peer opens all it may: half the limit, then the open is refused and told once.
  std::vector<std::int32_t> handles;
  {
    ProtocolClient peer;
    ASSERT_TRUE(peer.Connect(port));
    const std::vector<std::uint8_t> open = PayloadBuilder(272).Text(0, file).I32(256, 0x42).bytes;
    for (rlim_t i = 0; i <= kLimit; ++i) {
      const std::optional<WirePacket> r = Ask(peer, 2059, open);
      ASSERT_TRUE(r);
      if (r->status != '1') {
        EXPECT_EQ(U16At(r->payload, 0), 54);
        EXPECT_EQ(ErrorText(r->payload), "Erro - Transferência arquivo (Abre,I/O=-1)");
        break;
      }
      handles.push_back(I32At(r->payload, 0));
    }
    EXPECT_EQ(handles.size(), kLimit / 2);
    const std::optional<WirePacket> again = Ask(peer, 2059, open);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 'E');
  }
  ASSERT_FALSE(handles.empty());
  EXPECT_EQ(Count(mt.ReadLog(), "arquivos já abertos por handle"), 1u) << mt.ReadLog();

  // The next peer is served, and the handles outlived the connection that opened them.
  {
    ProtocolClient next;
    ASSERT_TRUE(next.Connect(port));
    EXPECT_TRUE(Answered(next));
    PayloadBuilder write(8204);
    write.I32(0, handles[0]).I32(4, 0).I32(8, 1).Bytes(12, std::vector<std::uint8_t>{'W'});
    const std::optional<WirePacket> written = Ask(next, 2062, write.bytes);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, '1');
    EXPECT_EQ(pavrix_testing::ReadFileBytes(file), "W123");
  }

  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(mt.WaitExit(pid, 10s), 0) << mt.Output(pid);
}

}  // namespace
}  // namespace monitor_test
