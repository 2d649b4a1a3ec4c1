// Transactions per second and latency percentiles of the application-folder transaction through
// the real window, beside a plain echo over the same loop and sockets (the physical reference).
// Each run: `connections` clients on 127.0.0.1, each sending its requests one after the other, on
// one connection or on a fresh connection per request (the cost of accepting and of looking up
// the peer's user: "*" in UsuariosPermitidos skips the look-up).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "platform/os/socket_owner.h"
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
  // tcp_keys: more lines of [TCPMonitor].
  explicit Monitor(monitor::CoordinationHandler& handler, const std::string& tcp_keys = "")
      : app_(dir_.path()) {
    const std::string ini = dir_.File("monitor.ini");
    std::ofstream(ini, std::ios::binary)
        << ("[TCPMonitor]\r\nPortaTcp=0\r\nEndereco=127.0.0.1\r\n" + tcp_keys +
            "[LogsMonitor]\r\nArqErros=" + dir_.File("monitor.log") + "\r\n");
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
std::vector<double> RunClients(int port, int connections, int total, bool fresh_connections) {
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
      if (!fresh_connections && !client.Connect(port)) failed = true;
      for (int i = 0; i < each && !failed; ++i) {
        const auto start = SteadyClock::now();
        if (fresh_connections && !client.Connect(port)) {
          failed = true;
          break;
        }
        if (!client.SendBytes(request) || !client.Receive(10000)) {
          failed = true;
          break;
        }
        if (fresh_connections) client.Close();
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

void Measure(benchmark::State& state, monitor::CoordinationHandler& handler,
             bool fresh_connections = false, const std::string& tcp_keys = "") {
  Monitor mon(handler, tcp_keys);
  if (!mon.ok()) {
    state.SkipWithError("the monitor did not listen");
    return;
  }
  const int connections = static_cast<int>(state.range(0));
  std::vector<double> all;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    std::vector<double> run =
        RunClients(mon.port(), connections, kTransactionsPerRun, fresh_connections);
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

// Arg 2: 0 looks the peer's user up (the default list), 1 serves every user without a look-up.
void BM_FreshConnectionTransaction(benchmark::State& state) {
  monitor::CoordinationServer server(monitor::MonitorTransactionSettings());
  Measure(state, server, true, state.range(1) == 0 ? "" : "UsuariosPermitidos=*\r\n");
}

void BM_PlainEcho(benchmark::State& state) {
  EchoHandler echo;
  Measure(state, echo);
}

// The look-up of the peer's user alone, on a connection of this process: arg 0 the look-up the
// monitor makes (netlink), 1 the /proc fallback.
void BM_PeerOwnerLookup(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), len);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ProtocolClient client;
  const bool connected = client.Connect(ntohs(a.sin_port));
  const int served = connected ? ::accept(listener, nullptr, nullptr) : -1;
  platform::TcpEndpoints ends;
  if (served < 0 || !platform::PeerSocketEndpoints(served, &ends).ok()) {
    state.SkipWithError("no connection");
  } else {
    for (auto _ : state) {
      uid_t uid = 0;
      const platform::Status st = state.range(0) == 0
                                      ? platform::FindTcpSocketOwner(ends, &uid)
                                      : platform::FindTcpSocketOwnerInProcNet(ends, &uid);
      if (!st.ok()) {
        state.SkipWithError(st.message().c_str());
        break;
      }
    }
  }
  if (served >= 0) ::close(served);
  ::close(listener);
}

BENCHMARK(BM_PeerOwnerLookup)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppFolderTransaction)
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_FreshConnectionTransaction)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 0})
    ->Args({8, 1})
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
