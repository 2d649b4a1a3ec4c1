// Transactions per second and latency percentiles of the application-folder transaction through
// the real window, beside a plain echo over the same loop and sockets (the physical reference).
// Each run: `connections` clients on 127.0.0.1, each sending its requests one after the other.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "monitor/coordination/monitor_protocol.h"
#include "monitor/coordination/tests/protocol_client.h"
#include "monitor/coordination_window.h"
#include "platform/core/loop.h"
#include "platform/os/paths.h"
#include "shared/path_helpers.h"

namespace {

using monitor_test::ProtocolClient;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTransactionsPerRun = 4000;

// Sends every block straight back.
class EchoHandler final : public monitor::CoordinationHandler {
 public:
  void ListeningStarted(monitor::CoordinationChannel& c) override { channel_ = &c; }
  void ConnectionOpened(monitor::ConnectionId) override {}
  void DataArrived(monitor::ConnectionId id, std::span<const std::uint8_t> bytes) override {
    (void)channel_->Send(id, bytes);
  }
  void ConnectionClosed(monitor::ConnectionId) override {}
  void ListeningStopped() override {}

 private:
  monitor::CoordinationChannel* channel_ = nullptr;
};

// A folder of the run's own: the monitor's folder and the platform's state.
class RunFolder {
 public:
  RunFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pavrix-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    ::setenv("PAVRIX_PLATFORM_DIR", path_.c_str(), 1);
    ::setenv("PAVRIX_EVENTLOG_FILE", (path_ + "/events.log").c_str(), 1);
  }
  ~RunFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A monitor window of this process listening on 127.0.0.1 with the given protocol.
class Monitor {
 public:
  explicit Monitor(monitor::CoordinationHandler& handler) : app_(dir_.path()) {
    const std::string ini = dir_.File("monitor.ini");
    std::ofstream(ini, std::ios::binary)
        << ("[TCPMonitor]\r\nPortaTcp=0\r\nEndereco=127.0.0.1\r\n[LogsMonitor]\r\nArqErros=" +
            dir_.File("monitor.log") + "\r\n");
    monitor::WindowHost host;
    host.args = {"/EXEC", "/CONFIG:" + ini};
    host.handler = &handler;
    window_ = std::make_unique<monitor::tfrCoordenaMonitoracao>(std::move(host));
    ok_ = window_->FormCreate() == monitor::CreateOutcome::kRunning && window_->ListenPort() > 0;
  }
  bool ok() const { return ok_; }
  int port() const { return window_->ListenPort(); }

 private:
  RunFolder dir_;
  platform::ScopedAppFolder app_;
  std::unique_ptr<monitor::tfrCoordenaMonitoracao> window_;
  bool ok_ = false;
};

// Runs the clients while this (main) thread runs the loop; the latencies in microseconds, or
// empty when a reply went missing.
std::vector<double> RunClients(int port, int connections, int total) {
  const std::vector<std::uint8_t> request = monitor_test::RequestBytes(2047, {});
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<bool> failed{false};
  std::atomic<int> running{connections};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, each = total / connections] {
      std::vector<double> mine;
      mine.reserve(static_cast<std::size_t>(each));
      ProtocolClient client;
      if (!client.Connect(port)) failed = true;
      for (int i = 0; i < each && !failed; ++i) {
        const auto start = SteadyClock::now();
        if (!client.SendBytes(request) || !client.Receive(10000)) {
          failed = true;
          break;
        }
        mine.push_back(
            std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
      }
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      --running;
    });
  }
  while (running > 0) platform::MessageLoop::Current().RunOnce(1);
  for (std::thread& t : clients) t.join();
  if (failed) return {};
  return latencies;
}

double Percentile(std::vector<double>& sorted, double p) {
  const std::size_t at = std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()));
  return sorted[at];
}

void Measure(benchmark::State& state, monitor::CoordinationHandler& handler) {
  Monitor mon(handler);
  if (!mon.ok()) {
    state.SkipWithError("the monitor did not listen");
    return;
  }
  const int connections = static_cast<int>(state.range(0));
  std::vector<double> all;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    std::vector<double> run = RunClients(mon.port(), connections, kTransactionsPerRun);
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
    if (run.empty()) {
      state.SkipWithError("a reply went missing");
      return;
    }
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    all.insert(all.end(), run.begin(), run.end());
  }
  std::sort(all.begin(), all.end());
  state.counters["tx_per_s"] = static_cast<double>(all.size()) / seconds;
  state.counters["p50_us"] = Percentile(all, 0.50);
  state.counters["p90_us"] = Percentile(all, 0.90);
  state.counters["p99_us"] = Percentile(all, 0.99);
  state.counters["p999_us"] = Percentile(all, 0.999);
  state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
}

void BM_AppFolderTransaction(benchmark::State& state) {
  monitor::CoordinationServer server(monitor::MonitorTransactionSettings());
  Measure(state, server);
}

void BM_PlainEcho(benchmark::State& state) {
  EchoHandler echo;
  Measure(state, echo);
}

BENCHMARK(BM_AppFolderTransaction)
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_PlainEcho)
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
