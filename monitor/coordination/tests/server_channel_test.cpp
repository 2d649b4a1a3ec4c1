// The server against a channel of the test's own: replies withheld while the monitor closes,
// replies the socket takes in pieces, a reply that cannot be sent in its time, and connections
// that close while their packet waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "monitor/coordination/coordination_server.h"
#include "monitor/coordination/tests/protocol_client.h"
#include "monitor/coordination/wire.h"
#include "platform/core/clock.h"
#include "platform/core/loop.h"
#include "platform/testing/testing.h"
#include "shared/path_helpers.h"

namespace monitor_test {
namespace {

constexpr monitor::ConnectionId kConnection = 1000001;  // no socket: the peer reads as "?"

class FakeChannel : public monitor::CoordinationChannel {
 public:
  int Send(monitor::ConnectionId, std::span<const std::uint8_t> bytes) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      hook = std::exchange(on_send, nullptr);
    }
    if (hook) hook();
    std::lock_guard lock(mutex);
    ++send_calls;
    if (refuse) return -1;
    const std::size_t n = std::min(bytes.size(), take_at_most);
    sent.insert(sent.end(), bytes.begin(), bytes.begin() + n);
    return static_cast<int>(n);
  }
  void CloseConnection(monitor::ConnectionId c) override {
    std::lock_guard lock(mutex);
    closed.push_back(c);
  }
  bool Closing() const override { return closing; }
  void LogError(const std::string& text) override { LogEvent("Erro >>> " + text); }
  void LogEvent(const std::string& text) override {
    std::lock_guard lock(mutex);
    log += text + "\n";
  }
  void LogAudit(const std::string& text) override {
    std::lock_guard lock(mutex);
    audit += text + "\n";
  }

  std::mutex mutex;
  // Runs once, at the next send.
  std::function<void()> on_send;
  bool refuse = false;
  bool closing = false;
  std::size_t take_at_most = SIZE_MAX;
  int send_calls = 0;
  std::vector<std::uint8_t> sent;
  std::vector<monitor::ConnectionId> closed;
  std::string log;
  std::string audit;
};

// The codes of the whole replies in what was sent, in order.
std::vector<std::uint16_t> ReplyCodes(std::span<const std::uint8_t> sent) {
  std::vector<std::uint16_t> codes;
  while (sent.size() >= 8u) {
    const monitor::PacketHeader h = monitor::ReadHeader(sent);
    const std::size_t size = 8u + static_cast<std::size_t>(h.length);
    if (h.length < 0 || sent.size() < size) break;
    codes.push_back(h.code);
    sent = sent.subspan(size);
  }
  return codes;
}

class ServerChannelTest : public ::testing::Test {
 protected:
  ServerChannelTest() {
    server_.ListeningStarted(channel_);
    server_.ConnectionOpened(kConnection);
  }
  ~ServerChannelTest() override { server_.ListeningStopped(); }

  // Feeds a request and runs the loop until the drains are over.
  void Feed(const std::vector<std::uint8_t>& bytes) {
    server_.DataArrived(kConnection, bytes);
    RunUntilIdle();
  }
  void RunUntilIdle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      platform::MessageLoop::Current().RunOnce(5);
    } while ((server_.DrainRunning() || server_.Handovers() > 0) &&
             std::chrono::steady_clock::now() < until);
  }

  FakeChannel channel_;
  monitor::CoordinationServer server_;
};

TEST_F(ServerChannelTest, WhileClosingTheTransactionRunsButNoReplyIsSent) {
  pavrix_testing::TempDir dir;
  const std::string f = dir.File("written.txt");
  channel_.closing = true;
  PayloadBuilder p(8456);
  p.I32(0, 0).Text(4, f).I32(260, 2);
  p.bytes[264] = 'o';
  p.bytes[265] = 'k';
  Feed(RequestBytes(2044, p.bytes));
  EXPECT_EQ(pavrix_testing::ReadFileBytes(f), "ok");
  EXPECT_EQ(channel_.send_calls, 0);
}

TEST_F(ServerChannelTest, ReplyTakenInPiecesArrivesWhole) {
  channel_.take_at_most = 3;
  Feed(RequestBytes(2047, {}));
  ASSERT_GE(channel_.sent.size(), 8u);
  const monitor::PacketHeader h = monitor::ReadHeader(channel_.sent);
  EXPECT_EQ(h.code, 2047);
  EXPECT_EQ(h.status, '1');
  ASSERT_EQ(channel_.sent.size(), 8u + static_cast<std::size_t>(h.length));
  const std::vector<std::uint8_t> payload = Unpack(std::span(channel_.sent).subspan(8));
  ASSERT_FALSE(payload.empty());
  EXPECT_EQ(payload[0], shared::AppDir().size());
  EXPECT_EQ(std::string(payload.begin() + 1, payload.end()), shared::AppDir());
  EXPECT_TRUE(channel_.closed.empty());
}

TEST_F(ServerChannelTest, ReplyNotTakenWithinFiveSecondsClosesTheConnection) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  channel_.refuse = true;
  Feed(RequestBytes(2047, {}));
  // The drain is over; the reply waits for room, tried again at every tick.
  EXPECT_EQ(server_.WaitingReplies(), 1u);
  const int tries = channel_.send_calls;
  clock.Advance(monitor::kSendLimitMs - monitor::kSendTickMs);
  EXPECT_GT(channel_.send_calls, tries);
  EXPECT_TRUE(channel_.closed.empty());
  clock.Advance(monitor::kSendTickMs);
  EXPECT_EQ(server_.WaitingReplies(), 0u);
  ASSERT_EQ(channel_.closed.size(), 1u);
  EXPECT_EQ(channel_.closed[0], kConnection);
  EXPECT_NE(channel_.audit.find("Transação 2047 de ?: 1 (resposta não enviada)"), std::string::npos)
      << channel_.audit;
}

TEST_F(ServerChannelTest, AWaitingReplyGoesOutWhenTheConnectionTakesMore) {
  channel_.refuse = true;
  Feed(RequestBytes(2047, {}));
  ASSERT_EQ(server_.WaitingReplies(), 1u);
  // The connection's next request waits behind the reply.
  Feed(RequestBytes(2052, {}));
  EXPECT_TRUE(channel_.sent.empty());
  {
    std::lock_guard lock(channel_.mutex);
    channel_.refuse = false;
  }
  server_.ReadyToSend(kConnection);
  EXPECT_EQ(server_.WaitingReplies(), 0u);
  RunUntilIdle();
  EXPECT_EQ(ReplyCodes(channel_.sent), (std::vector<std::uint16_t>{2047, 2052}));
  EXPECT_TRUE(channel_.closed.empty());
  // Reads and status queries that went out are no audit matter.
  EXPECT_EQ(channel_.audit, "");
}

TEST_F(ServerChannelTest, ConnectionThatClosesLeavesNoPacketOrBlockBehind) {
  const std::vector<std::uint8_t> p = RequestBytes(2047, {});
  server_.DataArrived(kConnection, std::span(p).subspan(0, 5));
  RunUntilIdle();
  EXPECT_EQ(server_.PartialPackets(), 1u);
  server_.ConnectionClosed(kConnection);
  EXPECT_EQ(server_.PartialPackets(), 0u);
  // The same socket number, a new connection: its first packet stands on its own.
  server_.ConnectionOpened(kConnection);
  Feed(p);
  const monitor::PacketHeader h = monitor::ReadHeader(channel_.sent);
  EXPECT_EQ(h.code, 2047);
  EXPECT_EQ(h.status, '1');
}

TEST_F(ServerChannelTest, DrainOnTheMainThreadWhileTheWindowLivesInAnother) {
  // As a service: the hook's calls on a thread of their own, the drain on this (main) thread.
  std::atomic<bool> done{false};
  std::thread window_thread([&] {
    monitor::CoordinationServer other;
    FakeChannel channel;
    other.ListeningStarted(channel);
    other.ConnectionOpened(kConnection);
    other.DataArrived(kConnection, RequestBytes(2052, {}));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      platform::MessageLoop::Current().RunOnce(5);
      std::lock_guard lock(channel.mutex);
      if (!channel.sent.empty() || std::chrono::steady_clock::now() > until) break;
    }
    other.ListeningStopped();
    std::lock_guard lock(channel.mutex);
    EXPECT_EQ(monitor::ReadHeader(channel.sent).code, 2052);
    done = true;
  });
  while (!done) platform::MessageLoop::Current().RunOnce(5);
  window_thread.join();
}

// A request that arrives while a drain runs is served by that drain: the wake timer (which the
// manual clock never fires here) is not what serves it.
TEST_F(ServerChannelTest, RequestArrivingDuringADrainIsServedByThatDrain) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  constexpr monitor::ConnectionId kOther = kConnection + 1;
  server_.ConnectionOpened(kOther);
  channel_.on_send = [this] { server_.DataArrived(kOther, RequestBytes(2052, {})); };
  Feed(RequestBytes(2047, {}));
  EXPECT_EQ(ReplyCodes(channel_.sent), (std::vector<std::uint16_t>{2047, 2052}));
}

std::size_t ThreadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// As a service, wakes on the window's thread hand the drain straight to the main loop: a thread
// started per wake cost more than the transactions it served. The main loop is held until the
// count is taken, so a thread waiting for it would still be there.
TEST_F(ServerChannelTest, WakesOnTheWindowsThreadStartNoThread) {
  constexpr int kRequests = 3;
  std::promise<std::pair<std::size_t, std::size_t>> counts;  // threads before and after the wakes
  std::atomic<bool> done{false};
  std::thread window_thread([&] {
    monitor::CoordinationServer other;
    FakeChannel channel;
    other.ListeningStarted(channel);
    for (int c = 0; c < kRequests; ++c) other.ConnectionOpened(kConnection + c);
    const std::size_t before = ThreadsOfThisProcess();
    for (int c = 0; c < kRequests; ++c) other.DataArrived(kConnection + c, RequestBytes(2052, {}));
    counts.set_value({before, ThreadsOfThisProcess()});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      platform::MessageLoop::Current().RunOnce(5);
      std::lock_guard lock(channel.mutex);
      if (channel.send_calls >= kRequests || std::chrono::steady_clock::now() > until) break;
    }
    other.ListeningStopped();
    std::lock_guard lock(channel.mutex);
    EXPECT_EQ(channel.send_calls, kRequests);
    done = true;
  });
  const auto [before, after] = counts.get_future().get();
  EXPECT_EQ(after, before);
  while (!done) platform::MessageLoop::Current().RunOnce(5);
  window_thread.join();
}

// As a service, a drain that runs out of work stays a moment on the main thread: a request that
// arrives meanwhile is served by it, with no new hand-over (no wake of the main thread). The
// linger here lasts until the stop, which ends it.
TEST_F(ServerChannelTest, RequestArrivingWhileTheDrainLingersNeedsNoHandOver) {
  std::atomic<bool> done{false};
  std::thread window_thread([&] {
    monitor::CoordinationServer other;
    other.SetDrainLinger(std::chrono::hours(1));
    FakeChannel channel;
    other.ListeningStarted(channel);
    other.ConnectionOpened(kConnection);
    auto wait_for_sends = [&](int n) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        platform::MessageLoop::Current().RunOnce(5);
        std::lock_guard lock(channel.mutex);
        if (channel.send_calls >= n || std::chrono::steady_clock::now() > until) return;
      }
    };
    other.DataArrived(kConnection, RequestBytes(2052, {}));
    wait_for_sends(1);
    other.DataArrived(kConnection, RequestBytes(2047, {}));
    wait_for_sends(2);
    EXPECT_EQ(other.HandoversPosted(), 1u);
    other.ListeningStopped();
    std::lock_guard lock(channel.mutex);
    EXPECT_EQ(ReplyCodes(channel.sent), (std::vector<std::uint16_t>{2052, 2047}));
    done = true;
  });
  while (!done) platform::MessageLoop::Current().RunOnce(5);
  window_thread.join();
}

// On the window's own thread the drain never lingers: that thread reads the requests.
TEST_F(ServerChannelTest, DrainOnTheWindowsThreadDoesNotLinger) {
  server_.SetDrainLinger(std::chrono::hours(1));
  Feed(RequestBytes(2047, {}));
  Feed(RequestBytes(2052, {}));
  EXPECT_EQ(ReplyCodes(channel_.sent), (std::vector<std::uint16_t>{2047, 2052}));
  EXPECT_EQ(server_.HandoversPosted(), 2u);
}

TEST_F(ServerChannelTest, StopCancelsADrainNotYetBegun) {
  // The main loop is not run: the hand-over stays pending until the stop.
  server_.DataArrived(kConnection, RequestBytes(2047, {}));
  EXPECT_EQ(server_.Handovers(), 1u);
  server_.ListeningStopped();
  EXPECT_EQ(server_.Handovers(), 0u);
  platform::MessageLoop::Current().ProcessMessages();  // the cancelled hand-over does nothing
  EXPECT_EQ(channel_.send_calls, 0);
}

}  // namespace
}  // namespace monitor_test
