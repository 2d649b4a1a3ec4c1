/*
 * Tests the watchdog window's 20-second timer cycle against a fake service layer that maps service
 * names to status numbers and records every start, stop and sleep call in order. The tests cover
 * loading settings from the server ini, starting a stopped service, logging a pending start,
 * closing the window when its service is gone, and restarting from the timetable, including other
 * listed services. They also cover purge settings that bar both restart and self-test, a tick
 * count past half its range, a control that cannot be created, wall-clock steps, and services the
 * service layer refuses. Most tests advance the fixture's manual clock, which fires the window's
 * timer. The clock-step test instead installs a clock whose timers never fire and calls
 * tmMonitorTimer directly.
 */
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "monitor/watchdog/tests/watchdog_fixture.h"
#include "monitor/watchdog/watchdog_window.h"
#include "platform/core/loop.h"
#include "shared/product_constants.h"

namespace {

using watchdog_test::CountContaining;
using watchdog_test::WatchdogTest;

class WatchdogCycleTest : public WatchdogTest {
 protected:
  // A window for the service "Srv", loaded as the set loads it.
  std::unique_ptr<monitor::TfrMonitorParvenkom> NewWindow(const std::string& extra_ini = "") {
    // Kept in server_ini_ so the tests can compare it with the window's ServerIni.
    server_ini_ = WriteServerIni("PavrixSr.INI", "Srv", extra_ini);
    auto w = std::make_unique<monitor::TfrMonitorParvenkom>(Services());
    w->p_LoadConfiguration(cfg_, server_ini_, "/opt/srv/PavrixSr");
    return w;
  }
  // Counts recorded fake calls containing the text, for example "start Srv".
  int Calls(const std::string& what) const { return CountContaining(fake_.calls, what); }
  std::string server_ini_;
};

TEST_F(WatchdogCycleTest, LoadingFillsTheWindowFromTheServerIniWithTheDefaults) {
  // Extra sections are appended after the [Servico] section the fixture writes.
  auto w = NewWindow("[LOGS]\r\nArqErros=/var/log/srv/Erros.log\r\n[TCP]\r\nPortaTcp=6000\r\n");
  EXPECT_EQ(w->ServiceName(), "Srv");
  EXPECT_EQ(w->Exec(), "/opt/srv/PavrixSr");
  EXPECT_EQ(w->ServerIni(), server_ini_);
  EXPECT_EQ(w->ServerConfig().ArqErros, "/var/log/srv/Erros.log");
  EXPECT_EQ(w->ServerConfig().PortaTcp, "6000");
  EXPECT_EQ(w->ServerConfig().Tabelas[2].str(), "tbArquiv");
  EXPECT_EQ(w->ServerConfig().DiretorioArquivos.Flag, 1);
  EXPECT_TRUE(w->ServerConfig().Processar);

  // Nothing given: Exec from [APLICACAO] NomeExec of the monitor ini (in the program's folder
  // when it names none), the server ini beside it, the default service name.
  pavrix_testing::WriteFileBytes(app_ + "PavrixMt.INI", "[APLICACAO]\r\nNomeExec=Srv.EXE\r\n");
  monitor::TfrMonitorParvenkom bare(Services());
  // With an empty ini path and empty Exec, both come from NomeExec in the monitor ini, resolved in
  // the program's folder.
  bare.p_LoadConfiguration(cfg_, "", "");
  EXPECT_EQ(bare.Exec(), app_ + "Srv.EXE");
  EXPECT_EQ(bare.ServerIni(), app_ + "Srv.INI");
  EXPECT_EQ(bare.ServiceName(), "Parvenkom");
  EXPECT_EQ(bare.ServerConfig().ArqErros, ".\\Erros.log");
  EXPECT_EQ(bare.ServerConfig().PortaTcp, "50000");
}

// Status 1 is the status the cycle treats as stopped.
TEST_F(WatchdogCycleTest, TheCycleRunsEveryTwentySecondsAndStartsAStoppedServiceEachTime) {
  fake_.state["Srv"] = 1;
  auto w = NewWindow();
  Advance(1000);
  // The window is already hidden one second after loading.
  EXPECT_TRUE(w->Hidden());
  Advance(18999);
  EXPECT_EQ(Calls("start Srv"), 0);
  Advance(1);
  // 1000 + 18999 ms is still one millisecond short of the first cycle, and the extra 1 ms reaches
  // it at exactly 20000 ms.
  EXPECT_EQ(Calls("start Srv"), 1);
  // The fake start set Srv back to 4, so it is stopped again here to see the next cycle start it
  // once more.
  fake_.state["Srv"] = 1;
  Advance(20000);
  EXPECT_EQ(Calls("start Srv"), 2);
  EXPECT_EQ(
      ErrorsContaining(">>> Serviço estava parado!. Reinício solicitado agora pelo monitor <<<"),
      2);
}

TEST_F(WatchdogCycleTest, StartPendingIsLoggedAtEveryCycleAndNoManagerDoesNothing) {
  fake_.state["Srv"] = 2;
  auto w = NewWindow();
  Advance(60000);
  // 60 s is three cycles, and each of them logs the pending start.
  EXPECT_EQ(ErrorsContaining("Srv Iniciando..."), 3);
  // The window neither starts nor stops anything for status 255, and it stays open.
  fake_.state["Srv"] = 255;
  Advance(20000);
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_FALSE(w->Closed());
}

TEST_F(WatchdogCycleTest, AnUninstalledServiceEndsTheWindowAfterTheCycleHasReturned) {
  fake_.state["Srv"] = 4;
  auto w = NewWindow("[Expurgo]\r\nAtivo=SIM\r\n");
  int closed = 0;
  // The callback may delete the window because it runs only after the cycle has returned, which
  // the Busy check confirms.
  w->OnClosed = [&] {
    ++closed;
    EXPECT_FALSE(w->Busy());
    w.reset();
  };
  Advance(20000);
  EXPECT_EQ(closed, 0);
  // An erased name makes the fake status return 0.
  fake_.state.erase("Srv");
  Advance(20000);
  EXPECT_EQ(closed, 0);  // posted: released on a later turn of the loop
  platform::ProcessMessages();
  // The close was posted, and it runs only when pending messages are processed.
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(CountContaining(events_, "*** FINAL MONITOR Srv ***"), 1);
}

TEST_F(WatchdogCycleTest, TimetableRestartsOncePerMatchingMinuteOnlyRunningServices) {
  // 09/12/2025 12:00:00 on the manual clock.
  cfg_.Executa = true;
  cfg_.Horario = "11:59;12:00";
  // Only Other is restarted: Stopped is not running and Missing has no status.
  cfg_.OutrosServicos = "Other;Stopped;Missing";
  fake_.state = {{"Srv", 4}, {"Other", 4}, {"Stopped", 1}};
  pavrix_testing::WriteFileBytes(app_ + "tmp/x", "");
  auto w = NewWindow("[Expurgo]\r\nAtivo=SIM\r\nExterno=SIM\r\n");
  Advance(20000);  // 12:00:20
  // Each restart is stop, a 15000 ms sleep, then start, first for the server's own service and
  // then for the others in list order.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"stop Srv", "sleep 15000", "start Srv",
                                                   "stop Other", "sleep 15000", "start Other"}));
  EXPECT_EQ(CountContaining(events_, "* Reinício da aplicação solicitado pela configuração *"), 1);
  Advance(20000);  // 12:00:40, the same minute: the 60-second guard holds
  Advance(20000);  // 12:01:00
  EXPECT_EQ(Calls("stop Srv"), 1);
  // Stopped was neither started nor stopped.
  EXPECT_EQ(fake_.state["Stopped"], 1);
}

TEST_F(WatchdogCycleTest, RestartTimesCompareTheirFirstFiveCharactersExactly) {
  struct Case {
    std::string horario;
    bool restarts;
  } cases[] = {{"12:00:15", true},    {" 12:00", false}, {"", false},
               {"08:00;12:00", true}, {"12:01", false},  {";;12:00", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.horario);
    // 20.0 / 86400 is 20 seconds in TDateTime days.
    clock_.SetNow(46000.5 - 20.0 / 86400);  // 11:59:40: the first cycle comes at 12:00:00
    fake_.calls.clear();
    fake_.state = {{"Srv", 4}};
    cfg_.Executa = true;
    cfg_.Horario = c.horario;
    auto w = NewWindow("[Expurgo]\r\nAtivo=SIM\r\nExterno=SIM\r\n");
    Advance(20000);
    EXPECT_EQ(Calls("stop Srv"), c.restarts ? 1 : 0);
  }
}

TEST_F(WatchdogCycleTest, ActivePurgeWithoutExternalPurgeBarsTheRestartAndTheSelfTest) {
  cfg_.Executa = true;
  cfg_.Horario = "12:00";
  cfg_.IntervaloExecRotinaServidor = -1;  // a test is always due
  fake_.state = {{"Srv", 4}};
  // Ativo=Sim without Externo=SIM, unlike the inis above, which set both.
  auto w = NewWindow("[Expurgo]\r\nAtivo=Sim\r\n");
  Advance(20000);
  EXPECT_TRUE(fake_.calls.empty());
  // An empty control log means no self-test ran, even though one is always due.
  EXPECT_TRUE(ControlLog().empty());
}

TEST_F(WatchdogCycleTest, ANewWindowTestsAtItsFirstCycleAfterTheTickCountPassedHalfItsRange) {
  // The tick count starts 5000 ms past 0x80000000, half of its 32-bit range.
  platform::ManualClock late(46000.5, 0x80000000u + 5000);
  platform::ScopedClock use(late);
  pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", "open=code:7");
  fake_.state = {{"Srv", 4}};
  auto w = NewWindow();
  late.Advance(20000);
  EXPECT_EQ(CountContaining(ControlLog(), "F_AbreSessao"), 1);
  EXPECT_EQ(w->FailureCount(), 1);
  // The time of the last test is the tick count when it ran.
  EXPECT_EQ(w->LastTestTime(), late.TickCount());
  // The retry comes after IntervaloRetentativasRotinaServidor (10) minutes, not before.
  late.Advance(9 * 60000);
  EXPECT_EQ(CountContaining(ControlLog(), "F_AbreSessao"), 1);
  late.Advance(2 * 60000);
  // At 9 minutes no retry has run yet, and by 11 minutes one has.
  EXPECT_EQ(CountContaining(ControlLog(), "F_AbreSessao"), 2);
}

TEST_F(WatchdogCycleTest, AControlThatCannotBeCreatedFailsTheCycleButNotTheCount) {
  pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", "create=throw");
  cfg_.IntervaloExecRotinaServidor = -1;
  fake_.state = {{"Srv", 4}};
  auto w = NewWindow();
  Advance(20000);
  // The error goes to the cycle's log with the timer's name as prefix.
  EXPECT_EQ(ErrorsContaining("tmMonitorTimer:Não foi possível criar o controle"), 1);
  // The count stays 0, yet the test time is still recorded.
  EXPECT_EQ(w->FailureCount(), 0);
  EXPECT_EQ(w->LastTestTime(), clock_.TickCount());
  Advance(20000);  // the next cycle runs as usual
  // With a test due at every cycle, the next cycle tries to create the control again and logs a
  // second error.
  EXPECT_EQ(ErrorsContaining("tmMonitorTimer:"), 2);
}

}  // namespace

namespace {

// A clock whose wall time and tick count the test sets, both free to go back as a clock stepped
// by hand (or by a time-shifting library) does. Its timers never come due: the test runs the
// cycles itself.
class SteppedClock final : public platform::Clock {
 public:
  platform::TDateTime Now() const override { return now; }
  // Monotonic time never moves, and the tick count is whatever the test sets.
  std::uint64_t MonotonicMs() const override { return 0; }
  std::uint32_t TickCount() const override { return tick; }

  platform::TDateTime now = 0;
  std::uint32_t tick = 0;
};

// A whole-day TDateTime value, so the steps below add fractions of a day to it.
constexpr platform::TDateTime kMidnight = 46001.0;  // 10/12/2025 00:00:00

TEST_F(WatchdogCycleTest, AClockStepRunsNoScheduledRestartTwiceAndAStepForwardSkipsIt) {
  // Each step sets the wall time (seconds from kMidnight) and moves the tick count by tick_ms,
  // then one cycle runs.
  struct Step {
    double wall_s;
    std::int64_t tick_ms;
  };
  struct Case {
    const char* name;
    std::string horario;
    std::vector<Step> steps;
    int restarts;
  } cases[] = {
      {"both clocks put back 30 s just after the restart",
       "00:00",
       {{11, 0}, {1, -10000}, {21, 20000}, {41, 20000}, {61, 20000}},
       1},
      {"the wall clock put back 80 s while the ticks go on",
       "00:00",
       {{5, 0}, {25, 20000}, {45, 20000}, {-15, 20000}, {5, 20000}, {25, 20000}},
       1},
      {"put back 13 hours after two restarts of the day",
       "00:00;12:30",
       {{5, 0}, {12 * 3600 + 30 * 60 + 5, 45000000}, {5, 60000}, {25, 20000}},
       2},
      {"a step forward over the minute skips it", "00:00", {{-10, 0}, {70, 20000}}, 0},
      {"the same time on the next day restarts again", "00:00", {{5, 0}, {86405, 86400000}}, 2},
      {"a clock put back more than a day is taken as set anew",
       "00:00",
       {{5, 0}, {-2 * 86400 + 5, 60000}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SteppedClock stepped;
    stepped.now = kMidnight;
    // Starts well away from the top of the 32-bit range, so the steps below do not wrap.
    stepped.tick = 50000000;
    platform::ScopedClock use(stepped);
    fake_.calls.clear();
    fake_.state = {{"Srv", 4}};
    cfg_.Executa = true;
    cfg_.Horario = c.horario;
    // A very long self-test interval keeps the control out of the steps.
    cfg_.IntervaloExecRotinaServidor = 100000;
    auto w = NewWindow();
    for (const Step& s : c.steps) {
      stepped.now = kMidnight + s.wall_s / 86400.0;
      // The cast lets negative tick_ms values move the tick count back.
      stepped.tick = static_cast<std::uint32_t>(stepped.tick + s.tick_ms);
      // One cycle per step, run directly, because this clock's timers never fire.
      w->tmMonitorTimer();
    }
    EXPECT_EQ(Calls("stop Srv"), c.restarts);
    EXPECT_EQ(CountContaining(events_, "* Reinício da aplicação solicitado pela configuração *"),
              c.restarts);
    events_.clear();
    // The window ends while this case's clock is still installed.
    w.reset();
  }
}

// Names from the ini files (the server's service, OutrosServicos) are acted on only when the
// service layer registered them; a refusal is told once for as long as it lasts.
TEST_F(WatchdogCycleTest, ServicesTheLayerDidNotRegisterAreNeitherStartedNorRestarted) {
  std::set<std::string> foreign = {"Srv", "Foreign"};
  monitor::WatchdogServices services = Services();
  services.ServiceRefusal = [&foreign](const std::string& name) -> std::string {
    // A non-empty reason refuses the name, and an empty string means the layer registered it.
    return foreign.count(name) ? "the unit " + name + ".service is not ours" : "";
  };
  server_ini_ = WriteServerIni("PavrixSr.INI", "Srv");
  cfg_.Executa = true;
  cfg_.Horario = "12:00;12:01";
  cfg_.OutrosServicos = "Foreign;Other";
  cfg_.IntervaloExecRotinaServidor = 100000;
  // Srv is stopped but refused, Foreign is refused at the timetable restart, and only Other may be
  // restarted.
  fake_.state = {{"Srv", 1}, {"Foreign", 4}, {"Other", 4}};
  auto w = std::make_unique<monitor::TfrMonitorParvenkom>(services);
  w->p_LoadConfiguration(cfg_, server_ini_, "/opt/srv/PavrixSr");
  Advance(20000);  // 12:00:20: the timetable restart, then the stopped server
  // The second cycle, at 12:00:40, adds no second refusal line: each refusal is logged once while
  // it lasts.
  Advance(20000);
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"stop Other", "sleep 15000", "start Other"}));
  EXPECT_EQ(ErrorsContaining("Serviço Srv não é iniciado nem parado pelo monitor: the unit "
                             "Srv.service is not ours"),
            1);
  EXPECT_EQ(ErrorsContaining("Serviço Foreign não é iniciado nem parado pelo monitor"), 1);
  EXPECT_EQ(ErrorsContaining("Serviço estava parado!"), 0);

  // Registered since: started at the next cycle.
  foreign.erase("Srv");
  Advance(20000);
  EXPECT_EQ(Calls("start Srv"), 1);
  EXPECT_EQ(ErrorsContaining("Serviço estava parado!"), 1);
}

}  // namespace
