// As in service mode: the window, its socket and the hook's calls on a thread of their own
// (pumped like the service thread), the drain and the transactions on the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "monitor/coordination/monitor_protocol.h"
#include "monitor/coordination/tests/protocol_client.h"
#include "monitor/coordination_window.h"
#include "monitor/start_switches.h"
#include "platform/core/loop.h"
#include "platform/os/paths.h"
#include "platform/testing/testing.h"
#include "shared/path_helpers.h"
#include "shared/product_constants.h"

namespace monitor_test {
namespace {

TEST(ServiceModeTest, RepliesCrossFromTheMainThreadToTheWindowsSockets) {
  pavrix_testing::TempDir dir;
  platform::ScopedAppFolder app(dir.path());
  monitor::StartSwitches() = monitor::StartSwitchesData{};
  shared::ProductConstants() = shared::ProductConstantsData{};
  const std::string ini = dir.File("monitor.ini");
  pavrix_testing::WriteFileBytes(ini, "[TCPMonitor]\r\nPortaTcp=0\r\nEndereco=127.0.0.1\r\n");
  const std::string app_dir = shared::AppDir();

  std::promise<int> port_promise;
  std::future<int> port_future = port_promise.get_future();
  std::atomic<bool> stop{false};
  std::atomic<bool> window_ended{false};
  std::thread service_thread([&] {
    monitor::CoordinationServer server(monitor::MonitorTransactionSettings());
    monitor::WindowHost host;
    host.args = {"/EXEC", "/CONFIG:" + ini};
    host.handler = &server;
    auto window = std::make_unique<monitor::tfrCoordenaMonitoracao>(std::move(host));
    const bool running = window->FormCreate() == monitor::CreateOutcome::kRunning;
    port_promise.set_value(running ? window->ListenPort() : 0);
    while (running && !stop) {
      platform::MessageLoop::Current().ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    window.reset();
    window_ended = true;
  });
  // The main thread runs its loop while it waits for the window, as the program's does.
  while (port_future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    platform::MessageLoop::Current().RunOnce(5);
  }
  const int port = port_future.get();
  ASSERT_GT(port, 0);

  auto clients = std::async(std::launch::async, [port, app_dir] {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int c = 0; c < 5; ++c) {
      threads.emplace_back([&, c] {
        ProtocolClient client;
        if (!client.Connect(port)) return;
        for (int t = 0; t < 20; ++t) {
          const std::uint16_t code = (c + t) % 2 == 0 ? 2047 : 2052;
          if (!client.SendBytes(RequestBytes(code, {}))) return;
          const std::optional<WirePacket> p = client.Receive(10000);
          if (!p || p->code != code || p->status != '1') return;
          const std::vector<std::uint8_t> payload = Unpack(p->payload);
          if (code == 2047 && std::string(payload.begin() + 1, payload.end()) != app_dir) return;
          ++ok;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return ok.load();
  });
  while (clients.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    platform::MessageLoop::Current().RunOnce(5);
  }
  EXPECT_EQ(clients.get(), 100);

  stop = true;
  // The window's end waits for a drain in progress, which needs this loop.
  while (!window_ended) platform::MessageLoop::Current().RunOnce(5);
  service_thread.join();
}

}  // namespace
}  // namespace monitor_test
