// The console switches of the real program: usage, the order of switches, the stop request left
// when no service can be stopped, and the ends before the program body runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "monitor/tests/program_fixture.h"
#include "platform/os/event_log.h"
#include "platform/os/ini.h"

namespace monitor_test {
namespace {

std::optional<platform::EventLogEntry> LastEvent() {
  std::vector<std::string> lines = EventLogLines();
  if (lines.empty()) return std::nullopt;
  return platform::ParseEventLogLine(lines.back());
}

TEST(MonitorConsole, UsageTextWaitsForEnterAndEnds) {
  PavrixMtFolder mt;
  RunResult r = mt.Run({"/?"}, "\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "PavrixMt sintaxe:\n"
            "\n"
            "PavrixMt /install [/Account:dominio\\usuario] [/Password:senha] (instalar o servico)\n"
            "PavrixMt /remove ou /uninstall  (desinstalar o servico)\n"
            "PavrixMt /start    (ativar/executar o servico)\n"
            "PavrixMt /stop     (desativar o servico)\n"
            "PavrixMt /run      (executar como aplicacao)\n"
            "PavrixMt /?        (esta Ajuda)\n"
            "Tecle Enter...\n");
}

// A console command survives a hangup (its terminal closed) and a broken pipe; it goes on and
// ends as it would have.
TEST(MonitorConsole, AHangupEndsNoConsoleCommand) {
  PavrixMtFolder mt;
  const std::string input = mt.File("input");
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  // Held open first, so that the program's open of its input does not wait for a writer.
  const int keys = ::open(input.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(keys, 0);
  const pid_t pid = mt.Start({"/?"}, input);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return mt.Output(pid).find("Tecle Enter...") != std::string::npos; }))
      << mt.Output(pid);
  for (int signal : {SIGHUP, SIGPIPE}) ASSERT_EQ(::kill(pid, signal), 0);
  ASSERT_EQ(::write(keys, "\n", 1), 1);
  ::close(keys);
  EXPECT_EQ(mt.WaitExit(pid, std::chrono::seconds(10)), 0);
}

TEST(MonitorConsole, FirstActingSwitchEndsTheProgram) {
  PavrixMtFolder mt;
  mt.WriteIni({"[TCPMonitor]", "PortaTcp=0"});
  // "/x" is ignored, "/stop" acts and ends: "/start" is never looked at.
  RunResult r = mt.Run({"/x", "/stop", "/start"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Parando service ParvenMon...\n47 - Erro - Service nao instalado\n");
  // Lower case works too: the switches are compared upper-cased.
  r = mt.Run({"/start"});
  EXPECT_EQ(r.out, "Startando service ParvenMon...\n47 - Erro - Service nao instalado\n");
}

TEST(MonitorConsole, StopWithoutServiceLeavesTheStopRequest) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> runner_section;  // nullopt: RunSrvc.ini is not written
  };
  const Case cases[] = {
      {{"/STOP"}, "Executar"},
      {{"/A7", "/STOP"}, "Executar7"},
      {{"/A0", "/STOP"}, "Executar"},
      {{"/-A", "/STOP"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    PavrixMtFolder mt;
    // The ini beside the program makes its folder the data folder.
    mt.WriteIni({"[JanelaMonitor]", "Handle=65535"});
    RunResult r = mt.Run(c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("47 - Erro - Service nao instalado"), std::string::npos) << r.out;
    EXPECT_EQ(platform::IniReadString(mt.Ini(), "JanelaMonitor", "Encerrar", ""), "SIM");
    const std::string runner = mt.File("RunSrvc.ini");
    if (c.runner_section) {
      EXPECT_EQ(platform::IniReadString(runner, *c.runner_section, "Finalizar", ""), "SIM");
      EXPECT_EQ(platform::IniSectionNames(runner).size(), 1u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(runner));
    }
  }
}

TEST(MonitorConsole, RunnerIniFromTheRSwitchAndTheProductIni) {
  PavrixMtFolder mt;
  std::filesystem::create_directories(mt.File("data"));
  // No monitor ini: the data folder comes from Parvenkom.ini, without its trailing separator.
  pavrix_testing::WriteFileBytes(mt.File("Parvenkom.ini"),
                                 "[Paths]\r\nData=" + mt.File("data") + "\r\n");
  RunResult r = mt.Run({"/Rrunner.ini", "/STOP"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(platform::IniReadString(mt.File("data/runner.ini"), "Executar", "Finalizar", ""),
            "SIM");
  // A full path is taken as it is.
  const std::string full = mt.File("elsewhere.ini");
  r = mt.Run({"/R" + full, "/STOP"});
  EXPECT_EQ(platform::IniReadString(full, "Executar", "Finalizar", ""), "SIM");
}

TEST(MonitorConsole, UnregisteredControlEndsBeforeAnythingElse) {
  PavrixMtFolder mt(/*with_control=*/false);
  RunResult r = mt.Run({"/?"}, "\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");  // the usage text never came
  std::optional<platform::EventLogEntry> e = LastEvent();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->source, "ParvenMon");
  EXPECT_EQ(e->type, platform::EventType::kError);
  EXPECT_EQ(e->category, 999);
  ASSERT_EQ(e->strings.size(), 2u);
  EXPECT_EQ(e->strings[0], "Parvenkom Monitor: Codigo do erro=999. ");
  EXPECT_EQ(e->strings[1], "ParvenkomApiXControl.OCX não registrado/não encontrado !!");
}

TEST(MonitorConsole, RegisteredControlIsNotTouchedAgain) {
  PavrixMtFolder first;
  ASSERT_EQ(first.Run({"/?"}, "\n").exit_code, 0);  // registers the stand-in
  // A second folder without the file still starts: the class is registered.
  PavrixMtFolder second(/*with_control=*/false);
  const std::size_t events = EventLogLines().size();
  RunResult r = second.Run({"/?"}, "\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(EventLogLines().size(), events);
}

TEST(MonitorConsole, MissingConfigFileEndsWithEventLogEntry) {
  PavrixMtFolder mt;
  const std::string missing = mt.File("nao-existe.ini");
  RunResult r = mt.Run({"/EXEC", "/CONFIG:" + missing});
  EXPECT_EQ(r.exit_code, 2);
  std::optional<platform::EventLogEntry> e = LastEvent();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->source, mt.Exe());
  EXPECT_EQ(e->category, 2);
  ASSERT_EQ(e->strings.size(), 2u);
  EXPECT_EQ(e->strings[0], mt.Exe() + ": Codigo do erro=2. ");
  EXPECT_EQ(e->strings[1], "Arquivo de configuração informado não existe: " + missing);
  // Nothing else happened: no log, no ini, no instance folder.
  EXPECT_FALSE(std::filesystem::exists(mt.LogPath()));
  EXPECT_FALSE(std::filesystem::exists(mt.Ini()));
  EXPECT_FALSE(std::filesystem::exists(mt.File("Parvenkom.mon")));
}

}  // namespace
}  // namespace monitor_test
