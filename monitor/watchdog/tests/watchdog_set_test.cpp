#include "monitor/watchdog/watchdog_set.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "monitor/service_control.h"
#include "monitor/watchdog/tests/watchdog_fixture.h"
#include "platform/core/loop.h"
#include "platform/service/test_process.h"

namespace {

using watchdog_test::CountContaining;
using watchdog_test::WatchdogTest;

class WatchdogSetTest : public WatchdogTest {
 protected:
  WatchdogSetTest() {
    ::mkdir(folder_.c_str(), 0750);
    cfg_.IntervaloExecRotinaServidor = 100000;  // no self-test unless a test asks for one
  }
  std::unique_ptr<monitor::WatchdogSet> NewSet(monitor::WatchdogServices services) {
    return std::make_unique<monitor::WatchdogSet>(folder_, cfg_, "/opt/srv/PavrixSr",
                                                  std::move(services));
  }
  // An instance file for the server ini `ini` (a full path).
  void WriteInstance(const std::string& file, const std::string& ini, const std::string& exec) {
    pavrix_testing::WriteFileBytes(folder_ + "/" + file,
                                   "[Instancia]\r\nConfig=" + ini + "\r\nExec=" + exec + "\r\n");
  }
  std::string folder_ = app_ + "Parvenkom.mon";
};

TEST_F(WatchdogSetTest, APassGivesAWindowToEveryInstanceWhoseServiceIsInstalled) {
  fake_.state = {{"SrvA", 4}, {"SrvB", 1}};
  WriteInstance("A.INI.#i#", WriteServerIni("A.INI", "SrvA"), "/opt/a");
  WriteInstance("B.INI.#i#", WriteServerIni("B.INI", "SrvB"), "/opt/b");
  WriteInstance("C.INI.#i#", WriteServerIni("C.INI", "SrvC"), "/opt/c");  // not installed
  WriteInstance("D.INI.#i#", WriteServerIni("D.INI", ""), "/opt/d");      // no ServiceName
  auto set = NewSet(Services());
  set->p_VerDiretoriosMonitoracao();
  ASSERT_EQ(set->Count(), 2u);
  std::vector<std::string> names = {set->At(0)->ServiceName(), set->At(1)->ServiceName()};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"SrvA", "SrvB"}));

  // Passes keep what matches; a service installed later gets its window at the next pass.
  set->p_VerDiretoriosMonitoracao();
  EXPECT_EQ(set->Count(), 2u);
  fake_.state["SrvC"] = 4;
  set->p_VerDiretoriosMonitoracao();
  EXPECT_EQ(set->Count(), 3u);
}

TEST_F(WatchdogSetTest, ExecChangedOnlyInCaseKeepsTheWindowOtherwiseItIsReplaced) {
  fake_.state = {{"SrvA", 4}};
  const std::string ini = WriteServerIni("A.INI", "SrvA");
  WriteInstance("A.INI.#i#", ini, "/opt/a/Server");
  auto set = NewSet(Services());
  set->p_VerDiretoriosMonitoracao();
  ASSERT_EQ(set->Count(), 1u);
  monitor::TfrMonitorParvenkom* first = set->At(0);
  WriteInstance("A.INI.#i#", ini, "/OPT/A/SERVER");
  set->p_VerDiretoriosMonitoracao();
  EXPECT_EQ(set->At(0), first);
  WriteInstance("A.INI.#i#", ini, "/opt/b/Server");
  set->p_VerDiretoriosMonitoracao();
  ASSERT_EQ(set->Count(), 1u);
  EXPECT_EQ(set->At(0)->Exec(), "/opt/b/Server");
  EXPECT_EQ(CountContaining(events_, "*** FINAL MONITOR SrvA ***"), 1);
}

TEST_F(WatchdogSetTest, InstanceNamesMatchTheirWindowWithoutRegardToCase) {
  fake_.state = {{"SrvA", 4}};
  WriteInstance("a.ini.#I#", WriteServerIni("A.INI", "SrvA"), "/opt/a");
  auto set = NewSet(Services());
  for (int i = 0; i < 3; ++i) set->p_VerDiretoriosMonitoracao();
  EXPECT_EQ(set->Count(), 1u);
}

TEST_F(WatchdogSetTest, AnInstanceFileNamedOtherwiseThanItsServerIniKeepsOneWindow) {
  fake_.state = {{"SrvA", 4}};
  WriteInstance("Another.#i#", WriteServerIni("A.INI", "SrvA"), "/opt/a");
  auto set = NewSet(Services());
  for (int i = 0; i < 3; ++i) set->p_VerDiretoriosMonitoracao();
  ASSERT_EQ(set->Count(), 1u);
  EXPECT_EQ(set->At(0)->InstanceFileName(), "Another.#i#");
}

TEST_F(WatchdogSetTest, ADeletedInstanceFileKeepsItsWindowAGoneServiceLosesIt) {
  fake_.state = {{"SrvA", 4}, {"SrvB", 4}};
  WriteInstance("A.INI.#i#", WriteServerIni("A.INI", "SrvA"), "/opt/a");
  WriteInstance("B.INI.#i#", WriteServerIni("B.INI", "SrvB"), "/opt/b");
  auto set = NewSet(Services());
  set->p_VerDiretoriosMonitoracao();
  ASSERT_EQ(set->Count(), 2u);
  ASSERT_EQ(::unlink((folder_ + "/A.INI.#i#").c_str()), 0);
  set->p_VerDiretoriosMonitoracao();
  EXPECT_EQ(set->Count(), 2u);
  fake_.state.erase("SrvB");
  set->p_VerDiretoriosMonitoracao();
  ASSERT_EQ(set->Count(), 1u);
  EXPECT_EQ(set->At(0)->ServiceName(), "SrvA");
  set.reset();
  EXPECT_EQ(CountContaining(events_, "*** FINAL MONITOR SrvA ***"), 1);
}

TEST_F(WatchdogSetTest, TenChangesWithinFiveSecondsGiveOnePassAfterTheStartPass) {
  fake_.state = {{"SrvA", 4}};
  auto set = NewSet(Services());
  set->Start();
  EXPECT_EQ(set->PassCount(), 1u);
  EXPECT_EQ(set->Count(), 0u);
  const std::string ini = WriteServerIni("A.INI", "SrvA");
  for (int i = 0; i < 10; ++i) {
    const std::uint64_t before = set->FolderMonitor1().NotificationCount();
    WriteInstance("A.INI.#i#", ini, "/opt/a" + std::to_string(i));
    HandOver(set->FolderMonitor1());
    ASSERT_GT(set->FolderMonitor1().NotificationCount(), before);
    Advance(100);
  }
  Advance(5000);
  EXPECT_EQ(set->PassCount(), 2u);
  ASSERT_EQ(set->Count(), 1u);
  EXPECT_EQ(set->At(0)->Exec(), "/opt/a9");
}

TEST_F(WatchdogSetTest, AFileWrittenDuringAPassIsSeenByOneMorePass) {
  fake_.state = {{"SrvA", 4}, {"SrvB", 4}};
  WriteInstance("A.INI.#i#", WriteServerIni("A.INI", "SrvA"), "/opt/a");
  const std::string ini_b = WriteServerIni("B.INI", "SrvB");
  monitor::WatchdogServices services = Services();
  auto status = services.ServiceStatus;
  bool written = false;
  services.ServiceStatus = [&](const std::string& name) {
    if (!written) {
      written = true;
      WriteInstance("B.INI.#i#", ini_b, "/opt/b");  // while the start pass runs
    }
    return status(name);
  };
  auto set = NewSet(services);
  set->Start();
  HandOver(set->FolderMonitor1());
  ASSERT_GT(set->FolderMonitor1().NotificationCount(), 0u);
  Advance(5000);
  EXPECT_EQ(set->Count(), 2u);
}

// A temporary file whose writer was killed is no instance and goes at the start; one a live
// writer holds stays.
TEST_F(WatchdogSetTest, TheStartRemovesTheTemporaryFilesKilledWritersLeftInTheFolder) {
  fake_.state = {{"SrvA", 4}};
  WriteInstance("A.INI.#i#", WriteServerIni("A.INI", "SrvA"), "/opt/a");
  const std::string left = folder_ + "/.A.INI.#i#.4242.0.17.tmp";
  const std::string held = folder_ + "/.B.INI.#i#.4242.1.18.tmp";
  pavrix_testing::WriteFileBytes(left, "half");
  pavrix_testing::WriteFileBytes(held, "being written");
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto set = NewSet(Services());
  set->Start();
  ::close(fd);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(held));
  EXPECT_EQ(set->Count(), 1u);
}

TEST_F(WatchdogSetTest, AWindowThatEndsItselfLeavesTheSet) {
  fake_.state = {{"SrvA", 4}};
  WriteInstance("A.INI.#i#", WriteServerIni("A.INI", "SrvA", "[Expurgo]\r\nAtivo=SIM\r\n"),
                "/opt/a");
  auto set = NewSet(Services());
  set->p_VerDiretoriosMonitoracao();
  ASSERT_EQ(set->Count(), 1u);
  fake_.state.clear();
  Advance(20000);
  platform::ProcessMessages();
  EXPECT_EQ(set->Count(), 0u);
  EXPECT_EQ(CountContaining(events_, "*** FINAL MONITOR SrvA ***"), 1);
}

// The README's order: the monitor first, the server's service registered afterwards. While the
// service an instance names does not exist the log says so once and a pass is retried every
// cycle; the service is watched from the first pass that finds it, and again after it is
// registered anew.
TEST_F(WatchdogSetTest, AServiceRegisteredAfterTheStartIsWatchedFromTheNextCycle) {
  WriteInstance("A.INI.#i#", WriteServerIni("A.INI", "SrvLate"), "/opt/a");
  auto set = NewSet(Services());
  set->Start();
  const std::string missing = "Serviço SrvLate (" + app_ + "A.INI) não existe";
  EXPECT_EQ(set->Count(), 0u);
  EXPECT_TRUE(set->RetryPending());
  Advance(40000);
  EXPECT_EQ(set->Count(), 0u);
  EXPECT_EQ(set->PassCount(), 3u);
  EXPECT_EQ(ErrorsContaining(missing), 1);

  fake_.state["SrvLate"] = 4;
  Advance(20000);
  ASSERT_EQ(set->Count(), 1u);
  EXPECT_EQ(set->At(0)->ServiceName(), "SrvLate");
  EXPECT_FALSE(set->RetryPending());
  const std::uint64_t passes = set->PassCount();
  Advance(60000);
  EXPECT_EQ(set->PassCount(), passes);  // nothing missing: no pass beyond the usual ones

  // Removed: its window ends, the absence is told again, a new registration is watched again.
  fake_.state.erase("SrvLate");
  Advance(20000);
  platform::ProcessMessages();
  EXPECT_EQ(set->Count(), 0u);
  Advance(20000);
  EXPECT_EQ(ErrorsContaining(missing), 2);
  fake_.state["SrvLate"] = 1;
  Advance(20000);
  EXPECT_EQ(set->Count(), 1u);
}

// The server's ini in its account's own folder, replaced by that account with what cannot be
// read: the instance is neither dropped silently nor waited on. The error names the ini and why,
// once; every cycle looks again, and a window is made once the ini reads again.
TEST_F(WatchdogSetTest, AnInstanceWhoseIniCannotBeReadIsToldAndLookedAtEveryCycle) {
  const std::string why = pavrix_testing::WhyNoOtherAccount();
  if (!why.empty()) GTEST_SKIP() << why;
  pavrix_testing::ReachableTempDir dir;
  if (!dir.ok()) GTEST_SKIP() << dir.why();
  const std::string server = dir.File("server");
  const std::string ini = server + "/PavrixSr.INI";
  const auto as_account = [&](const std::string& command) {
    return pavrix_testing::RunAsAccount(
               "nobody",
               [&](std::string*) { return std::system(("INI=" + ini + "; " + command).c_str()); })
        .exit_code;
  };
  ASSERT_EQ(::mkdir(server.c_str(), 0755), 0);
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown(server.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(as_account("mkfifo \"$INI\""), 0);
  fake_.state = {{"SrvConta", 4}};
  WriteInstance("PavrixSr.INI.#i#", ini, "/opt/srv/PavrixSr");
  auto set = NewSet(Services());
  set->Start();
  const std::string told = "Não leu a configuração do servidor " + ini + " (read " + ini + ": ";
  EXPECT_EQ(set->Count(), 0u);
  EXPECT_EQ(ErrorsContaining(told), 1);
  EXPECT_EQ(ErrorsContaining("not a regular file"), 1);
  EXPECT_TRUE(set->RetryPending());
  Advance(20000);
  EXPECT_EQ(set->PassCount(), 2u);
  EXPECT_EQ(ErrorsContaining(told), 1) << "told once for one reason";

  ASSERT_EQ(as_account("rm \"$INI\"; printf \"[Servico]\\r\\nServiceName=SrvConta\\r\\n\" > "
                       "\"$INI\""),
            0);
  Advance(20000);
  ASSERT_EQ(set->Count(), 1u);
  EXPECT_EQ(set->At(0)->ServiceName(), "SrvConta");

  // Replaced while watched: the window stays as it was, the ini is told again, and looked at.
  ASSERT_EQ(as_account("rm \"$INI\"; ln -s /dev/zero \"$INI\""), 0);
  set->p_VerDiretoriosMonitoracao();
  EXPECT_EQ(set->Count(), 1u);
  EXPECT_EQ(ErrorsContaining(told), 2);
  EXPECT_EQ(ErrorsContaining("a link in a folder another account can write"), 1);
  EXPECT_TRUE(set->RetryPending());
}

// A pass that runs while a window's self-test waits inside the control (its messages run) takes
// the window out of the set but destroys it only once its cycle has returned.
TEST_F(WatchdogSetTest, AWindowReplacedDuringItsSelfTestIsDestroyedAfterTheCycle) {
  InstallServer("SrvBusy");
  fake_.state = {{"SrvBusy", 4}};
  pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", "add=hang");
  cfg_.IntervaloExecRotinaServidor = -1;
  cfg_.TempoEsperaExecRot = 1;
  const std::string ini = WriteServerIni("A.INI", "SrvBusy");
  WriteInstance("A.INI.#i#", ini, "/opt/a");
  auto set = NewSet(Services());
  set->Start();
  ASSERT_EQ(set->Count(), 1u);
  const std::uint64_t before = set->FolderMonitor1().NotificationCount();
  WriteInstance("A.INI.#i#", ini, "/opt/other");
  ASSERT_TRUE(set->FolderMonitor1().WaitHandedOver(10000));  // handed over, not yet run
  ASSERT_GT(set->FolderMonitor1().NotificationCount(), before);
  // The notification is still queued: the cycle's first message run takes it, the pass comes
  // five seconds into the hanging upload, the cancel after one minute.
  Advance(20000);
  platform::ProcessMessages();
  EXPECT_EQ(set->PassCount(), 2u);
  ASSERT_EQ(set->Count(), 1u);
  EXPECT_EQ(set->At(0)->Exec(), "/opt/other");
  EXPECT_EQ(CountContaining(events_, "*** FINAL MONITOR SrvBusy ***"), 1);
  // The new window's first test hangs as well, inside the old one's call: each is cancelled once.
  EXPECT_EQ(CountContaining(ControlLog(), "CancelaOperacao"), 2);
}

// Through the platform's service manager: a stopped server is started by the next cycle, and a
// removed one ends its window.
TEST_F(WatchdogSetTest, RealServiceStoppedIsStartedAndRemovedEndsTheWindow) {
  InstallServer("SrvReal");
  WriteInstance("A.INI.#i#", WriteServerIni("A.INI", "SrvReal"), "/opt/a");
  auto set = NewSet(RealServices());
  set->p_VerDiretoriosMonitoracao();
  ASSERT_EQ(set->Count(), 1u);
  // The manual clock runs the routines' pending waits at once: the process is waited for here.
  auto eventually = [](const std::function<bool()>& pred) {
    return service_testing::Eventually(pred, 30000);
  };
  // Stopped through the layer and waited for in real time: the console's stop would wait on the
  // manual clock, whose two minutes pass in a blink, however long the server takes to end.
  std::unique_ptr<platform::ServiceManager> manager;
  ASSERT_TRUE(platform::OpenServiceManager(&manager).ok());
  {
    std::unique_ptr<platform::Service> service;
    ASSERT_TRUE(manager->OpenService("SrvReal", &service).ok());
    platform::ServiceStatus status;
    ASSERT_TRUE(service->Stop(&status).ok());
  }
  ASSERT_TRUE(eventually([] { return monitor::f_ServiceStatus("SrvReal") == 1; }));
  Advance(20000);
  EXPECT_EQ(ErrorsContaining(">>> Serviço estava parado!"), 1);
  EXPECT_TRUE(eventually([] { return monitor::f_ServiceStatus("SrvReal") == 4; }));
  EXPECT_TRUE(eventually([this] { return CountContaining(ServerLog(), "start") == 2; }));

  ASSERT_TRUE(manager->DeleteService("SrvReal").ok());
  Advance(20000);
  platform::ProcessMessages();
  EXPECT_EQ(set->Count(), 0u);
  EXPECT_EQ(CountContaining(events_, "*** FINAL MONITOR SrvReal ***"), 1);
}

}  // namespace
