// The real coordination window of this process with the protocol plugged in, listening on
// 127.0.0.1, and a test client that talks to it from a thread of its own while the test's main
// thread runs the loop (the application modes: the window, the drain and the transactions all
// on the main thread).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "monitor/coordination/coordination_server.h"
#include "monitor/coordination/tests/protocol_client.h"
#include "monitor/coordination/wire.h"
#include "monitor/coordination_window.h"
#include "platform/core/clock.h"
#include "platform/core/loop.h"
#include "platform/os/paths.h"
#include "platform/testing/testing.h"

namespace monitor_test {

// A reply with its payload unpacked (when it was packed).
struct ClientReply {
  bool arrived = false;
  std::uint16_t code = 0;
  std::uint8_t status = 0;
  std::uint8_t reserved = 0;
  std::size_t wire_length = 0;
  std::vector<std::uint8_t> payload;
  int ErrorCode() const { return payload.size() >= 2 ? U16At(payload, 0) : 0; }
  std::string Text() const { return ErrorText(payload); }
};

// The reply read from the client, unpacked unless raw_reply.
ClientReply ReadReply(ProtocolClient& client, bool raw_reply = false, int timeout_ms = 10000);

struct MonitorSetup {
  std::string allowed_peers = "127.0.0.1;::1";
  std::vector<std::string> extra_ini_lines;
  std::size_t max_open_files = 0;  // 0: the monitor's own bound
};

class CoordinationTest : public ::testing::Test {
 protected:
  CoordinationTest();
  ~CoordinationTest() override;

  // Creates the window (call once per test, before any client runs).
  void StartMonitor(const MonitorSetup& setup = {});
  void StopMonitor();

  // Runs fn on a client thread while this thread runs the loop; fn's result.
  template <typename F>
  auto OnClient(F fn) -> decltype(fn()) {
    auto result = std::async(std::launch::async, std::move(fn));
    RunLoopUntil(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        120000);
    return result.get();
  }
  // Runs the loop until cond holds or timeout_ms pass; cond's last value.
  static bool RunLoopUntil(const std::function<bool()>& cond, int timeout_ms = 10000);

  // One request on a new connection and its reply.
  ClientReply Transact(std::uint16_t code, const std::vector<std::uint8_t>& payload,
                       bool raw_request = false, bool raw_reply = false);

  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string Ini() const { return dir_.File("monitor.ini"); }
  std::string LogText() const;
  // The day's audit trail of transactions.
  std::string AuditText() const;
  int port() const { return port_; }
  monitor::CoordinationServer& server() { return *server_; }

  // When the test began: a test that runs past midnight finds its lines in two days' files.
  platform::TDateTime started_ = platform::CurrentClock().Now();
  pavrix_testing::TempDir dir_;
  platform::ScopedAppFolder app_;
  std::unique_ptr<monitor::CoordinationServer> server_;
  std::unique_ptr<monitor::tfrCoordenaMonitoracao> window_;
  int port_ = 0;
};

}  // namespace monitor_test
