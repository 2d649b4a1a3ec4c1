// The real program as a service of the platform's service manager: installation, start, stop,
// pause and removal through its console switches.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "monitor/coordination/tests/protocol_client.h"
#include "monitor/tests/program_fixture.h"
#include "platform/os/dialogs.h"
#include "platform/os/event_log.h"
#include "platform/os/ini.h"
#include "platform/service/service_manager.h"

namespace monitor_test {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;

std::optional<ServiceState> StateOf(const std::string& name) {
  std::unique_ptr<platform::ServiceManager> manager;
  if (!platform::OpenServiceManager(&manager).ok()) return std::nullopt;
  std::unique_ptr<platform::Service> service;
  if (!manager->OpenService(name, &service).ok()) return std::nullopt;
  platform::ServiceStatus status;
  if (!service->QueryStatus(&status).ok()) return std::nullopt;
  return status.current_state;
}

std::unique_ptr<platform::Service> OpenMonitorService() {
  std::unique_ptr<platform::ServiceManager> manager;
  std::unique_ptr<platform::Service> service;
  if (platform::OpenServiceManager(&manager).ok())
    (void)manager->OpenService("ParvenMon", &service);
  return service;
}

TEST(MonitorService, InstallStartStopRemoveThroughTheConsole) {
  PavrixMtFolder mt;
  const int port = FreePort();
  mt.WriteIni({"[TCPMonitor]", "PortaTcp=" + std::to_string(port)});

  const std::string dialogs = mt.File("dialogs.log");
  {
    pavrix_testing::ScopedEnv answers("PAVRIX_DIALOG_ANSWERS", "OK");
    pavrix_testing::ScopedEnv log("PAVRIX_DIALOG_LOG", dialogs);
    RunResult install = mt.Run({"/INSTALL"});
    EXPECT_EQ(install.exit_code, 0) << install.out;
  }
  std::optional<platform::DialogLogEntry> box =
      platform::ParseDialogLogLine(pavrix_testing::ReadFileBytes(dialogs).substr(
          0, pavrix_testing::ReadFileBytes(dialogs).find('\n')));
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->text, "Service installed successfully");

  std::unique_ptr<platform::Service> service = OpenMonitorService();
  ASSERT_TRUE(service);
  platform::ServiceConfig config;
  ASSERT_TRUE(service->QueryConfig(&config).ok());
  EXPECT_EQ(config.display_name, "Parvenkom Monitor");
  EXPECT_TRUE(config.restart_on_failure);
  EXPECT_EQ(config.binary_path, mt.Exe());
  EXPECT_EQ(config.start_type, platform::ServiceStartType::kAutomatic);
  EXPECT_EQ(config.account, "");
  EXPECT_EQ(StateOf("ParvenMon"), ServiceState::kStopped);

  RunResult start = mt.Run({"/START"});
  EXPECT_EQ(start.out, "Startando service ParvenMon...\n");
  EXPECT_EQ(StateOf("ParvenMon"), ServiceState::kRunning);
  ASSERT_TRUE(WaitUntil([&] { return CanConnect(port); })) << mt.ReadLog();
  ASSERT_TRUE(WaitUntil([&] {
    const std::string h = platform::IniReadString(mt.Ini(), "JanelaMonitor", "Handle", "");
    return !h.empty() && h != "65535";
  }));

  start = mt.Run({"/START"});
  EXPECT_EQ(start.out, "Startando service ParvenMon...\n48 - Erro - Service ja estah rodando\n");

  // Pause freezes the window at a safe point; continue lets it run again.
  platform::ServiceStatus status;
  ASSERT_TRUE(service->Pause(&status).ok());
  ASSERT_TRUE(WaitUntil([&] { return StateOf("ParvenMon") == ServiceState::kPaused; }));
  ASSERT_TRUE(service->Continue(&status).ok());
  ASSERT_TRUE(WaitUntil([&] { return StateOf("ParvenMon") == ServiceState::kRunning; }));

  RunResult stop = mt.Run({"/STOP"});
  EXPECT_EQ(stop.out, "Parando service ParvenMon...\n");
  EXPECT_EQ(StateOf("ParvenMon"), ServiceState::kStopped);
  EXPECT_EQ(platform::IniReadString(mt.Ini(), "JanelaMonitor", "Handle", ""), "65535");
  // The service stopped itself, so no stop request was left.
  EXPECT_EQ(platform::IniReadString(mt.Ini(), "JanelaMonitor", "Encerrar", ""), "Nao");
  const std::string log = mt.ReadLog();
  EXPECT_NE(log.find("*** INICIO MONITOR ***"), std::string::npos);
  EXPECT_NE(log.rfind("*** FINAL MONITOR ***"), std::string::npos);

  RunResult remove = mt.Run({"/REMOVE"});
  EXPECT_EQ(remove.out, "");
  EXPECT_TRUE(WaitUntil([&] { return OpenMonitorService() == nullptr; }, 20s));
}

TEST(MonitorService, AccountWithoutDomainIsTakenOnThisMachine) {
  PavrixMtFolder mt;
  // The account must exist for the manager to take it; root is there on every machine.
  RunResult install = mt.Run({"/INSTALL", "/SILENT", "/ACCOUNT:root"});
  EXPECT_EQ(install.exit_code, 0) << install.out;
  std::unique_ptr<platform::Service> service = OpenMonitorService();
  ASSERT_TRUE(service);
  platform::ServiceConfig config;
  ASSERT_TRUE(service->QueryConfig(&config).ok());
  EXPECT_EQ(config.account, ".\\root");
  RunResult again = mt.Run({"/INSTALL", "/SILENT"});
  EXPECT_NE(again.exit_code, 0);
  EXPECT_NE(again.out.find("ParvenMon"), std::string::npos);
  RunResult uninstall = mt.Run({"-uninstall", "-silent"});
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.out;
  EXPECT_EQ(OpenMonitorService(), nullptr);
}

// Runs `command` through the coordination port (transaction 2046); true when it was started.
bool RunThroughThePort(int port, const std::string& command) {
  ProtocolClient client;
  if (!client.Connect(port)) return false;
  if (!client.SendBytes(RequestBytes(2046, PayloadBuilder(256).Text(0, command).bytes))) {
    return false;
  }
  const std::optional<WirePacket> reply = client.Receive(20000);
  return reply && reply->code == 2046 && reply->status == '1';
}

// A program the service runs is not the service: it sees none of the variables the manager
// gave the service, and a copy of the monitor started with no arguments finds no service to run
// and ends, so that the manager still stops the real one.
TEST(MonitorService, AProgramItRunsDoesNotRunAsTheService) {
  PavrixMtFolder mt;
  const int port = FreePort();
  mt.WriteIni({"[TCPMonitor]", "PortaTcp=" + std::to_string(port)});
  ASSERT_EQ(mt.Run({"/INSTALL", "/SILENT"}).exit_code, 0);
  ASSERT_EQ(mt.Run({"/START"}).out, "Startando service ParvenMon...\n");
  ASSERT_TRUE(WaitUntil([&] { return CanConnect(port); })) << mt.ReadLog();

  const std::string env = mt.File("env.txt");
  ASSERT_TRUE(RunThroughThePort(
      port, "/bin/sh -c \"env > " + env + ".new && mv " + env + ".new " + env + "\""));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(env); }));
  const std::string seen = "\n" + pavrix_testing::ReadFileBytes(env);
  for (const char* name : {"PAVRIX_SERVICE_NAME=", "PAVRIX_SERVICE_DIR=", "PAVRIX_SERVICE_ARGC="}) {
    EXPECT_EQ(seen.find(std::string("\n") + name), std::string::npos) << name << seen;
  }
  // The machine's choices stay.
  EXPECT_NE(seen.find("\nPAVRIX_SERVICE_MANAGER=file\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nPAVRIX_PLATFORM_DIR="), std::string::npos) << seen;

  const std::size_t before = EventLogLines().size();
  ASSERT_TRUE(RunThroughThePort(port, mt.Exe()));
  // The copy's dispatcher cannot connect: it says so in the event log and ends.
  ASSERT_TRUE(WaitUntil([&] { return EventLogLines().size() > before; }));
  std::optional<platform::EventLogEntry> e = platform::ParseEventLogLine(EventLogLines()[before]);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->source, "ParvenMon");
  EXPECT_EQ(StateOf("ParvenMon"), ServiceState::kRunning);
  EXPECT_TRUE(CanConnect(port));

  RunResult stop = mt.Run({"/STOP"});
  EXPECT_EQ(stop.out, "Parando service ParvenMon...\n");
  EXPECT_EQ(StateOf("ParvenMon"), ServiceState::kStopped);
  EXPECT_TRUE(WaitUntil([&] { return !CanConnect(port); }));
  EXPECT_NE(mt.ReadLog().rfind("*** FINAL MONITOR ***"), std::string::npos);
  EXPECT_EQ(mt.Run({"/REMOVE"}).out, "");
  EXPECT_TRUE(WaitUntil([&] { return OpenMonitorService() == nullptr; }, 20s));
}

// The stand-in server as the service `name`, started; removed by the destructor.
class WatchedServer {
 public:
  WatchedServer(const std::string& name, const PavrixMtFolder& mt) : name_(name) {
    platform::ServiceConfig config;
    config.name = name;
    config.display_name = "Stand-in server " + name;
    config.binary_path = PAVRIX_STANDIN_SERVER;
    // The control finds the port beside its library, in the monitor's folder.
    config.arguments = {"--port-file", mt.File("standin_server.port"), "--log",
                        mt.File("server.log")};
    config.start_type = platform::ServiceStartType::kOnDemand;
    std::unique_ptr<platform::ServiceManager> manager;
    std::unique_ptr<platform::Service> service;
    started_ = platform::OpenServiceManager(&manager).ok() &&
               manager->CreateService(config, &service).ok() && service->Start().ok() &&
               WaitUntil([&] { return StateOf(name) == ServiceState::kRunning; });
  }
  ~WatchedServer() {
    std::unique_ptr<platform::ServiceManager> manager;
    if (platform::OpenServiceManager(&manager).ok()) (void)manager->DeleteService(name_);
  }
  bool started() const { return started_; }

 private:
  std::string name_;
  bool started_ = false;
};

// A self-test held up inside the product's control does not hold up the stop: a call that runs
// the thread's messages is cancelled, one that blocks the thread is abandoned after the bound;
// either way the end lines are written and the service reports stopped.
TEST(MonitorService, AStopEndsTheServiceWhateverASelfTestCallIsDoing) {
  struct Case {
    const char* fault;
    bool abandoned;
  } cases[] = {{"open=hang", false}, {"add=stall", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    PavrixMtFolder mt;
    const int port = FreePort();
    const std::string server_ini = mt.File("PavrixSr.INI");
    pavrix_testing::WriteFileBytes(server_ini, "[Servico]\r\nServiceName=SrvHeld\r\n");
    mt.WriteIni({"[TCPMonitor]", "PortaTcp=" + std::to_string(port), "[APLICACAO]",
                 "NomeCfg=" + server_ini, "[ParvenkomCliente]", "IntervaloExecRotinaServidor=0",
                 "TempoEsperaExecRot=600"});
    WatchedServer server("SrvHeld", mt);
    ASSERT_TRUE(server.started());
    const std::string control_log = mt.File("control.log");
    pavrix_testing::ScopedEnv fault("PAVRIX_STANDIN_CONTROL", c.fault);
    pavrix_testing::ScopedEnv calls("PAVRIX_STANDIN_CONTROL_LOG", control_log);
    ASSERT_EQ(mt.Run({"/INSTALL", "/SILENT"}).exit_code, 0);
    ASSERT_EQ(mt.Run({"/START"}).out, "Startando service ParvenMon...\n");
    // The first cycle, 20 seconds in, starts the test that is held up.
    const std::string held =
        std::string(c.fault).substr(0, 3) == "add" ? "F_ADICIONAARQUIVO" : "F_AbreSessao";
    ASSERT_TRUE(WaitUntil(
        [&] {
          return std::filesystem::exists(control_log) &&
                 pavrix_testing::ReadFileBytes(control_log).find(held) != std::string::npos;
        },
        60s))
        << mt.ReadLog();

    std::unique_ptr<platform::Service> service = OpenMonitorService();
    ASSERT_TRUE(service);
    platform::ServiceStatus status;
    ASSERT_TRUE(service->Stop(&status).ok());
    EXPECT_TRUE(WaitUntil([] { return StateOf("ParvenMon") == ServiceState::kStopped; }, 30s))
        << mt.ReadLog();
    const std::string log = mt.ReadLog();
    EXPECT_NE(log.find("*** FINAL MONITOR SrvHeld ***"), std::string::npos) << log;
    EXPECT_NE(log.find("*** FINAL MONITOR ***"), std::string::npos) << log;
    EXPECT_EQ(log.find("abandonada") != std::string::npos, c.abandoned) << log;
    // A test cut short by the stop is no failure of the server.
    EXPECT_EQ(log.find("Tentativa nr."), std::string::npos) << log;
    EXPECT_EQ(platform::IniReadString(mt.Ini(), "JanelaMonitor", "Handle", ""), "65535");
    EXPECT_EQ(mt.Run({"/REMOVE"}).out, "");
    EXPECT_TRUE(WaitUntil([&] { return OpenMonitorService() == nullptr; }, 20s));
  }
}

// A stop during a transaction that goes on on the main thread: asked through the service
// manager, the window's own end waits for the transaction; by SIGTERM, the main thread that
// watches the signals is the one held up. Either way the bound ends the process, the log says
// that the work was abandoned and the audit trail names the move it cut.
TEST(MonitorService, AStopDuringATransactionThatGoesOnEndsWithinTheBoundAndSaysSo) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "service stop");
    PavrixMtFolder mt;
    const int port = FreePort();
    mt.WriteIni({"[TCPMonitor]", "PortaTcp=" + std::to_string(port), "Endereco=127.0.0.1"});
    HeldMove move(mt);
    ASSERT_EQ(mt.Run({"/INSTALL", "/SILENT"}).exit_code, 0);
    ASSERT_EQ(mt.Run({"/START"}).out, "Startando service ParvenMon...\n");
    ASSERT_TRUE(WaitUntil([&] { return CanConnect(port); })) << mt.ReadLog();
    ASSERT_TRUE(move.Send(port));
    const pid_t pid = move.WaitHeld();
    ASSERT_GT(pid, 0) << mt.ReadLog();

    if (by_signal) {
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    } else {
      std::unique_ptr<platform::Service> service = OpenMonitorService();
      ASSERT_TRUE(service);
      platform::ServiceStatus status;
      ASSERT_TRUE(service->Stop(&status).ok());
    }
    // Held for good, the move ends only by the bound.
    EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; }, 30s)) << mt.ReadLog();
    EXPECT_TRUE(WaitUntil([] { return StateOf("ParvenMon") == ServiceState::kStopped; }, 10s));
    const std::string log = mt.ReadLog();
    EXPECT_NE(log.find("Erro >>> Parada: a tarefa em curso não terminou em 5 s e foi abandonada"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("*** FINAL MONITOR ***"), std::string::npos) << log;
    EXPECT_NE(ReadAuditLog(mt).find("Transação 2066 de 127.0.0.1: abandonada na parada"),
              std::string::npos)
        << ReadAuditLog(mt);
    EXPECT_EQ(pavrix_testing::ReadFileBytes(move.source()), HeldMove::kSourceBytes);
    EXPECT_FALSE(std::filesystem::exists(move.target()));
    EXPECT_EQ(mt.Run({"/REMOVE"}).out, "");
    EXPECT_TRUE(WaitUntil([&] { return OpenMonitorService() == nullptr; }, 20s));
  }
}

// Installed under another account, the class registry opened to it, the window messages' folder
// as root's install left it (0700): the start names that folder and the account, and so does the
// monitor's own line as it ends, with the system's error.
TEST(MonitorService, UnderAnAccountKeptOutOfTheWindowMessagesTheStartAndItsLogNameTheFolder) {
  if (const std::string why = pavrix_testing::WhyNoOtherAccount(); !why.empty())
    GTEST_SKIP() << why;
  pavrix_testing::ReachableTempDir place;
  if (!place.ok()) GTEST_SKIP() << place.why();
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string platform_dir = place.File("platform"), program = place.File("mt");
  ASSERT_EQ(::mkdir(platform_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(program.c_str(), 0755), 0);
  ASSERT_EQ(::chown(program.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  pavrix_testing::ScopedEnv env("PAVRIX_PLATFORM_DIR", platform_dir);
  PavrixMtFolder mt(program);
  mt.WriteIni({"[TCPMonitor]", "PortaTcp=" + std::to_string(FreePort())});
  ASSERT_EQ(::chown(mt.Ini().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const RunResult install = mt.Run({"/INSTALL", "/SILENT", "/ACCOUNT:nobody"});
  ASSERT_EQ(install.exit_code, 0) << install.out;

  const std::string registry = platform_dir + "/registry", windows = platform_dir + "/windows";
  struct stat st {};
  ASSERT_EQ(::stat(windows.c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::chmod(registry.c_str(), 01777), 0);
  ASSERT_EQ(::chmod((registry + "/HKEY_CLASSES_ROOT.lock").c_str(), 0666), 0);
  ASSERT_EQ(::chown((registry + "/HKEY_CLASSES_ROOT.reg").c_str(), nobody->pw_uid, nobody->pw_gid),
            0);

  const RunResult start = mt.Run({"/START"});
  EXPECT_EQ(start.out,
            "Startando service ParvenMon...\n51 - Erro - Startando service (the account \"nobody\" "
            "cannot write in the folder " +
                windows + " (the window messages between processes))\n");
  EXPECT_EQ(StateOf("ParvenMon"), ServiceState::kStopped);
  EXPECT_NE(mt.ReadLog().find("Erro >>> 5 - Registrando a mensagem para comunicação com Painel de "
                              "Controle (the account \"nobody\" cannot use the folder " +
                              windows + " (the window messages between processes): open lock " +
                              windows + "/messages.lock: Permission denied)"),
            std::string::npos)
      << mt.ReadLog();
  EXPECT_EQ(mt.Run({"/REMOVE"}).out, "");
  EXPECT_TRUE(WaitUntil([&] { return OpenMonitorService() == nullptr; }, 20s));
}

TEST(MonitorService, StartedByHandTheDispatcherFails) {
  // Only the first argument selects an application mode: "/RUN" second takes the service path.
  for (const bool with_args : {false, true}) {
    SCOPED_TRACE(with_args);
    PavrixMtFolder mt;
    mt.WriteIni({"[TCPMonitor]", "PortaTcp=0"});
    const std::vector<std::string> args =
        with_args ? std::vector<std::string>{"/CONFIG:" + mt.Ini(), "/RUN"}
                  : std::vector<std::string>{};
    const std::size_t before = EventLogLines().size();
    RunResult r = mt.Run(args);
    EXPECT_NE(r.exit_code, 0);
    std::vector<std::string> lines = EventLogLines();
    ASSERT_EQ(lines.size(), before + 1);
    std::optional<platform::EventLogEntry> e = platform::ParseEventLogLine(lines.back());
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->source, "ParvenMon");
    EXPECT_FALSE(std::filesystem::exists(mt.LogPath()));  // the window was never created
  }
}

}  // namespace
}  // namespace monitor_test
