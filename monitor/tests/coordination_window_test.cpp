// The coordination window in this process: its timers on the manual clock, its messages, its
// listen retries, and its connections on 127.0.0.1.
#include "monitor/coordination_window.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "monitor/monitor_log.h"
#include "monitor/tests/unit_fixture.h"
#include "platform/core/clock.h"
#include "platform/core/loop.h"
#include "platform/os/dialogs.h"
#include "platform/os/ini.h"
#include "platform/os/socket_owner.h"
#include "platform/os/sys_calls.h"
#include "platform/service/window_messages.h"
#include "platform/testing/client_process.h"

namespace monitor_test {
namespace {

using monitor::CreateOutcome;
using monitor::tfrCoordenaMonitoracao;

// Opens a TCP listener on every address at a port the kernel picks, stores the port and returns
// the descriptor, or -1 when bind or listen fails. Holding that port makes the monitor's own
// listen on it fail.
int Listener(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Connects a blocking TCP client to the given address and port. Returns the descriptor, or -1
// after closing the socket when the connect fails.
int ConnectTo(int port, const char* address = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Records what the window reports and answers every block with "ok:" + the block.
class EchoHandler : public monitor::CoordinationHandler {
 public:
  // The channel is kept so that DataArrived can reply on it; it stays null when the window never
  // starts listening.
  void ListeningStarted(monitor::CoordinationChannel& c) override { channel = &c; }
  void ConnectionOpened(monitor::ConnectionId id) override {
    ++opened;
    last_opened = id;
  }
  // Each block is appended to received and answered at once with "ok:" plus the same bytes, so a
  // client that sent "abc" reads "ok:abc".
  void DataArrived(monitor::ConnectionId id, std::span<const std::uint8_t> bytes) override {
    received.append(bytes.begin(), bytes.end());
    std::string reply = "ok:" + std::string(bytes.begin(), bytes.end());
    channel->Send(id, std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
  }
  void ConnectionClosed(monitor::ConnectionId) override { ++closed; }
  void ListeningStopped() override { stopped = true; }

  monitor::CoordinationChannel* channel = nullptr;
  int opened = 0, closed = 0;
  // -1 until a connection has been opened.
  monitor::ConnectionId last_opened = -1;
  std::string received;
  bool stopped = false;
};

// A window of its own class that records every message delivered to it; it serves as the control
// panel that ping answers are posted to.
class PanelWindow : public platform::Window {
 public:
  PanelWindow() : platform::Window("TfrPainelTeste") {}
  void WndProc(platform::Message& m) override { got.push_back(m); }
  std::vector<platform::Message> got;
};

class CoordinationWindowTest : public MonitorFolderTest {
 protected:
  // Builds the window with the given switches. stop_requested asks stop_requested_ when a test has
  // set it and otherwise reports false; each end request is counted.
  std::unique_ptr<tfrCoordenaMonitoracao> Make(std::vector<std::string> args) {
    monitor::WindowHost host;
    host.args = std::move(args);
    host.stop_requested = [this] { return stop_requested_ && stop_requested_(); };
    host.end_application = [this] { ++end_requests_; };
    host.handler = &handler_;
    return std::make_unique<tfrCoordenaMonitoracao>(std::move(host));
  }
  // The log path comes from the window's ArqErros and the current clock, so under a manual clock
  // it follows that clock's date.
  std::string Log(const tfrCoordenaMonitoracao& w) const {
    return pavrix_testing::ReadFileBytes(
        monitor::MonitorLogPath(w.Config().ArqErros, platform::CurrentClock().Now()));
  }
  std::string HandleKey() const {
    return platform::IniReadString(Ini(), "JanelaMonitor", "Handle", "");
  }
  // Counts matches that may overlap, since each new search starts one character after the previous
  // match.
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  // Runs the loop until cond holds (real clock), at most 5 s.
  static bool Pump(const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // Each pass dispatches socket and window events for up to 10 ms before the condition is
      // checked again.
      platform::MessageLoop::Current().RunOnce(10);
    }
    return true;
  }

  EchoHandler handler_;
  // Set by a test to drive the stop callback; left empty, no stop is ever requested.
  std::function<bool()> stop_requested_;
  int end_requests_ = 0;
};

// Under a manual clock the Handle key and the instance file appear only once the clock reaches
// 1000 ms. Destroying the window writes 65535, stops listening and ends the log with the final
// marker.
TEST_F(CoordinationWindowTest, HandleKeyAboutASecondAfterStartAnd65535AtTheEnd) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  WriteIni("[TCPMonitor]\r\nPortaTcp=0\r\n");
  auto w = Make({"/EXEC"});
  ASSERT_EQ(w->FormCreate(), CreateOutcome::kRunning);
  EXPECT_TRUE(w->Listening());
  EXPECT_FALSE(w->Interactive());
  EXPECT_EQ(platform::IniReadString(Ini(), "JanelaMonitor", "Encerrar", ""), "Nao");
  // At 999 ms the timer has not fired, so neither the key nor the instance file exists yet.
  clock.Advance(999);
  EXPECT_EQ(HandleKey(), "");
  EXPECT_FALSE(std::filesystem::exists(w->InstanceFileName()));
  // One more millisecond reaches 1000 and fires the timer.
  clock.Advance(1);
  EXPECT_EQ(HandleKey(), std::to_string(w->Handle()));
  EXPECT_EQ(w->InstanceFileName(), shared::AppDir() + "Parvenkom.mon/PavrixSr.INI.#i#");
  EXPECT_EQ(platform::IniReadString(w->InstanceFileName(), "Instancia", "Config", ""),
            shared::AppDir() + "PavrixSr.INI");
  const std::string log_before_end = Log(*w);
  const shared::T_RegCfgMonitor cfg = w->Config();
  // Destroying the window is what writes the end-of-run values checked below.
  w.reset();
  EXPECT_EQ(HandleKey(), "65535");
  EXPECT_TRUE(handler_.stopped);
  const std::string log =
      pavrix_testing::ReadFileBytes(monitor::MonitorLogPath(cfg.ArqErros, clock.Now()));
  EXPECT_EQ(Count(log, "*** INICIO MONITOR ***"), 1);
  // 22 is the length of "*** FINAL MONITOR ***\n", so this checks that the marker is the log's
  // last line.
  EXPECT_EQ(log.substr(log.size() - 22), "*** FINAL MONITOR ***\n");
  EXPECT_EQ(log_before_end.find("FINAL"), std::string::npos);
}

// SetConfig called from another thread only posts the record; the window applies it when its own
// thread processes messages.
TEST_F(CoordinationWindowTest, ReloadedConfigurationIsTakenOnTheWindowsThread) {
  WriteIni("[TCPMonitor]\r\nPortaTcp=0\r\n");
  auto w = Make({"/EXEC"});
  ASSERT_EQ(w->FormCreate(), CreateOutcome::kRunning);
  shared::T_RegCfgMonitor cfg = w->Config();
  cfg.Horario = "03:30;15:45";
  cfg.RetentativasAposErroExecRot = 9;
  std::thread([&] { w->SetConfig(cfg); }).join();
  // Checked right after the call returns, to show the record was not applied inside it.
  EXPECT_NE(w->Config().Horario, "03:30;15:45") << "never inside the call";
  platform::ProcessMessages();
  EXPECT_EQ(w->Config(), cfg);

  // A record posted to a window that has gone is dropped.
  w->SetConfig(shared::T_RegCfgMonitor{});
  w.reset();
  platform::ProcessMessages();
}

// NomeExec in the monitor ini points at the server program. Its folder gives the server ini, and
// that ini's ServiceName sets the server service name, while the panel ini and the mailer stay in
// the monitor's own folder.
TEST_F(CoordinationWindowTest, ServerFoundThroughTheMonitorIniAndTheServerIni) {
  std::filesystem::create_directories(File("srv"));
  // The name is upper case while NomeExec uses mixed case, so finding it depends on ignoring case.
  pavrix_testing::WriteFileBytes(File("srv/PAVRIXSR.INI"),
                                 "[Servico]\r\nServiceName=Parvenkom2\r\n");
  WriteIni("[TCPMonitor]\r\nPortaTcp=0\r\n[APLICACAO]\r\nNomeExec=" + File("srv/PavrixSr.EXE") +
           "\r\n");
  auto w = Make({"/EXEC"});
  ASSERT_EQ(w->FormCreate(), CreateOutcome::kRunning);
  // The server's ini beside its program, found without regard to case.
  EXPECT_EQ(shared::ProductConstants().ServerIniName, File("srv/PAVRIXSR.INI"));
  EXPECT_EQ(shared::ServiceNames().ServerServiceName, "Parvenkom2");
  EXPECT_EQ(shared::ProductConstants().PanelIniName, shared::AppDir() + "PavrixPC.INI");
  EXPECT_EQ(shared::ProductConstants().MailerExeName, shared::AppDir() + "Quirell.Exe");
}

// The one file whose opens fail with "permission denied", as an ini of another owner or of mode
// 000 does for an account that is not root.
std::string g_unreadable;
// Replacement open that fails with EACCES for g_unreadable alone and passes every other path to
// the real call.
int OpenRefusingOne(const char* path, int flags, mode_t mode) {
  if (path == g_unreadable) {
    errno = EACCES;
    return -1;
  }
  return platform::RealSysCalls().open(path, flags, mode);
}
// The ini is opened beneath its folder: the file itself, by its name there.
int OpenAtRefusingOne(int dir, const char* name, int flags, mode_t mode) {
  // O_PATH opens only locate a file without reading it, so they are let through; only a read open
  // of the file's bare name is refused.
  if ((flags & O_PATH) == 0 && name == shared::FileNameOnly(g_unreadable)) {
    errno = EACCES;
    return -1;
  }
  return platform::RealSysCalls().openat(dir, name, flags, mode);
}

// An ini that is there but cannot be read, the monitor's own or its server's, ends the start with
// that error in the log and the event log: nothing runs on the defaults in its place.
TEST_F(CoordinationWindowTest, AnIniThatCannotBeReadEndsTheStartNamingIt) {
  std::filesystem::create_directories(File("srv"));
  pavrix_testing::WriteFileBytes(File("srv/PAVRIXSR.INI"), "[Servico]\r\nServiceName=Outro\r\n");
  WriteIni("[TCPMonitor]\r\nPortaTcp=0\r\n[APLICACAO]\r\nNomeExec=" + File("srv/PavrixSr.EXE") +
           "\r\n");
  // Each pass makes one of the two inis unreadable: first the monitor's own, then the server's.
  for (const std::string& ini : {Ini(), File("srv/PAVRIXSR.INI")}) {
    SCOPED_TRACE(ini);
    // The event log is emptied so the search below sees only this pass.
    pavrix_testing::WriteFileBytes(getenv("PAVRIX_EVENTLOG_FILE"), "");
    g_unreadable = ini;
    platform::SysCalls calls = platform::RealSysCalls();
    calls.open = &OpenRefusingOne;
    calls.openat = &OpenAtRefusingOne;
    std::unique_ptr<tfrCoordenaMonitoracao> w;
    {
      // The replaced calls apply only while the window is made and started; the checks afterwards
      // read files with the real calls.
      platform::ScopedSysCalls scope(calls);
      w = Make({"/EXEC"});
      EXPECT_EQ(w->FormCreate(), CreateOutcome::kHalt);
    }
    // The halt carries exit code 2, the same code a missing config file gives.
    EXPECT_EQ(w->HaltExitCode(), 2);
    EXPECT_EQ(handler_.channel, nullptr) << "it never listened";
    const std::string text =
        "Arquivo de configuração não pode ser lido: read " + ini + ": Permission denied";
    EXPECT_NE(Log(*w).find("Erro >>> " + text), std::string::npos) << Log(*w);
    EXPECT_NE(pavrix_testing::ReadFileBytes(getenv("PAVRIX_EVENTLOG_FILE")).find(text),
              std::string::npos);
    // Only for the monitor's own ini: the Encerrar key must not have been written from defaults.
    if (ini == Ini()) {
      EXPECT_EQ(platform::IniFind(Ini(), "JanelaMonitor", "Encerrar"), std::nullopt)
          << "nothing written on defaults";
    }
  }
}

// Another listener holds the port, so each listen attempt fails. The stop callback frees the port
// at 20000 ms on the manual clock, so FormCreate returns after two failed tries ten seconds apart
// and listens on the third, with two error lines logged.
TEST_F(CoordinationWindowTest, PortInUseIsRetriedEveryTenSeconds) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  int port = 0;
  int blocker = Listener(&port);
  ASSERT_GE(blocker, 0);
  WriteIni("[TCPMonitor]\r\nPortaTcp=" + std::to_string(port) + "\r\n");
  // The manual clock moves only through the waits FormCreate makes between tries, which is why
  // exactly 20000 ms have passed afterwards.
  const std::uint64_t start = clock.MonotonicMs();
  // Polled during the retries: it never asks to stop, and only closes the blocker once 20000 ms
  // have passed.
  stop_requested_ = [&] {
    if (blocker >= 0 && clock.MonotonicMs() - start >= 20000) {
      ::close(blocker);
      blocker = -1;
    }
    return false;
  };
  auto w = Make({"/EXEC"});
  ASSERT_EQ(w->FormCreate(), CreateOutcome::kRunning);
  EXPECT_EQ(clock.MonotonicMs() - start, 20000u);
  EXPECT_EQ(w->ListenPort(), port);
  EXPECT_EQ(Count(Log(*w), "Erro >>> ** Chamando f_IniciaServidor ***"), 2);
}

// A stop request during the first wait ends the start with kEndApplication. Destroying the window
// still writes 65535 and the final log line.
TEST_F(CoordinationWindowTest, StopDuringListenRetriesEndsTheStart) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  int port = 0;
  const int blocker = Listener(&port);
  WriteIni("[TCPMonitor]\r\nPortaTcp=" + std::to_string(port) + "\r\n");
  const std::uint64_t start = clock.MonotonicMs();
  // Asks to stop once 3000 ms have passed, inside the first ten-second wait.
  stop_requested_ = [&] { return clock.MonotonicMs() - start >= 3000; };
  auto w = Make({"/EXEC"});
  EXPECT_EQ(w->FormCreate(), CreateOutcome::kEndApplication);
  // Under 10000 ms: no retry wait ran to its end.
  EXPECT_LT(clock.MonotonicMs() - start, 10000u);
  EXPECT_FALSE(w->Listening());
  const shared::T_RegCfgMonitor cfg = w->Config();
  w.reset();
  EXPECT_EQ(HandleKey(), "65535");
  EXPECT_NE(pavrix_testing::ReadFileBytes(monitor::MonitorLogPath(cfg.ArqErros, clock.Now()))
                .find("*** FINAL MONITOR ***"),
            std::string::npos);
  ::close(blocker);
}

// Under /run a failed listen is reported through dialogs whose answers come from
// PAVRIX_DIALOG_ANSWERS: OK for the notice, then the answer to the question. After 500 ms on the
// clock, "Yes" requests the end and sets Closing, while "No" keeps the window running.
TEST_F(CoordinationWindowTest, InteractiveListenFailureAsksBeforeTheEnd) {
  for (const std::string answer : {"No", "Yes"}) {
    SCOPED_TRACE(answer);
    platform::ManualClock clock;
    platform::ScopedClock scoped(clock);
    end_requests_ = 0;
    int port = 0;
    const int blocker = Listener(&port);
    WriteIni("[TCPMonitor]\r\nPortaTcp=" + std::to_string(port) + "\r\n");
    pavrix_testing::ScopedEnv answers("PAVRIX_DIALOG_ANSWERS", "OK," + answer);
    // Reset so the dialog backend reads the answers set just above.
    platform::ResetDialogBackend();
    auto w = Make({"/run"});
    ASSERT_EQ(w->FormCreate(), CreateOutcome::kRunning);
    EXPECT_TRUE(w->Interactive());
    EXPECT_TRUE(w->Listening());  // set although nothing listens, so the close asks
    EXPECT_EQ(w->ListenPort(), 0);
    clock.Advance(500);
    EXPECT_EQ(end_requests_, answer == "Yes" ? 1 : 0);
    EXPECT_EQ(w->Closing(), answer == "Yes");
    w.reset();
    ::close(blocker);
  }
  // Reset again so later tests do not get this test's answers.
  platform::ResetDialogBackend();
}

// A ping is answered with kMessagePingAnswer, posted to the handle stored in PavrixPC.INI. The
// stop value ends the application only under /RUN, and other values are ignored.
TEST_F(CoordinationWindowTest, StopMessageOnlyWithRunAndPingAnsweredToThePanel) {
  // As the program does before its first window: handles then stay unique.
  ASSERT_TRUE(platform::InstallWindowEndpoints().ok());
  PanelWindow panel;
  for (const std::string mode : {"/EXEC", "/RUN"}) {
    SCOPED_TRACE(mode);
    end_requests_ = 0;
    panel.got.clear();
    WriteIni("[TCPMonitor]\r\nPortaTcp=0\r\n");
    // Removed so that the first ping finds no stored panel handle.
    std::filesystem::remove(File("PavrixPC.INI"));
    auto w = Make({mode});
    ASSERT_EQ(w->FormCreate(), CreateOutcome::kRunning);
    const std::uint32_t msg = w->MessageNumber();
    ASSERT_NE(msg, 0u);
    // No panel handle stored: the answer goes to 65535 and is lost.
    ASSERT_TRUE(platform::PostMessage(w->Handle(), msg, monitor::kMessagePing, 0));
    // Run twice: once for the ping and once for any answer it posted.
    platform::ProcessMessages();
    platform::ProcessMessages();
    EXPECT_TRUE(panel.got.empty());
    pavrix_testing::WriteFileBytes(
        File("PavrixPC.INI"),
        "[JanelaPainelControle]\r\nHandle=" + std::to_string(panel.Handle()) + "\r\n");
    // The panel handle is read from its ini when it is needed, so the file written just above is
    // seen without restarting the window.
    EXPECT_EQ(w->f_ControlPanelHandle(), panel.Handle());
    ASSERT_TRUE(platform::PostMessage(w->Handle(), msg, monitor::kMessagePing, 0));
    ASSERT_TRUE(platform::PostMessage(w->Handle(), msg, 9, 0));  // other values do nothing
    ASSERT_TRUE(platform::PostMessage(w->Handle(), msg, monitor::kMessageStop, 0));
    // Five passes leave room for the three messages and anything they post; only the ping answer
    // should reach the panel.
    for (int i = 0; i < 5; ++i) platform::ProcessMessages();
    ASSERT_EQ(panel.got.size(), 1u);
    EXPECT_EQ(panel.got[0].msg, msg);
    EXPECT_EQ(panel.got[0].wParam, monitor::kMessagePingAnswer);
    EXPECT_EQ(end_requests_, mode == "/RUN" ? 1 : 0);
  }
}

// The whole path of an allowed client: accept, data to the handler, the reply back, and the close,
// with OpenConnections following the count.
TEST_F(CoordinationWindowTest, ConnectionsReachTheHandlerAndRepliesGoBack) {
  WriteIni("[TCPMonitor]\r\nPortaTcp=0\r\nClientesPermitidos=127.0.0.1\r\n");
  auto w = Make({"/EXEC"});
  ASSERT_EQ(w->FormCreate(), CreateOutcome::kRunning);
  ASSERT_NE(handler_.channel, nullptr);
  const int client = ConnectTo(w->ListenPort());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(Pump([&] { return handler_.opened == 1; }));
  ASSERT_EQ(::send(client, "abc", 3, 0), 3);
  ASSERT_TRUE(Pump([&] { return handler_.received == "abc"; }));
  std::string reply;
  ASSERT_TRUE(Pump([&] {
    char buf[64];
    // Non-blocking, so the pump keeps the loop running while the reply is still on its way; bytes
    // are gathered until the whole reply has come.
    const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
    return reply == "ok:abc";
  }));
  EXPECT_EQ(w->OpenConnections(), 1u);
  ::close(client);
  ASSERT_TRUE(Pump([&] { return handler_.closed == 1; }));
  EXPECT_EQ(w->OpenConnections(), 0u);
}

// SO_LINGER with a zero timeout makes close send a reset. Sends from another thread must then
// return a negative result within 50 tries instead of blocking, and the window closes the
// connection.
TEST_F(CoordinationWindowTest, SendToAResetPeerFromAnotherThreadFailsWithoutHanging) {
  WriteIni("[TCPMonitor]\r\nPortaTcp=0\r\n");
  auto w = Make({"/EXEC"});
  ASSERT_EQ(w->FormCreate(), CreateOutcome::kRunning);
  const int client = ConnectTo(w->ListenPort());
  ASSERT_TRUE(Pump([&] { return handler_.opened == 1; }));
  linger reset{1, 0};
  ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(client);  // the peer resets the connection
  const monitor::ConnectionId id = handler_.last_opened;
  ASSERT_GE(id, 0);
  std::future<int> sent = std::async(std::launch::async, [&] {
    const std::string block(4096, 'x');
    int last = 0;
    // The loop stops at the first negative result; the short sleep gives the window's thread time
    // to see the reset between sends.
    for (int i = 0; i < 50 && last >= 0; ++i) {
      last =
          w->Send(id, std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return last;
  });
  // The message loop must keep running while the sender works, so its completion is polled here
  // instead of waited on.
  ASSERT_TRUE(Pump(
      [&] { return sent.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  EXPECT_LT(sent.get(), 0);
  ASSERT_TRUE(Pump([&] { return handler_.closed == 1; }));
  EXPECT_EQ(w->OpenConnections(), 0u);
}

TEST_F(CoordinationWindowTest, ListenAddressLimitsWhereThePortListens) {
  WriteIni(
      "[TCPMonitor]\r\nPortaTcp=0\r\nEndereco=127.0.0.2\r\nClientesPermitidos=127.0.0.0/8\r\n");
  auto w = Make({"/EXEC"});
  ASSERT_EQ(w->FormCreate(), CreateOutcome::kRunning);
  EXPECT_EQ(ConnectTo(w->ListenPort(), "127.0.0.1"), -1);
  const int client = ConnectTo(w->ListenPort(), "127.0.0.2");
  ASSERT_GE(client, 0);
  ASSERT_TRUE(Pump([&] { return handler_.opened == 1; }));
  ::close(client);
}

// A peer outside ClientesPermitidos is closed before the handler hears of it, and the refusal is
// logged with its address.
TEST_F(CoordinationWindowTest, PeerOutsideTheAllowedListIsClosedAndLogged) {
  WriteIni("[TCPMonitor]\r\nPortaTcp=0\r\nClientesPermitidos=10.0.0.0/8\r\n");
  auto w = Make({"/EXEC"});
  ASSERT_EQ(w->FormCreate(), CreateOutcome::kRunning);
  const int client = ConnectTo(w->ListenPort());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(Pump([&] {
    char buf[8];
    // recv returning 0 is the orderly close from the monitor's side.
    return ::recv(client, buf, sizeof buf, MSG_DONTWAIT) == 0;  // closed by the monitor
  }));
  EXPECT_EQ(handler_.opened, 0);
  EXPECT_NE(Log(*w).find("Erro >>> Conexão recusada de 127.0.0.1"), std::string::npos);
  ::close(client);
}

// Every local user shares 127.0.0.1: the owner of the peer's socket decides. Each client is a
// process of its own, of this process's user or of nobody.
TEST_F(CoordinationWindowTest, LocalUsersAreServedOnlyWhenListed) {
  // Rows run as nobody are skipped where that account cannot be used, and the reason is printed.
  std::string why;
  const std::optional<uid_t> nobody = pavrix_testing::NobodyUid(&why);
  if (!nobody) std::fprintf(stderr, "rows with nobody not run: %s\n", why.c_str());
  const std::string nobody_id = nobody ? std::to_string(*nobody) : "";
  struct Row {
    std::string users;  // UsuariosPermitidos; "-" leaves the key out
    bool as_nobody;
    bool served;
  };
  // No key or an empty value serves this process's user but not nobody. A name, a numeric uid, "*"
  // or a list containing the user serves nobody, and a list naming only nobody refuses this
  // process's user.
  const Row rows[] = {
      {"-", false, true},     {"", false, true},           {"-", true, false},
      {"nobody", true, true}, {nobody_id, true, true},     {"nobody", false, false},
      {"*", true, true},      {"root;nobody", true, true},
  };
  for (const Row& row : rows) {
    if (row.as_nobody && !nobody) continue;
    SCOPED_TRACE("UsuariosPermitidos=" + row.users + (row.as_nobody ? " as nobody" : " as me"));
    // A fresh handler for each row, so its counts and received bytes start from zero.
    handler_ = EchoHandler{};
    WriteIni("[TCPMonitor]\r\nPortaTcp=0\r\n" +
             (row.users == "-" ? std::string() : "UsuariosPermitidos=" + row.users + "\r\n"));
    auto w = Make({"/EXEC"});
    ASSERT_EQ(w->FormCreate(), CreateOutcome::kRunning);
    // The log length before the client runs, so only this row's lines are checked.
    const std::size_t log_before = Log(*w).size();
    pavrix_testing::ClientProcess client(row.as_nobody ? nobody : std::nullopt, "127.0.0.1",
                                         w->ListenPort(), "abc");
    // Stops when the monitor closes the client, the full reply has come, or the client process
    // reports a failure.
    ASSERT_TRUE(Pump([&] {
      client.Poll();
      return client.closed_by_peer() || client.received() == "ok:abc" || !client.failure().empty();
    }));
    ASSERT_EQ(client.failure(), "");
    const std::string log = Log(*w).substr(log_before);
    if (row.served) {
      EXPECT_EQ(client.received(), "ok:abc");
      EXPECT_EQ(handler_.opened, 1);
      EXPECT_EQ(Count(log, "Conexão recusada"), 0) << log;
      continue;
    }
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(client.received(), "");
    EXPECT_EQ(handler_.opened, 0);
    EXPECT_EQ(handler_.received, "");  // not a byte was read
    // The refusal line names the refused process's effective uid: nobody's, or this test process's
    // own.
    const std::string uid = std::to_string(row.as_nobody ? *nobody : ::geteuid());
    EXPECT_EQ(Count(log, "Erro >>> Conexão recusada de 127.0.0.1 (usuário " + uid +
                             "): fora de [TCPMonitor] UsuariosPermitidos"),
              1)
        << log;
  }
}

// Owner lookups that always fail, one for each of the two sources; both texts appear joined in the
// refusal line.
platform::Status LookupDown(const platform::TcpEndpoints&, uid_t*) {
  return {platform::kErrorNotSupported, "netlink forced down"};
}
platform::Status ProcDown(const platform::TcpEndpoints&, uid_t*) {
  return {platform::kErrorAccessDenied, "proc forced down"};
}

// When both owner sources fail, the peer's user cannot be found, so the peer is closed and logged
// with both reasons and never served.
TEST_F(CoordinationWindowTest, UserThatCannotBeFoundIsRefused) {
  WriteIni("[TCPMonitor]\r\nPortaTcp=0\r\n");
  auto w = Make({"/EXEC"});
  ASSERT_EQ(w->FormCreate(), CreateOutcome::kRunning);
  // Swapped only after FormCreate and restored before the assertions, so a failing check cannot
  // leave the failing sources in place.
  const platform::TcpSocketOwnerSources old =
      platform::SetTcpSocketOwnerSourcesForTesting({&LookupDown, &ProcDown});
  pavrix_testing::ClientProcess client(std::nullopt, "127.0.0.1", w->ListenPort(), "abc");
  const bool ended = Pump([&] {
    client.Poll();
    return client.closed_by_peer() || !client.received().empty() || !client.failure().empty();
  });
  (void)platform::SetTcpSocketOwnerSourcesForTesting(old);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_EQ(handler_.opened, 0);
  EXPECT_EQ(Count(Log(*w),
                  "Erro >>> Conexão recusada de 127.0.0.1: usuário não identificado "
                  "(netlink forced down; proc forced down)"),
            1)
      << Log(*w);
}

// The kernel reports a closed socket (FIN_WAIT, TIME_WAIT) as root's: a peer that sends and
// closes before the monitor accepts must not pass for root.
TEST_F(CoordinationWindowTest, PeerThatClosedBeforeTheAcceptIsRefused) {
  // Only root is listed. The peer sends and closes before it is accepted, so the lookup finds no
  // process holding the socket and the peer is refused instead of being taken for root.
  WriteIni("[TCPMonitor]\r\nPortaTcp=0\r\nUsuariosPermitidos=root\r\n");
  auto w = Make({"/EXEC"});
  ASSERT_EQ(w->FormCreate(), CreateOutcome::kRunning);
  const int client = ConnectTo(w->ListenPort());
  ASSERT_GE(client, 0);
  ASSERT_EQ(::send(client, "abc", 3, 0), 3);
  ::close(client);
  ASSERT_TRUE(Pump([&] { return Log(*w).find("Conexão recusada") != std::string::npos; }));
  EXPECT_EQ(handler_.opened, 0);
  EXPECT_NE(Log(*w).find("usuário não identificado (socket owner ("), std::string::npos) << Log(*w);
  EXPECT_NE(Log(*w).find("is held by no process"), std::string::npos) << Log(*w);
}

// A port probe (a health check, nc -z: connected and gone at once, nothing sent) is closed
// without a line, whichever list refuses it; a peer that sent something, or is still there, is
// logged once. Accepts keep their order, so once the next peer is seen the probe has been.
TEST_F(CoordinationWindowTest, PeerGoneWithNothingSentIsClosedWithoutALogLine) {
  // The three ways the probe leaves: a close, a reset through a zero linger, or a send followed by
  // a close.
  enum class Probe { kClose, kReset, kSendAndClose };
  const struct {
    const char* name;
    const char* peers;  // ClientesPermitidos; the next peer is served only when it lets 127.0.0.1
    Probe probe;
    // Refusal lines expected across both connections, counting the next peer's own line when it is
    // refused too.
    int lines;
  } cases[] = {
      {"closed at once, no owner", "127.0.0.1", Probe::kClose, 0},
      {"reset at once, no owner", "127.0.0.1", Probe::kReset, 0},
      {"sent and closed, no owner", "127.0.0.1", Probe::kSendAndClose, 1},
      {"closed at once, outside the list", "10.0.0.0/8", Probe::kClose, 1},
      {"reset at once, outside the list", "10.0.0.0/8", Probe::kReset, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handler_ = EchoHandler{};
    WriteIni(std::string("[TCPMonitor]\r\nPortaTcp=0\r\nClientesPermitidos=") + c.peers + "\r\n");
    auto w = Make({"/EXEC"});
    ASSERT_EQ(w->FormCreate(), CreateOutcome::kRunning);
    const std::size_t log_before = Log(*w).size();
    const int probe = ConnectTo(w->ListenPort());
    ASSERT_GE(probe, 0);
    if (c.probe == Probe::kSendAndClose) {
      ASSERT_EQ(::send(probe, "abc", 3, 0), 3);
    }
    if (c.probe == Probe::kReset) {
      const linger reset{1, 0};
      ASSERT_EQ(::setsockopt(probe, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    }
    ::close(probe);
    // The next peer: served, or (outside the list) refused while it is still there.
    const int next = ConnectTo(w->ListenPort());
    ASSERT_GE(next, 0);
    // Only the loopback list serves the next peer; otherwise the pump waits for the monitor to
    // close it.
    const bool served = std::string(c.peers) == "127.0.0.1";
    ASSERT_TRUE(Pump([&] {
      char buf[8];
      return served ? handler_.opened == 1 : ::recv(next, buf, sizeof buf, MSG_DONTWAIT) == 0;
    }));
    ::close(next);
    const std::string log = Log(*w).substr(log_before);
    // In the outside-the-list cases the single line is the next peer's, so the probe itself added
    // none.
    EXPECT_EQ(Count(log, "Conexão recusada"), c.lines) << log;
    EXPECT_EQ(handler_.received, "");
  }
}

// One unknown name makes the whole list serve no user: this is logged once at start, and a
// connecting client is refused.
TEST_F(CoordinationWindowTest, UnknownUserInTheListServesNobody) {
  WriteIni("[TCPMonitor]\r\nPortaTcp=0\r\nUsuariosPermitidos=root;ninguem-aqui\r\n");
  auto w = Make({"/EXEC"});
  ASSERT_EQ(w->FormCreate(), CreateOutcome::kRunning);
  EXPECT_NE(Log(*w).find("Erro >>> [TCPMonitor] UsuariosPermitidos: unknown user \"ninguem-aqui\"; "
                         "nenhum usuário atendido"),
            std::string::npos)
      << Log(*w);
  const int client = ConnectTo(w->ListenPort());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(Pump([&] {
    char buf[8];
    return ::recv(client, buf, sizeof buf, MSG_DONTWAIT) == 0;
  }));
  EXPECT_EQ(handler_.opened, 0);
  ::close(client);
}

// A /CONFIG path written with backslashes names the same file as with forward slashes. Its
// settings are used, its JanelaMonitor keys are written there, and the default ini is never
// created.
TEST_F(CoordinationWindowTest, ConfigFileNamedWithBackslashesIsTheFileUsed) {
  const std::string other = File("outro.ini");
  pavrix_testing::WriteFileBytes(other, "[TCPMonitor]\r\nPortaTcp=0\r\n[LogsMonitor]\r\nArqErros=" +
                                            File("logs/Mon.log") + "\r\n");
  std::string windows_form = other;
  std::replace(windows_form.begin(), windows_form.end(), '/', '\\');
  auto w = Make({"/EXEC", "/CONFIG:" + windows_form});
  ASSERT_EQ(w->FormCreate(), CreateOutcome::kRunning);
  EXPECT_EQ(w->Config().ArqErros, File("logs/Mon.log"));
  EXPECT_EQ(platform::IniReadString(other, "JanelaMonitor", "Encerrar", ""), "Nao");
  w.reset();
  EXPECT_EQ(platform::IniReadString(other, "JanelaMonitor", "Handle", ""), "65535");
  EXPECT_FALSE(std::filesystem::exists(Ini()));
}

// A /CONFIG file that does not exist halts with code 2 before anything is written, so the test
// folder stays empty.
TEST_F(CoordinationWindowTest, MissingConfigFileHaltsWithoutALogLine) {
  auto w = Make({"/EXEC", "/CONFIG:" + File("nada.ini")});
  EXPECT_EQ(w->FormCreate(), CreateOutcome::kHalt);
  EXPECT_EQ(w->HaltExitCode(), 2);
  w.reset();
  EXPECT_FALSE(std::filesystem::exists(Ini()));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

}  // namespace
}  // namespace monitor_test
