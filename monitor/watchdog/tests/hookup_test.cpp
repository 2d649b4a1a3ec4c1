// The coordination window with its watchdog windows, as the monitor runs them.
#include <memory>

#include "monitor/console.h"
#include "monitor/coordination_window.h"
#include "monitor/monitor_log.h"
#include "monitor/start_switches.h"
#include "monitor/watchdog/tests/watchdog_fixture.h"
#include "monitor/watchdog_hookup.h"
#include "platform/core/loop.h"

namespace {

using watchdog_test::WatchdogTest;

TEST_F(WatchdogTest, TheCoordinationWindowWatchesItsServerFromItsStartToItsEnd) {
  InstallServer("SrvHook");
  pavrix_testing::WriteFileBytes(monitor::DefaultMonitorIniName(),
                                 "[TCPMonitor]\r\nPortaTcp=0\r\n[ParvenkomCliente]\r\n"
                                 "IntervaloExecRotinaServidor=100000\r\n");
  pavrix_testing::WriteFileBytes(app_ + "PavrixSr.INI", "[Servico]\r\nServiceName=SrvHook\r\n");
  monitor::WatchdogHost host_of_watchdogs;
  monitor::WindowHost host;
  host.args = {"/EXEC"};
  host_of_watchdogs.Connect(host);
  auto window = std::make_unique<monitor::tfrCoordenaMonitoracao>(std::move(host));
  host_of_watchdogs.Attach(*window);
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

}  // namespace
