// The installed programs under the machine's own systemd, as an administrator runs them: the
// monitor and the executor installed as units, what systemd then does with them, the monitor's
// work with the watched server's unit through the coordination port, and the boot unit of the
// file-backed manager. They change the machine's units, so they run only where systemd runs a
// throw-away machine (the container of tools/test.d/systemd.sh); with
// PAVRIX_TEST_SYSTEMD_REQUIRED=1 they fail instead of skipping anywhere else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "monitor/coordination/tests/protocol_client.h"
#include "platform/service/test_process.h"
#include "platform/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using monitor_test::PayloadBuilder;
using monitor_test::ProtocolClient;
using monitor_test::RequestBytes;
using monitor_test::WirePacket;
using service_testing::Eventually;
using service_testing::ProgramResult;
using service_testing::RunProgram;
using service_testing::Systemctl;
using service_testing::SystemdTestsRequired;
using service_testing::UnitMainPid;
using service_testing::UnitProperty;

constexpr int kRestartWaitMs = 30000;

// Why these tests cannot run here, or "" when they can.
std::string WhyNotHere() {
  if (::access("/run/systemd/system", F_OK) != 0) return "systemd does not run this machine";
  if (!SystemdTestsRequired() && ::access("/run/systemd/container", F_OK) != 0) {
    return "this machine is not a throw-away container (tools/test.d/systemd.sh runs these)";
  }
  return "";
}

bool CanConnect(int port) {
  ProtocolClient client;
  return client.Connect(port);
}

// One transaction on a new connection; its reply, or nullopt when none came.
std::optional<WirePacket> Transact(int port, std::uint16_t code,
                                   const std::vector<std::uint8_t>& payload = {}) {
  ProtocolClient client;
  if (!client.Connect(port) || !client.SendBytes(RequestBytes(code, payload))) return std::nullopt;
  return client.Receive(60000);
}

std::vector<std::uint8_t> Named(const std::string& name) {
  return PayloadBuilder(81).Text(0, name, 80).bytes;
}

// The file's bytes; "" while it does not exist.
std::string TextOf(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? pavrix_testing::ReadFileBytes(path) : "";
}

// How many processes run the program at `path`.
int ProcessesOf(const std::string& path) {
  std::error_code ec;
  const fs::path program = fs::canonical(path, ec);
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (fs::read_symlink(e.path() / "exe", gone) == program) ++count;
  }
  return count;
}

// Whether a file under `folder` holds `text`.
bool SomeFileHolds(const std::string& folder, const std::string& text) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return false;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    if (e.is_regular_file(ec) &&
        pavrix_testing::ReadFileBytes(e.path().string()).find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Every file under `folder`, one after the other.
std::string AllText(const std::string& folder) {
  std::string all;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return all;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    if (e.is_regular_file(ec)) all += pavrix_testing::ReadFileBytes(e.path().string());
  }
  return all;
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A drop-in that gives a unit extra environment; removed by the destructor.
class UnitEnvironment {
 public:
  UnitEnvironment(const std::string& unit, const std::vector<std::string>& assignments)
      : folder_("/etc/systemd/system/" + unit + ".d") {
    fs::create_directories(folder_);
    std::string text = "[Service]\n";
    for (const auto& a : assignments) text += "Environment=" + a + "\n";
    pavrix_testing::WriteFileBytes(folder_ + "/pavrix-test.conf", text);
    (void)Systemctl({"daemon-reload"});
  }
  ~UnitEnvironment() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    (void)Systemctl({"daemon-reload"});
  }

 private:
  std::string folder_;
};

class SystemdProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = WhyNotHere(); !why.empty()) {
      if (SystemdTestsRequired()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    if (const char* stage = std::getenv("PAVRIX_SYSTEMD_STAGE"); stage != nullptr && *stage) {
      prefix_ = stage;
    } else {
      prefix_ = dir_.File("prefix");
      ProgramResult r =
          RunProgram({PAVRIX_CMAKE_COMMAND, "--install", PAVRIX_BUILD_DIR, "--prefix", prefix_});
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    ASSERT_EQ(::access(bin("PavrixMt").c_str(), X_OK), 0) << prefix_ << " holds no install";
    port_ = pavrix_testing::FreeLoopbackPort();
    // The monitor's ini beside it, its log in this test's folder; the executor's server ini
    // beside it, its events in this test's folder (it runs without a database: its start checks
    // keep failing and are retried, as a service does).
    pavrix_testing::WriteFileBytes(bin("PavrixMt.INI"),
                                   "[TCPMonitor]\r\nPortaTcp=" + std::to_string(port_) +
                                       "\r\n[LogsMonitor]\r\nArqErros=" + MonitorLogs() +
                                       "/ErrosMon.log\r\n");
    pavrix_testing::WriteFileBytes(bin("PAVRIXSR.INI"),
                                   "[LOGS]\r\nArqEventos=" + ExecutorLogs() + "/Eventos.log\r\n");
  }

  void TearDown() override {
    if (prefix_.empty()) return;
    for (const char* unit : {"ParvenMon", "ParvenkomExpurgo", "Parvenkom"}) {
      (void)Installed("pavrix-svc", {"remove", unit});
    }
    for (const char* service : {"Parvenkom", "ParvenkomQuebrado"}) {
      (void)Installed("pavrix-svc", {"remove", service}, "file");
    }
    if (fs::exists("/etc/systemd/system/pavrix-services.service")) {
      (void)Systemctl({"stop", "pavrix-services.service"});
      (void)Systemctl({"reset-failed", "pavrix-services.service"});
      fs::remove("/etc/systemd/system/pavrix-services.service");
      (void)Systemctl({"daemon-reload"});
    }
    for (const char* file : {"PavrixMt.INI", "PAVRIXSR.INI"}) fs::remove(bin(file));
  }

  std::string bin(const std::string& name) const { return prefix_ + "/bin/" + name; }
  std::string MonitorLogs() const { return dir_.File("monitor-logs"); }
  std::string ExecutorLogs() const { return dir_.File("executor-logs"); }

  // An installed program as the administrator runs it: the machine's platform folder, the
  // systemd back end unless `manager` says otherwise.
  ProgramResult Installed(const std::string& program, const std::vector<std::string>& args,
                          const std::string& manager = "systemd") {
    std::vector<std::string> argv{program == "PavrixSr" ? prefix_ + "/libexec/parvenkom/PavrixSr"
                                                        : bin(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, "",
                      {"PAVRIX_SERVICE_MANAGER=" + manager, "PAVRIX_PLATFORM_DIR",
                       "PAVRIX_DIALOG_ANSWERS", "PAVRIX_DIALOG_LOG"});
  }
  std::string StateOf(const std::string& service, const std::string& manager = "systemd") {
    const std::string out = Installed("pavrix-svc", {"status", service}, manager).out;
    const auto at = out.find("STATE: ");
    return at == std::string::npos ? "" : out.substr(at + 7, out.find('\n', at) - at - 7);
  }

  std::string ServerLog() const { return dir_.File("server.log"); }
  // The stand-in server registered as the service "Parvenkom" of `manager`.
  void InstallServer(const std::string& start_type, const std::string& manager) {
    const ProgramResult r =
        Installed("pavrix-svc",
                  {"install", "Parvenkom", "--display", "Parvenkom Servidor", "--start", start_type,
                   "--", prefix_ + "/libexec/parvenkom/PavrixSr", "--log", ServerLog()},
                  manager);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // The stand-in server registered as "Parvenkom" and started, its port where the stand-in
  // control beside the monitor looks for it; the monitor's ini and the server's made for the
  // watchdog to test it at its first cycle.
  void RunWatchedServer() {
    const ProgramResult r =
        Installed("pavrix-svc", {"install", "Parvenkom", "--display", "Parvenkom Servidor",
                                 "--start", "demand", "--", prefix_ + "/libexec/parvenkom/PavrixSr",
                                 "--port-file", bin("standin_server.port"), "--log", ServerLog()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_EQ(Installed("pavrix-svc", {"start", "Parvenkom"}).exit_code, 0);
    WriteWatchingIni("Parvenkom");
  }
  void WriteWatchingIni(const std::string& service) {
    pavrix_testing::WriteFileBytes(
        bin("PAVRIXSR.INI"), "[Servico]\r\nServiceName=" + service +
                                 "\r\n[LOGS]\r\nArqEventos=" + ExecutorLogs() + "/Eventos.log\r\n");
    pavrix_testing::WriteFileBytes(
        bin("PavrixMt.INI"), "[TCPMonitor]\r\nPortaTcp=" + std::to_string(port_) +
                                 "\r\n[LogsMonitor]\r\nArqErros=" + MonitorLogs() +
                                 "/ErrosMon.log\r\n[ParvenkomCliente]\r\n"
                                 "IntervaloExecRotinaServidor=0\r\nTempoEsperaExecRot=600\r\n");
  }
  void InstallAndStartMonitor() {
    ProgramResult r = Installed("PavrixMt", {"/INSTALL", "/SILENT"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    r = Installed("PavrixMt", {"/START"});
    ASSERT_EQ(r.out, "Startando service ParvenMon...\n") << r.err;
    ASSERT_TRUE(Eventually([&] { return CanConnect(port_); }, kRestartWaitMs))
        << Systemctl({"status", "ParvenMon"}).out;
  }

  // The monitor and the executor installed and started the administrator's way.
  void InstallAndStartBoth() {
    ProgramResult r = Installed("PavrixMt", {"/INSTALL", "/SILENT"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    r = Installed("PavrixEx", {"/INSTALL"});
    ASSERT_EQ(r.out, "Instalacao ParvenkomExpurgo Ok.\n") << r.err;
    r = Installed("PavrixMt", {"/START"});
    ASSERT_EQ(r.out, "Startando service ParvenMon...\n") << r.err;
    r = Installed("PavrixEx", {"/START"});
    ASSERT_EQ(r.out, "Startando service ParvenkomExpurgo...\n") << r.err;
    ASSERT_TRUE(Eventually([&] { return CanConnect(port_); }, kRestartWaitMs))
        << Systemctl({"status", "ParvenMon"}).out;
  }

  pavrix_testing::TempDir dir_;
  std::string prefix_;
  int port_ = 0;
};

TEST_F(SystemdProgramTest, TheMonitorAndTheExecutorRunAsNotifyUnitsAndEndWithTheirLines) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStartBoth());
  for (const char* unit : {"ParvenMon.service", "ParvenkomExpurgo.service"}) {
    SCOPED_TRACE(unit);
    EXPECT_TRUE(fs::exists(std::string("/etc/systemd/system/") + unit));
    EXPECT_EQ(UnitProperty(unit, "Type"), "notify");
    EXPECT_EQ(UnitProperty(unit, "ActiveState"), "active");
    EXPECT_EQ(UnitProperty(unit, "SubState"), "running");
    EXPECT_EQ(UnitProperty(unit, "UnitFileState"), "enabled");
  }
  const ProgramResult status = Systemctl({"status", "ParvenMon"});
  EXPECT_EQ(status.exit_code, 0) << status.out;
  EXPECT_NE(status.out.find("Parvenkom Monitor"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("active (running)"), std::string::npos) << status.out;
  EXPECT_EQ(StateOf("ParvenMon"), "4 running");
  EXPECT_EQ(StateOf("ParvenkomExpurgo"), "4 running");
  EXPECT_TRUE(SomeFileHolds(MonitorLogs(), "*** INICIO MONITOR ***"));

  const ProgramResult stop = Systemctl({"stop", "ParvenMon", "ParvenkomExpurgo"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  for (const char* unit : {"ParvenMon.service", "ParvenkomExpurgo.service"}) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(UnitProperty(unit, "ActiveState"), "inactive");
    // Ended by itself, not killed: systemd saw a clean exit.
    EXPECT_EQ(UnitProperty(unit, "Result"), "success");
  }
  EXPECT_EQ(StateOf("ParvenMon"), "1 stopped");
  EXPECT_TRUE(SomeFileHolds(MonitorLogs(), "*** FINAL MONITOR ***"));
  EXPECT_TRUE(SomeFileHolds(ExecutorLogs(), "*** FINALIZADO PARVENKOM EXPURGO ***"));

  EXPECT_EQ(Installed("PavrixMt", {"/REMOVE"}).out, "");
  EXPECT_TRUE(Eventually([] { return !fs::exists("/etc/systemd/system/ParvenMon.service"); }));
  EXPECT_EQ(Installed("PavrixEx", {"/REMOVE"}).out,
            "Desinstalacao do Servico ParvenkomExpurgo Ok.\n");
  EXPECT_FALSE(fs::exists("/etc/systemd/system/ParvenkomExpurgo.service"));
}

TEST_F(SystemdProgramTest, AKilledMonitorIsBroughtBackAndAStoppedOneIsNot) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStartBoth());
  const pid_t first = UnitMainPid("ParvenMon.service");
  ASSERT_GT(first, 1);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  pid_t second = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        second = UnitMainPid("ParvenMon.service");
        return second != 0 && second != first &&
               UnitProperty("ParvenMon.service", "ActiveState") == "active" && CanConnect(port_);
      },
      kRestartWaitMs))
      << Systemctl({"status", "ParvenMon"}).out;
  EXPECT_EQ(UnitProperty("ParvenMon.service", "NRestarts"), "1");
  EXPECT_EQ(StateOf("ParvenMon"), "4 running");

  ASSERT_EQ(Installed("pavrix-svc", {"stop", "ParvenMon"}).exit_code, 0);
  EXPECT_TRUE(
      Eventually([] { return UnitProperty("ParvenMon.service", "ActiveState") == "inactive"; }));
  EXPECT_FALSE(CanConnect(port_));
  EXPECT_EQ(UnitProperty("ParvenMon.service", "NRestarts"), "1");
}

// A hangup (and a write to a peer gone) ends no monitor: systemd would count such an end as clean
// and never bring it back. Ctrl-C is its stop, with its end line; and an end by any of the
// signals systemd counts as clean, without a stopped report, is restarted.
TEST_F(SystemdProgramTest, AHangupLeavesTheMonitorRunningAndSigintStopsIt) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStartBoth());
  EXPECT_EQ(UnitProperty("ParvenMon.service", "RestartForceExitStatus"), "HUP INT PIPE TERM");
  const pid_t pid = UnitMainPid("ParvenMon.service");
  ASSERT_GT(pid, 1);
  for (int signal : {SIGHUP, SIGPIPE}) ASSERT_EQ(::kill(pid, signal), 0);
  // The unit has the event log of this test (the one its install was run with).
  const char* events = std::getenv("PAVRIX_EVENTLOG_FILE");
  ASSERT_NE(events, nullptr);
  ASSERT_TRUE(Eventually(
      [&] { return TextOf(events).find("SIGHUP received and ignored") != std::string::npos; },
      kRestartWaitMs))
      << TextOf(events);
  EXPECT_EQ(UnitMainPid("ParvenMon.service"), pid);
  EXPECT_EQ(UnitProperty("ParvenMon.service", "ActiveState"), "active");
  EXPECT_TRUE(CanConnect(port_));

  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_TRUE(
      Eventually([] { return UnitProperty("ParvenMon.service", "ActiveState") == "inactive"; },
                 kRestartWaitMs))
      << Systemctl({"status", "ParvenMon"}).out;
  EXPECT_EQ(UnitProperty("ParvenMon.service", "Result"), "success");
  EXPECT_EQ(UnitProperty("ParvenMon.service", "NRestarts"), "0");
  EXPECT_EQ(StateOf("ParvenMon"), "1 stopped");
  EXPECT_TRUE(SomeFileHolds(MonitorLogs(), "*** FINAL MONITOR ***"));
  EXPECT_FALSE(CanConnect(port_));
}

TEST_F(SystemdProgramTest, PauseAndContinueThroughTheAdministratorsTool) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStartBoth());
  ProgramResult r = Installed("pavrix-svc", {"pause", "ParvenMon"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Eventually([&] { return StateOf("ParvenMon") == "7 paused"; }));
  // Paused is the service's own state: for systemd the unit still runs.
  EXPECT_EQ(UnitProperty("ParvenMon.service", "ActiveState"), "active");
  r = Installed("pavrix-svc", {"continue", "ParvenMon"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Eventually([&] { return StateOf("ParvenMon") == "4 running"; }));
  EXPECT_TRUE(CanConnect(port_));
  // The executor takes neither.
  r = Installed("pavrix-svc", {"pause", "ParvenkomExpurgo"});
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_EQ(StateOf("ParvenkomExpurgo"), "4 running");
}

TEST_F(SystemdProgramTest, TheMonitorStartsAndStopsTheWatchedServersUnit) {
  ASSERT_NO_FATAL_FAILURE(InstallServer("demand", "systemd"));
  EXPECT_TRUE(fs::exists("/etc/systemd/system/Parvenkom.service"));
  ASSERT_NO_FATAL_FAILURE(InstallAndStartBoth());
  EXPECT_EQ(UnitProperty("Parvenkom.service", "ActiveState"), "inactive");

  // An empty payload is the server's service, "Parvenkom".
  std::optional<WirePacket> reply = Transact(port_, 2038);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, '1');
  EXPECT_EQ(UnitProperty("Parvenkom.service", "ActiveState"), "active");
  EXPECT_EQ(UnitProperty("Parvenkom.service", "SubState"), "running");
  EXPECT_TRUE(Eventually([&] { return TextOf(ServerLog()).find("start") != std::string::npos; }));

  reply = Transact(port_, 2052);
  ASSERT_TRUE(reply.has_value());
  const std::vector<std::uint8_t> status = monitor_test::Unpack(reply->payload);
  ASSERT_EQ(status.size(), 28u);
  EXPECT_EQ(monitor_test::I32At(status, 4), 4);

  reply = Transact(port_, 2039, Named("Parvenkom"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, '1');
  EXPECT_EQ(UnitProperty("Parvenkom.service", "ActiveState"), "inactive");
  EXPECT_NE(TextOf(ServerLog()).find("stop"), std::string::npos);
  reply = Transact(port_, 2052);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(monitor_test::I32At(monitor_test::Unpack(reply->payload), 4), 1);
}

// A self-test held up inside the product's control (a call that runs the thread's messages, and
// one that blocks the thread) does not hold up systemctl stop: the stop ends on its own, with the
// end lines, well inside the unit's stop timeout, so systemd never sends SIGKILL.
TEST_F(SystemdProgramTest, TheMonitorStopsCleanlyWhileItsSelfTestIsHeldUp) {
  ASSERT_NO_FATAL_FAILURE(RunWatchedServer());
  ProgramResult r = Installed("PavrixMt", {"/INSTALL", "/SILENT"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  struct Case {
    const char* fault;
    const char* held_in;
    bool abandoned;
  } cases[] = {{"open=hang", "F_AbreSessao", false}, {"add=stall", "F_ADICIONAARQUIVO", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string calls = dir_.File(std::string("control-") + c.held_in + ".log");
    UnitEnvironment fault("ParvenMon.service", {std::string("PAVRIX_STANDIN_CONTROL=") + c.fault,
                                                "PAVRIX_STANDIN_CONTROL_LOG=" + calls});
    const std::string before = AllText(MonitorLogs());
    r = Installed("PavrixMt", {"/START"});
    ASSERT_EQ(r.out, "Startando service ParvenMon...\n") << r.err;
    ASSERT_TRUE(Eventually([&] { return TextOf(calls).find(c.held_in) != std::string::npos; },
                           kRestartWaitMs * 2))
        << AllText(MonitorLogs());
    const ProgramResult stop = Systemctl({"stop", "ParvenMon"});
    EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
    EXPECT_EQ(UnitProperty("ParvenMon.service", "ActiveState"), "inactive");
    // Ended by itself: a SIGKILL after the stop timeout reads "timeout".
    EXPECT_EQ(UnitProperty("ParvenMon.service", "Result"), "success");
    const std::string log = AllText(MonitorLogs()).substr(before.size());
    EXPECT_EQ(Occurrences(log, "*** FINAL MONITOR Parvenkom ***"), 1) << log;
    EXPECT_EQ(Occurrences(log, "*** FINAL MONITOR ***"), 1) << log;
    EXPECT_EQ(log.find("abandonada") != std::string::npos, c.abandoned) << log;
    EXPECT_EQ(StateOf("ParvenMon"), "1 stopped");
  }
}

// The server ini names a unit this layer did not write: the monitor neither starts it nor
// restarts it and says why once, naming the unit; the coordination port still starts it.
TEST_F(SystemdProgramTest, AUnitNamedInTheServerIniThatTheLayerDidNotWriteIsLeftAlone) {
  const std::string unit_file = "/etc/systemd/system/PvxForeign.service";
  pavrix_testing::WriteFileBytes(unit_file,
                                 "[Unit]\nDescription=Not ours\n[Service]\nExecStart=/bin/sleep "
                                 "infinity\n");
  struct Cleanup {
    std::string file;
    ~Cleanup() {
      (void)Systemctl({"stop", "PvxForeign.service"});
      fs::remove(file);
      (void)Systemctl({"daemon-reload"});
    }
  } cleanup{unit_file};
  (void)Systemctl({"daemon-reload"});
  WriteWatchingIni("PvxForeign");
  ASSERT_NO_FATAL_FAILURE(InstallAndStartMonitor());
  const std::string refusal =
      "Serviço PvxForeign não é iniciado nem parado pelo monitor: the unit PvxForeign.service was "
      "not registered through this layer";
  // The window's cycles come every 20 seconds: the second one passes without a second line.
  ASSERT_TRUE(Eventually([&] { return AllText(MonitorLogs()).find(refusal) != std::string::npos; },
                         kRestartWaitMs * 2))
      << AllText(MonitorLogs());
  EXPECT_FALSE(Eventually([&] { return Occurrences(AllText(MonitorLogs()), refusal) > 1; }, 25000));
  EXPECT_EQ(UnitProperty("PvxForeign.service", "ActiveState"), "inactive");
  EXPECT_EQ(Occurrences(AllText(MonitorLogs()), "Serviço estava parado!"), 0);

  const std::optional<WirePacket> reply = Transact(port_, 2038, Named("PvxForeign"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, '1');
  EXPECT_EQ(UnitProperty("PvxForeign.service", "ActiveState"), "active");
}

// A program the service runs through transaction 2046 is not the service: it sees none of the
// variables systemd or the layer gave the service, and a copy of the monitor started with no
// arguments finds no service to run and ends, leaving the unit's own process alone.
TEST_F(SystemdProgramTest, AProgramTheMonitorRunsDoesNotRunAsTheService) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStartBoth());
  const pid_t monitor = UnitMainPid("ParvenMon.service");
  ASSERT_GT(monitor, 1);

  const std::string env = dir_.File("env.txt");
  std::optional<WirePacket> reply = Transact(
      port_, 2046,
      PayloadBuilder(256)
          .Text(0, "/bin/sh -c \"env > " + env + ".new && mv " + env + ".new " + env + "\"")
          .bytes);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, '1');
  ASSERT_TRUE(Eventually([&] { return fs::exists(env); }));
  const std::string seen = "\n" + pavrix_testing::ReadFileBytes(env);
  for (const char* name : {"PAVRIX_SERVICE_NAME=", "NOTIFY_SOCKET=", "INVOCATION_ID=",
                           "JOURNAL_STREAM=", "RUNTIME_DIRECTORY=", "MAINPID=", "MANAGERPID="}) {
    EXPECT_EQ(seen.find(std::string("\n") + name), std::string::npos) << name << seen;
  }
  EXPECT_NE(seen.find("\nPAVRIX_SERVICE_MANAGER=systemd\n"), std::string::npos) << seen;

  reply = Transact(port_, 2046, PayloadBuilder(256).Text(0, bin("PavrixMt")).bytes);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, '1');
  // The copy's dispatcher cannot connect: it ends, and the unit's process is the only monitor.
  EXPECT_TRUE(Eventually([&] { return ProcessesOf(bin("PavrixMt")) == 1; }, 20000));
  EXPECT_EQ(UnitMainPid("ParvenMon.service"), monitor);
  EXPECT_EQ(UnitProperty("ParvenMon.service", "ActiveState"), "active");
  EXPECT_EQ(StateOf("ParvenMon"), "4 running");

  ASSERT_EQ(Systemctl({"stop", "ParvenMon"}).exit_code, 0);
  EXPECT_FALSE(CanConnect(port_));
  EXPECT_EQ(::kill(monitor, 0), -1);
  EXPECT_TRUE(SomeFileHolds(MonitorLogs(), "*** FINAL MONITOR ***"));
}

// Where the file-backed manager is forced, the boot unit brings its services up: one that does
// not start fails the unit, and the others keep running until the unit is stopped.
TEST_F(SystemdProgramTest, TheBootUnitShowsAFailedStartAndKeepsTheOthersRunning) {
  fs::copy_file(prefix_ + "/lib/systemd/system/pavrix-services.service",
                "/etc/systemd/system/pavrix-services.service",
                fs::copy_options::overwrite_existing);
  ASSERT_EQ(Systemctl({"daemon-reload"}).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(InstallServer("auto", "file"));
  ProgramResult r =
      Installed("pavrix-svc",
                {"install", "ParvenkomQuebrado", "--start", "auto", "--", "/bin/false"}, "file");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  r = Systemctl({"start", "pavrix-services.service"});
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(UnitProperty("pavrix-services.service", "ActiveState"), "failed");
  EXPECT_EQ(StateOf("Parvenkom", "file"), "4 running");
  EXPECT_NE(TextOf(ServerLog()).find("start"), std::string::npos);

  // Mended, the unit comes up again and leaves the running service alone; its stop ends it.
  ASSERT_EQ(Installed("pavrix-svc", {"remove", "ParvenkomQuebrado"}, "file").exit_code, 0);
  r = Systemctl({"restart", "pavrix-services.service"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(UnitProperty("pavrix-services.service", "ActiveState"), "active");
  EXPECT_EQ(StateOf("Parvenkom", "file"), "4 running");
  ASSERT_EQ(Systemctl({"stop", "pavrix-services.service"}).exit_code, 0);
  EXPECT_EQ(StateOf("Parvenkom", "file"), "1 stopped");
  EXPECT_EQ(Installed("pavrix-svc", {"remove", "Parvenkom"}, "file").exit_code, 0);
}

// A file-backed service started from a transient unit lives in that unit's control group: a
// transient service ends it with the command, unless it keeps its other processes
// (KillMode=process); a scope lets it live on.
TEST_F(SystemdProgramTest, AFileBackedServiceStartedFromATransientUnitLivesOnOnlyAsTheReadmeSays) {
  ASSERT_NO_FATAL_FAILURE(InstallServer("demand", "file"));
  const std::vector<std::string> start = {bin("pavrix-svc"), "start", "Parvenkom"};
  const std::vector<std::string> file_manager = {"-E", "PAVRIX_SERVICE_MANAGER=file", "-E",
                                                 "PAVRIX_PLATFORM_DIR=/var/lib/parvenkom"};
  struct Case {
    const char* how;
    std::vector<std::string> run;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"a transient service", {"--wait", "--quiet"}, "1 stopped"},
      {"a transient service that kills only its command",
       {"--wait", "--quiet", "-p", "KillMode=process"},
       "4 running"},
      {"a scope", {"--scope", "--quiet"}, "4 running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::vector<std::string> argv{"/usr/bin/systemd-run"};
    argv.insert(argv.end(), c.run.begin(), c.run.end());
    if (c.run.front() != "--scope")
      argv.insert(argv.end(), file_manager.begin(), file_manager.end());
    argv.insert(argv.end(), start.begin(), start.end());
    const ProgramResult r =
        RunProgram(argv, "", {"PAVRIX_SERVICE_MANAGER=file", "PAVRIX_PLATFORM_DIR"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(StateOf("Parvenkom", "file"), c.state);
    (void)Installed("pavrix-svc", {"stop", "Parvenkom"}, "file");
    EXPECT_EQ(StateOf("Parvenkom", "file"), "1 stopped");
  }
}

}  // namespace
