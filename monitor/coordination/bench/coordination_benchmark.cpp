// Transactions per second and latency percentiles of the application-folder transaction through
// the real window, beside a plain echo over the same loop and sockets (the physical reference).
// Each run: `connections` clients on 127.0.0.1, each sending its requests one after the other, on
// one connection or on a fresh connection per request (the cost of accepting and of looking up
// the peer's user: "*" in UsuariosPermitidos skips the look-up); and through the real program in
// both of the ways it runs: started by the platform's service manager (the service mode, as in
// production) and with "/EXEC" (the application mode), side by side, on kept connections and on a
// fresh connection per transaction.
//
// The program is the PavrixMt built beside this benchmark; PAVRIX_BENCH_PAVRIXMT and
// PAVRIX_BENCH_CONTROL name another build's program and stand-in control (to compare builds).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include "platform/service/service_manager.h"
#include "shared/path_helpers.h"

extern char** environ;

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

// The real program in a folder of its own, listening on 127.0.0.1, run in one of its two ways.
class Program {
 public:
  enum class Mode { kService, kApplication };

  explicit Program(Mode mode) : mode_(mode) {
    namespace fs = std::filesystem;
    const std::string exe = dir_.File("PavrixMt");
    std::error_code ec;
    fs::copy_file(FromEnv("PAVRIX_BENCH_PAVRIXMT", PAVRIX_MT_PATH), exe, ec);
    if (!ec) {
      fs::copy_file(FromEnv("PAVRIX_BENCH_CONTROL", PAVRIX_CONTROL_PATH),
                    dir_.File("ParvenkomApiXControl.OCX"), ec);
    }
    if (ec) {
      error_ = "cannot copy the program: " + ec.message();
      return;
    }
    port_ = FreePort();
    std::ofstream(dir_.File("PavrixMt.INI"), std::ios::binary)
        << ("[TCPMonitor]\r\nPortaTcp=" + std::to_string(port_) +
            "\r\nEndereco=127.0.0.1\r\n[LogsMonitor]\r\nArqErros=" + dir_.File("ErrosMon.log") +
            "\r\n");
    if (mode_ == Mode::kService) {
      StartService(exe);
    } else {
      StartApplication(exe);
    }
    if (!error_.empty()) return;
    const auto until = SteadyClock::now() + std::chrono::seconds(30);
    while (!Accepts() && SteadyClock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!Accepts()) error_ = "the program did not listen";
  }

  ~Program() {
    if (service_) {
      platform::ServiceStatus status;
      (void)service_->Stop(&status);
      (void)service_->Delete();
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  const std::string& error() const { return error_; }
  int port() const { return port_; }

 private:
  static std::string FromEnv(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
  }
  static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return ok ? ntohs(a.sin_port) : 0;
  }
  bool Accepts() const {
    ProtocolClient probe;
    return probe.Connect(port_);
  }
  void StartService(const std::string& exe) {
    std::unique_ptr<platform::ServiceManager> manager;
    platform::ServiceConfig config;
    config.name = "ParvenMon";
    config.display_name = "Parvenkom Monitor";
    config.binary_path = exe;
    platform::Status st = platform::OpenServiceManager(&manager);
    if (st.ok()) st = manager->CreateService(config, &service_);
    if (st.ok()) st = service_->Start();
    if (!st.ok()) error_ = "the service did not start: " + st.message();
  }
  void StartApplication(const std::string& exe) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string arg0 = exe, arg1 = "/EXEC";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ) != 0) {
      pid_ = -1;
      error_ = "the program did not start";
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  Mode mode_;
  RunFolder dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<platform::Service> service_;
  std::string error_;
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

// The iterations' runs against a monitor on `port`; the counters of all of them.
void MeasureAt(benchmark::State& state, int port, int connections, bool fresh_connections) {
  std::vector<double> all;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    std::vector<double> run = RunClients(port, connections, kTransactionsPerRun, fresh_connections);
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

void Measure(benchmark::State& state, monitor::CoordinationHandler& handler,
             bool fresh_connections = false, const std::string& tcp_keys = "") {
  Monitor mon(handler, tcp_keys);
  if (!mon.ok()) {
    state.SkipWithError("the monitor did not listen");
    return;
  }
  MeasureAt(state, mon.port(), static_cast<int>(state.range(0)), fresh_connections);
}

// Arguments: clients, fresh connections (1) or kept ones (0).
void MeasureProgram(benchmark::State& state, Program::Mode mode) {
  Program program(mode);
  if (!program.error().empty()) {
    state.SkipWithError(program.error().c_str());
    return;
  }
  MeasureAt(state, program.port(), static_cast<int>(state.range(0)), state.range(1) != 0);
}

void ProgramRuns(benchmark::internal::Benchmark* b) {
  b->ArgNames({"clients", "fresh"})
      ->ArgsProduct({{1, 8}, {0, 1}})
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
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
// The program in both ways it runs, the same runs side by side.
BENCHMARK_CAPTURE(MeasureProgram, AsService, Program::Mode::kService)->Apply(ProgramRuns);
BENCHMARK_CAPTURE(MeasureProgram, WithExec, Program::Mode::kApplication)->Apply(ProgramRuns);
BENCHMARK(BM_PlainEcho)
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
