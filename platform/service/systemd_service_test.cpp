// The systemd back end against a real systemd (a throw-away container, tools/test.d/systemd.sh):
// units installed, enabled, started, stopped, restarted and removed, and what systemctl says at
// each moment. Skips where systemd does not run the machine, unless PAVRIX_TEST_SYSTEMD_REQUIRED=1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/service/service_contract_test.h"
#include "platform/service/service_manager.h"
#include "platform/service/systemd_service_manager.h"
#include "platform/service/test_process.h"
#include "platform/testing/testing.h"

namespace platform {
namespace {

using contract_testing::ServiceContract;
using service_testing::BuiltProgram;
using service_testing::CapturedLayerLog;
using service_testing::Eventually;
using service_testing::ExpectControlRefused;
using service_testing::OpenFifoForWriting;
using service_testing::ProgramResult;
using service_testing::RunProgram;
using service_testing::Systemctl;
using service_testing::SystemctlSays;
using service_testing::SystemdTestsRequired;
using service_testing::UnitMainPid;
using service_testing::UnitProperty;

// The controls a running test service is expected to report when started without --accept: stop,
// pause and continue, and shutdown, OR-ed into one mask and compared whole with controls_accepted,
// so a missing or an extra bit both fail.
constexpr std::uint32_t kAll =
    kServiceAcceptStop | kServiceAcceptPauseContinue | kServiceAcceptShutdown;

// Each test gets its own temporary folder, a manager opened with PAVRIX_SERVICE_MANAGER set to
// systemd, and a list of the names it installed, which TearDown kills and deletes whatever the
// test's outcome.
class SystemdServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both are needed: systemd must run the machine for its bus to answer, and only root may
    // change units. SystemdTestsRequired turns the skip into a failure, so a run that must cover
    // systemd cannot pass silently.
    if (!service_internal::SystemdRunsTheMachine() || ::geteuid() != 0) {
      if (SystemdTestsRequired())
        FAIL() << "systemd does not run this machine, or the test is not root";
      GTEST_SKIP() << "systemd does not run this machine (or not root)";
    }
    // The back end is chosen through the environment when OpenServiceManager runs; the ScopedEnv
    // is kept as a member so the setting holds for the whole test, TearDown included.
    env_ = std::make_unique<pavrix_testing::ScopedEnv>("PAVRIX_SERVICE_MANAGER", "systemd");
    ASSERT_TRUE(OpenServiceManager(&manager_).ok());
  }

  // The unit's processes get SIGKILL before DeleteService, so a service left running or stuck in
  // its stop (as with --stuck-stop) does not hold up the removal; both results are ignored so one
  // failed cleanup does not skip the rest. When SetUp skipped, manager_ is null but created_ is
  // empty, so the loop never touches it.
  void TearDown() override {
    for (const auto& name : created_) {
      (void)SystemctlSays({"kill", "-s", "KILL", name + ".service"});
      (void)manager_->DeleteService(name);
    }
  }

  // The process id keeps concurrent runs apart and the static counter, shared by every test in the
  // process, keeps names apart within a run: pid 4321 on its third call gives "PvxTest4321n3".
  std::string NewName() {
    static int counter = 0;
    return "PvxTest" + std::to_string(::getpid()) + "n" + std::to_string(++counter);
  }

  // Installs the built test service under the given name. The name is recorded only when the
  // create succeeded, so TearDown never deletes a unit this test did not make; on failure the
  // result is null and the failure is non-fatal, so callers ASSERT_TRUE on it.
  std::unique_ptr<Service> Install(const std::string& name, std::vector<std::string> args = {},
                                   ServiceStartType start = ServiceStartType::kOnDemand,
                                   bool restart = false) {
    ServiceConfig c;
    c.name = name;
    c.display_name = "Test " + name;
    c.binary_path = BuiltProgram("platform_service_test_service");
    c.arguments = std::move(args);
    c.start_type = start;
    c.restart_on_failure = restart;
    std::unique_ptr<Service> s;
    Status st = manager_->CreateService(c, &s);
    EXPECT_TRUE(st.ok()) << st.message();
    if (st.ok()) created_.push_back(name);
    return s;
  }

  // A failed query is recorded as a non-fatal failure and still returns the default-constructed
  // status, so callers comparing its state simply do not match.
  static ServiceStatus Query(Service& s) {
    ServiceStatus st;
    Status r = s.QueryStatus(&st);
    EXPECT_TRUE(r.ok()) << r.message();
    return st;
  }

  // Polls the status for up to 30000 ms; true as soon as one query shows the state, false if none
  // did in time.
  static bool Reaches(Service& s, ServiceState state) {
    return Eventually([&] { return Query(s).current_state == state; }, 30000);
  }

  // Files the test service logs to, gates it waits on and reports written by child processes all
  // go here.
  pavrix_testing::TempDir dir_;
  std::unique_ptr<pavrix_testing::ScopedEnv> env_;
  std::unique_ptr<ServiceManager> manager_;
  // Names of units this test installed successfully; TearDown removes each.
  std::vector<std::string> created_;
};

// The whole life of an automatic service: the unit file carries the layer's marker, systemd sees
// it enabled and of type notify, it starts and stops through the layer, and removal leaves neither
// file nor enablement behind.
TEST_F(SystemdServiceTest, AnAutomaticServiceIsAnEnabledNotifyUnitThatStartsStopsAndGoes) {
  const std::string name = NewName(), unit = name + ".service";
  const std::string log = dir_.File("service.log");
  auto svc = Install(name, {"--log", log}, ServiceStartType::kAutomatic);
  ASSERT_TRUE(svc);
  // Relies on the default unit folder, since the test does not set PAVRIX_SYSTEMD_UNIT_DIR.
  const std::string file = "/etc/systemd/system/" + unit;
  EXPECT_NE(pavrix_testing::ReadFileBytes(file).find("X-Pavrix-Service=" + name),
            std::string::npos);
  EXPECT_EQ(SystemctlSays({"is-enabled", unit}), "enabled");
  EXPECT_EQ(UnitProperty(unit, "Type"), "notify");
  EXPECT_EQ(UnitProperty(unit, "Description"), "Test " + name);
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kStopped);
  // The marker written at install is what makes the unit the layer's own.
  EXPECT_TRUE(svc->CheckRegisteredHere().ok());
  {
    // Found again by name, without regard to case: still the layer's own.
    std::unique_ptr<Service> again;
    ASSERT_TRUE(manager_->OpenService(name, &again).ok());
    EXPECT_TRUE(again->CheckRegisteredHere().ok());
  }

  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kRunning));
  EXPECT_EQ(SystemctlSays({"is-active", unit}), "active");
  // Once running, the service reports every control it accepts, and the mask must match exactly.
  EXPECT_EQ(Query(*svc).controls_accepted, kAll);
  std::vector<ServiceConfig> all;
  ASSERT_TRUE(manager_->ListServices(&all).ok());
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](auto& c) { return c.name == name; }));

  ServiceStatus st;
  // The stop may find the process already gone, so either the pending or the final state is a
  // valid answer here.
  ASSERT_TRUE(svc->Stop(&st).ok());
  EXPECT_TRUE(st.current_state == ServiceState::kStopPending ||
              st.current_state == ServiceState::kStopped);
  ASSERT_TRUE(Reaches(*svc, ServiceState::kStopped));
  // A stop the service took and finished reads as exit code 0.
  EXPECT_EQ(Query(*svc).win32_exit_code, 0u);
  EXPECT_EQ(SystemctlSays({"is-active", unit}), "inactive");
  // systemd's SIGTERM reached the service as the stop control.
  EXPECT_NE(pavrix_testing::ReadFileBytes(log).find("control 1"), std::string::npos);

  // Removal is judged three ways: the file is gone, systemd no longer reports it enabled, and
  // opening it by name now fails as nonexistent.
  ASSERT_TRUE(manager_->DeleteService(name).ok());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_NE(SystemctlSays({"is-enabled", unit}), "enabled");
  std::unique_ptr<Service> gone;
  EXPECT_EQ(manager_->OpenService(name, &gone).code(), kErrorServiceDoesNotExist);
}

// With --gate the service waits at each step of its start for a file in the folder (go1, then
// go2); with --stuck-stop it takes the stop and never ends. Each pause in between is compared with
// what systemctl reports at that moment.
TEST_F(SystemdServiceTest, EveryMomentOfAStartAndAStopReadsAsSystemctlSaysIt) {
  const std::string name = NewName(), unit = name + ".service";
  const std::string gate = dir_.path();
  auto svc = Install(name, {"--gate", gate, "--stuck-stop"});
  ASSERT_TRUE(svc);
  // An on-demand service is installed but not enabled.
  EXPECT_EQ(SystemctlSays({"is-enabled", unit}), "disabled");  // demand: not enabled

  ASSERT_TRUE(svc->Start().ok());
  // The dispatcher is there once the start returns; the service main's first report follows.
  ASSERT_TRUE(Eventually([&] { return Query(*svc).check_point == 1; }, 30000));
  ServiceStatus st = Query(*svc);
  EXPECT_EQ(st.current_state, ServiceState::kStartPending);
  // The wait hint is taken from the service's own start-pending report, 3000 ms as the test
  // service reports it.
  EXPECT_EQ(st.wait_hint, 3000u);
  EXPECT_EQ(SystemctlSays({"is-active", unit}), "activating");
  pavrix_testing::WriteFileBytes(dir_.File("go1"), "");
  ASSERT_TRUE(Eventually([&] { return Query(*svc).check_point == 2; }, 30000));
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kStartPending);
  pavrix_testing::WriteFileBytes(dir_.File("go2"), "");
  ASSERT_TRUE(Reaches(*svc, ServiceState::kRunning));
  EXPECT_EQ(SystemctlSays({"is-active", unit}), "active");

  // It takes the stop and does not end: systemd keeps it stopping.
  ASSERT_TRUE(svc->Stop(&st).ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kStopPending));
  EXPECT_EQ(SystemctlSays({"is-active", unit}), "deactivating");
  // While stopping, the service accepts no further controls, so a pause is refused with that code
  // rather than sent.
  EXPECT_EQ(svc->Pause(&st).code(), kErrorServiceCannotAcceptCtrl);

  // An end by a signal.
  const pid_t pid = UnitMainPid(unit);
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(Reaches(*svc, ServiceState::kStopped));
  // An end by a signal, here SIGKILL, is reported as kErrorProcessAborted, not as a clean exit.
  EXPECT_EQ(Query(*svc).win32_exit_code, static_cast<std::uint32_t>(kErrorProcessAborted));
}

// Two units, one installed with restart_on_failure and one without, both killed with SIGKILL: only
// the first is started again by systemd.
TEST_F(SystemdServiceTest, AKilledServiceComesBackOnlyWhenItAskedForRestarts) {
  const std::string restarted = NewName(), plain = NewName();
  auto again = Install(restarted, {}, ServiceStartType::kOnDemand, true);
  auto once = Install(plain);
  ASSERT_TRUE(again && once);
  ASSERT_TRUE(again->Start().ok());
  ASSERT_TRUE(once->Start().ok());
  ASSERT_TRUE(Reaches(*again, ServiceState::kRunning));
  ASSERT_TRUE(Reaches(*once, ServiceState::kRunning));
  EXPECT_EQ(UnitProperty(restarted + ".service", "Restart"), "on-failure");
  EXPECT_EQ(UnitProperty(plain + ".service", "Restart"), "no");

  const pid_t first = UnitMainPid(restarted + ".service");
  const pid_t other = UnitMainPid(plain + ".service");
  ASSERT_GT(first, 1);
  ASSERT_GT(other, 1);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_EQ(::kill(other, SIGKILL), 0);

  // A restart shows as a new main pid (above 1, different from the killed one) while the layer
  // again reports running; both must hold in the same check.
  ASSERT_TRUE(Eventually(
      [&] {
        const pid_t now = UnitMainPid(restarted + ".service");
        return now > 1 && now != first && Query(*again).current_state == ServiceState::kRunning;
      },
      30000));
  // Exactly one restart: systemd did not loop on it.
  EXPECT_EQ(UnitProperty(restarted + ".service", "NRestarts"), "1");

  ASSERT_TRUE(Reaches(*once, ServiceState::kStopped));
  EXPECT_EQ(Query(*once).win32_exit_code, static_cast<std::uint32_t>(kErrorProcessAborted));
  // The layer reads the unrestarted unit as stopped while systemd calls it failed.
  EXPECT_EQ(SystemctlSays({"is-active", plain + ".service"}), "failed");
  EXPECT_EQ(UnitProperty(plain + ".service", "NRestarts"), "0");
}

// systemd counts an end by SIGHUP, SIGINT, SIGTERM or SIGPIPE as clean; a process of a unit that
// restarts on failure that ends so without a stopped report is started again all the same.
TEST_F(SystemdServiceTest, AnEndByACleanCountedSignalWithoutAStoppedReportIsRestarted) {
  // Each round uses a fresh unit that restarts on failure and dies by one of these signals when
  // told to; the SCOPED_TRACE names the signal in any failure.
  for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
    SCOPED_TRACE(::strsignal(signal));
    const std::string name = NewName(), unit = name + ".service";
    const std::string gate = dir_.File(name);
    // Each round has its own gate folder named after its unit, because the die file written below
    // stays there and would end the next round's service at once.
    std::filesystem::create_directory(gate);
    // Both gate files exist before the start, so the service goes straight to running.
    for (const char* open : {"go1", "go2"}) pavrix_testing::WriteFileBytes(gate + "/" + open, "");
    auto svc = Install(name, {"--gate", gate, "--die-by", std::to_string(signal)},
                       ServiceStartType::kOnDemand, true);
    ASSERT_TRUE(svc);
    ASSERT_TRUE(svc->Start().ok());
    ASSERT_TRUE(Reaches(*svc, ServiceState::kRunning));
    const pid_t first = UnitMainPid(unit);
    ASSERT_GT(first, 1);
    // Writing the die file makes the service end itself by the signal given to --die-by.
    pavrix_testing::WriteFileBytes(gate + "/die", "");
    ASSERT_TRUE(Eventually(
        [&] {
          const pid_t now = UnitMainPid(unit);
          return now > 1 && now != first && Query(*svc).current_state == ServiceState::kRunning;
        },
        30000))
        << SystemctlSays({"status", unit});
    EXPECT_EQ(UnitProperty(unit, "NRestarts"), "1");
  }
}

// A hangup or a write to a peer gone ends no service; Ctrl-C is the stop control, a clean end.
TEST_F(SystemdServiceTest, AHangupEndsNoServiceAndSigintStopsItCleanly) {
  // The service logs each control it takes to service.log and asks for restarts, so a restart
  // would show as a new main pid and a raised NRestarts.
  const std::string name = NewName(), unit = name + ".service";
  auto svc = Install(name, {"--log", dir_.File("service.log")}, ServiceStartType::kOnDemand, true);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kRunning));
  const pid_t pid = UnitMainPid(unit);
  ASSERT_GT(pid, 1);
  // SIGHUP and SIGPIPE are sent first; the service must go on running through both.
  for (int signal : {SIGHUP, SIGPIPE}) ASSERT_EQ(::kill(pid, signal), 0);
  ServiceStatus st;
  ASSERT_TRUE(svc->Interrogate(&st).ok());  // served after both signals were taken
  // The interrogate is written to the log as control 4; waiting for it shows the service was still
  // taking controls after both signals.
  ASSERT_TRUE(Eventually([&] {
    return pavrix_testing::ReadFileBytes(dir_.File("service.log")).find("control 4 ") !=
           std::string::npos;
  }));
  EXPECT_EQ(SystemctlSays({"is-active", unit}), "active");
  // Same main pid: neither signal ended the process, so systemd never restarted it.
  EXPECT_EQ(UnitMainPid(unit), pid);

  // SIGINT is taken as the stop control, so the service stops with its own report.
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_TRUE(Reaches(*svc, ServiceState::kStopped));
  // A clean end: exit code 0, and systemd's state settles at inactive rather than failed.
  EXPECT_EQ(Query(*svc).win32_exit_code, 0u);
  ASSERT_TRUE(Eventually(
      [&] {
        return SystemctlSays({"is-active", unit}) == "inactive";
      },
      30000))
      << SystemctlSays({"status", unit});
  // No restart, though the unit asked for restarts on failure: the end was clean.
  EXPECT_EQ(UnitProperty(unit, "NRestarts"), "0");
  // The log shows control 1, the stop, taken in answer to SIGINT.
  EXPECT_NE(pavrix_testing::ReadFileBytes(dir_.File("service.log")).find("control 1 "),
            std::string::npos);
}

// Controls systemd has no word for reach the service through the control channel in its runtime
// folder; systemd still calls a paused service active.
TEST_F(SystemdServiceTest, PauseContinueAndInterrogateGoThroughTheRuntimeFolder) {
  const std::string name = NewName();
  auto svc = Install(name);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kRunning));
  // The control channel exists while the service runs.
  EXPECT_TRUE(std::filesystem::exists("/run/parvenkom/" + name + "/control"));

  ServiceStatus st;
  ASSERT_TRUE(svc->Pause(&st).ok());
  EXPECT_EQ(st.current_state, ServiceState::kPaused);
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kPaused);
  EXPECT_EQ(SystemctlSays({"is-active", name + ".service"}), "active");
  ASSERT_TRUE(svc->Interrogate(&st).ok());
  EXPECT_EQ(st.current_state, ServiceState::kPaused);
  ASSERT_TRUE(svc->Continue(&st).ok());
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kRunning);
  // A paused service stops too.
  ASSERT_TRUE(svc->Pause(&st).ok());
  ASSERT_TRUE(svc->Stop(&st).ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kStopped));
  // Once stopped, the service is no longer active, so a continue is refused with that code.
  EXPECT_EQ(svc->Continue(&st).code(), kErrorServiceNotActive);
}

// A disabled service is refused both by the layer, with kErrorServiceDisabled, and by systemctl
// itself, so the block sits in systemd and not just in this layer.
TEST_F(SystemdServiceTest, ADisabledServiceIsNotStartedByAnyone) {
  const std::string name = NewName();
  auto svc = Install(name, {}, ServiceStartType::kDisabled);
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->Start().code(), kErrorServiceDisabled);
  // Any nonzero exit code of systemctl counts as a refusal.
  EXPECT_NE(RunProgram({"/usr/bin/systemctl", "start", name + ".service"}).exit_code, 0);
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kStopped);
  ServiceConfig c;
  ASSERT_TRUE(svc->QueryConfig(&c).ok());
  // The start type read back from the unit is still disabled.
  EXPECT_EQ(c.start_type, ServiceStartType::kDisabled);
}

// With --fail-start 42 the service reports stopped with code 42 during its start; the layer must
// read that code from the service's report.
TEST_F(SystemdServiceTest, TheCodeAServiceReportedWhenItStoppedIsRead) {
  const std::string name = NewName();
  auto svc = Install(name, {"--fail-start", "42"});
  ASSERT_TRUE(svc);
  (void)svc->Start();  // it may end before the start is seen
  // Whatever the start returned, the service ends up stopped.
  ASSERT_TRUE(Reaches(*svc, ServiceState::kStopped));
  EXPECT_EQ(Query(*svc).win32_exit_code, 42u);
}

// A unit file written by hand for the scope: loaded, then stopped and removed at the end.
struct HandWrittenUnit {
  // Writes the unit text, then daemon-reload so systemd loads it before the test uses it.
  HandWrittenUnit(std::string file_in, std::string unit_in, const std::string& text)
      : file(std::move(file_in)), unit(std::move(unit_in)) {
    pavrix_testing::WriteFileBytes(file, text);
    (void)SystemctlSays({"daemon-reload"});
  }
  // Stops the unit, removes the file and reloads, results ignored, so systemd forgets the unit
  // even when the test failed midway.
  ~HandWrittenUnit() {
    (void)SystemctlSays({"stop", unit});
    std::filesystem::remove(file);
    (void)SystemctlSays({"daemon-reload"});
  }
  // Not copyable: two copies would each stop, remove and reload the same unit.
  HandWrittenUnit(const HandWrittenUnit&) = delete;
  HandWrittenUnit& operator=(const HandWrittenUnit&) = delete;
  std::string file, unit;
};

// A unit file without the layer's marker: the layer will not overwrite it at install nor delete
// it, yet opens it, reads its configuration from what systemd reads, and starts and stops it.
TEST_F(SystemdServiceTest, AUnitThisLayerDidNotWriteIsUsedButNeverRewrittenOrRemoved) {
  const std::string name = NewName(), unit = name + ".service";
  const std::string file = "/etc/systemd/system/" + unit;
  const std::string text =
      "[Unit]\nDescription=Someone else's\n[Service]\nExecStart=/bin/sleep infinity\n";
  HandWrittenUnit written(file, unit, text);

  ServiceConfig c;
  c.name = name;
  c.display_name = "Ours";
  c.binary_path = BuiltProgram("platform_service_test_service");
  // The create is refused with kErrorServiceExists, and the file is left byte for byte as written.
  EXPECT_EQ(manager_->CreateService(c, nullptr).code(), kErrorServiceExists);
  EXPECT_EQ(pavrix_testing::ReadFileBytes(file), text);

  std::unique_ptr<Service> svc;
  ASSERT_TRUE(manager_->OpenService(name, &svc).ok());
  // Names read from files act only on the layer's own units: this one is refused, named.
  const Status foreign = svc->CheckRegisteredHere();
  EXPECT_EQ(foreign.code(), kErrorAccessDenied);
  EXPECT_NE(foreign.message().find(unit), std::string::npos) << foreign.message();
  EXPECT_NE(foreign.message().find("X-Pavrix-Service"), std::string::npos) << foreign.message();
  ASSERT_TRUE(svc->QueryConfig(&c).ok());
  // The configuration comes from the hand-written file: Description gives the display name and
  // ExecStart splits into program and arguments.
  EXPECT_EQ(c.display_name, "Someone else's");
  EXPECT_EQ(c.binary_path, "/bin/sleep");
  EXPECT_EQ(c.arguments, std::vector<std::string>{"infinity"});
  ASSERT_TRUE(svc->Start().ok());
  // Checked at once, without polling for the running state.
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kRunning);
  ServiceStatus st;
  // A foreign unit has no control channel of the layer's, so pause is refused as an invalid
  // control.
  EXPECT_EQ(svc->Pause(&st).code(), kErrorInvalidServiceControl);
  ASSERT_TRUE(svc->Stop(&st).ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kStopped));

  // The refusal names the unit and the file is untouched.
  const Status removed = manager_->DeleteService(name);
  EXPECT_EQ(removed.code(), kErrorAccessDenied);
  EXPECT_NE(removed.message().find(unit), std::string::npos) << removed.message();
  EXPECT_EQ(pavrix_testing::ReadFileBytes(file), text);
}

// In a child that became `nobody`: queries work; a start and an install are refused clearly.
TEST_F(SystemdServiceTest, ACallerThatIsNotRootIsToldSystemdRefused) {
  const std::string name = NewName(), unit = name + ".service";
  auto svc = Install(name);
  ASSERT_TRUE(svc);
  const std::string report = dir_.File("nobody.txt");
  // The temporary folder is opened to everyone so the child, no longer root, can write its report
  // there.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string out;
    // setgid comes first because after setuid drops root the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    std::unique_ptr<ServiceManager> m;
    std::unique_ptr<Service> s;
    ServiceStatus st;
    if (!OpenServiceManager(&m).ok() || !m->OpenService(name, &s).ok()) ::_exit(91);
    // Queries must work for a non-root caller: the status reads stopped.
    if (!s->QueryStatus(&st).ok() || st.current_state != ServiceState::kStopped) ::_exit(92);
    const Status started = s->Start();
    out += std::to_string(started.code()) + "|" + started.message() + "\n";
    ServiceConfig c;
    c.name = name + "b";
    c.display_name = "b";
    c.binary_path = "/bin/true";
    const Status created = m->CreateService(c, nullptr);
    out += std::to_string(created.code()) + "|" + created.message() + "\n";
    // _exit ends the child without running atexit handlers or the static destructors it shares
    // with the parent.
    std::ofstream(report) << out;
    ::_exit(0);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  ASSERT_EQ(WEXITSTATUS(wstatus), 0);
  const std::string out = pavrix_testing::ReadFileBytes(report);
  // The first line is the start's result, the second the create's; both are expected to carry code
  // 5.
  const std::string first = out.substr(0, out.find('\n'));
  EXPECT_EQ(first.substr(0, 2), "5|") << out;
  // The start's message names the unit, says systemd refused, and mentions root.
  EXPECT_NE(first.find(unit), std::string::npos) << out;
  EXPECT_NE(first.find("systemd refused"), std::string::npos) << out;
  EXPECT_NE(first.find("root"), std::string::npos) << out;
  const std::string second = out.substr(out.find('\n') + 1);
  EXPECT_EQ(second.substr(0, 2), "5|") << out;
  // The install's message names the unit folder it could not write.
  EXPECT_NE(second.find("/etc/systemd/system"), std::string::npos) << out;
  // The refused start left the service stopped.
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kStopped);
}

// The program sits in a folder of mode 0700 owned by root inside a folder of mode 0711, so nobody
// cannot reach it. The start is refused with kErrorAccessDenied before systemd runs it, naming the
// folder and the account.
TEST_F(SystemdServiceTest, AnAccountThatCannotReachTheProgramIsNamedBeforeTheStart) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  const std::string folder = dir_.File("bin");
  std::filesystem::create_directory(folder);
  const std::string program = folder + "/service";
  std::filesystem::copy_file(BuiltProgram("platform_service_test_service"), program);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const std::string name = NewName();
  ServiceConfig c;
  c.name = name;
  c.display_name = "Test " + name;
  c.binary_path = program;
  // The account is given with a ".\" prefix; the unit's User= line ends up as plain nobody, as the
  // last check shows.
  c.account = ".\\nobody";
  c.start_type = ServiceStartType::kOnDemand;
  std::unique_ptr<Service> svc;
  ASSERT_TRUE(manager_->CreateService(c, &svc).ok());
  created_.push_back(name);
  const Status started = svc->Start();
  EXPECT_EQ(started.code(), kErrorAccessDenied);
  EXPECT_NE(started.message().find(folder), std::string::npos) << started.message();
  EXPECT_NE(started.message().find("\"nobody\""), std::string::npos) << started.message();
  EXPECT_EQ(SystemctlSays({"show", "-p", "User", "--value", name + ".service"}), "nobody");
}

// An administrator edits a unit of the layer by hand and through a drop-in: the unit stays the
// layer's (found, reported, removed), and what the layer reports is what systemd reads.
TEST_F(SystemdServiceTest, AHandEditedUnitStaysOursAndReportsWhatSystemdReads) {
  const std::string name = NewName(), unit = name + ".service";
  const std::string file = "/etc/systemd/system/" + unit;
  const std::string dropins = file + ".d";
  struct Cleanup {
    std::string folder;
    ~Cleanup() {
      std::filesystem::remove_all(folder);
      (void)SystemctlSays({"daemon-reload"});
    }
  } cleanup{dropins};
  ASSERT_TRUE(Install(name));
  std::string text = pavrix_testing::ReadFileBytes(file);
  const std::string key = "X-Pavrix-StartType=demand";
  ASSERT_NE(text.find(key), std::string::npos) << text;
  // The start-type key in the file is rewritten from demand to "at boot", and a drop-in adds
  // Restart=on-failure; the unit is then enabled with systemctl, outside the layer.
  text.replace(text.find(key), key.size(), "X-Pavrix-StartType=at boot");
  pavrix_testing::WriteFileBytes(file, text);
  std::filesystem::create_directory(dropins);
  pavrix_testing::WriteFileBytes(dropins + "/restart.conf", "[Service]\nRestart=on-failure\n");
  // An empty output from daemon-reload means systemd printed no complaint about the edited unit.
  ASSERT_EQ(SystemctlSays({"daemon-reload"}), "");
  ASSERT_EQ(Systemctl({"enable", unit}).exit_code, 0);

  std::unique_ptr<Service> svc;
  ASSERT_TRUE(manager_->OpenService(name, &svc).ok());
  ServiceConfig c;
  const Status read = svc->QueryConfig(&c);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(c.name, name);
  // The reported configuration follows the edits: automatic start, and restart on failure from the
  // drop-in.
  EXPECT_EQ(c.start_type, ServiceStartType::kAutomatic);
  EXPECT_TRUE(c.restart_on_failure);
  std::vector<ServiceConfig> all;
  ASSERT_TRUE(manager_->ListServices(&all).ok());
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](auto& x) { return x.name == name; }));
  // Its controls are still the layer's.
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kRunning));
  ServiceStatus st;
  // The pause still goes through the layer's control channel: the hand edits did not make the unit
  // foreign.
  ASSERT_TRUE(svc->Pause(&st).ok());
  EXPECT_EQ(st.current_state, ServiceState::kPaused);
  ASSERT_TRUE(svc->Stop(&st).ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kStopped));

  // Disabled as systemd reads it, though its file was written for a start on demand.
  pavrix_testing::WriteFileBytes(dropins + "/refuse.conf", "[Unit]\nRefuseManualStart=yes\n");
  ASSERT_EQ(SystemctlSays({"daemon-reload"}), "");
  ASSERT_TRUE(svc->QueryConfig(&c).ok());
  EXPECT_EQ(c.start_type, ServiceStartType::kDisabled);
  EXPECT_EQ(svc->Start().code(), kErrorServiceDisabled);

  const Status removed = manager_->DeleteService(name);
  ASSERT_TRUE(removed.ok()) << removed.message();
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A unit with the marker that this layer cannot read any more is still its own to remove.
TEST_F(SystemdServiceTest, AnUnreadableUnitOfTheLayerIsNamedAndCanStillBeRemoved) {
  const std::string name = NewName(), unit = name + ".service";
  const std::string file = "/etc/systemd/system/" + unit;
  ASSERT_TRUE(Install(name));
  std::string text = pavrix_testing::ReadFileBytes(file);
  const auto exec = text.find("\nExecStart=");
  ASSERT_NE(exec, std::string::npos);
  // Removes the ExecStart line and its trailing newline: with "\nExecStart=/x\n" at exec 10, erase
  // starts at 11 and takes 23 - 10 = 13 characters, the 12 of the line and its '\n'.
  text.erase(exec + 1, text.find('\n', exec + 1) - exec);
  pavrix_testing::WriteFileBytes(file, text);
  (void)SystemctlSays({"daemon-reload"});

  std::unique_ptr<Service> svc;
  ASSERT_TRUE(manager_->OpenService(name, &svc).ok());
  ServiceConfig c;
  const Status read = svc->QueryConfig(&c);
  // With no ExecStart the layer cannot read the unit; it reports kErrorServiceDatabaseCorrupt
  // naming the file.
  EXPECT_EQ(read.code(), kErrorServiceDatabaseCorrupt);
  EXPECT_NE(read.message().find(file), std::string::npos) << read.message();
  std::vector<ServiceConfig> all;
  std::vector<std::string> problems;
  // The listing leaves the unreadable unit out and names its file among the problems, without
  // failing the whole list.
  ASSERT_TRUE(manager_->ListServices(&all, &problems).ok());
  EXPECT_TRUE(std::none_of(all.begin(), all.end(), [&](auto& x) { return x.name == name; }));
  EXPECT_TRUE(std::any_of(problems.begin(), problems.end(),
                          [&](auto& p) { return p.find(file) != std::string::npos; }));
  // The marker alone is enough for the removal.
  const Status removed = manager_->DeleteService(name);
  ASSERT_TRUE(removed.ok()) << removed.message();
  EXPECT_FALSE(std::filesystem::exists(file));
}

// systemd's start limit: the start that it refuses says so, and how to lift it.
TEST_F(SystemdServiceTest, AStartPastTheStartLimitNamesItAndHowToLiftIt) {
  // /bin/false fails each start and the unit restarts on failure, so systemd's start limit is
  // reached quickly.
  const std::string name = NewName(), unit = name + ".service";
  ServiceConfig c;
  c.name = name;
  c.display_name = "Test " + name;
  c.binary_path = "/bin/false";
  c.start_type = ServiceStartType::kOnDemand;
  c.restart_on_failure = true;  // five starts in a minute, then no more
  ASSERT_TRUE(manager_->CreateService(c, nullptr).ok());
  created_.push_back(name);
  std::unique_ptr<Service> svc;
  ASSERT_TRUE(manager_->OpenService(name, &svc).ok());
  Status r;
  // Starts again, up to ten times, until a refusal names the start limit; each start waits until
  // the unit is no longer activating, so it does not race systemd's own restart.
  for (int i = 0; i < 10 && r.message().find("start limit") == std::string::npos; ++i) {
    ASSERT_TRUE(
        Eventually([&] { return UnitProperty(unit, "ActiveState") != "activating"; }, 30000));
    r = svc->Start();
    ASSERT_FALSE(r.ok());
  }
  // The refusal comes back with kErrorServiceRequestTimeout, and its message names the limit and
  // the systemctl command that lifts it.
  EXPECT_EQ(r.code(), kErrorServiceRequestTimeout);
  EXPECT_NE(r.message().find("systemd refuses to start unit " + unit +
                             ": it was started too often in a short time (its start limit"),
            std::string::npos)
      << r.message();
  EXPECT_NE(r.message().find("systemctl reset-failed " + unit + " lets it start again"),
            std::string::npos)
      << r.message();

  // What the message names lifts the limit.
  ASSERT_EQ(Systemctl({"reset-failed", unit}).exit_code, 0);
  EXPECT_EQ(UnitProperty(unit, "Result"), "success");
  EXPECT_EQ(UnitProperty(unit, "ActiveState"), "inactive");
}

// Another account may read a service's status, not send it controls: it is told who may.
TEST_F(SystemdServiceTest, APauseByAnotherAccountSaysWhoMaySendControls) {
  // The pause is sent by the pavrix-svc tool run as nobody through setpriv, with real ids and
  // groups set to that account; it must fail naming the control, the service and who may send it,
  // and the service keeps running.
  const std::string name = NewName();
  auto svc = Install(name);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kRunning));
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // A temporary folder every account can reach, so nobody can run the copied tool; an empty path
  // means it was not made, and why() says why.
  pavrix_testing::ReachableTempDir everyone;
  ASSERT_FALSE(everyone.path().empty()) << everyone.why();
  const std::string tool = everyone.File("pavrix-svc");
  std::filesystem::copy_file(BuiltProgram("pavrix-svc"), tool);
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  const auto r = RunProgram({"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                             "--regid=" + std::to_string(nobody->pw_gid), "--init-groups", tool,
                             "pause", name});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("control 2 to service " + name +
                       ": only root may send the service controls (Permission denied)"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kRunning);
  ServiceStatus st;
  ASSERT_TRUE(svc->Pause(&st).ok());  // root may
  EXPECT_EQ(st.current_state, ServiceState::kPaused);
}

// The contract of both back ends, over systemd's.
contract_testing::ContractBackEnd SystemdBackEnd() {
  contract_testing::ContractBackEnd b;
  b.name = "Systemd";
  b.manager = "systemd";
  // Empty when the back end can be tested; otherwise the reason to skip, turned into a failure
  // when the systemd tests are required.
  b.unavailable = []() -> std::string {
    if (service_internal::SystemdRunsTheMachine() && ::geteuid() == 0) return "";
    if (SystemdTestsRequired()) ADD_FAILURE() << "systemd does not run this machine, or not root";
    return "systemd does not run this machine (or not root)";
  };
  // The contract reads the main process and systemd's own view of the unit through systemctl.
  b.main_process = [](const std::string& name) { return UnitMainPid(name + ".service"); };
  b.system_view = [](const std::string& name) {
    return SystemctlSays({"is-active", name + ".service"});
  };
  // The contract is told this back end takes no start arguments.
  b.takes_start_arguments = false;
  return b;
}

INSTANTIATE_TEST_SUITE_P(Systemd, ServiceContract, ::testing::Values(SystemdBackEnd()));

// Runs as the account nobody from a copy of the test service that nobody can reach.
class SystemdAccountTest : public SystemdServiceTest {
 protected:
  // Runs only when the base SetUp neither skipped nor failed. The test service is copied into a
  // bin folder of mode 0755 under the temporary folder of mode 0711, so the account nobody can run
  // it without listing the folder above.
  void SetUp() override {
    SystemdServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const passwd* account = ::getpwnam("nobody");
    ASSERT_NE(account, nullptr) << "the container has no account nobody";
    nobody = account->pw_uid;
    nobody_group = account->pw_gid;
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    const std::string folder = dir_.File("bin");
    std::filesystem::create_directory(folder);
    program = folder + "/service";
    std::filesystem::copy_file(BuiltProgram("platform_service_test_service"), program);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  }

  // Installs the copied program to run as nobody, on demand, recording the name for TearDown only
  // on success.
  std::unique_ptr<Service> InstallAsNobody(const std::string& name,
                                           std::vector<std::string> args = {}) {
    ServiceConfig c;
    c.name = name;
    c.display_name = "Test " + name;
    c.binary_path = program;
    c.arguments = std::move(args);
    c.account = "nobody";
    c.start_type = ServiceStartType::kOnDemand;
    std::unique_ptr<Service> s;
    const Status st = manager_->CreateService(c, &s);
    EXPECT_TRUE(st.ok()) << st.message();
    if (st.ok()) created_.push_back(name);
    return s;
  }

  // Runs a shell script with nobody's uid and gid.
  ProgramResult AsNobody(const std::string& script) {
    return service_testing::RunAsAccount(nobody, nobody_group, script);
  }

  // Filled from the account database in SetUp.
  uid_t nobody = 0;
  gid_t nobody_group = 0;
  std::string program;
};

// The runtime folder outlives the stop and belongs to the service's account: whatever it puts at
// the report's name counts only as a small regular file of its own. Anything else leaves the
// state to systemd alone and is logged once; root's queries never wait on it.
TEST_F(SystemdAccountTest, AReportTheAccountReplacedByAnythingButItsOwnSmallFileIsNotRead) {
  const std::string name = NewName(), unit = name + ".service";
  auto svc = InstallAsNobody(name);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kRunning));
  const std::string run = "/run/parvenkom/" + name, status = run + "/status";
  // A line in the report's form ending in the unit's main pid, so that only the file's kind, size
  // or owner, not its content, can make the layer refuse to read it.
  const std::string claim = "16 7 7 0 0 0 0 " + std::to_string(UnitMainPid(unit));
  CapturedLayerLog log;
  struct Case {
    const char* what;
    std::string script;  // as nobody, in the runtime folder
    const char* why;
  };
  const Case cases[] = {
      {"a FIFO", "rm -f status && mkfifo -m 644 status", "it is a FIFO"},
      {"a link to /dev/zero", "ln -sf /dev/zero status", "it is a symbolic link"},
      {"a file of a megabyte",
       "{ printf '" + claim + "\\n'; head -c 1048576 /dev/zero | tr '\\0' ' '; } > big && " +
           "mv -f big status",
       "it is larger than 4096 bytes"},
      {"a file of another owner", "", "it belongs to user 4242, not to user "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The case with no script is done by root: the file is written aside, given to user 4242 and
    // renamed into place, so no query sees it half-written.
    if (k.script.empty()) {
      pavrix_testing::WriteFileBytes(status + ".other", claim + "\n");
      ASSERT_EQ(::chown((status + ".other").c_str(), 4242, 4242), 0);
      ASSERT_EQ(::rename((status + ".other").c_str(), status.c_str()), 0);
    } else {
      const auto r = AsNobody("cd " + run + " && " + k.script);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // Two queries per case, each bounded to 10000 ms: both must read running with only stop
    // accepted, systemd's view and not the file's claim.
    for (int round = 0; round < 2; ++round) {
      const auto st =
          service_testing::StatusWithin(*svc, 10000, [&] { OpenFifoForWriting(status); });
      ASSERT_TRUE(st) << "the query did not answer";
      EXPECT_EQ(st->current_state, ServiceState::kRunning);
      EXPECT_EQ(st->controls_accepted, kServiceAcceptStop);
    }
    // Exactly one log line for the case over both rounds: the reason is logged once, not on every
    // query.
    const auto said = log.With(status + " was not read: " + k.why);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].ends_with("; its state comes from systemd alone")) << said[0];
  }
  ServiceStatus st;
  ASSERT_TRUE(svc->Stop(&st).ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kStopped));
}

// The service's account links its control socket to another unit's and claims to take pause:
// root's pause is refused, naming the process that holds the socket; the other unit runs on.
TEST_F(SystemdAccountTest, AControlGoesOnlyToTheUnitsMainProcess) {
  const std::string deputy_name = NewName(), target_name = NewName();
  auto deputy = InstallAsNobody(deputy_name, {"--accept", "stop"});
  auto target = Install(target_name);
  ASSERT_TRUE(deputy && target);
  ASSERT_TRUE(deputy->Start().ok());
  ASSERT_TRUE(target->Start().ok());
  ASSERT_TRUE(Reaches(*deputy, ServiceState::kRunning));
  ASSERT_TRUE(Reaches(*target, ServiceState::kRunning));
  const pid_t deputy_pid = UnitMainPid(deputy_name + ".service");
  const pid_t target_pid = UnitMainPid(target_name + ".service");
  // ln -sf replaces the deputy's control with the link; the status is written to "new" and moved
  // over, so it appears whole.
  const auto r = AsNobody("cd /run/parvenkom/" + deputy_name + " && ln -sf /run/parvenkom/" +
                          target_name + "/control control && printf '16 4 7 0 0 0 0 " +
                          std::to_string(deputy_pid) + "\\n' > new && mv -f new status");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The forged claim is read: the deputy now reports pause and continue as accepted.
  ASSERT_EQ(Query(*deputy).controls_accepted & kServiceAcceptPauseContinue,
            kServiceAcceptPauseContinue);

  ServiceStatus st;
  const Status paused = deputy->Pause(&st);
  // The pause is refused, naming the target's pid as the process holding the socket and the
  // deputy's as the expected one.
  ExpectControlRefused(paused, target_pid, deputy_pid);
  EXPECT_EQ(Query(*target).current_state, ServiceState::kRunning);
  // The target ran on untouched and still takes its own pause.
  ASSERT_TRUE(target->Pause(&st).ok());
  EXPECT_EQ(Query(*target).current_state, ServiceState::kPaused);
}

// Every value written into a unit is checked as names and arguments are: nothing of root's
// environment becomes a directive, and systemd never refuses what the install let through.
TEST_F(SystemdServiceTest, AValueThatWouldBreakTheUnitIsRefusedAndNoUnitIsWritten) {
  // One bad value per case, either in an environment variable the layer writes into the unit or in
  // the display name; each must be refused with kErrorInvalidParameter naming the reason, and no
  // unit file may appear.
  struct Case {
    const char* what;
    const char* variable;
    std::string value;
    std::string display_name;
    const char* why;
  };
  // Had a line break become an ExecStartPre directive, this file would be touched; it must not
  // exist at the end.
  const std::string planted = dir_.File("planted");
  const Case cases[] = {
      {"a line break in the platform folder", "PAVRIX_PLATFORM_DIR",
       dir_.path() + "\nExecStartPre=/bin/touch " + planted, "Shown",
       "PAVRIX_PLATFORM_DIR holds a control character"},
      {"a line break in the event log file", "PAVRIX_EVENTLOG_FILE",
       dir_.File("log") + "\nUser=root", "Shown", "PAVRIX_EVENTLOG_FILE holds a control character"},
      {"a relative event log file", "PAVRIX_EVENTLOG_FILE", "events.log", "Shown",
       "PAVRIX_EVENTLOG_FILE \"events.log\" is not an absolute path"},
      {"a display name that is not UTF-8", "PAVRIX_EVENTLOG_FILE", "", "Caf\xe9",
       "the display name is not valid UTF-8"},
      {"a display name ending in a backslash", "PAVRIX_EVENTLOG_FILE", "", "Shown\\",
       "the display name ends in \"\\\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = NewName();
    // An empty value in the case passes std::nullopt instead of an empty string; the ScopedEnv
    // restores the variable when the round ends.
    pavrix_testing::ScopedEnv env(
        k.variable, k.value.empty() ? std::nullopt : std::optional<std::string>(k.value));
    ServiceConfig c;
    c.name = name;
    c.display_name = k.display_name;
    c.binary_path = BuiltProgram("platform_service_test_service");
    c.start_type = ServiceStartType::kAutomatic;
    const Status r = manager_->CreateService(c, nullptr);
    // Recorded even though it should not happen, so TearDown removes such a unit.
    if (r.ok()) created_.push_back(name);
    EXPECT_EQ(r.code(), kErrorInvalidParameter) << r.message();
    EXPECT_NE(r.message().find(k.why), std::string::npos) << r.message();
    EXPECT_FALSE(std::filesystem::exists("/etc/systemd/system/" + name + ".service"));
  }
  EXPECT_FALSE(std::filesystem::exists(planted));

  // Names systemctl and journalctl would take for options.
  for (const char* name : {"-dash", "-"}) {
    SCOPED_TRACE(name);
    ServiceConfig c;
    c.name = name;
    c.display_name = "Dash";
    c.binary_path = BuiltProgram("platform_service_test_service");
    EXPECT_EQ(manager_->CreateService(c, nullptr).code(), kErrorInvalidName);
    std::unique_ptr<Service> s;
    const Status opened = manager_->OpenService(name, &s);
    EXPECT_EQ(opened.code(), kErrorInvalidName) << opened.message();
  }
}

// A hand-written unit whose description is continued into an X-Pavrix-Service= line carries no
// marker as systemd reads it: the layer does not take it for its own.
TEST_F(SystemdServiceTest, AMarkerJoinedOntoTheLineBeforeItIsNoMarker) {
  // The backslash at the end of the Description line continues it, so systemd reads the
  // description as "Handmade X-Pavrix-Service=<name>" and finds no marker; the layer must read the
  // file the same way.
  const std::string name = NewName(), unit = name + ".service";
  const std::string file = "/etc/systemd/system/" + unit;
  const std::string text = "[Unit]\nDescription=Handmade\\\nX-Pavrix-Service=" + name +
                           "\nX-Pavrix-StartType=demand\n[Service]\nExecStart=/bin/sleep "
                           "infinity\n";
  HandWrittenUnit written(file, unit, text);
  EXPECT_EQ(UnitProperty(unit, "Description"), "Handmade X-Pavrix-Service=" + name);

  std::vector<ServiceConfig> all;
  ASSERT_TRUE(manager_->ListServices(&all).ok());
  // Not listed, and its removal is refused as not installed by this layer, leaving the file as
  // written.
  EXPECT_TRUE(std::none_of(all.begin(), all.end(), [&](auto& c) { return c.name == name; }));
  const Status removed = manager_->DeleteService(name);
  EXPECT_EQ(removed.code(), kErrorAccessDenied) << removed.message();
  EXPECT_NE(removed.message().find("was not installed by this layer"), std::string::npos)
      << removed.message();
  EXPECT_EQ(pavrix_testing::ReadFileBytes(file), text);
}

}  // namespace
}  // namespace platform
