/*
 * Tests the service layer over the file-backed manager. Each ServiceManagerTest points
 * PAVRIX_PLATFORM_DIR at a fresh temporary folder and opens the manager there; TearDown kills and
 * removes every service the test installed. Tests install the built test service with arguments
 * that steer it (gates, a log, a failing start, the controls it accepts) and poll what QueryStatus
 * reports through Eventually. AccountServiceTest runs services as the account nobody from a copy
 * that account can execute, to check that a service's account reaches nothing beyond its own run
 * folder. Further tests cover refused configurations, corrupt records, state folders of another
 * account and the choice of back end.
 */
#include "platform/service/service_manager.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/os/paths.h"
#include "platform/os/registry.h"
#include "platform/os/sys_calls.h"
#include "platform/service/file_service_manager.h"
#include "platform/service/process_identity.h"
#include "platform/service/service_contract_test.h"
#include "platform/service/service_registry.h"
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

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A derived fixture sets platform_dir_ before it calls this SetUp. Only when the field is
    // still empty does the test's own temporary folder serve.
    if (platform_dir_.empty()) platform_dir_ = dir_.path();
    // env_ keeps the variable set for the whole test, so the manager opened below and every later
    // PlatformDir() lookup use this folder.
    env_ = std::make_unique<pavrix_testing::ScopedEnv>("PAVRIX_PLATFORM_DIR", platform_dir_);
    ASSERT_TRUE(OpenServiceManager(&manager_).ok());
  }
  void TearDown() override {
    // No test leaves a service process behind.
    std::vector<ServiceConfig> all;
    // No manager (SetUp failed) or a listing that fails leaves nothing to clean.
    if (manager_ && manager_->ListServices(&all).ok()) {
      for (const auto& c : all) {
        // The process is killed first so that DeleteService need not wait out a stop control the
        // service ignores, as the Stuck and NoStop services do.
        KillProcessOf(c.name);
        (void)manager_->DeleteService(c.name);
      }
    }
  }

  // A minimal valid configuration: the name, a display name derived from it, and the built test
  // service as the program. Start type and arguments keep their defaults.
  static ServiceConfig ConfigFor(const std::string& name) {
    ServiceConfig c;
    c.name = name;
    c.display_name = "Test " + name;
    c.binary_path = BuiltProgram("platform_service_test_service");
    return c;
  }

  // Installs on demand, so the service runs only when a test starts it. A failed install is a
  // non-fatal expectation, so callers that depend on the handle assert it themselves.
  std::unique_ptr<Service> Install(
      const std::string& name, std::vector<std::string> args = {},
      std::string program = BuiltProgram("platform_service_test_service")) {
    ServiceConfig c = ConfigFor(name);
    c.binary_path = program;
    c.arguments = std::move(args);
    c.start_type = ServiceStartType::kOnDemand;
    std::unique_ptr<Service> s;
    Status st = manager_->CreateService(c, &s);
    EXPECT_TRUE(st.ok()) << st.message();
    return s;
  }

  // Follows the manager's folder layout: the name lowered byte by byte, so "PavrixTestService"
  // lives in services/pavrixtestservice. Tests read the process file there and plant files in it.
  std::string ServiceFolder(const std::string& name) {
    std::string key = name;
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return platform_dir_ + "/services/" + key;
  }

  // Returns the first number in the service's process file. It is 0 when the file is missing or
  // starts with no number, since a failed extraction leaves or writes 0.
  pid_t ProcessOf(const std::string& name) {
    std::ifstream in(ServiceFolder(name) + "/process");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  void KillProcessOf(const std::string& name) {
    // Only a positive pid is signalled, so a missing process file never sends SIGKILL to pid 0,
    // which would be this process group.
    if (pid_t pid = ProcessOf(name); pid > 0) ::kill(pid, SIGKILL);
  }

  // A failed query counts as a non-fatal failure, and the default-constructed status is returned
  // so that polling can go on.
  static ServiceStatus Query(Service& s) {
    ServiceStatus st;
    Status r = s.QueryStatus(&st);
    EXPECT_TRUE(r.ok()) << r.message();
    return st;
  }

  // Polls until the reported state matches. Eventually's time limit decides how long a test waits
  // before it fails.
  static bool ReachesState(Service& s, ServiceState state) {
    return Eventually([&] { return Query(s).current_state == state; });
  }

  // The whole service log, read afresh on each call because the service appends to it while the
  // test runs. It is empty before the file exists.
  std::string Log() const {
    std::ifstream in(dir_.File("service.log"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  pavrix_testing::TempDir dir_;
  std::string platform_dir_;  // dir_ unless a test sets another before SetUp
  std::unique_ptr<pavrix_testing::ScopedEnv> env_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(ServiceManagerTest, FullLifeWithTheStatusSequenceTheServiceReports) {
  // --gate makes the service wait for the files go1 and go2 in the given folder between its start
  // reports. --log records each call with its thread and process ids.
  auto svc =
      Install("PavrixTestService", {"--gate", dir_.path(), "--log", dir_.File("service.log")});
  ASSERT_TRUE(svc);
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kStopped);

  // The two arguments follow the service name in what the service main receives, as the log check
  // below shows.
  Status started = svc->Start({"first", "second arg"});
  ASSERT_TRUE(started.ok()) << started.message();

  // Each start report stays until its gate opens, so the querier sees every step.
  ASSERT_TRUE(Eventually([&] { return Query(*svc).check_point == 1; }));
  ServiceStatus st = Query(*svc);
  EXPECT_EQ(st.current_state, ServiceState::kStartPending);
  // Each start report carries the wait hint of 3000 and accepts no control, so a stop during the
  // start is refused.
  EXPECT_EQ(st.wait_hint, 3000u);
  EXPECT_EQ(st.controls_accepted, 0u);
  EXPECT_EQ(st.service_type, kServiceWin32OwnProcess);
  ServiceStatus during_start;
  // While the service is start pending, a stop is refused outright rather than held until the
  // service runs.
  EXPECT_EQ(svc->Stop(&during_start).code(), kErrorServiceCannotAcceptCtrl);

  // An empty go1 opens the first gate. The service then reports check point 2, still start
  // pending.
  pavrix_testing::WriteFileBytes(dir_.File("go1"), "");
  ASSERT_TRUE(Eventually([&] { return Query(*svc).check_point == 2; }));
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kStartPending);
  EXPECT_EQ(Query(*svc).wait_hint, 3000u);

  pavrix_testing::WriteFileBytes(dir_.File("go2"), "");
  ASSERT_TRUE(ReachesState(*svc, ServiceState::kRunning));
  st = Query(*svc);
  // Once the service is running, its check point is back at 0 and it accepts stop, pause/continue
  // and shutdown.
  EXPECT_EQ(st.check_point, 0u);
  EXPECT_EQ(st.controls_accepted,
            kServiceAcceptStop | kServiceAcceptPauseContinue | kServiceAcceptShutdown);

  ServiceStatus after;
  ASSERT_TRUE(svc->Pause(&after).ok());
  EXPECT_EQ(after.current_state, ServiceState::kPaused);
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kPaused);
  ASSERT_TRUE(svc->Continue(&after).ok());
  EXPECT_EQ(after.current_state, ServiceState::kRunning);
  ASSERT_TRUE(svc->Interrogate(&after).ok());
  EXPECT_EQ(after.current_state, ServiceState::kRunning);

  Status stopped = svc->Stop(&after);
  ASSERT_TRUE(stopped.ok()) << stopped.message();
  // Stop returns once the handler has run, which may come before the process reports its final
  // state. Either state is therefore accepted here, and the wait below requires stopped.
  EXPECT_TRUE(after.current_state == ServiceState::kStopPending ||
              after.current_state == ServiceState::kStopped);
  ASSERT_TRUE(ReachesState(*svc, ServiceState::kStopped));
  // A service that reported its own stop ends with exit code 0.
  EXPECT_EQ(Query(*svc).win32_exit_code, 0u);

  // The service main ran on a thread of its own, every control on the dispatcher's (main) thread.
  std::string log = Log();
  EXPECT_NE(log.find("main args=PavrixTestService,first,second arg"), std::string::npos) << log;
  std::istringstream lines(log);
  int controls = 0;
  for (std::string line; std::getline(lines, line);) {
    // Each log line carries " tid=" and " pid=". The pid text is taken to the end of the line,
    // while the tid is cut at the next blank.
    auto tid = line.substr(line.find(" tid=") + 5);
    auto pid = line.substr(line.find(" pid=") + 5);
    tid = tid.substr(0, tid.find(' '));
    if (line.rfind("control ", 0) == 0) {
      ++controls;
      // On Linux the main thread's id equals the process id, so a control logged with tid equal to
      // pid ran on the main thread.
      EXPECT_EQ(tid, pid) << line;
    }
    if (line.rfind("main args", 0) == 0) {
      EXPECT_NE(tid, pid) << line;
    }
  }
  // The stop counts among the four controls, although Stop itself may return before the process
  // ends.
  EXPECT_EQ(controls, 4);  // pause, continue, interrogate, stop

  ASSERT_TRUE(svc->Delete().ok());
  std::unique_ptr<Service> again;
  EXPECT_EQ(manager_->OpenService("PavrixTestService", &again).code(), kErrorServiceDoesNotExist);
  // Removal deletes the service's folder, not only its record.
  EXPECT_FALSE(std::filesystem::exists(ServiceFolder("PavrixTestService")));
}

TEST_F(ServiceManagerTest, AServiceKilledReadsAsStoppedAndStartsAgain) {
  auto svc = Install("Killed");
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(ReachesState(*svc, ServiceState::kRunning));
  pid_t pid = ProcessOf("Killed");
  ASSERT_GT(pid, 0);
  // SIGKILL gives the service no chance to report stopped. The stopped state must come from the
  // manager noticing that the process has gone.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  ASSERT_TRUE(ReachesState(*svc, ServiceState::kStopped));
  // kErrorProcessAborted marks an end that the service did not report itself.
  EXPECT_EQ(Query(*svc).win32_exit_code, static_cast<std::uint32_t>(kErrorProcessAborted));
  ServiceStatus st;
  EXPECT_EQ(svc->Stop(&st).code(), kErrorServiceNotActive);

  Status restarted = svc->Start();
  ASSERT_TRUE(restarted.ok()) << restarted.message();
  EXPECT_TRUE(ReachesState(*svc, ServiceState::kRunning));
  // The restart runs in a new process, not in the killed one.
  EXPECT_NE(ProcessOf("Killed"), pid);
}

// The system's request to end (SIGTERM: systemd's stop, the boot unit's end) is the stop
// control; one that comes while the service starts waits until it takes the stop.
TEST_F(ServiceManagerTest, ATerminationRequestIsTheStopControlOnceTheServiceTakesIt) {
  auto svc = Install("Terminated", {"--gate", dir_.path(), "--log", dir_.File("service.log")});
  ASSERT_TRUE(svc->Start().ok());
  // The service is held at its first gate, start pending, when SIGTERM arrives.
  ASSERT_TRUE(Eventually([&] { return Query(*svc).check_point == 1; }));
  const pid_t pid = ProcessOf("Terminated");
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  pavrix_testing::WriteFileBytes(dir_.File("go1"), "");
  ASSERT_TRUE(Eventually([&] { return Query(*svc).check_point == 2; }));
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kStartPending);
  // Nothing has reached the handler yet. The termination request waits while the service is start
  // pending.
  EXPECT_EQ(Log().find("control"), std::string::npos) << Log();

  // Once go2 lets the service run, the held request reaches its handler, which the log shows as
  // control 1. The service then reports its own stop, so its exit code is 0.
  pavrix_testing::WriteFileBytes(dir_.File("go2"), "");
  ASSERT_TRUE(ReachesState(*svc, ServiceState::kStopped));
  EXPECT_EQ(Query(*svc).win32_exit_code, 0u);  // it reported its end: not an abnormal one
  ASSERT_TRUE(Eventually([&] { return Log().find("main returns") != std::string::npos; })) << Log();
  EXPECT_NE(Log().find("control 1 "), std::string::npos) << Log();

  // And at once when it runs.
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(ReachesState(*svc, ServiceState::kRunning));
  const pid_t second = ProcessOf("Terminated");
  ASSERT_GT(second, 1);
  // A running service takes SIGTERM as the stop at once; no gate stands in the way.
  ASSERT_EQ(::kill(second, SIGTERM), 0);
  ASSERT_TRUE(ReachesState(*svc, ServiceState::kStopped));
  EXPECT_EQ(Query(*svc).win32_exit_code, 0u);
}

// A hangup (the terminal closed, kill -HUP) and a write to a peer that has gone never end a
// service: the hangup is logged. Ctrl-C is a termination request, as SIGTERM is.
TEST_F(ServiceManagerTest, AHangupIsLoggedAndSigintIsTheStopControl) {
  // PAVRIX_EVENTLOG_FILE sends the event log to a file the test can read; events_text below reads
  // it whole.
  pavrix_testing::ScopedEnv events("PAVRIX_EVENTLOG_FILE", dir_.File("events"));
  auto svc = Install("Hangup", {"--log", dir_.File("service.log")});
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(ReachesState(*svc, ServiceState::kRunning));
  const pid_t pid = ProcessOf("Hangup");
  ASSERT_GT(pid, 1);
  auto events_text = [&] {
    std::ifstream in(dir_.File("events"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // SIGPIPE falls between two hangups. The process must survive all three, and the wait below is
  // on the logged hangup.
  for (int signal : {SIGHUP, SIGPIPE, SIGHUP}) ASSERT_EQ(::kill(pid, signal), 0);
  ASSERT_TRUE(Eventually([&] {
    return events_text().find("SIGHUP received and ignored") != std::string::npos;
  })) << events_text();
  ServiceStatus st;
  // Interrogate shows that the handler still answers after the signals.
  ASSERT_TRUE(svc->Interrogate(&st).ok());
  EXPECT_EQ(st.current_state, ServiceState::kRunning);
  EXPECT_EQ(ProcessOf("Hangup"), pid);
  EXPECT_EQ(::kill(pid, 0), 0) << "the process runs on";
  // None of the three signals became a stop.
  EXPECT_EQ(Log().find("control 1 "), std::string::npos) << Log();

  // SIGINT is taken like SIGTERM: the handler gets control 1 and the service reports its own end.
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_TRUE(ReachesState(*svc, ServiceState::kStopped));
  EXPECT_EQ(Query(*svc).win32_exit_code, 0u);
  ASSERT_TRUE(Eventually([&] { return Log().find("main returns") != std::string::npos; })) << Log();
  EXPECT_NE(Log().find("control 1 "), std::string::npos) << Log();
}

// The outcomes the callers turn into their codes 48 to 53.
TEST_F(ServiceManagerTest, StartingARunningServiceIsRefused) {
  auto svc = Install("Twice");
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(ReachesState(*svc, ServiceState::kRunning));
  Status again = svc->Start();
  EXPECT_EQ(again.code(), kErrorServiceAlreadyRunning);
  // The refusal names the service.
  EXPECT_NE(again.message().find("Twice"), std::string::npos);
  // The refused start leaves the running service as it was.
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kRunning);
}

TEST_F(ServiceManagerTest, StoppingAStoppedServiceIsRefused) {
  auto svc = Install("Idle");
  ServiceStatus st;
  EXPECT_EQ(svc->Stop(&st).code(), kErrorServiceNotActive);
  // Even when the control is refused, the out-parameter is filled with the current stopped status.
  EXPECT_EQ(st.current_state, ServiceState::kStopped);
  // Interrogate is refused as well while the service is stopped; it is accepted only from a live
  // service.
  EXPECT_EQ(svc->Interrogate(&st).code(), kErrorServiceNotActive);
}

TEST_F(ServiceManagerTest, AMissingProgramCannotStartAndTheRecordStays) {
  // The path is absolute but names nothing. The install accepts it, and the program is looked for
  // only at start.
  auto svc = Install("NoProgram", {}, dir_.File("missing-program"));
  Status r = svc->Start();
  EXPECT_EQ(r.code(), kErrorFileNotFound);
  EXPECT_NE(r.message().find("NoProgram"), std::string::npos) << r.message();
  EXPECT_NE(r.message().find("missing-program"), std::string::npos) << r.message();
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kStopped);
  // The failed start leaves the record and its program path untouched.
  ServiceConfig c;
  ASSERT_TRUE(svc->QueryConfig(&c).ok());
  EXPECT_EQ(c.binary_path, dir_.File("missing-program"));
}

TEST_F(ServiceManagerTest, AProgramThatIsNoServiceEndsBeforeConnecting) {
  // /bin/true exits at once without connecting to a dispatcher. Start therefore ends with a
  // timeout rather than a file code, because the program itself was found and run.
  auto svc = Install("NotAService", {}, "/bin/true");
  Status r = svc->Start();
  EXPECT_EQ(r.code(), kErrorServiceRequestTimeout);
  EXPECT_NE(r.message().find("NotAService"), std::string::npos) << r.message();
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kStopped);
}

TEST_F(ServiceManagerTest, AStartThatFailsEndsStoppedWithTheServicesExitCode) {
  // --fail-start makes the service report stopped with the given number as its exit code, which
  // appears as win32_exit_code below.
  auto svc = Install("FailsStart", {"--fail-start", "1064"});
  // Start succeeds: the dispatcher connected, and the failure comes after that.
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(Eventually([&] { return Query(*svc).current_state != ServiceState::kStartPending; }));
  ServiceStatus st = Query(*svc);
  EXPECT_EQ(st.current_state, ServiceState::kStopped);
  EXPECT_EQ(st.win32_exit_code, 1064u);
}

TEST_F(ServiceManagerTest, AStopTheServiceDoesNotAcceptIsRefused) {
  // --accept none: the running service accepts no control flags at all.
  auto svc = Install("NoStop", {"--accept", "none"});
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(ReachesState(*svc, ServiceState::kRunning));
  ServiceStatus st;
  EXPECT_EQ(svc->Stop(&st).code(), kErrorInvalidServiceControl);
  EXPECT_EQ(svc->Pause(&st).code(), kErrorInvalidServiceControl);
  // Interrogate needs no acceptance flag, so it still goes through.
  EXPECT_TRUE(svc->Interrogate(&st).ok());
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kRunning);
}

TEST_F(ServiceManagerTest, AStopThatDoesNotFinishLeavesTheServiceRunning) {
  // --stuck-stop: the handler takes the stop, but the service stays running. Stop returns ok with
  // the state it found after the handler ran.
  auto svc = Install("Stuck", {"--stuck-stop"});
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(ReachesState(*svc, ServiceState::kRunning));
  ServiceStatus st;
  ASSERT_TRUE(svc->Stop(&st).ok());
  EXPECT_EQ(st.current_state, ServiceState::kRunning);
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kRunning);
}

TEST_F(ServiceManagerTest, ShutdownReachesTheHandlerOnlyWhenAccepted) {
  auto stops_only = Install("StopsOnly", {"--accept", "stop"});
  auto all = Install("All", {"--log", dir_.File("service.log")});
  ASSERT_TRUE(stops_only->Start().ok());
  ASSERT_TRUE(all->Start().ok());
  ASSERT_TRUE(ReachesState(*stops_only, ServiceState::kRunning));
  ASSERT_TRUE(ReachesState(*all, ServiceState::kRunning));
  ServiceStatus st;
  EXPECT_EQ(stops_only->Control(kServiceControlShutdown, &st).code(), kErrorInvalidServiceControl);
  // An unknown control code is refused the same way as a known one the service does not accept.
  EXPECT_EQ(stops_only->Control(77, &st).code(), kErrorInvalidServiceControl);
  ASSERT_TRUE(all->Control(kServiceControlShutdown, &st).ok());
  EXPECT_TRUE(ReachesState(*all, ServiceState::kStopped));
  // The accepted shutdown reached the handler, which logged it as control 5.
  EXPECT_NE(Log().find("control 5"), std::string::npos);
}

TEST_F(ServiceManagerTest, RemovingARunningServiceStopsItFirst) {
  auto svc = Install("Removed", {"--log", dir_.File("service.log")});
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(ReachesState(*svc, ServiceState::kRunning));
  pid_t pid = ProcessOf("Removed");
  // Delete sends the stop first and waits for the process. The log shows both the stop control and
  // the dispatcher's return.
  ASSERT_TRUE(svc->Delete().ok());
  EXPECT_NE(Log().find("control 1"), std::string::npos);
  EXPECT_NE(Log().find("dispatcher returns"), std::string::npos);
  // Removal returns once the process has ended.
  EXPECT_FALSE(service_internal::IdentifyProcess(pid).has_value());
  std::unique_ptr<Service> gone;
  EXPECT_EQ(manager_->OpenService("Removed", &gone).code(), kErrorServiceDoesNotExist);
}

// A service's folder is removed beneath the state folder through the table of system calls: a
// link in it is removed, not followed; a removal that fails is reported naming what stays, on
// removal (the service is gone all the same) and when an install clears what an earlier one left.
TEST_F(ServiceManagerTest, AServicesFolderThatCannotBeRemovedIsReportedNamingWhatStays) {
  // A folder outside the services tree, reached only through a link placed inside a service
  // folder. Its file must survive every removal below.
  const std::string outside = dir_.File("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  pavrix_testing::WriteFileBytes(outside + "/keep", "kept");
  // Builds a nested tree holding a file and a link to outside. Removal must descend into it and
  // must remove the link without following it.
  auto fill = [&](const std::string& folder) {
    ASSERT_TRUE(std::filesystem::create_directories(folder + "/run/deep"));
    pavrix_testing::WriteFileBytes(folder + "/run/deep/file", "x");
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/run/deep/link").c_str()), 0);
  };
  // A system-call table in which unlinkat always fails with EIO and every other call is real.
  SysCalls failing = RealSysCalls();
  failing.unlinkat = [](int, const char*, int) {
    errno = EIO;
    return -1;
  };

  Install("Cleared");
  fill(ServiceFolder("Cleared"));
  Status st;
  {
    // The failing table applies only within this scope; the manager's removal goes through it.
    ScopedSysCalls scope(failing);
    st = manager_->DeleteService("Cleared");
  }
  EXPECT_EQ(st.code(), WinErrorFromErrno(EIO)) << st.message();
  // The message shows that the folder was moved aside under services/.removed-cleared-…, so the
  // service's name is free although its tree could not be deleted.
  EXPECT_NE(st.message().find("remove service Cleared: removed, but its folder stays at " +
                              platform_dir_ + "/services/.removed-cleared-"),
            std::string::npos)
      << st.message();
  std::unique_ptr<Service> gone;
  // The service is gone even though its folder stayed.
  EXPECT_EQ(manager_->OpenService("Cleared", &gone).code(), kErrorServiceDoesNotExist);

  // What an earlier install left: cleared before the new one, and when it cannot be, refused.
  const std::string left = ServiceFolder("Again");
  // A folder with no record, under the name the next install needs.
  ASSERT_EQ(::mkdir(left.c_str(), 0700), 0);
  fill(left);
  ServiceConfig c = ConfigFor("Again");
  {
    ScopedSysCalls scope(failing);
    // No handle is asked for here; only the status matters.
    st = manager_->CreateService(c, nullptr);
  }
  // The install fails with the removal's code, names the deepest folder that stayed, and installs
  // nothing.
  EXPECT_EQ(st.code(), WinErrorFromErrno(EIO)) << st.message();
  EXPECT_NE(st.message().find("install service Again: "), std::string::npos) << st.message();
  EXPECT_NE(st.message().find(left + "/run/deep/"), std::string::npos) << st.message();
  EXPECT_EQ(manager_->OpenService("Again", &gone).code(), kErrorServiceDoesNotExist);
  // With the real calls, the same install clears the leftover tree and succeeds.
  ASSERT_TRUE(manager_->CreateService(c, nullptr).ok());
  // symlink_status looks at run/deep itself without following links, so the cleared tree is gone,
  // not merely unreachable.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(left + "/run/deep")));
  ASSERT_TRUE(manager_->DeleteService("Again").ok());

  EXPECT_EQ(pavrix_testing::ReadFileBytes(outside + "/keep"), "kept") << "the link not followed";
  std::vector<std::string> services;
  // After both services are gone, only the folder moved aside and the manager's lock file remain.
  for (const auto& e : std::filesystem::directory_iterator(platform_dir_ + "/services"))
    services.push_back(e.path().filename().string());
  std::sort(services.begin(), services.end());
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].rfind(".removed-cleared-", 0), 0u) << "the folder that stayed";
  EXPECT_EQ(services[1], "lock");
}

TEST_F(ServiceManagerTest, ConcurrentStartsStartOnceAndConcurrentRemovalsRemoveOnce) {
  auto first = Install("Raced");
  std::unique_ptr<Service> second;
  // A second, independent handle to the same service, opened under the name in another case.
  ASSERT_TRUE(manager_->OpenService("raced", &second).ok());
  Status a, b;
  std::thread t1([&] { a = first->Start(); });
  std::thread t2([&] { b = second->Start(); });
  t1.join();
  t2.join();
  // Exactly one start wins. The other finds the service already out of the stopped state.
  EXPECT_TRUE(a.ok() != b.ok()) << a.message() << " / " << b.message();
  EXPECT_EQ((a.ok() ? b : a).code(), kErrorServiceAlreadyRunning);

  std::thread t3([&] { a = first->Delete(); });
  std::thread t4([&] { b = second->Delete(); });
  t3.join();
  t4.join();
  // Exactly one removal wins. The other finds the service no longer installed.
  EXPECT_TRUE(a.ok() != b.ok()) << a.message() << " / " << b.message();
  EXPECT_EQ((a.ok() ? b : a).code(), kErrorServiceDoesNotExist);
  std::vector<ServiceConfig> all;
  ASSERT_TRUE(manager_->ListServices(&all).ok());
  EXPECT_TRUE(all.empty());
}

TEST_F(ServiceManagerTest, TheProgramStartedByHandGetsTheDispatchersFailure) {
  // Run by hand with the marker variables named in the third argument, the program's dispatcher
  // cannot connect. The program exits with 3 and prints the dispatcher's failure code.
  auto r = service_testing::RunProgram({BuiltProgram("platform_service_test_service")}, "",
                                       {"PAVRIX_SERVICE_NAME", "PAVRIX_SERVICE_DIR"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("dispatcher failed: 1063:"), std::string::npos) << r.err;

  // A marker naming a service that is not installed is no better.
  r = service_testing::RunProgram(
      {BuiltProgram("platform_service_test_service")}, "",
      {"PAVRIX_SERVICE_NAME=Ghost", "PAVRIX_SERVICE_DIR=" + dir_.path() + "/services"});
  EXPECT_EQ(r.exit_code, 3);
  // The failure names the service the marker gave.
  EXPECT_NE(r.err.find("Ghost"), std::string::npos) << r.err;
}

TEST_F(ServiceManagerTest, InstallKeepsThePasswordInAPrivateFileOnly) {
  ServiceConfig c = ConfigFor("WithPassword");
  const passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  c.account = std::string(".\\") + self->pw_name;
  c.password = "s3cr3t-value";
  std::unique_ptr<Service> svc;
  ASSERT_TRUE(manager_->CreateService(c, &svc).ok());

  const std::string folder = ServiceFolder("WithPassword");
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/password").c_str(), &st), 0);
  // Only the owner may read or write the password file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(pavrix_testing::ReadFileBytes(folder + "/password"), "s3cr3t-value");
  // No other file in the service's folder may hold any part of the password.
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename() == "password") continue;
    EXPECT_EQ(pavrix_testing::ReadFileBytes(e.path().string()).find("s3cr3t"), std::string::npos)
        << e.path();
  }
  ServiceConfig back;
  ASSERT_TRUE(svc->QueryConfig(&back).ok());
  // QueryConfig never hands the password back, while the account reads back as installed.
  EXPECT_EQ(back.password, "");
  EXPECT_EQ(back.account, c.account);
  // ConfigFor leaves start_type at its default, which reads back as automatic.
  EXPECT_EQ(back.start_type, ServiceStartType::kAutomatic);
}

// Whether uid/gid may search or run `path` (access(2) with that account's identity, in a child).
bool AccountCanUse(uid_t uid, gid_t gid, const std::string& path) {
  // The check runs in a child so that this process keeps root's identity.
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // setgroups drops root's extra groups first. The group ids are then set before the user ids,
    // because after setresuid the child could no longer change its group. access() then judges
    // with that account's rights alone.
    const bool as_account = ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
                            ::setresuid(uid, uid, uid) == 0;
    ::_exit(as_account && ::access(path.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  // waitpid is retried while a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Anything but a clean exit 0 reads as no access: a failed fork, a failed identity switch or a
  // signal.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A copy of a built program that another account can run wherever the build folder lies (a
// checkout in a folder only its owner may enter); removed with the object.
class ProgramCopyForEveryone {
 public:
  explicit ProgramCopyForEveryone(const std::string& program) {
    // mkdtemp replaces the XXXXXX with a unique suffix in place.
    char folder[] = "/tmp/pavrix-program-XXXXXX";
    // 0755 lets every account enter the folder. On failure folder_ and path_ both stay empty.
    if (::mkdtemp(folder) == nullptr || ::chmod(folder, 0755) != 0) return;
    folder_ = folder;
    const std::string copy = folder_ + "/" + std::filesystem::path(program).filename().string();
    std::error_code ec;
    std::filesystem::copy_file(program, copy, ec);
    // path_ is set only when both the copy and its 0755 mode succeeded.
    if (!ec && ::chmod(copy.c_str(), 0755) == 0) path_ = copy;
  }
  ~ProgramCopyForEveryone() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  ProgramCopyForEveryone(const ProgramCopyForEveryone&) = delete;
  ProgramCopyForEveryone& operator=(const ProgramCopyForEveryone&) = delete;
  const std::string& path() const { return path_; }  // empty when the copy failed

 private:
  std::string folder_, path_;
};

// Services run as the account nobody, from a copy of the test service it may run, over a
// platform folder it may pass through to.
class AccountServiceTest : public ServiceManagerTest {
 protected:
  void SetUp() override {
    // everyone_ is a temporary folder other accounts can reach. When none can be had, the test is
    // skipped with the folder's reason.
    if (everyone_.path().empty()) GTEST_SKIP() << everyone_.why();
    // Set before the base SetUp, so the manager opens over a platform folder inside the reachable
    // one.
    platform_dir_ = everyone_.File("platform");
    ASSERT_EQ(::mkdir(platform_dir_.c_str(), 0700), 0);
    ServiceManagerTest::SetUp();
    // Starting a service as another account needs root. The manager is already open by then, so
    // TearDown still has one.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a service as another user";
    const passwd* account = ::getpwnam("nobody");
    if (account == nullptr) GTEST_SKIP() << "this machine has no account nobody";
    nobody = account->pw_uid;
    nobody_group = account->pw_gid;
    ASSERT_FALSE(program.path().empty()) << "cannot copy the test service under /tmp";
    // Checked in a child with nobody's identity, since root's own access() would pass regardless.
    if (!AccountCanUse(nobody, nobody_group, program.path())) {
      GTEST_SKIP() << "the account nobody cannot run " << program.path()
                   << " (a folder above it is closed to it, or /tmp is mounted noexec)";
    }
    // The folder above the platform folder must also be passable by nobody, or its services could
    // not reach their own folders.
    const std::string above = std::filesystem::path(platform_dir_).parent_path().string();
    if (!AccountCanUse(nobody, nobody_group, above)) {
      GTEST_SKIP() << "the account nobody cannot pass through " << above
                   << ", above the test's platform folder (TMPDIR in a private folder)";
    }
  }

  pavrix_testing::ReachableTempDir everyone_;
  uid_t nobody = 0;
  gid_t nobody_group = 0;
  // Initialised when the fixture is constructed, before SetUp, so the copy exists by the time
  // SetUp checks it.
  ProgramCopyForEveryone program{BuiltProgram("platform_service_test_service")};
};

TEST_F(AccountServiceTest, AServiceInstalledWithAnAccountRunsAsThatUser) {
  ServiceConfig c = ConfigFor("AsNobody");
  c.binary_path = program.path();
  c.account = ".\\nobody";
  // The account gets a password that this system does not use, and the install and start must not
  // depend on it.
  c.password = "not used on this system";
  std::unique_ptr<Service> svc;
  ASSERT_TRUE(manager_->CreateService(c, &svc).ok());
  Status started = svc->Start();
  ASSERT_TRUE(started.ok()) << started.message();
  ASSERT_TRUE(ReachesState(*svc, ServiceState::kRunning));
  std::string status =
      pavrix_testing::ReadFileBytes("/proc/" + std::to_string(ProcessOf("AsNobody")) + "/status");
  const std::string uid = std::to_string(nobody);
  EXPECT_NE(status.find("Uid:\t" + uid + "\t" + uid), std::string::npos) << status;
  ServiceStatus st;
  ASSERT_TRUE(svc->Stop(&st).ok());
  EXPECT_TRUE(ReachesState(*svc, ServiceState::kStopped));

  // Only the service's own folder is its account's: not its record, not the password.
  struct stat record {};
  ASSERT_EQ(::stat((ServiceFolder("AsNobody") + "/service.conf").c_str(), &record), 0);
  // The record stays root's and private to root even though the service runs as nobody.
  EXPECT_EQ(record.st_uid, 0u);
  EXPECT_EQ(record.st_mode & 0777, 0600u);

  // An account the machine does not have is refused at install already.
  c.name = "AsStranger";
  c.display_name = "As stranger";
  c.account = "no-such-user-here";
  Status r = manager_->CreateService(c, &svc);
  EXPECT_EQ(r.code(), kErrorServiceLogonFailed);
  EXPECT_NE(r.message().find("no-such-user-here"), std::string::npos) << r.message();
}

// The run folder belongs to the service's account: whatever that account puts at the report's
// name counts only as a small regular file of its own. Anything else leaves the state to the
// manager alone (it knows the process lives: start pending) and is logged once.
TEST_F(AccountServiceTest, AReportTheAccountReplacedByAnythingButItsOwnSmallFileIsNotRead) {
  ServiceConfig c = ConfigFor("Reports");
  c.binary_path = program.path();
  c.account = "nobody";
  std::unique_ptr<Service> svc;
  ASSERT_TRUE(manager_->CreateService(c, &svc).ok());
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(ReachesState(*svc, ServiceState::kRunning));
  const std::string status = ServiceFolder("Reports") + "/run/status";
  // The service's genuine report, kept so that it can be restored after the cases.
  const std::string genuine = pavrix_testing::ReadFileBytes(status);
  // A claim of being paused, in every file that is not read.
  const std::string claim = "16 7 7 0 0 0 0 " + std::to_string(ProcessOf("Reports")) + "\n";
  // Collects what the layer logs during the test, so the number of times each message appears can
  // be checked.
  CapturedLayerLog log;

  struct Case {
    const char* what;
    std::string script;  // run as nobody in the run folder
    const char* why;
  };
  // A report whose first line is the claim and which is followed by a megabyte of blanks, so that
  // only its size disqualifies it.
  const std::string big = "{ printf '" + claim.substr(0, claim.size() - 1) +
                          "\\n'; head -c 1048576 /dev/zero | tr '\\0' ' '; } > big";
  const Case cases[] = {
      {"a FIFO", "rm -f status && mkfifo -m 644 status", "it is a FIFO"},
      {"a link to /dev/zero", "ln -sf /dev/zero status", "it is a symbolic link"},
      {"a file of a megabyte", big + " && mv -f big status", "it is larger than 4096 bytes"},
      {"a file of another owner", "", "it belongs to user 4242, not to user "},
  };
  // Each case replaces the report in a different way, and each must be refused with its own
  // reason.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // An empty script marks the case that root sets up itself.
    if (k.script.empty()) {
      // Another account's file, put in place by root: nobody cannot make one.
      pavrix_testing::WriteFileBytes(status + ".other", claim);
      ASSERT_EQ(::chown((status + ".other").c_str(), 4242, 4242), 0);
      ASSERT_EQ(::rename((status + ".other").c_str(), status.c_str()), 0);
    } else {
      // Runs as nobody, inside the service's run folder, the way the service's own account could.
      const auto r = service_testing::RunAsAccount(
          nobody, nobody_group, "cd " + ServiceFolder("Reports") + "/run && " + k.script);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // Two queries per case: the refused report is ignored both times, yet its message must be
    // logged only once.
    for (int round = 0; round < 2; ++round) {
      // The query must answer within 10000 ms. The callback opens the report for writing, so a
      // FIFO there has a writer.
      const auto st =
          service_testing::StatusWithin(*svc, 10000, [&] { OpenFifoForWriting(status); });
      ASSERT_TRUE(st) << "the query did not answer";
      EXPECT_EQ(st->current_state, ServiceState::kStartPending);
    }
    // Exactly one message for this report and reason, ending with the fixed tail asserted below.
    const auto said = log.With(status + " was not read: " + k.why);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].ends_with("; its state comes from the service manager alone")) << said[0];
  }

  // The account's own small file is read again, and the service still takes its stop.
  const auto r = service_testing::RunAsAccount(
      nobody, nobody_group,
      "cd " + ServiceFolder("Reports") + "/run && printf '" +
          genuine.substr(0, genuine.size() - 1) + "\\n' > new && mv -f new status");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The account's own small file is read again, and the state comes from it.
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kRunning);
  ServiceStatus st;
  const Status stopped = svc->Stop(&st);
  EXPECT_TRUE(stopped.ok()) << stopped.message();
  EXPECT_TRUE(ReachesState(*svc, ServiceState::kStopped));
}

// The account of one service links its control socket to another service's and claims, in its
// report, to take pause: the pause is refused, naming the process that holds the socket, and the
// other service goes on running.
TEST_F(AccountServiceTest, AControlGoesOnlyToTheServicesOwnProcess) {
  ServiceConfig c = ConfigFor("Deputy");
  c.binary_path = program.path();
  c.account = "nobody";
  // The deputy accepts only stop; the claim written below says more than that.
  c.arguments = {"--accept", "stop"};
  std::unique_ptr<Service> deputy;
  ASSERT_TRUE(manager_->CreateService(c, &deputy).ok());
  auto other = Install("Target");
  ASSERT_TRUE(other);
  ASSERT_TRUE(deputy->Start().ok());
  ASSERT_TRUE(other->Start().ok());
  ASSERT_TRUE(ReachesState(*deputy, ServiceState::kRunning));
  ASSERT_TRUE(ReachesState(*other, ServiceState::kRunning));

  const std::string run = ServiceFolder("Deputy") + "/run";
  const std::string claim = "16 4 7 0 0 0 0 " + std::to_string(ProcessOf("Deputy"));
  const auto r = service_testing::RunAsAccount(
      nobody, nobody_group,
      "cd " + run + " && ln -sf " + ServiceFolder("Target") + "/run/control control && printf '" +
          claim + "\\n' > new && mv -f new status");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The manager takes the claim at face value: the deputy now shows pause as accepted. The refusal
  // below therefore comes from checking the socket's holder, not from the acceptance flags.
  ASSERT_EQ(Query(*deputy).controls_accepted & kServiceAcceptPauseContinue,
            kServiceAcceptPauseContinue);

  ServiceStatus st;
  const Status paused = deputy->Pause(&st);
  // The pause is refused because the socket's holder is the target's process, not the deputy's.
  ExpectControlRefused(paused, ProcessOf("Target"), ProcessOf("Deputy"));
  // The target never received the pause.
  EXPECT_EQ(Query(*other).current_state, ServiceState::kRunning);
  // Its own process still takes what it takes.
  ASSERT_TRUE(other->Pause(&st).ok());
  EXPECT_EQ(Query(*other).current_state, ServiceState::kPaused);
}

// The machine's class registry is root's (0700): a service of another account that must use it
// cannot come up, and its start names the folder and the account.
TEST_F(AccountServiceTest, AStartKeptOutOfTheRegistryNamesTheFolderAndTheAccount) {
  // Writing a class key as root creates the class registry under the platform folder, closed to
  // other accounts.
  ASSERT_TRUE(
      platform::RegistryWriteString(platform::RegistryRoot::kClassesRoot, "CLSID\\{X}", "", "x")
          .ok());
  ServiceConfig c = ConfigFor("Registers");
  c.binary_path = program.path();
  // --register-class makes the service write to the class registry while it starts.
  c.arguments = {"--register-class"};
  c.account = "nobody";
  std::unique_ptr<Service> svc;
  ASSERT_TRUE(manager_->CreateService(c, &svc).ok());
  const Status r = svc->Start();
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.message().find("the account \"nobody\" cannot write in the folder " + platform_dir_ +
                             "/registry (the class registry)"),
            std::string::npos)
      << r.message();
  // The service whose start failed ends stopped.
  EXPECT_TRUE(ReachesState(*svc, ServiceState::kStopped));

  // Once the folder lets the account in and the root's file is given to it, the same service
  // starts. The folder is sticky: one open to all that is not is no state folder to trust, and in
  // a sticky one no other account can rename a file of its own over the root's.
  ASSERT_EQ(::chmod((platform_dir_ + "/registry").c_str(), 01777), 0);
  // The registry file and its lock become writable by all, and the registry file is then given to
  // nobody.
  for (const char* file : {"/registry/HKEY_CLASSES_ROOT.reg", "/registry/HKEY_CLASSES_ROOT.lock"}) {
    ASSERT_EQ(::chmod((platform_dir_ + file).c_str(), 0666), 0) << file;
  }
  ASSERT_EQ(
      ::chown((platform_dir_ + "/registry/HKEY_CLASSES_ROOT.reg").c_str(), nobody, nobody_group),
      0);
  const Status started = svc->Start();
  EXPECT_TRUE(started.ok()) << started.message();
  EXPECT_TRUE(ReachesState(*svc, ServiceState::kRunning));
  ServiceStatus st;
  ASSERT_TRUE(svc->Stop(&st).ok());
  EXPECT_TRUE(ReachesState(*svc, ServiceState::kStopped));
}

// The machine's window-message folder is root's (0700): a service of another account comes up
// far enough to connect, then ends (as the monitor does when it cannot register its message).
// The start itself went through; what kept the service from running names the folder and the
// account. A service that ends for its own reasons, its account let in, has no such cause.
TEST_F(AccountServiceTest, AServiceThatEndsKeptOutOfTheWindowsFolderIsToldWhy) {
  // A window-message folder that is root's with mode 0700, so nobody cannot write in it.
  const std::string windows = platform_dir_ + "/windows";
  ASSERT_EQ(::mkdir(windows.c_str(), 0700), 0);
  ServiceConfig c = ConfigFor("KeptOut");
  c.binary_path = program.path();
  // --fail-start 5 makes the service end on its own after it connects, so Start succeeds and the
  // service stops afterwards.
  c.arguments = {"--fail-start", "5"};
  c.account = "nobody";
  std::unique_ptr<Service> svc;
  ASSERT_TRUE(manager_->CreateService(c, &svc).ok());
  const Status r = svc->Start();
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(ReachesState(*svc, ServiceState::kStopped));
  // The cause names both the folder and the account.
  EXPECT_NE(svc->WhyStartEnded().find("the account \"nobody\" cannot write in the folder " +
                                      windows + " (the window messages between processes)"),
            std::string::npos)
      << svc->WhyStartEnded();

  ASSERT_EQ(::chmod(windows.c_str(), 01777), 0);
  // Once the folder is open to all and sticky, nothing of the machine's state keeps the account
  // out, so the same ended start gives no cause.
  EXPECT_EQ(svc->WhyStartEnded(), "");
}

// A services folder another account made, or one in its platform folder, holding a record of
// that account's for a program of its choice: root's manager refuses the folder and runs nothing.
TEST(StateFolderOfAnotherAccount, RootsManagerRefusesItAndRunsNothingFromIt) {
  // The test is skipped, with the reason, where another account cannot be used.
  if (const std::string why = pavrix_testing::WhyNoOtherAccount(); !why.empty())
    GTEST_SKIP() << why;
  pavrix_testing::ReachableTempDir dir;
  if (!dir.ok()) GTEST_SKIP() << dir.why();
  // The three ways another account can control the services folder.
  enum class Theirs { kPlatform, kServices, kServicesByAcl };
  struct Case {
    std::string what;
    Theirs theirs;  // the services folder is made by the account in the first two
  };
  const Case cases[] = {
      {"the platform folder is theirs", Theirs::kPlatform},
      {"the services folder is theirs", Theirs::kServices},
      {"the services folder is root's, an ACL entry lets them write", Theirs::kServicesByAcl}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder (platform0, platform1, platform2) and, beside it, a marker
    // file that the planted program would create.
    const std::string platform = dir.File("platform" + std::to_string(n++));
    const std::string services = platform + "/services";
    const std::string marker = platform + ".ran";
    ASSERT_EQ(::mkdir(platform.c_str(), 0755), 0);
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Only the first case gives the platform folder itself to nobody; root makes the services
    // folder in the other two.
    if (c.theirs == Theirs::kPlatform) {
      ASSERT_EQ(::chown(platform.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    } else {
      ASSERT_EQ(::mkdir(services.c_str(), 0700), 0);
    }
    if (c.theirs == Theirs::kServices) {
      ASSERT_EQ(::chown(services.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    if (c.theirs == Theirs::kServicesByAcl) {
      // user:nobody:rwx with its mask: the mode shows 0770, the group root's.
      std::string acl("\x02\x00\x00\x00", 4);
      for (const auto& [tag, perm, id] :
           std::vector<std::array<unsigned, 3>>{{0x01, 7, ~0u},
                                                {0x02, 7, nobody->pw_uid},
                                                {0x04, 0, ~0u},
                                                {0x10, 7, ~0u},
                                                {0x20, 0, ~0u}}) {
        // Each entry is written as its tag and permission, two bytes each with the low byte first,
        // then its id in four bytes with the low byte first.
        for (unsigned v : {tag, perm})
          acl += {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
        for (int i = 0; i < 4; ++i) acl += static_cast<char>((id >> (8 * i)) & 0xff);
      }
      ASSERT_EQ(::setxattr(services.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0),
                0)
          << std::strerror(errno);
    }
    // As nobody: the account opens its own file-backed manager over the services folder (creating
    // it in the first case) and installs a service whose program would write the marker.
    const pavrix_testing::AccountRun planted =
        pavrix_testing::RunAsAccount("nobody", [&](std::string* text) {
          std::unique_ptr<ServiceManager> theirs;
          Status s = OpenFileServiceManager(services, &theirs);
          ServiceConfig config;
          config.name = "Planted";
          config.display_name = "Planted";
          config.binary_path = "/bin/sh";
          config.arguments = {"-c", "echo ran > '" + marker + "'"};
          std::unique_ptr<Service> svc;
          if (s.ok()) s = theirs->CreateService(config, &svc);
          *text = s.message();
          return s.ok() ? 0 : 1;
        });
    // nobody's install must succeed, so that the folder really holds that account's record.
    ASSERT_EQ(planted.exit_code, 0) << planted.text;

    pavrix_testing::ScopedEnv env("PAVRIX_PLATFORM_DIR", platform);
    // Root's manager is then opened over the same folder, forced to the file back end.
    pavrix_testing::ScopedEnv file_manager(kServiceManagerVariable, "file");
    std::unique_ptr<ServiceManager> manager;
    const Status opened = OpenServiceManager(&manager);
    // The open is refused with kErrorAccessDenied and names the state folder.
    EXPECT_EQ(opened.code(), kErrorAccessDenied) << opened.message();
    EXPECT_NE(opened.message().find("state folder " + services + ": "), std::string::npos)
        << opened.message();
    // Should the open succeed regardless, the planted service is started so that the marker check
    // below catches it.
    if (opened.ok()) {
      std::unique_ptr<Service> svc;
      if (manager->OpenService("Planted", &svc).ok()) (void)svc->Start();
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the account's program ran as root";
  }
}

TEST_F(ServiceManagerTest, BadNamesAndConfigurationsAreRefusedAndLeaveNothing) {
  struct Case {
    const char* what;
    ServiceConfig config;
    int code;
  };
  auto base = [] {
    ServiceConfig c;
    c.name = "Good";
    c.display_name = "Good";
    c.binary_path = "/bin/true";
    return c;
  };
  std::vector<Case> cases;
  // Each of these names is refused with kErrorInvalidName.
  for (const char* bad : {"", "a/b", "..", ".hidden", "with blank", "tab\tname", "-dash", "-"}) {
    ServiceConfig c = base();
    c.name = bad;
    cases.push_back({bad, c, kErrorInvalidName});
  }
  ServiceConfig c = base();
  // A name of 81 characters is refused as too long.
  c.name = std::string(81, 'x');
  cases.push_back({"81 characters", c, kErrorInvalidName});
  c = base();
  c.binary_path = "relative/prog";
  cases.push_back({"relative program", c, kErrorInvalidParameter});
  c = base();
  c.display_name = "";
  cases.push_back({"empty display name", c, kErrorInvalidParameter});
  c = base();
  c.arguments = {"one\ntwo"};
  cases.push_back({"argument with a line break", c, kErrorInvalidParameter});
  c = base();
  c.service_type = 0x20;
  cases.push_back({"shared process", c, kErrorInvalidParameter});
  // What a unit would take apart, or systemd refuse at the enable, is refused at the install.
  const std::pair<const char*, void (*)(ServiceConfig&)> texts[] = {
      {"display name ending in a backslash", [](ServiceConfig& k) { k.display_name = "Shown\\"; }},
      {"display name with a control character",
       [](ServiceConfig& k) { k.display_name = "Bell\x07"; }},
      {"display name that is not UTF-8", [](ServiceConfig& k) { k.display_name = "Caf\xe9"; }},
      {"argument with a tab", [](ServiceConfig& k) { k.arguments = {"a\tb"}; }},
      {"argument that is not UTF-8",
       [](ServiceConfig& k) {
         k.arguments = {"ok", "\xc3"};
       }},
      {"account ending in a backslash", [](ServiceConfig& k) { k.account = "DOMAIN\\"; }},
      {"program path with an escape", [](ServiceConfig& k) { k.binary_path = "/bin/\x1b[0m"; }},
  };
  for (const auto& [what, change] : texts) {
    c = base();
    change(c);
    cases.push_back({what, c, kErrorInvalidParameter});
  }
  // Each case must be refused with its code and a message that is not empty.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::unique_ptr<Service> s;
    Status r = manager_->CreateService(k.config, &s);
    EXPECT_EQ(r.code(), k.code) << r.message();
    EXPECT_FALSE(r.message().empty());
  }
  // None of the refused installs left a service behind.
  std::vector<ServiceConfig> all;
  ASSERT_TRUE(manager_->ListServices(&all).ok());
  EXPECT_TRUE(all.empty());

  ASSERT_TRUE(Install("Taken"));
  ServiceConfig dup = base();
  // Names compare without regard to case, so TAKEN collides with the installed Taken.
  dup.name = "TAKEN";
  std::unique_ptr<Service> s;
  EXPECT_EQ(manager_->CreateService(dup, &s).code(), kErrorServiceExists);
  dup.name = "Other";
  // Display names collide without regard to case too: "test taken" against Install's "Test Taken"
  // gives kErrorDuplicateServiceName.
  dup.display_name = "test taken";
  EXPECT_EQ(manager_->CreateService(dup, &s).code(), kErrorDuplicateServiceName);
}

TEST_F(ServiceManagerTest, UnknownNamesAreNotInstalled) {
  std::unique_ptr<Service> s;
  Status r = manager_->OpenService("Nobody", &s);
  EXPECT_EQ(r.code(), kErrorServiceDoesNotExist);
  EXPECT_NE(r.message().find("Nobody"), std::string::npos);
  EXPECT_EQ(manager_->DeleteService("Nobody").code(), kErrorServiceDoesNotExist);
  // A name that reaches outside the services folder is refused as a name before any lookup.
  EXPECT_EQ(manager_->OpenService("../services", &s).code(), kErrorInvalidName);

  // Names match without regard to case and keep the case they were installed with.
  ASSERT_TRUE(Install("ParvenMon"));
  ASSERT_TRUE(manager_->OpenService("PARVENMON", &s).ok());
  // The lookup ignores case, but the handle keeps the case given at install.
  EXPECT_EQ(s->Name(), "ParvenMon");
  // Every service this manager knows was registered through it.
  EXPECT_TRUE(s->CheckRegisteredHere().ok());
}

TEST_F(ServiceManagerTest, ACorruptRecordIsNamedAndCanStillBeRemoved) {
  ASSERT_TRUE(Install("Broken"));
  ASSERT_TRUE(Install("Fine"));
  const std::string record = ServiceFolder("Broken") + "/service.conf";
  // Each text is written over Broken's record in turn and makes that record unreadable.
  for (const char* garbage : {"", "format=1\nname=Broken\n", "format=9\n", "no equals sign\n",
                              "format=1\nname=Broken\ndisplay_name=x\nbinary_path=/bin/true\n"
                              "start_type=77\nservice_type=16\n"}) {
    SCOPED_TRACE(garbage);
    pavrix_testing::WriteFileBytes(record, garbage);
    std::unique_ptr<Service> s;
    Status r = manager_->OpenService("Broken", &s);
    EXPECT_EQ(r.code(), kErrorServiceDatabaseCorrupt);
    // The failure names the record's path.
    EXPECT_NE(r.message().find(record), std::string::npos) << r.message();

    std::vector<ServiceConfig> all;
    std::vector<std::string> problems;
    // Listing still succeeds: it returns Fine and reports the unreadable record once in problems.
    ASSERT_TRUE(manager_->ListServices(&all, &problems).ok());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "Fine");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find(record), std::string::npos);
  }
  // Removal by name, given in another case, works on the unreadable record.
  ASSERT_TRUE(manager_->DeleteService("broken").ok());
  std::vector<ServiceConfig> all;
  ASSERT_TRUE(manager_->ListServices(&all).ok());
  ASSERT_EQ(all.size(), 1u);
}

// The contract of both back ends, over the file-backed one (systemd's runs in the container).
contract_testing::ContractBackEnd FileBackEnd() {
  contract_testing::ContractBackEnd b;
  b.name = "FileBacked";
  b.manager = "file";
  // The file back end is always available, which an empty reason says.
  b.unavailable = [] { return std::string(); };
  // Reads the pid from the service's process file. The pid is returned only when its identity
  // parses and IsAlive holds for it, otherwise 0.
  b.main_process = [](const std::string& name) -> pid_t {
    const std::string record =
        PlatformDir() + "/services/" + service_internal::ServiceKey(name) + "/process";
    std::ifstream in(record);
    std::string text;
    std::getline(in, text);
    const auto who = service_internal::ProcessIdentity::Parse(text);
    return who && service_internal::IsAlive(*who) ? who->pid : 0;
  };
  // This back end passes Start's arguments on to the service main.
  b.takes_start_arguments = true;
  return b;
}

INSTANTIATE_TEST_SUITE_P(FileBacked, ServiceContract, ::testing::Values(FileBackEnd()));

TEST(ServiceManagerOpen, FailsDistinctlyWhenThePlatformFolderIsUnusable) {
  pavrix_testing::TempDir dir;
  pavrix_testing::WriteFileBytes(dir.File("plain-file"), "x");
  // A plain file stands where the platform folder should be, so the services folder cannot be
  // made.
  pavrix_testing::ScopedEnv env("PAVRIX_PLATFORM_DIR", dir.File("plain-file"));
  std::unique_ptr<ServiceManager> m;
  Status r = OpenServiceManager(&m);
  EXPECT_FALSE(r.ok());
  // Whatever the failure is, it must not read as a missing service.
  EXPECT_NE(r.code(), kErrorServiceDoesNotExist);
  EXPECT_NE(r.message().find("cannot open the service manager"), std::string::npos) << r.message();
}

TEST(ServiceManagerOpen, AFactoryReplacesTheBackEnd) {
  int calls = 0;
  // The factory replaces detection entirely, and its status comes back unchanged. The scope object
  // restores the default when it ends.
  ScopedServiceManagerFactory f([&](std::unique_ptr<ServiceManager>*) {
    ++calls;
    return Status(kErrorAccessDenied, "no manager here");
  });
  std::unique_ptr<ServiceManager> m;
  EXPECT_EQ(OpenServiceManager(&m).code(), kErrorAccessDenied);
  // The factory is called exactly once per open.
  EXPECT_EQ(calls, 1);
}

// The tests keep to the file-backed manager; the setting forces either back end, and names
// what went wrong when it cannot be had.
TEST(ServiceManagerOpen, TheSettingChoosesTheBackEnd) {
  std::unique_ptr<ServiceManager> m;
  // Without the setting, the test expects the file-backed manager, which OpenServiceManager picks
  // when systemd does not run the machine.
  ASSERT_TRUE(OpenServiceManager(&m).ok());
  EXPECT_NE(dynamic_cast<service_internal::FileServiceManager*>(m.get()), nullptr);
  {
    // A value that names neither systemd nor file is refused and quoted in the message.
    pavrix_testing::ScopedEnv choice("PAVRIX_SERVICE_MANAGER", "launchd");
    Status s = OpenServiceManager(&m);
    EXPECT_EQ(s.code(), kErrorInvalidParameter);
    EXPECT_NE(s.message().find("PAVRIX_SERVICE_MANAGER=\"launchd\""), std::string::npos)
        << s.message();
  }
  // Only where systemd does not run can a forced systemd be shown to fail.
  if (!service_internal::SystemdRunsTheMachine()) {
    pavrix_testing::ScopedEnv choice("PAVRIX_SERVICE_MANAGER", "systemd");
    Status s = OpenServiceManager(&m);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("systemd does not run this machine"), std::string::npos)
        << s.message();
  }
}

}  // namespace
}  // namespace platform
