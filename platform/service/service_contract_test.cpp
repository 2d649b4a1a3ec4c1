/*
 * Parameterized contract cases run the same checks against each service manager back end given by
 * back_end(), by installing and driving the real test service program through the Service and
 * ServiceManager calls. SetUp skips when the back end is unavailable, sets kServiceManagerVariable
 * to the back end's manager and opens it; the helpers create uniquely named services, record them
 * in created_, and TearDown kills and deletes them. Listed keeps only this process's names, so
 * services of other runs do not disturb the checks. The cases cover lookup without regard to case,
 * name conflicts, bad configurations, accounts, state changes, controls, status fields, exit
 * codes, killed processes and removal.
 */
#include "platform/service/service_contract_test.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/service/process_identity.h"
#include "platform/service/test_process.h"

namespace platform::contract_testing {

using service_testing::BuiltProgram;
using service_testing::Eventually;

// The controls the test service reports once it runs with its default accept set.
constexpr std::uint32_t kAllControls =
    kServiceAcceptStop | kServiceAcceptPauseContinue | kServiceAcceptShutdown;

void ServiceContract::SetUp() {
  if (const std::string why = back_end().unavailable(); !why.empty()) GTEST_SKIP() << why;
  // Kept in env_, so the variable stays set for the whole test.
  env_ = std::make_unique<pavrix_testing::ScopedEnv>(kServiceManagerVariable, back_end().manager);
  const Status opened = OpenServiceManager(&manager_);
  ASSERT_TRUE(opened.ok()) << opened.message();
}

void ServiceContract::TearDown() {
  // No case leaves a service or its process behind.
  for (const auto& name : created_) {
    // Only pids above 1 are killed, since kill with 0 or -1 would signal a whole process group or
    // every process, and pid 1 is init.
    if (const pid_t pid = back_end().main_process(name); pid > 1) ::kill(pid, SIGKILL);
    (void)manager_->DeleteService(name);
  }
}

std::string ServiceContract::NewName() {
  // The counter is shared by all tests in this process and the pid keeps concurrent processes
  // apart, e.g. "PvxContract1234n1", then "PvxContract1234n2".
  static int counter = 0;
  return "PvxContract" + std::to_string(::getpid()) + "n" + std::to_string(++counter);
}

ServiceConfig ServiceContract::ConfigFor(const std::string& name, std::vector<std::string> args,
                                         ServiceStartType start) {
  ServiceConfig c;
  c.name = name;
  c.display_name = "Contract " + name;
  c.binary_path = BuiltProgram("platform_service_test_service");
  c.arguments = std::move(args);
  c.start_type = start;
  return c;
}

std::unique_ptr<Service> ServiceContract::Install(const std::string& name,
                                                  std::vector<std::string> args,
                                                  ServiceStartType start) {
  return Install(ConfigFor(name, std::move(args), start));
}

// A name goes into created_ only when the install succeeded; on failure the returned pointer is
// null, and callers check it with ASSERT_TRUE.
std::unique_ptr<Service> ServiceContract::Install(const ServiceConfig& config) {
  std::unique_ptr<Service> s;
  const Status st = manager_->CreateService(config, &s);
  EXPECT_TRUE(st.ok()) << st.message();
  if (st.ok()) created_.push_back(config.name);
  return s;
}

ServiceStatus ServiceContract::Query(Service& s) {
  ServiceStatus st;
  const Status r = s.QueryStatus(&st);
  EXPECT_TRUE(r.ok()) << r.message();
  return st;
}

bool ServiceContract::Reaches(Service& s, ServiceState state) {
  // Polls for up to 30 s; a failed read also records a test failure through Query.
  return Eventually([&] { return Query(s).current_state == state; }, 30000);
}

std::vector<std::string> ServiceContract::Listed() {
  std::vector<ServiceConfig> all;
  EXPECT_TRUE(manager_->ListServices(&all).ok());
  std::vector<std::string> ours;
  for (const auto& c : all) {
    // The "n" after the pid keeps pid 12's prefix "PvxContract12n" from matching pid 123's names,
    // such as "PvxContract123n1".
    if (c.name.starts_with("PvxContract" + std::to_string(::getpid()) + "n")) {
      ours.push_back(c.name);
    }
  }
  return ours;
}

TEST_P(ServiceContract, AnUnknownNameIsNotInstalledAndAKnownOneIsFoundInAnyCase) {
  const std::string ghost = NewName();
  std::unique_ptr<Service> s;
  Status r = manager_->OpenService(ghost, &s);
  // Both open and delete of an unknown name fail with "does not exist", and the message names it.
  EXPECT_EQ(r.code(), kErrorServiceDoesNotExist);
  EXPECT_NE(r.message().find(ghost), std::string::npos) << r.message();
  r = manager_->DeleteService(ghost);
  EXPECT_EQ(r.code(), kErrorServiceDoesNotExist);
  EXPECT_NE(r.message().find(ghost), std::string::npos) << r.message();

  const std::string name = NewName();
  ASSERT_TRUE(Install(name));
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The upper-case spelling opens the same service, and Name() returns the spelling used at
  // install.
  ASSERT_TRUE(manager_->OpenService(upper, &s).ok());
  EXPECT_EQ(s->Name(), name);
  ServiceConfig c;
  ASSERT_TRUE(s->QueryConfig(&c).ok());
  EXPECT_EQ(c.display_name, "Contract " + name);
  EXPECT_EQ(c.binary_path, BuiltProgram("platform_service_test_service"));
  EXPECT_EQ(c.start_type, ServiceStartType::kOnDemand);
  EXPECT_EQ(c.password, "");
}

TEST_P(ServiceContract, ANameOrADisplayNameAlreadyTakenIsRefusedWithoutRegardToCase) {
  const std::string name = NewName();
  ASSERT_TRUE(Install(name));
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The same name in another case, even with a different display name, is refused as already
  // existing.
  ServiceConfig same = ConfigFor(upper);
  same.display_name = "Another display name " + name;
  Status r = manager_->CreateService(same, nullptr);
  EXPECT_EQ(r.code(), kErrorServiceExists);
  EXPECT_NE(r.message().find(upper), std::string::npos) << r.message();

  ServiceConfig display = ConfigFor(NewName());
  // A display name that differs only in case is refused as a duplicate, and the message names the
  // service that has it.
  display.display_name = "CONTRACT " + upper;
  r = manager_->CreateService(display, nullptr);
  EXPECT_EQ(r.code(), kErrorDuplicateServiceName);
  EXPECT_NE(r.message().find(name), std::string::npos) << r.message();
  EXPECT_EQ(Listed(), std::vector<std::string>{name});
}

TEST_P(ServiceContract, ABadNameOrDisplayNameOrProgramIsRefusedAndLeavesNothing) {
  struct Case {
    const char* what;
    void (*change)(ServiceConfig*);
    int code;
  };
  // Each case changes one field of a valid configuration and must be refused with its code and a
  // message.
  const Case cases[] = {
      {"empty display name", [](ServiceConfig* c) { c->display_name = ""; },
       kErrorInvalidParameter},
      {"display name with a line break", [](ServiceConfig* c) { c->display_name = "two\nlines"; },
       kErrorInvalidParameter},
      {"relative program", [](ServiceConfig* c) { c->binary_path = "bin/prog"; },
       kErrorInvalidParameter},
      {"name with a slash", [](ServiceConfig* c) { c->name += "/x"; }, kErrorInvalidName},
      {"empty name", [](ServiceConfig* c) { c->name = ""; }, kErrorInvalidName},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ServiceConfig c = ConfigFor(NewName());
    k.change(&c);
    const Status r = manager_->CreateService(c, nullptr);
    EXPECT_EQ(r.code(), k.code) << r.message();
    EXPECT_FALSE(r.message().empty());
  }
  EXPECT_TRUE(Listed().empty());
}

TEST_P(ServiceContract, AnAccountTheMachineDoesNotHaveIsRefusedAtInstall) {
  // The bare name, the ".\" form and the domain form of an unknown account are all refused as a
  // logon failure.
  for (const char* account :
       {"pvx-no-such-account", ".\\pvx-no-such-account", "DOMINIO\\pvx-no-such-account"}) {
    SCOPED_TRACE(account);
    ServiceConfig c = ConfigFor(NewName());
    c.account = account;
    const Status r = manager_->CreateService(c, nullptr);
    EXPECT_EQ(r.code(), kErrorServiceLogonFailed);
    EXPECT_NE(r.message().find("the account \"" + std::string(account) +
                               "\" does not exist on this machine"),
              std::string::npos)
        << r.message();
  }
  EXPECT_TRUE(Listed().empty());
  // The system account and the one running the test are there.
  for (const char* account : {"LocalSystem", "root"}) {
    SCOPED_TRACE(account);
    ServiceConfig c = ConfigFor(NewName());
    c.account = account;
    // root can only be checked when the test itself runs as root.
    if (std::string(account) == "root" && ::geteuid() != 0) continue;
    EXPECT_TRUE(Install(c));
  }
}

TEST_P(ServiceContract, StartingARunningServiceIsRefused) {
  const std::string name = NewName();
  auto svc = Install(name);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kRunning));
  const Status again = svc->Start();
  EXPECT_EQ(again.code(), kErrorServiceAlreadyRunning);
  EXPECT_NE(again.message().find(name + " is already running"), std::string::npos)
      << again.message();
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kRunning);
}

TEST_P(ServiceContract, ControlsOfAStoppedServiceAreRefused) {
  const std::string name = NewName();
  auto svc = Install(name);
  ASSERT_TRUE(svc);
  for (const std::uint32_t control : {kServiceControlStop, kServiceControlPause,
                                      kServiceControlContinue, kServiceControlInterrogate}) {
    SCOPED_TRACE(control);
    ServiceStatus st;
    st.current_state = ServiceState::kRunning;
    // The status is preset to running, so reading stopped afterwards shows the refused call still
    // wrote the status back.
    const Status r = svc->Control(control, &st);
    EXPECT_EQ(r.code(), kErrorServiceNotActive);
    EXPECT_NE(r.message().find(name + " is not running"), std::string::npos) << r.message();
    EXPECT_EQ(st.current_state, ServiceState::kStopped);
  }
}

TEST_P(ServiceContract, AProgramThatNeverConnectsIsARequestTimeout) {
  const std::string name = NewName();
  ServiceConfig c = ConfigFor(name);
  // /bin/true exits without ever connecting, so Start reports a request timeout and the service
  // ends stopped.
  c.binary_path = "/bin/true";
  auto svc = Install(c);
  ASSERT_TRUE(svc);
  const Status r = svc->Start();
  EXPECT_EQ(r.code(), kErrorServiceRequestTimeout);
  EXPECT_NE(r.message().find(name), std::string::npos) << r.message();
  EXPECT_NE(r.message().find("ended before connecting to the service manager"), std::string::npos)
      << r.message();
  EXPECT_TRUE(Reaches(*svc, ServiceState::kStopped));
}

TEST_P(ServiceContract, ADisabledServiceIsNotStarted) {
  const std::string name = NewName();
  auto svc = Install(name, {}, ServiceStartType::kDisabled);
  ASSERT_TRUE(svc);
  const Status r = svc->Start();
  EXPECT_EQ(r.code(), kErrorServiceDisabled);
  EXPECT_NE(r.message().find(name + " is disabled"), std::string::npos) << r.message();
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kStopped);
  ServiceConfig c;
  ASSERT_TRUE(svc->QueryConfig(&c).ok());
  EXPECT_EQ(c.start_type, ServiceStartType::kDisabled);
}

TEST_P(ServiceContract, TheStatusFieldsAreWhatTheServiceReportsStepByStep) {
  // The gated service stays start pending at check point 1 with a 3000 ms hint and accepts no
  // controls; the file go1 moves it to check point 2, and go2 lets it run with check point and
  // wait hint back at 0 and every control accepted.
  auto svc = Install(NewName(), {"--gate", dir_.path()});
  ASSERT_TRUE(svc);
  ServiceStatus st = Query(*svc);
  EXPECT_EQ(st.current_state, ServiceState::kStopped);
  EXPECT_EQ(st.service_type, kServiceWin32OwnProcess);
  EXPECT_EQ(st.win32_exit_code, 0u);

  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(Eventually([&] { return Query(*svc).check_point == 1; }, 30000));
  st = Query(*svc);
  EXPECT_EQ(st.current_state, ServiceState::kStartPending);
  EXPECT_EQ(st.wait_hint, 3000u);
  EXPECT_EQ(st.controls_accepted, 0u);
  EXPECT_EQ(st.service_type, kServiceWin32OwnProcess);
  ServiceStatus during;
  // A stop during a pending start is refused because no control is accepted yet.
  EXPECT_EQ(svc->Stop(&during).code(), kErrorServiceCannotAcceptCtrl);

  pavrix_testing::WriteFileBytes(dir_.File("go1"), "");
  ASSERT_TRUE(Eventually([&] { return Query(*svc).check_point == 2; }, 30000));
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kStartPending);
  pavrix_testing::WriteFileBytes(dir_.File("go2"), "");
  ASSERT_TRUE(Reaches(*svc, ServiceState::kRunning));
  st = Query(*svc);
  EXPECT_EQ(st.check_point, 0u);
  EXPECT_EQ(st.wait_hint, 0u);
  EXPECT_EQ(st.controls_accepted, kAllControls);
}

TEST_P(ServiceContract, AStopReachesTheServicesHandlerAndItEndsStopped) {
  const std::string name = NewName();
  auto svc = Install(name, {"--log", log_});
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kRunning));
  ServiceStatus st;
  const Status stopped = svc->Stop(&st);
  ASSERT_TRUE(stopped.ok()) << stopped.message();
  // Stop may return before the service has finished, so either stop pending or stopped is
  // accepted.
  EXPECT_TRUE(st.current_state == ServiceState::kStopPending ||
              st.current_state == ServiceState::kStopped)
      << ServiceStateName(st.current_state);
  ASSERT_TRUE(Reaches(*svc, ServiceState::kStopped));
  EXPECT_EQ(Query(*svc).win32_exit_code, 0u);
  EXPECT_NE(Log().find("control 1 "), std::string::npos) << Log();
  // Only back ends that expose a system view are also checked there.
  if (back_end().system_view) {
    EXPECT_EQ(back_end().system_view(name), "inactive");
  }
}

TEST_P(ServiceContract, AControlTheServiceDoesNotAcceptIsRefusedAndInterrogateIsNot) {
  // With no control accepted, stop, pause and shutdown are refused, while interrogate still
  // answers with the current state.
  auto svc = Install(NewName(), {"--accept", "none"});
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kRunning));
  ServiceStatus st;
  EXPECT_EQ(svc->Stop(&st).code(), kErrorInvalidServiceControl);
  EXPECT_EQ(svc->Pause(&st).code(), kErrorInvalidServiceControl);
  EXPECT_EQ(svc->Control(kServiceControlShutdown, &st).code(), kErrorInvalidServiceControl);
  EXPECT_TRUE(svc->Interrogate(&st).ok());
  EXPECT_EQ(st.current_state, ServiceState::kRunning);
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kRunning);
}

// Paused is the layer's own state: the file-backed manager knows no other view of it, and
// systemd, which has no such state, keeps the unit active all along.
TEST_P(ServiceContract, APausedServiceReadsPausedContinuesAndStops) {
  const std::string name = NewName();
  auto svc = Install(name);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kRunning));
  ServiceStatus st;
  ASSERT_TRUE(svc->Pause(&st).ok());
  EXPECT_EQ(st.current_state, ServiceState::kPaused);
  EXPECT_EQ(Query(*svc).current_state, ServiceState::kPaused);
  if (back_end().system_view) {
    EXPECT_EQ(back_end().system_view(name), "active");
  }
  ASSERT_TRUE(svc->Interrogate(&st).ok());
  EXPECT_EQ(st.current_state, ServiceState::kPaused);
  // A paused service counts as running for Start.
  EXPECT_EQ(svc->Start().code(), kErrorServiceAlreadyRunning);
  ASSERT_TRUE(svc->Continue(&st).ok());
  EXPECT_EQ(st.current_state, ServiceState::kRunning);
  ASSERT_TRUE(svc->Pause(&st).ok());
  ASSERT_TRUE(svc->Stop(&st).ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kStopped));
  // Continue on a stopped service is refused as not active.
  EXPECT_EQ(svc->Continue(&st).code(), kErrorServiceNotActive);
}

TEST_P(ServiceContract, StartArgumentsReachTheServiceMainOnlyWhereTheBackEndTakesThem) {
  const std::string name = NewName();
  auto svc = Install(name, {"--log", log_});
  ASSERT_TRUE(svc);
  const Status r = svc->Start({"first", "second arg"});
  // Where the back end takes start arguments, they follow the service name in main's arguments;
  // otherwise the start is refused and the service stays stopped.
  if (back_end().takes_start_arguments) {
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_TRUE(Eventually([&] { return Log().find("main args=") != std::string::npos; }, 30000));
    EXPECT_NE(Log().find("main args=" + name + ",first,second arg"), std::string::npos) << Log();
  } else {
    EXPECT_EQ(r.code(), kErrorInvalidParameter);
    EXPECT_NE(r.message().find("takes no start arguments"), std::string::npos) << r.message();
    EXPECT_EQ(Query(*svc).current_state, ServiceState::kStopped);
    // Without them it starts.
    ASSERT_TRUE(svc->Start().ok());
  }
  EXPECT_TRUE(Reaches(*svc, ServiceState::kRunning));
}

TEST_P(ServiceContract, TheCodeAServiceReportsAsItStopsIsReadBack) {
  auto svc = Install(NewName(), {"--fail-start", "42"});
  ASSERT_TRUE(svc);
  (void)svc->Start();  // it may end before the start sees it connected
  ASSERT_TRUE(Reaches(*svc, ServiceState::kStopped));
  EXPECT_EQ(Query(*svc).win32_exit_code, 42u);
}

TEST_P(ServiceContract, AKilledServiceReadsAsAbortedAndStartsAgain) {
  const std::string name = NewName();
  auto svc = Install(name);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kRunning));
  const pid_t first = back_end().main_process(name);
  ASSERT_GT(first, 1);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(Reaches(*svc, ServiceState::kStopped));
  // A killed process reads as stopped, with kErrorProcessAborted as its exit code.
  EXPECT_EQ(Query(*svc).win32_exit_code, static_cast<std::uint32_t>(kErrorProcessAborted));
  ServiceStatus st;
  EXPECT_EQ(svc->Stop(&st).code(), kErrorServiceNotActive);

  const Status again = svc->Start();
  ASSERT_TRUE(again.ok()) << again.message();
  ASSERT_TRUE(Reaches(*svc, ServiceState::kRunning));
  const pid_t second = back_end().main_process(name);
  EXPECT_GT(second, 1);
  // A new start runs under a new pid.
  EXPECT_NE(second, first);
}

TEST_P(ServiceContract, RemovingARunningServiceStopsItFirstAndItIsGone) {
  const std::string name = NewName();
  auto svc = Install(name, {"--log", log_});
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(Reaches(*svc, ServiceState::kRunning));
  const pid_t pid = back_end().main_process(name);
  ASSERT_GT(pid, 1);
  // Deleting a running service first sends it stop (control 1 in its log) and returns only after
  // the process has ended.
  const Status removed = manager_->DeleteService(name);
  ASSERT_TRUE(removed.ok()) << removed.message();
  EXPECT_NE(Log().find("control 1 "), std::string::npos) << Log();
  // Removal returns once the process has ended.
  EXPECT_FALSE(service_internal::IdentifyProcess(pid).has_value());
  std::unique_ptr<Service> gone;
  EXPECT_EQ(manager_->OpenService(name, &gone).code(), kErrorServiceDoesNotExist);
  ServiceStatus st;
  // The handle opened before the removal also reports that the service does not exist.
  EXPECT_EQ(svc->QueryStatus(&st).code(), kErrorServiceDoesNotExist);
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(manager_->DeleteService(name).code(), kErrorServiceDoesNotExist);
}

}  // namespace platform::contract_testing
