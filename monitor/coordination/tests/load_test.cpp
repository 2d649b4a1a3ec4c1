// 100 connections at once, 200 mixed transactions each: every reply arrives and is right, and
// the monitor's descriptors and live heap come back to where they were.
#include <gtest/gtest.h>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live allocations (freed blocks in its quarantine excluded).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <mutex>
#include <thread>

#include "monitor/coordination/tests/coordination_fixture.h"
#include "shared/path_helpers.h"

namespace monitor_test {
namespace {

constexpr int kConnections = 100;
constexpr int kTransactionsEach = 200;
constexpr std::size_t kFileSize = 1 << 20;

// Bytes the process's allocator has handed out and not taken back.
std::size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

class LoadTest : public CoordinationTest {
 protected:
  void SetUp() override {
    StartMonitor();
    content_.resize(kFileSize);
    for (std::size_t i = 0; i < content_.size(); ++i) {
      content_[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    file_ = File("one-megabyte.bin");
    pavrix_testing::WriteFileBytes(file_, content_);
  }

  // Runs `connections` clients of `each` transactions; the number of wrong or missing replies.
  int Run(int connections, int each) {
    const int port = port_;
    const std::string file = file_;
    const std::string& content = content_;
    const std::string app_dir = shared::AppDir();
    return OnClient([=, this, &content] {
      std::atomic<int> failures{0};
      std::vector<std::thread> clients;
      for (int c = 0; c < connections; ++c) {
        clients.emplace_back([=, this, &content, &failures] {
          ProtocolClient client;
          if (!client.Connect(port)) {
            failures += each;
            return;
          }
          for (int t = 0; t < each; ++t) {
            const int kind = (c + t) % 3;
            const std::int32_t offset =
                static_cast<std::int32_t>(((c * 131 + t * 17) % 128) * 8192);
            std::vector<std::uint8_t> payload;
            std::uint16_t code = 2052;
            if (kind == 1) code = 2047;
            if (kind == 2) {
              code = 2045;
              payload = PayloadBuilder(260).I32(0, offset).Text(4, file).bytes;
            }
            if (!client.SendBytes(RequestBytes(code, payload))) {
              ++failures;
              continue;
            }
            const ClientReply r = ReadReply(client, false, 60000);
            bool ok = r.arrived && r.code == code && r.status == '1';
            if (ok && code == 2052) ok = r.payload == std::vector<std::uint8_t>(28, 0);
            if (ok && code == 2047) {
              ok = r.payload.size() == app_dir.size() + 1 &&
                   std::string(r.payload.begin() + 1, r.payload.end()) == app_dir;
            }
            if (ok && code == 2045) {
              ok = r.payload.size() == 8201 && I32At(r.payload, 5) == 8192 &&
                   std::string(r.payload.begin() + 9, r.payload.end()) ==
                       content.substr(static_cast<std::size_t>(offset), 8192);
            }
            if (!ok) {
              ++failures;
              std::lock_guard lock(first_failure_mutex_);
              if (first_failure_.empty()) {
                first_failure_ = "connection " + std::to_string(c) + ", transaction " +
                                 std::to_string(t) + ", code " + std::to_string(code) +
                                 (r.arrived ? ": wrong reply" : ": no reply");
              }
            }
          }
        });
      }
      for (std::thread& t : clients) t.join();
      return failures.load();
    });
  }

  bool Settled() {
    return RunLoopUntil([&] {
      return server().Connections() == 0 && server().Handovers() == 0 &&
             server().PartialPackets() == 0 && !server().DrainRunning();
    });
  }

  std::string file_;
  std::string content_;
  std::mutex first_failure_mutex_;
  std::string first_failure_;
};

TEST_F(LoadTest, HundredConnectionsOfTwoHundredTransactionsEach) {
  // A first round warms what lives as long as the process (the log, the loop, caches).
  ASSERT_EQ(Run(10, 10), 0);
  ASSERT_TRUE(Settled());
  const int fds_before = pavrix_testing::OpenFdCount();
  const std::size_t heap_before = LiveHeapBytes();

  EXPECT_EQ(Run(kConnections, kTransactionsEach), 0) << first_failure_;

  ASSERT_TRUE(Settled());
  EXPECT_EQ(pavrix_testing::OpenFdCount(), fds_before);
  const std::size_t heap_after = LiveHeapBytes();
  EXPECT_LT(heap_after, heap_before + (1u << 20))
      << "live heap grew from " << heap_before << " to " << heap_after;
  // Reads and status queries that went well leave no line anywhere: the logs do not grow with
  // the load.
  EXPECT_EQ(LogText().find("Transação"), std::string::npos);
  EXPECT_EQ(AuditText(), "");
}

}  // namespace
}  // namespace monitor_test
