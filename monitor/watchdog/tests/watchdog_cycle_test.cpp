#include <memory>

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
    server_ini_ = WriteServerIni("PavrixSr.INI", "Srv", extra_ini);
    auto w = std::make_unique<monitor::TfrMonitorParvenkom>(Services());
    w->p_LoadConfiguration(cfg_, server_ini_, "/opt/srv/PavrixSr");
    return w;
  }
  int Calls(const std::string& what) const { return CountContaining(fake_.calls, what); }
  std::string server_ini_;
};

TEST_F(WatchdogCycleTest, LoadingFillsTheWindowFromTheServerIniWithTheDefaults) {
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
  bare.p_LoadConfiguration(cfg_, "", "");
  EXPECT_EQ(bare.Exec(), app_ + "Srv.EXE");
  EXPECT_EQ(bare.ServerIni(), app_ + "Srv.INI");
  EXPECT_EQ(bare.ServiceName(), "Parvenkom");
  EXPECT_EQ(bare.ServerConfig().ArqErros, ".\\Erros.log");
  EXPECT_EQ(bare.ServerConfig().PortaTcp, "50000");
}

TEST_F(WatchdogCycleTest, TheCycleRunsEveryTwentySecondsAndStartsAStoppedServiceEachTime) {
  fake_.state["Srv"] = 1;
  auto w = NewWindow();
  Advance(1000);
  EXPECT_TRUE(w->Hidden());
  Advance(18999);
  EXPECT_EQ(Calls("start Srv"), 0);
  Advance(1);
  EXPECT_EQ(Calls("start Srv"), 1);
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
  EXPECT_EQ(ErrorsContaining("Srv Iniciando..."), 3);
  fake_.state["Srv"] = 255;
  Advance(20000);
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_FALSE(w->Closed());
}

TEST_F(WatchdogCycleTest, AnUninstalledServiceEndsTheWindowAfterTheCycleHasReturned) {
  fake_.state["Srv"] = 4;
  auto w = NewWindow("[Expurgo]\r\nAtivo=SIM\r\n");
  int closed = 0;
  w->OnClosed = [&] {
    ++closed;
    EXPECT_FALSE(w->Busy());
    w.reset();
  };
  Advance(20000);
  EXPECT_EQ(closed, 0);
  fake_.state.erase("Srv");
  Advance(20000);
  EXPECT_EQ(closed, 0);  // posted: released on a later turn of the loop
  platform::ProcessMessages();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(CountContaining(events_, "*** FINAL MONITOR Srv ***"), 1);
}

TEST_F(WatchdogCycleTest, TimetableRestartsOncePerMatchingMinuteOnlyRunningServices) {
  // 09/12/2025 12:00:00 on the manual clock.
  cfg_.Executa = true;
  cfg_.Horario = "11:59;12:00";
  cfg_.OutrosServicos = "Other;Stopped;Missing";
  fake_.state = {{"Srv", 4}, {"Other", 4}, {"Stopped", 1}};
  pavrix_testing::WriteFileBytes(app_ + "tmp/x", "");
  auto w = NewWindow("[Expurgo]\r\nAtivo=SIM\r\nExterno=SIM\r\n");
  Advance(20000);  // 12:00:20
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"stop Srv", "sleep 15000", "start Srv",
                                                   "stop Other", "sleep 15000", "start Other"}));
  EXPECT_EQ(CountContaining(events_, "* Reinício da aplicação solicitado pela configuração *"), 1);
  Advance(20000);  // 12:00:40, the same minute: the 60-second guard holds
  Advance(20000);  // 12:01:00
  EXPECT_EQ(Calls("stop Srv"), 1);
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
  auto w = NewWindow("[Expurgo]\r\nAtivo=Sim\r\n");
  Advance(20000);
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_TRUE(ControlLog().empty());
}

TEST_F(WatchdogCycleTest, ANewWindowTestsAtItsFirstCycleAfterTheTickCountPassedHalfItsRange) {
  platform::ManualClock late(46000.5, 0x80000000u + 5000);
  platform::ScopedClock use(late);
  pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", "open=code:7");
  fake_.state = {{"Srv", 4}};
  auto w = NewWindow();
  late.Advance(20000);
  EXPECT_EQ(CountContaining(ControlLog(), "F_AbreSessao"), 1);
  EXPECT_EQ(w->FailureCount(), 1);
  EXPECT_EQ(w->LastTestTime(), late.TickCount());
  // The retry comes after IntervaloRetentativasRotinaServidor (10) minutes, not before.
  late.Advance(9 * 60000);
  EXPECT_EQ(CountContaining(ControlLog(), "F_AbreSessao"), 1);
  late.Advance(2 * 60000);
  EXPECT_EQ(CountContaining(ControlLog(), "F_AbreSessao"), 2);
}

TEST_F(WatchdogCycleTest, AControlThatCannotBeCreatedFailsTheCycleButNotTheCount) {
  pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", "create=throw");
  cfg_.IntervaloExecRotinaServidor = -1;
  fake_.state = {{"Srv", 4}};
  auto w = NewWindow();
  Advance(20000);
  EXPECT_EQ(ErrorsContaining("tmMonitorTimer:Não foi possível criar o controle"), 1);
  EXPECT_EQ(w->FailureCount(), 0);
  EXPECT_EQ(w->LastTestTime(), clock_.TickCount());
  Advance(20000);  // the next cycle runs as usual
  EXPECT_EQ(ErrorsContaining("tmMonitorTimer:"), 2);
}

}  // namespace
