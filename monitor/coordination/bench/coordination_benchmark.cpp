// Transactions per second and latency percentiles of the application-folder transaction through
// the real window, beside a plain echo over the same loop and sockets (the physical reference).
// Each run: `connections` clients on 127.0.0.1, each sending its requests one after the other, on
// one connection or on a fresh connection per request (the cost of accepting and of looking up
// the peer's user: "*" in UsuariosPermitidos skips the look-up); and through the real program in
// both of the ways it runs: started by the platform's service manager (the service mode, as in
// production) and with "/EXEC" (the application mode), side by side, on kept connections and on a
// fresh connection per transaction.
//
// File transfer: an 8 MB text file read and written in 8192-byte blocks on one kept connection,
// by name with Good-packed payloads (TrReadFileBlock, TrWriteFileBlock) and by handle with raw
// data (TrReadByHandleRaw, TrWriteByHandleRaw), alternately in each iteration; the peer's own
// packing and unpacking count, as they do for the product's programs. And the monitor's memory
// over a 1 GB transfer through the real program: its resident size before, after the first
// 16 MB and at the end.
//
// Folder moves beside held handles: an empty folder moved (TrMoveFile) to and fro while the
// window holds 0 or 4096 files open by handle (TrOpenFile) in a folder 20 levels deep elsewhere;
// the milliseconds of one move, and of one move of a folder whose handles are beneath it.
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "monitor/coordination/monitor_protocol.h"
#include "monitor/coordination/tests/protocol_client.h"
#include "monitor/coordination_window.h"
#include "platform/core/loop.h"
#include "platform/os/descriptor.h"
#include "platform/os/paths.h"
#include "platform/os/socket_owner.h"
#include "platform/service/service_manager.h"
#include "shared/path_helpers.h"
#include "transport/compression/sample_corpus.h"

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
  // The process of the application mode (-1 in service mode).
  pid_t pid() const { return pid_; }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  static std::string FromEnv(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
  }
  static int FreePort() {
    const platform::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0;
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

// The program's runs by mode, clients and fresh (1) or kept (0) connections: (tx/s, p99 in µs)
// of each repetition, for the table that sets the two modes side by side.
using ProgramKey = std::tuple<Program::Mode, std::int64_t, std::int64_t>;
std::map<ProgramKey, std::vector<std::pair<double, double>>>& ProgramResults() {
  static std::map<ProgramKey, std::vector<std::pair<double, double>>> results;
  return results;
}

// Arguments: clients, fresh connections (1) or kept ones (0).
void MeasureProgram(benchmark::State& state, Program::Mode mode) {
  Program program(mode);
  if (!program.error().empty()) {
    state.SkipWithError(program.error().c_str());
    return;
  }
  MeasureAt(state, program.port(), static_cast<int>(state.range(0)), state.range(1) != 0);
  if (state.counters.count("tx_per_s") == 0) return;
  ProgramResults()[{mode, state.range(0), state.range(1)}].emplace_back(
      state.counters["tx_per_s"].value, state.counters["p99_us"].value);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The service mode against the application mode, medians of the repetitions.
void PrintModeTable() {
  auto median_of = [](const ProgramKey& key, bool p99) {
    std::vector<double> values;
    for (const auto& [tx, p] : ProgramResults()[key]) values.push_back(p99 ? p : tx);
    return Median(values);
  };
  std::printf(
      "\nservice mode against \"/EXEC\" (targets at 8 clients: ratio >= 0.80, service p99 <= "
      "10 ms; * = below target)\n");
  std::printf("%-8s %-6s %14s %14s %7s %14s\n", "clients", "conn", "service tx/s", "/EXEC tx/s",
              "ratio", "service p99 ms");
  for (const std::int64_t clients : {1, 8}) {
    for (const std::int64_t fresh : {0, 1}) {
      const ProgramKey service{Program::Mode::kService, clients, fresh};
      const ProgramKey exec{Program::Mode::kApplication, clients, fresh};
      if (ProgramResults()[service].empty() || ProgramResults()[exec].empty()) continue;
      const double ratio = median_of(service, false) / median_of(exec, false);
      const double p99_ms = median_of(service, true) / 1000;
      const bool judged = clients == 8;
      std::printf("%-8lld %-6s %14.0f %14.0f %6.2f%c %13.2f%c\n", static_cast<long long>(clients),
                  fresh != 0 ? "fresh" : "kept", median_of(service, false), median_of(exec, false),
                  ratio, judged && ratio < 0.8 ? '*' : ' ', p99_ms,
                  judged && p99_ms > 10 ? '*' : ' ');
    }
  }
}

void ProgramRuns(benchmark::internal::Benchmark* b) {
  b->ArgNames({"clients", "fresh"})
      ->ArgsProduct({{1, 8}, {0, 1}})
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
}

// ---- file transfer ----

constexpr std::size_t kFileSize = 8 << 20;
constexpr std::int32_t kBlock = 8192;
constexpr std::uint16_t kTrWriteFileBlock = 2044;
constexpr std::uint16_t kTrReadFileBlock = 2045;
constexpr std::uint16_t kTrOpenFile = 2059;
constexpr std::uint16_t kTrWriteByHandleRaw = 2060;
constexpr std::uint16_t kTrReadByHandleRaw = 2061;
constexpr std::uint16_t kTrCloseFile = 2064;
constexpr std::uint16_t kTrMoveFile = 2066;

const std::string& TextFile() {
  static const std::string text = transport::corpus::PortugueseText(kFileSize);
  return text;
}

std::span<const std::uint8_t> AsBytes(const std::string& s, std::size_t at = 0,
                                      std::size_t n = std::string::npos) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()).subspan(at, n);
}

// A peer moving whole files through the monitor, one transaction at a time, as the product's
// programs do. Every call answers false when a reply is missing or is not a success.
class FileClient {
 public:
  bool Connect(int port) { return client_.Connect(port); }

  bool ReadByBlocks(const std::string& name, std::string* out) {
    out->clear();
    std::int32_t offset = 0;
    for (;;) {
      const auto reply = Call(kTrReadFileBlock, PayloadOf(260).I32(0, offset).Text(4, name).bytes);
      if (!reply || reply->size() != 8201) return false;
      const std::int32_t n = monitor_test::I32At(*reply, 5);
      out->append(reinterpret_cast<const char*>(reply->data() + 9), static_cast<std::size_t>(n));
      offset = monitor_test::I32At(*reply, 0);
      if ((*reply)[4] == 0) return true;
    }
  }

  bool ReadByHandle(const std::string& name, std::string* out) {
    out->clear();
    const std::int32_t handle = Open(name, 0);
    if (handle < 1) return false;
    for (std::int32_t offset = 0;; offset += kBlock) {
      const auto reply =
          Call(kTrReadByHandleRaw, PayloadOf(12).I32(0, handle).I32(4, kBlock).I32(8, offset).bytes,
               /*raw_request=*/false, /*raw_reply=*/true);
      if (!reply || reply->size() < 5) return false;
      const std::int32_t n = monitor_test::I32At(*reply, 1);
      out->append(reinterpret_cast<const char*>(reply->data() + 5), static_cast<std::size_t>(n));
      if (n < kBlock) break;
    }
    return Close(handle);
  }

  bool WriteByBlocks(const std::string& name, const std::string& data) {
    for (std::size_t at = 0; at < data.size(); at += kBlock) {
      const auto n = static_cast<std::int32_t>(std::min<std::size_t>(kBlock, data.size() - at));
      auto payload = PayloadOf(8456).I32(0, static_cast<std::int32_t>(at)).Text(4, name);
      payload.I32(260, n).Bytes(264, AsBytes(data, at, static_cast<std::size_t>(n)));
      if (!Call(kTrWriteFileBlock, payload.bytes)) return false;
    }
    return true;
  }

  // Opens name for reading, shared with nobody; the handle, or -1.
  std::int32_t OpenUnshared(const std::string& name) { return Open(name, 0x00); }

  // True when the monitor moved from to to (status "0"); refused says whether it answered the
  // refusal of a move instead (error 62).
  bool Move(const std::string& from, const std::string& to, bool* refused = nullptr) {
    const auto payload = PayloadOf(512).Text(0, from).Text(256, to).bytes;
    if (!client_.SendBytes(monitor_test::RequestBytes(kTrMoveFile, payload))) return false;
    const auto reply = client_.Receive(10000);
    if (refused != nullptr) *refused = reply && reply->code == kTrMoveFile && reply->status != '0';
    return reply && reply->code == kTrMoveFile && reply->status == '0';
  }

  bool WriteByHandle(const std::string& name, const std::string& data) {
    const std::int32_t handle = Open(name, 1);
    if (handle < 1) return false;
    for (std::size_t at = 0; at < data.size(); at += kBlock) {
      const auto n = static_cast<std::int32_t>(std::min<std::size_t>(kBlock, data.size() - at));
      auto payload = PayloadOf(8204).I32(0, handle).I32(4, static_cast<std::int32_t>(at));
      payload.I32(8, n).Bytes(12, AsBytes(data, at, static_cast<std::size_t>(n)));
      if (!Call(kTrWriteByHandleRaw, payload.bytes, /*raw_request=*/true)) return false;
    }
    return Close(handle);
  }

 private:
  static monitor_test::PayloadBuilder PayloadOf(std::size_t size) {
    return monitor_test::PayloadBuilder(size);
  }

  // The reply's payload, unpacked unless raw_reply; nullopt unless its status is "1".
  std::optional<std::vector<std::uint8_t>> Call(std::uint16_t code,
                                                const std::vector<std::uint8_t>& payload,
                                                bool raw_request = false, bool raw_reply = false) {
    if (!client_.SendBytes(monitor_test::RequestBytes(code, payload, raw_request))) {
      return std::nullopt;
    }
    auto reply = client_.Receive(10000);
    if (!reply || reply->code != code || reply->status != '1') return std::nullopt;
    if (raw_reply) return std::move(reply->payload);
    return monitor_test::Unpack(reply->payload);
  }

  std::int32_t Open(const std::string& name, std::int32_t mode) {
    const auto reply = Call(kTrOpenFile, PayloadOf(272).Text(0, name).I32(256, mode).bytes);
    return reply && reply->size() == 4 ? monitor_test::I32At(*reply, 0) : -1;
  }

  bool Close(std::int32_t handle) {
    return Call(kTrCloseFile, PayloadOf(4).I32(0, handle).bytes).has_value();
  }

  ProtocolClient client_;
};

// Runs work in a thread of its own while this (main) thread runs the loop of the window.
bool WithLoop(const std::function<bool()>& work) {
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread worker([&] {
    ok = work();
    done = true;
  });
  while (!done) platform::MessageLoop::Current().RunOnce(1);
  worker.join();
  return ok;
}

// The seconds a step takes; negative when it fails.
double Timed(const std::function<bool()>& step) {
  const auto start = SteadyClock::now();
  if (!step()) return -1;
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

std::string FileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Arg 0: reading the file (TrReadFileBlock against TrReadByHandleRaw), 1: writing it
// (TrWriteFileBlock against TrWriteByHandleRaw).
void BM_FileTransfer(benchmark::State& state) {
  const bool writing = state.range(0) != 0;
  monitor::CoordinationServer server(monitor::MonitorTransactionSettings());
  Monitor mon(server);
  RunFolder files;
  const std::string& text = TextFile();
  const std::string source = files.File("source.txt");
  std::ofstream(source, std::ios::binary) << text;
  const std::string by_name_file = files.File("by-name.txt");
  const std::string by_handle_file = files.File("by-handle.txt");
  FileClient client;
  if (!mon.ok() || !client.Connect(mon.port())) {
    state.SkipWithError("the monitor did not listen");
    return;
  }
  double by_name = 0;
  double by_handle = 0;
  for (auto _ : state) {
    std::filesystem::remove(by_name_file);
    std::filesystem::remove(by_handle_file);
    double name_seconds = -1;
    double handle_seconds = -1;
    std::string by_name_read;
    std::string by_handle_read;
    (void)WithLoop([&] {
      if (writing) {
        name_seconds = Timed([&] { return client.WriteByBlocks(by_name_file, text); });
        handle_seconds = Timed([&] { return client.WriteByHandle(by_handle_file, text); });
      } else {
        name_seconds = Timed([&] { return client.ReadByBlocks(source, &by_name_read); });
        handle_seconds = Timed([&] { return client.ReadByHandle(source, &by_handle_read); });
      }
      return true;
    });
    if (writing) {
      by_name_read = FileContent(by_name_file);
      by_handle_read = FileContent(by_handle_file);
    }
    if (name_seconds < 0 || handle_seconds < 0 || by_name_read != text || by_handle_read != text) {
      state.SkipWithError("a transfer failed or moved the wrong bytes");
      return;
    }
    by_name += name_seconds;
    by_handle += handle_seconds;
    state.SetIterationTime(name_seconds + handle_seconds);
  }
  const double mb = static_cast<double>(state.iterations()) * static_cast<double>(kFileSize) / 1e6;
  state.counters["by_name_MBps"] = mb / by_name;
  state.counters["raw_by_handle_MBps"] = mb / by_handle;
  state.counters["ratio"] = by_handle / by_name;
}

// The resident size of a process in kB (VmRSS, or VmHWM for the peak), -1 when unknown.
long ResidentKb(pid_t pid, const char* field = "VmRSS:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// 1 GB through the real program: the 8 MB text written by TrWriteFileBlock and read back by
// TrReadFileBlock, 64 times over, on one connection.
void BM_LongTransferMemory(benchmark::State& state) {
  Program program(Program::Mode::kApplication);
  FileClient client;
  if (!program.error().empty() || !client.Connect(program.port())) {
    state.SkipWithError(program.error().empty() ? "no connection" : program.error().c_str());
    return;
  }
  const std::string& text = TextFile();
  const std::string file = program.File("long-transfer.txt");
  constexpr int kRounds = 64;
  for (auto _ : state) {
    const long before = ResidentKb(program.pid());
    long after_first = -1;
    std::string read;
    const auto start = SteadyClock::now();
    for (int round = 0; round < kRounds; ++round) {
      if (!client.WriteByBlocks(file, text) || !client.ReadByBlocks(file, &read) || read != text) {
        state.SkipWithError("a transfer failed or moved the wrong bytes");
        return;
      }
      if (round == 0) after_first = ResidentKb(program.pid());
    }
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["rss_before_kB"] = static_cast<double>(before);
    state.counters["rss_after_16MB_kB"] = static_cast<double>(after_first);
    state.counters["rss_end_kB"] = static_cast<double>(ResidentKb(program.pid()));
    state.counters["rss_peak_kB"] = static_cast<double>(ResidentKb(program.pid(), "VmHWM:"));
    state.counters["MBps"] = 2.0 * kRounds * static_cast<double>(kFileSize) / 1e6 / seconds;
  }
}

// Arg 0: the handles held, each on a file of its own in a folder 20 levels deep. Moves an empty
// folder elsewhere to and fro (two moves an iteration); the counter held_move_ms is one refused
// move of a folder above the held files.
void BM_FolderMoveBesideHeldHandles(benchmark::State& state) {
  const auto handles = static_cast<int>(state.range(0));
  // The window holds at most half the descriptors the process may have.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = static_cast<rlim_t>(2 * handles + 256);
  if (limit.rlim_cur < wanted && limit.rlim_max >= wanted) {
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  monitor::CoordinationServer server(monitor::MonitorTransactionSettings());
  Monitor mon(server);
  RunFolder files;
  std::string deep = files.File("held");
  for (int level = 1; level <= 20; ++level) deep += "/level" + std::to_string(level);
  std::filesystem::create_directories(deep);
  for (int i = 0; i < handles; ++i) {
    std::ofstream(deep + "/f" + std::to_string(i) + ".dat", std::ios::binary) << "x";
  }
  const std::string here = files.File("empty"), there = files.File("moved");
  std::filesystem::create_directory(here);
  FileClient client;
  if (!mon.ok() || !client.Connect(mon.port())) {
    state.SkipWithError("the monitor did not listen");
    return;
  }
  bool opened = false;
  (void)WithLoop([&] {
    for (int i = 0; i < handles; ++i) {
      if (client.OpenUnshared(deep + "/f" + std::to_string(i) + ".dat") < 1) return false;
    }
    return opened = true;
  });
  if (!opened) {
    state.SkipWithError("the files did not open by handle (descriptor limit?)");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    bool moved = false;
    const double step = Timed([&] {
      (void)WithLoop([&] { return moved = client.Move(here, there) && client.Move(there, here); });
      return moved;
    });
    if (!moved) {
      state.SkipWithError("the empty folder did not move");
      return;
    }
    state.SetIterationTime(step);
    seconds += step;
  }
  state.counters["move_ms"] = seconds * 1000 / (2.0 * static_cast<double>(state.iterations()));
  if (handles > 0) {
    bool refused = false;
    const double held = Timed([&] {
      (void)WithLoop([&] {
        return !client.Move(files.File("held/level1"), files.File("held/gone"), &refused);
      });
      return refused;
    });
    state.counters["held_move_ms"] = held * 1000;
  }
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
  const platform::Descriptor listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int listener = listening.get();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), len);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ProtocolClient client;
  const bool connected = client.Connect(ntohs(a.sin_port));
  const platform::Descriptor accepted(connected ? ::accept(listener, nullptr, nullptr) : -1);
  const int served = accepted.get();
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
BENCHMARK(BM_FileTransfer)
    ->ArgName("writing")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_FolderMoveBesideHeldHandles)
    ->ArgName("handles")
    ->Arg(0)
    ->Arg(4096)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_LongTransferMemory)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_PlainEcho)
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintModeTable();
  return 0;
}
