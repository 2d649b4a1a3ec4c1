// The coordination window with its watchdog windows, as the monitor runs them.
#include <unistd.h>

#include <memory>
#include <string>

#include "monitor/console.h"
#include "monitor/coordination_window.h"
#include "monitor/monitor_log.h"
#include "monitor/start_switches.h"
#include "monitor/watchdog/tests/watchdog_fixture.h"
#include "monitor/watchdog_hookup.h"
#include "platform/core/loop.h"

namespace {

using watchdog_test::WatchdogTest;

// The coordination window of "/EXEC" with its watchdogs, as the monitor's runner makes it.
std::unique_ptr<monitor::tfrCoordenaMonitoracao> MonitorWindow(monitor::WatchdogHost& watchdogs) {
  monitor::WindowHost host;
  host.args = {"/EXEC"};
  watchdogs.Connect(host);
  auto window = std::make_unique<monitor::tfrCoordenaMonitoracao>(std::move(host));
  watchdogs.Attach(*window);
  return window;
}

TEST_F(WatchdogTest, TheCoordinationWindowWatchesItsServerFromItsStartToItsEnd) {
  InstallServer("SrvHook");
  pavrix_testing::WriteFileBytes(monitor::DefaultMonitorIniName(),
                                 "[TCPMonitor]\r\nPortaTcp=0\r\n[ParvenkomCliente]\r\n"
                                 "IntervaloExecRotinaServidor=100000\r\n");
  pavrix_testing::WriteFileBytes(app_ + "PavrixSr.INI", "[Servico]\r\nServiceName=SrvHook\r\n");
  monitor::WatchdogHost host_of_watchdogs;
  auto window = MonitorWindow(host_of_watchdogs);
  ASSERT_EQ(window->FormCreate(), monitor::CreateOutcome::kRunning);
  EXPECT_EQ(host_of_watchdogs.Set(), nullptr);
  Advance(1000);  // the start-up timer writes the instance file, then the first pass runs
  monitor::WatchdogSet* watchdogs = host_of_watchdogs.Set();
  ASSERT_NE(watchdogs, nullptr);
  ASSERT_EQ(watchdogs->Count(), 1u);
  EXPECT_EQ(watchdogs->At(0)->ServiceName(), "SrvHook");
  EXPECT_EQ(watchdogs->At(0)->ServerIni(), app_ + "PavrixSr.INI");
  EXPECT_TRUE(watchdogs->FolderMonitor1().Active());
  const std::string log_file =
      monitor::MonitorLogPath(window->Config().ArqErros, platform::CurrentClock().Now());
  window.reset();
  EXPECT_EQ(host_of_watchdogs.Set(), nullptr);
  const std::string log = pavrix_testing::ReadFileBytes(log_file);
  EXPECT_NE(log.find("*** FINAL MONITOR SrvHook ***"), std::string::npos) << log;
  EXPECT_LT(log.find("*** FINAL MONITOR SrvHook ***"), log.find("*** FINAL MONITOR ***"));
}

// Started while its instance file cannot be written (here a file stands where the instance
// folder goes, which stops root as well), the monitor says once why it cannot watch its server,
// tries again every cycle, and watches the server from the cycle that can write the file.
TEST_F(WatchdogTest, AnInstanceFileThatCannotBeWrittenIsRetriedEveryCycle) {
  InstallServer("SrvFull");
  pavrix_testing::WriteFileBytes(monitor::DefaultMonitorIniName(),
                                 "[TCPMonitor]\r\nPortaTcp=0\r\n[ParvenkomCliente]\r\n"
                                 "IntervaloExecRotinaServidor=100000\r\n");
  pavrix_testing::WriteFileBytes(app_ + "PavrixSr.INI", "[Servico]\r\nServiceName=SrvFull\r\n");
  const std::string folder = app_ + "Parvenkom.mon";
  pavrix_testing::WriteFileBytes(folder, "in the way");
  monitor::WatchdogHost host_of_watchdogs;
  auto window = MonitorWindow(host_of_watchdogs);
  ASSERT_EQ(window->FormCreate(), monitor::CreateOutcome::kRunning);
  const std::string log_file =
      monitor::MonitorLogPath(window->Config().ArqErros, platform::CurrentClock().Now());
  const std::string instance = window->InstanceFileName();
  const std::string why = "O servidor não é monitorado enquanto " + instance +
                          " não puder ser gravado; nova tentativa a cada ciclo";
  Advance(1000);
  ASSERT_NE(host_of_watchdogs.Set(), nullptr);
  EXPECT_EQ(host_of_watchdogs.Set()->Count(), 0u);
  Advance(40000);
  EXPECT_EQ(host_of_watchdogs.Set()->Count(), 0u);
  std::string log = pavrix_testing::ReadFileBytes(log_file);
  EXPECT_EQ(watchdog_test::CountContaining({log}, why), 1) << log;
  EXPECT_NE(log.find("Gravando " + instance + ": "), std::string::npos) << log;

  ASSERT_EQ(::unlink(folder.c_str()), 0);  // the way cleared
  Advance(20000);
  ASSERT_EQ(host_of_watchdogs.Set()->Count(), 1u);
  EXPECT_EQ(host_of_watchdogs.Set()->At(0)->ServiceName(), "SrvFull");
  EXPECT_TRUE(host_of_watchdogs.Set()->FolderMonitor1().Active());
  log = pavrix_testing::ReadFileBytes(log_file);
  EXPECT_NE(log.find(instance + " gravado: o servidor passa a ser monitorado"), std::string::npos)
      << log;
  window.reset();
}

}  // namespace
