// The real program with "/RUN" and "/EXEC": listening, the instance file, the log, the window
// handle key, the stop handshake, the ping, and a port that is taken.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "monitor/coordination/tests/protocol_client.h"
#include "monitor/tests/program_fixture.h"
#include "platform/core/clock.h"
#include "platform/core/loop.h"
#include "platform/core/window.h"
#include "platform/os/dialogs.h"
#include "platform/os/ini.h"
#include "platform/os/locale_format.h"
#include "platform/service/window_messages.h"

namespace monitor_test {
namespace {

using namespace std::chrono_literals;

// The monitor's window handle as written in JanelaMonitor of its ini; "" when there is none.
std::string HandleKey(const PavrixMtFolder& mt) {
  return platform::IniReadString(mt.Ini(), "JanelaMonitor", "Handle", "");
}

// The handle a running monitor wrote, once it wrote one.
bool HandleWritten(const PavrixMtFolder& mt) {
  const std::string h = HandleKey(mt);
  // "65535" is what the tests find in the key after the monitor has ended, so only another value
  // means a live monitor.
  return !h.empty() && h != "65535";
}

// A final newline adds no empty line, while "a\n\nb" keeps its empty middle line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The text after "dd/mm/yyyy hh:mm:ss - ".
std::string LineText(const std::string& line) { return line.size() > 22 ? line.substr(22) : ""; }

TEST(MonitorApplication, ExecListensWritesItsFilesAndEndsCleanlyOnCtrlC) {
  PavrixMtFolder mt;
  const int port = FreePort();
  mt.WriteIni({"[TCPMonitor]", "PortaTcp=" + std::to_string(port)});
  const pid_t pid = mt.Start({"/EXEC"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return HandleWritten(mt); })) << mt.Output(pid);
  EXPECT_TRUE(CanConnect(port));
  // Encerrar is "Nao" while running; ConsoleStopEndsRunButNotExec shows it turning "SIM".
  EXPECT_EQ(platform::IniReadString(mt.Ini(), "JanelaMonitor", "Encerrar", ""), "Nao");

  // The instance file of the watched server: defaults, all in the program's folder.
  const std::string instance = mt.File("Parvenkom.mon/PavrixSr.INI.#i#");
  ASSERT_TRUE(
      WaitUntil([&] { return platform::IniFind(instance, "Instancia", "Exec").has_value(); }));
  EXPECT_EQ(platform::IniReadString(instance, "Instancia", "Config", ""), mt.File("PavrixSr.INI"));
  EXPECT_EQ(platform::IniReadString(instance, "Instancia", "Exec", ""), mt.File("PavrixSr.EXE"));
  // The monitor's instance folder must give no permission at all to other accounts.
  EXPECT_EQ(std::filesystem::status(mt.File("Parvenkom.mon")).permissions() &
                std::filesystem::perms::others_all,
            std::filesystem::perms::none);

  // SIGINT is what Ctrl-C sends, so this is the Ctrl-C stop.
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(mt.WaitExit(pid, 10s), 0);
  EXPECT_EQ(HandleKey(mt), "65535");
  const std::vector<std::string> log = Lines(mt.ReadLog());
  ASSERT_GE(log.size(), 2u) << mt.ReadLog();
  EXPECT_EQ(LineText(log.front()), "*** INICIO MONITOR ***");
  EXPECT_EQ(LineText(log.back()), "*** FINAL MONITOR ***");
  // The date has its first slash at index 2, and " - " sits at index 19, after the 19 characters
  // of the date and time.
  EXPECT_EQ(log.front()[2], '/');
  EXPECT_EQ(log.front().substr(19, 3), " - ");
  EXPECT_FALSE(CanConnect(port));
}

// The log in a folder every account shares (sticky, 1777), today's folder made by another
// account with a FIFO at ErrosMon.log and TransacoesMon.log: the monitor listens all the same, a
// stop ends it, and the event log names the log it could not write.
TEST(MonitorApplication, AFifoAtItsLogsKeepsNeitherThePortShutNorTheStopWaiting) {
  const std::string why = pavrix_testing::WhyNoOtherAccount();
  if (!why.empty()) GTEST_SKIP() << why;
  pavrix_testing::ReachableTempDir shared_logs;
  if (!shared_logs.ok()) GTEST_SKIP() << shared_logs.why();
  const std::string logs = shared_logs.File("logs");
  // mkdir's mode is cut by the umask, so chmod then sets 01777, the sticky bit included.
  ASSERT_EQ(::mkdir(logs.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(logs.c_str(), 01777), 0);
  const std::string day =
      logs + "/" + platform::FormatDateTime("yyyy/mm/dd", platform::CurrentClock().Now());
  const std::string command =
      "mkdir -p " + day + " && mkfifo " + day + "/ErrosMon.log " + day + "/TransacoesMon.log";
  // Made as nobody, in a sticky folder, so the monitor can neither remove nor rename these FIFOs.
  // Opening a FIFO to write blocks while no one reads it.
  ASSERT_EQ(pavrix_testing::RunAsAccount("nobody",
                                         [&](std::string*) { return std::system(command.c_str()); })
                .exit_code,
            0);
  PavrixMtFolder mt;
  const int port = FreePort();
  mt.WriteIni({"[TCPMonitor]", "PortaTcp=" + std::to_string(port), "[LogsMonitor]",
               "ArqErros=" + logs + "/ErrosMon.log"});
  // Only event lines added after this count are searched.
  const std::size_t events_before = EventLogLines().size();
  const pid_t pid = mt.Start({"/EXEC"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitUntil([&] { return CanConnect(port); })) << mt.Output(pid);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(mt.WaitExit(pid, 10s), 0);
  const std::vector<std::string> events = EventLogLines();
  int named = 0;
  for (std::size_t i = events_before; i < events.size(); ++i) {
    if (events[i].find("Não gravou o log " + day + "/ErrosMon.log") != std::string::npos) ++named;
  }
  // Exactly one event names the unwritable log.
  EXPECT_EQ(named, 1);
}

// The server's folder is its account's and has a hard-link snapshot beside it, so its
// PavrixSr.INI has a second name: an ini is read whoever owns it and however many names it has,
// so the monitor starts, listens and does not say the ini cannot be read.
TEST(MonitorApplication, AServerIniWithASecondNameIsReadAndWatched) {
  const std::string why = pavrix_testing::WhyNoOtherAccount();
  if (!why.empty()) GTEST_SKIP() << why;
  pavrix_testing::ReachableTempDir place;
  if (!place.ok()) GTEST_SKIP() << place.why();
  const std::string server = place.File("servidor"), snapshot = place.File("servidor.0");
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const std::string& folder : {server, snapshot}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  const std::string ini = server + "/PavrixSr.INI", copy = snapshot + "/PavrixSr.INI";
  ASSERT_EQ(pavrix_testing::RunAsAccount("nobody",
                                         [&](std::string*) {
                                           const int fd =
                                               ::open(ini.c_str(), O_CREAT | O_WRONLY, 0644);
                                           // True when a step fails; the test expects the
                                           // account's run to end with exit code 0.
                                           return fd < 0 || ::close(fd) != 0 ||
                                                  ::link(ini.c_str(), copy.c_str()) != 0;
                                         })
                .exit_code,
            0);
  PavrixMtFolder mt;
  const int port = FreePort();
  mt.WriteIni({"[TCPMonitor]", "PortaTcp=" + std::to_string(port), "[APLICACAO]",
               "NomeExec=" + server + "/PavrixSr"});
  const pid_t pid = mt.Start({"/EXEC"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitUntil([&] { return CanConnect(port); })) << mt.Output(pid) << mt.ReadLog();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(mt.WaitExit(pid, 10s), 0);
  // The log must not name the ini, which it would if it reported it as unreadable.
  EXPECT_EQ(mt.ReadLog().find(ini), std::string::npos) << mt.ReadLog();
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one character past each match, so overlapping matches count too.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string TextOf(const std::string& path) {
  // A missing file reads as "", so its count is 0.
  return std::filesystem::exists(path) ? pavrix_testing::ReadFileBytes(path) : "";
}

// The log folder renamed while the monitor runs (a rotation), then today's folder (an archiving
// job): the next by-name writes are told in the configured folder, made again, and so is the end.
TEST(MonitorApplication, ALogFolderRenamedWhileItRunsIsMadeAgain) {
  PavrixMtFolder mt;
  const int port = FreePort();
  const std::string logs = mt.File("logs");
  mt.WriteIni({"[TCPMonitor]", "PortaTcp=" + std::to_string(port), "Endereco=127.0.0.1",
               "[LogsMonitor]", "ArqErros=" + logs + "/ErrosMon.log"});
  const pid_t pid = mt.Start({"/EXEC"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return CanConnect(port); })) << mt.Output(pid);
  ProtocolClient peer;
  ASSERT_TRUE(peer.Connect(port));
  const std::string target = mt.File("escrito.bin");
  std::int32_t offset = 0;
  auto write_blocks = [&](int n) {
    for (int i = 0; i < n; ++i, offset += 4) {
      const std::vector<std::uint8_t> bytes = {'a', 'b', 'c', 'd'};
      // A request of 8456 bytes: the offset at 0, the target path at 4, the length 4 at 260 and
      // the four bytes at 264. Each block moves the offset on by 4.
      const std::vector<std::uint8_t> area =
          PayloadBuilder(8456).I32(0, offset).Text(4, target).I32(260, 4).Bytes(264, bytes).bytes;
      ASSERT_TRUE(peer.SendBytes(RequestBytes(2044, area)));
      const std::optional<WirePacket> reply = peer.Receive(10000);
      // The reply must carry the same code 2044 and status '1'.
      ASSERT_TRUE(reply && reply->code == 2044 && reply->status == '1');
    }
  };
  const std::string day = platform::FormatDateTime("yyyy/mm/dd", platform::CurrentClock().Now());
  auto audit_lines = [&](const std::string& folder) {
    return Count(TextOf(folder + "/" + day + "/TransacoesMon.log"), "Transação 2044 de ");
  };
  write_blocks(2);
  ASSERT_TRUE(WaitUntil([&] { return audit_lines(logs) == 2; })) << mt.Output(pid);
  // The whole log folder moves away, so the next three writes must land in a new logs folder,
  // counted from 0 again.
  std::filesystem::rename(logs, logs + ".1");
  write_blocks(3);
  EXPECT_TRUE(WaitUntil([&] { return audit_lines(logs) == 3; })) << mt.Output(pid);
  // Only today's folder moves this time, so the four writes again start a fresh file.
  std::filesystem::rename(logs + "/" + day, logs + "/" + day + ".old");
  write_blocks(4);
  EXPECT_TRUE(WaitUntil([&] { return audit_lines(logs) == 4; })) << mt.Output(pid);
  // The moved folders keep exactly what was written before each move: 2, then 3.
  EXPECT_EQ(audit_lines(logs + ".1"), 2u);
  EXPECT_EQ(Count(TextOf(logs + "/" + day + ".old/TransacoesMon.log"), "Transação 2044 de "), 3u);

  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(mt.WaitExit(pid, 10s), 0);
  EXPECT_NE(TextOf(logs + "/" + day + "/ErrosMon.log").find("*** FINAL MONITOR ***"),
            std::string::npos);
  // The start line stays in the folder that was renamed away, and the end line goes only to the
  // one made again.
  EXPECT_NE(TextOf(logs + ".1/" + day + "/ErrosMon.log").find("*** INICIO MONITOR ***"),
            std::string::npos);
  EXPECT_EQ(TextOf(logs + ".1/" + day + "/ErrosMon.log").find("*** FINAL MONITOR ***"),
            std::string::npos);
}

// A hangup (the terminal closed, kill -HUP) and a broken pipe end neither mode: the hangup is
// logged; the stop that follows still ends the monitor with its end line.
TEST(MonitorApplication, AHangupIsLoggedAndEndsNothing) {
  for (const std::string mode : {"/RUN", "/EXEC"}) {
    SCOPED_TRACE(mode);
    PavrixMtFolder mt;
    const int port = FreePort();
    mt.WriteIni({"[TCPMonitor]", "PortaTcp=" + std::to_string(port)});
    const pid_t pid = mt.Start({mode});
    ASSERT_TRUE(WaitUntil([&] { return HandleWritten(mt); })) << mt.Output(pid);
    // SIGPIPE is sent as well; only the SIGHUP is looked for in the log.
    for (int signal : {SIGHUP, SIGPIPE}) ASSERT_EQ(::kill(pid, signal), 0);
    ASSERT_TRUE(WaitUntil([&] {
      return mt.ReadLog().find("Sinal SIGHUP recebido e ignorado: o monitor continua ativo") !=
             std::string::npos;
    })) << mt.ReadLog();
    // The monitor still listens and its handle is still set after both signals.
    EXPECT_TRUE(CanConnect(port)) << mt.Output(pid);
    EXPECT_TRUE(HandleWritten(mt));

    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_EQ(mt.WaitExit(pid, 10s), 0);
    EXPECT_EQ(HandleKey(mt), "65535");
    EXPECT_EQ(LineText(Lines(mt.ReadLog()).back()), "*** FINAL MONITOR ***");
  }
}

TEST(MonitorApplication, ConfigFileNamedOnTheCommandLineIsUsedForEveryKey) {
  PavrixMtFolder mt;
  const int port = FreePort();
  const std::string other = mt.File("outro.ini");
  pavrix_testing::WriteFileBytes(
      other, "[TCPMonitor]\r\nPortaTcp=" + std::to_string(port) +
                 "\r\n[APLICACAO]\r\nNomeExec=Servidor2.EXE\r\n[LogsMonitor]\r\nArqErros=" +
                 mt.File("logs/Mon.log") + "\r\n");
  const pid_t pid = mt.Start({"/EXEC", "/CONFIG:" + other});
  ASSERT_TRUE(WaitUntil([&] {
    return !platform::IniReadString(other, "JanelaMonitor", "Handle", "").empty();
  })) << mt.Output(pid);
  EXPECT_TRUE(CanConnect(port));
  // The default ini is never created when /CONFIG names another.
  EXPECT_FALSE(std::filesystem::exists(mt.Ini()));
  // A bare server program is taken in the program's folder, its ini beside it.
  const std::string instance = mt.File("Parvenkom.mon/Servidor2.INI.#i#");
  ASSERT_TRUE(
      WaitUntil([&] { return platform::IniFind(instance, "Instancia", "Exec").has_value(); }));
  EXPECT_EQ(platform::IniReadString(instance, "Instancia", "Exec", ""), mt.File("Servidor2.EXE"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(mt.WaitExit(pid, 10s), 0);
  EXPECT_EQ(platform::IniReadString(other, "JanelaMonitor", "Handle", ""), "65535");
  // The 11 characters after mt.dir() and its slash in the log path, the dated folders
  // "yyyy/mm/dd/", are placed in front of Mon.log under the configured logs folder.
  const std::string dated =
      mt.File("logs/" + mt.LogPath().substr(mt.dir().size() + 1, 11) + "Mon.log");
  EXPECT_NE(pavrix_testing::ReadFileBytes(dated).find("*** FINAL MONITOR ***"), std::string::npos);
}

// A stop during a transaction that goes on: the bound counts from the signal, though the loop
// that watches the signals is the one held up in the transaction; the log says that the work was
// abandoned and the audit trail names the move it cut, which left the file where it was.
TEST(MonitorApplication, AStopDuringATransactionThatGoesOnEndsWithinTheBoundAndSaysSo) {
  struct Case {
    const char* mode;
    int signal;
  } cases[] = {{"/EXEC", SIGTERM}, {"/EXEC", SIGINT}, {"/RUN", SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.signal));
    PavrixMtFolder mt;
    const int port = FreePort();
    mt.WriteIni({"[TCPMonitor]", "PortaTcp=" + std::to_string(port), "Endereco=127.0.0.1"});
    HeldMove move(mt);
    const pid_t pid = mt.Start({c.mode});
    ASSERT_TRUE(WaitUntil([&] { return CanConnect(port) && HandleWritten(mt); })) << mt.Output(pid);
    ASSERT_TRUE(move.Send(port));
    // The move is held in the monitor's own process, so the signal below reaches it
    // mid-transaction.
    ASSERT_EQ(move.WaitHeld(), pid) << mt.Output(pid);

    ASSERT_EQ(::kill(pid, c.signal), 0);
    // Held for good, the move ends only by the bound.
    EXPECT_EQ(mt.WaitExit(pid, 20s), 0) << mt.Output(pid);
    const std::vector<std::string> lines = Lines(mt.ReadLog());
    std::vector<std::string> texts;
    for (const std::string& line : lines) texts.push_back(LineText(line));
    const auto at = std::find(texts.begin(), texts.end(),
                              "Erro >>> Parada: a tarefa em curso não terminou em 5 s e foi "
                              "abandonada");
    ASSERT_NE(at, texts.end()) << mt.ReadLog();
    // The end line must come after the abandon line, not just appear somewhere in the log.
    EXPECT_NE(std::find(at, texts.end(), "*** FINAL MONITOR ***"), texts.end()) << mt.ReadLog();
    EXPECT_NE(ReadAuditLog(mt).find("Transação 2066 de 127.0.0.1: abandonada na parada"),
              std::string::npos)
        << ReadAuditLog(mt);
    EXPECT_EQ(HandleKey(mt), "65535");
    EXPECT_EQ(pavrix_testing::ReadFileBytes(move.source()), HeldMove::kSourceBytes);
    // The held move was cut before the file moved: the source keeps its bytes and the target does
    // not exist.
    EXPECT_FALSE(std::filesystem::exists(move.target()));
  }
}

TEST(MonitorApplication, ConsoleStopEndsRunButNotExec) {
  for (const std::string mode : {"/RUN", "/EXEC"}) {
    SCOPED_TRACE(mode);
    PavrixMtFolder mt;
    mt.WriteIni({"[TCPMonitor]", "PortaTcp=" + std::to_string(FreePort())});
    const pid_t pid = mt.Start({mode});
    ASSERT_TRUE(WaitUntil([&] { return HandleWritten(mt); })) << mt.Output(pid);
    RunResult stop = mt.Run({"/STOP"});
    // With no service installed, /STOP gets error 47.
    EXPECT_EQ(stop.out, "Parando service ParvenMon...\n47 - Erro - Service nao instalado\n");
    if (mode == "/RUN") {
      EXPECT_EQ(mt.WaitExit(pid, 10s), 0);
      EXPECT_EQ(HandleKey(mt), "65535");
      EXPECT_EQ(LineText(Lines(mt.ReadLog()).back()), "*** FINAL MONITOR ***");
    } else {
      // 1.5 s passing with no exit shows /EXEC ignored the console stop.
      EXPECT_EQ(mt.WaitExit(pid, 1500ms), std::nullopt);  // still running
      EXPECT_TRUE(HandleWritten(mt));
      ASSERT_EQ(::kill(pid, SIGINT), 0);
      EXPECT_EQ(mt.WaitExit(pid, 10s), 0);
    }
    // Both modes mark Encerrar "SIM", whether or not they ended.
    EXPECT_EQ(platform::IniReadString(mt.Ini(), "JanelaMonitor", "Encerrar", ""), "SIM");
  }
}

// Receives the monitor's answers in this test process.
class PanelWindow : public platform::Window {
 public:
  PanelWindow() : platform::Window("TfrPainelTeste") {}
  // count is atomic because the test loop reads it to know when an answer has come.
  void WndProc(platform::Message& m) override {
    last = m;
    ++count;
  }
  platform::Message last;
  std::atomic<int> count{0};
};

TEST(MonitorApplication, PingIsAnsweredToThePanelHandle) {
  ASSERT_TRUE(platform::InstallWindowEndpoints().ok());
  PanelWindow panel;
  PavrixMtFolder mt;
  mt.WriteIni({"[TCPMonitor]", "PortaTcp=" + std::to_string(FreePort())});
  // The panel's handle goes in PavrixPC.INI beside the monitor, which is where the monitor's
  // answer is sent.
  pavrix_testing::WriteFileBytes(
      mt.File("PavrixPC.INI"),
      "[JanelaPainelControle]\r\nHandle=" + std::to_string(panel.Handle()) + "\r\n");
  const pid_t pid = mt.Start({"/EXEC"});
  ASSERT_TRUE(WaitUntil([&] { return HandleWritten(mt); })) << mt.Output(pid);
  // Registered by name, so this process and the monitor get the same message id.
  const std::uint32_t message = platform::RegisterWindowMessage("PavrixMt");
  ASSERT_NE(message, 0u);
  const auto monitor = static_cast<platform::HWND>(std::stoul(HandleKey(mt)));
  ASSERT_TRUE(platform::PostMessage(monitor, message, 4, 0));
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The panel's messages are delivered only while this thread's loop runs, so the loop is pumped
  // in 20 ms steps for up to 10 s.
  while (panel.count == 0 && std::chrono::steady_clock::now() < until) {
    platform::MessageLoop::Current().RunOnce(20);
  }
  ASSERT_EQ(panel.count, 1);
  EXPECT_EQ(panel.last.msg, message);
  // A post with wParam 4 is answered with wParam 5 and lParam 0.
  EXPECT_EQ(panel.last.wParam, 5u);
  EXPECT_EQ(panel.last.lParam, 0);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(mt.WaitExit(pid, 10s), 0);
}

TEST(MonitorApplication, PortInUseWithRunShowsTheWarningAndOffersTheEnd) {
  PavrixMtFolder mt;
  const int port = FreePort();
  PortBlocker blocker(port);
  ASSERT_TRUE(blocker.ok());
  mt.WriteIni({"[TCPMonitor]", "PortaTcp=" + std::to_string(port)});
  const std::string dialogs = mt.File("dialogs.log");
  // The two dialogs are answered from this list in order, OK for the warning and Yes for the
  // question, and each is logged to dialogs.
  pavrix_testing::ScopedEnv answers("PAVRIX_DIALOG_ANSWERS", "OK,Yes");
  pavrix_testing::ScopedEnv log("PAVRIX_DIALOG_LOG", dialogs);
  RunResult r = mt.Run({"/RUN"}, "", 20s);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::vector<std::string> boxes = Lines(pavrix_testing::ReadFileBytes(dialogs));
  // Exactly two boxes: the warning, then the yes/no question.
  ASSERT_EQ(boxes.size(), 2u);
  std::optional<platform::DialogLogEntry> warning = platform::ParseDialogLogLine(boxes[0]);
  std::optional<platform::DialogLogEntry> question = platform::ParseDialogLogLine(boxes[1]);
  ASSERT_TRUE(warning && question);
  EXPECT_EQ(warning->text, "Erro na inicialização do Monitor Parvenkom");
  EXPECT_EQ(warning->caption, "Atenção");
  EXPECT_EQ(warning->icon, "warning");
  EXPECT_EQ(question->text, "Deseja Encerrar o Monitor Parvenkom?");
  EXPECT_EQ(question->caption, "Atenção");
  EXPECT_EQ(question->buttons, "YesNo");
  EXPECT_NE(mt.ReadLog().find("Erro >>> ** Chamando f_IniciaServidor ***"), std::string::npos);
}

// "/EXEC" started on a port that is taken, once its first listen has failed.
struct BlockedExec {
  PavrixMtFolder mt;
  // Declared before blocker, so port has its value when blocker{port} is built.
  int port = FreePort();
  PortBlocker blocker{port};
  pid_t pid = -1;

  BlockedExec() {
    mt.WriteIni({"[TCPMonitor]", "PortaTcp=" + std::to_string(port)});
    pid = mt.Start({"/EXEC"});
  }
  bool FirstListenFailed() {
    // The first failed listen shows in the log as this call line.
    return WaitUntil(
        [&] { return mt.ReadLog().find("** Chamando f_IniciaServidor ***") != std::string::npos; });
  }
};

TEST(MonitorApplication, PortInUseWithExecRetriesUntilFree) {
  BlockedExec run;
  ASSERT_TRUE(run.blocker.ok());
  ASSERT_TRUE(run.FirstListenFailed()) << run.mt.Output(run.pid);
  PavrixMtFolder& mt = run.mt;
  PortBlocker& blocker = run.blocker;
  const int port = run.port;
  const pid_t pid = run.pid;
  const auto freed = std::chrono::steady_clock::now();
  blocker.Release();
  ASSERT_TRUE(WaitUntil([&] { return CanConnect(port); }, 15s)) << mt.Output(pid) << mt.ReadLog();
  // The next try came with the 10-second retry, not at once.
  EXPECT_GE(std::chrono::steady_clock::now() - freed, 5s);
  ASSERT_TRUE(WaitUntil([&] { return HandleWritten(mt); })) << mt.Output(pid) << mt.ReadLog();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(mt.WaitExit(pid, 10s), 0);
}

TEST(MonitorApplication, StopIsObeyedBetweenListenRetries) {
  BlockedExec run;
  ASSERT_TRUE(run.blocker.ok());
  ASSERT_TRUE(run.FirstListenFailed()) << run.mt.Output(run.pid);
  PavrixMtFolder& mt = run.mt;
  const pid_t pid = run.pid;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Well before the next try would come.
  EXPECT_EQ(mt.WaitExit(pid, 3s), 0);
  EXPECT_EQ(LineText(Lines(mt.ReadLog()).back()), "*** FINAL MONITOR ***");
  EXPECT_EQ(HandleKey(mt), "65535");
}

// Another account holding a lock at the name of the ini's writers' lock, in the sticky folder
// where the monitor's ini lives, holds neither the start nor the stop up, and loses none of the
// monitor's writes: its end writes the handle key back.
TEST(MonitorApplication, AnotherAccountsLockBesideTheIniHoldsNothingUp) {
  if (const std::string why = pavrix_testing::WhyNoOtherAccount(); !why.empty())
    GTEST_SKIP() << why;
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  pavrix_testing::ReachableTempDir dir;
  if (!dir.ok()) GTEST_SKIP() << dir.why();
  const std::string shared = dir.File("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string ini = shared + "/PavrixMt.INI";
  PavrixMtFolder mt;
  const int port = FreePort();
  pavrix_testing::WriteFileBytes(ini, "[TCPMonitor]\r\nPortaTcp=" + std::to_string(port) + "\r\n");

  // The other account makes the lock there and holds it until the test is done.
  int held[2];
  int release[2];
  // held tells the parent that the lock is taken; release keeps the child waiting until the parent
  // closes its write end, which makes read return.
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(held[0]);
    ::close(release[1]);
    // Groups and the group id are set before setuid, because once the user id is dropped they can
    // no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
      ::_exit(2);
    }
    const std::string lock = shared + "/.PavrixMt.INI.lock";
    // O_EXCL makes the lock file nobody's own; the child fails rather than take over an existing
    // file.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(held[1], "1", 1) != 1) ::_exit(3);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(held[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);

  const pid_t pid = mt.Start({"/EXEC", "/CONFIG:" + ini});
  const bool up = WaitUntil(
      [&] {
        const std::string h = platform::IniReadString(ini, "JanelaMonitor", "Handle", "");
        return !h.empty() && h != "65535";
      },
      5s);
  // Stopped and waited for before any check, so the holder is always released and reaped, even
  // when the monitor never came up.
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const std::optional<int> ended = mt.WaitExit(pid, 5s);
  ::close(release[1]);
  ::close(held[0]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(up) << mt.Output(pid);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(platform::IniReadString(ini, "JanelaMonitor", "Handle", ""), "65535");
  // The holder kept its lock until released and exited with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace monitor_test
