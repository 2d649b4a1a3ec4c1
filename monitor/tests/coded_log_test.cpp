// The coded log and the service helpers against the platform's service manager (each test
// process has a platform folder of its own).
#include <algorithm>
#include <filesystem>

#include "monitor/service_control.h"
#include "monitor/tests/unit_fixture.h"
#include "platform/core/clock.h"
#include "platform/os/event_log.h"
#include "platform/os/ini.h"
#include "platform/service/service_manager.h"
#include "shared/error_table.h"

namespace monitor_test {
namespace {

// Reads back every entry in the event log file named by the PAVRIX_EVENTLOG_FILE environment
// variable; tests compare the count before and after a call to find the entries that call added.
std::vector<platform::EventLogEntry> Events() {
  return platform::ReadEventLogFile(std::getenv("PAVRIX_EVENTLOG_FILE"));
}

// Adds nothing to MonitorFolderTest, whose File, Ini and WriteIni helpers and captured console_
// stream the tests use; console_ receives the coded log whenever the target is empty.
class CodedLogTest : public MonitorFolderTest {};

// An empty target prints "code - text". Code 48 takes its error table text, code 999 is not in the
// table and prints an empty text, and code 47 with its own text prints that text instead of the
// table's.
TEST_F(CodedLogTest, ConsoleLineTakesTheTableText) {
  monitor::p_WriteCodedLog(48, "", "");
  monitor::p_WriteCodedLog(999, "", "");
  monitor::p_WriteCodedLog(47, "texto proprio", "");
  EXPECT_EQ(console_.str(), "48 - Erro - Service ja estah rodando\n999 - \n47 - texto proprio\n");
}

// The file already holds a line, so the expected bytes show the coded line is appended rather than
// replacing the content.
TEST_F(CodedLogTest, FileTargetGetsADatedLineAndKeepsWhatWasThere) {
  // ScopedClock installs the manual clock only for this test's scope, so the line's prefix comes
  // out as day/month/year hour:minute:second from the encoded value.
  platform::ManualClock clock(platform::EncodeDateTime({2026, 12, 14, 9, 5, 7, 0}));
  platform::ScopedClock scoped(clock);
  const std::string file = File("servicos.log");
  pavrix_testing::WriteFileBytes(file, "linha antiga\n");
  monitor::p_WriteCodedLog(51, "", file);
  EXPECT_EQ(pavrix_testing::ReadFileBytes(file),
            "linha antiga\n14/12/2026 09:05:07 - Erro - Startando service\n")
      << "code 51's table text";
}

// A target with no folder part is placed in shared::AppDir rather than in the working directory.
TEST_F(CodedLogTest, FileTargetWithoutFolderIsTakenInTheProgramFolder) {
  platform::ManualClock clock(platform::EncodeDateTime({2026, 12, 14, 9, 5, 7, 0}));
  platform::ScopedClock scoped(clock);
  // Without this guard, a working directory equal to the program folder would make both
  // expectations below pass for the wrong reason.
  ASSERT_NE(std::filesystem::current_path().string() + "/", shared::AppDir());
  monitor::p_WriteCodedLog(48, "", "servicos.log");
  EXPECT_EQ(pavrix_testing::ReadFileBytes(File("servicos.log")),
            "14/12/2026 09:05:07 - Erro - Service ja estah rodando\n");
  EXPECT_FALSE(std::filesystem::exists("servicos.log"));
}

// The target "*" sends the line to the event log. A file whose folder does not exist also ends up
// there, with the write error and the target noted after the text.
TEST_F(CodedLogTest, EventLogTargetAndAFileThatCannotBeWritten) {
  const std::size_t before = Events().size();
  monitor::p_WriteCodedLog(48, "", "*");
  const std::string target = File("nao/existe/x.log");
  monitor::p_WriteCodedLog(999, "algo", target);
  std::vector<platform::EventLogEntry> events = Events();
  ASSERT_EQ(events.size(), before + 2);
  // The first new entry comes from the "*" call: its source is the executable name without
  // extension, its category is the code, and it carries two strings, a code header and the table
  // text.
  const platform::EventLogEntry& e = events[before];
  EXPECT_EQ(e.source, shared::NameNoExt(shared::AppExeName()));
  EXPECT_EQ(e.category, 48);
  ASSERT_EQ(e.strings.size(), 2u);
  EXPECT_EQ(e.strings[0], shared::AppExeName() + ": Codigo do erro=48. ");
  EXPECT_EQ(e.strings[1], "Erro - Service ja estah rodando");
  ASSERT_EQ(events[before + 1].strings.size(), 2u);
  // The second entry keeps the caller's own text and adds the failed write's error number and the
  // target path in parentheses.
  EXPECT_EQ(events[before + 1].strings[1], "algo(erro 3 ao gravar log " + target + ")");
  EXPECT_FALSE(std::filesystem::exists(File("nao")));  // the folder is not created
}

// A missing service yields code 47 and kStatusNoService. A manager that cannot be opened yields
// code 46 and kStatusNoManager, both for start and status.
TEST_F(CodedLogTest, ServiceHelpersReportTheirCodes) {
  monitor::p_StartService("NaoExiste", "");
  EXPECT_EQ(monitor::f_ServiceStatus("NaoExiste"), monitor::kStatusNoService);
  {
    // The factory is replaced only inside this block. Every open of the manager then fails with
    // access denied, so the helpers never reach any service.
    platform::ScopedServiceManagerFactory broken([](std::unique_ptr<platform::ServiceManager>*) {
      return platform::Status(platform::kErrorAccessDenied, "denied");
    });
    monitor::p_StartService("Parvenkom", "");
    EXPECT_EQ(monitor::f_ServiceStatus("Parvenkom"), monitor::kStatusNoManager);
  }
  EXPECT_EQ(
      console_.str(),
      "47 - Erro - Service nao instalado\n46 - Erro - Gerenciamento Service nao disponível\n");
}

// Uses the platform's real service manager inside the test's own platform folder; the created
// service is not started, and f_ServiceStatus reports it as 1.
TEST_F(CodedLogTest, StopOfAServiceThatIsNotRunning) {
  std::unique_ptr<platform::ServiceManager> manager;
  ASSERT_TRUE(platform::OpenServiceManager(&manager).ok());
  platform::ServiceConfig config;
  config.name = "Parvenkom";
  config.display_name = "Parvenkom Servidor";
  config.binary_path = "/bin/true";
  std::unique_ptr<platform::Service> service;
  ASSERT_TRUE(manager->CreateService(config, &service).ok());
  EXPECT_EQ(monitor::f_ServiceStatus("Parvenkom"), 1);

  // From a watchdog (no signal): nothing at all.
  monitor::p_StopService("Parvenkom", "", false);
  EXPECT_EQ(console_.str(), "");
  EXPECT_FALSE(std::filesystem::exists(Ini()));

  // From the console: the stop request is left, no code.
  WriteIni("");  // the program's folder becomes the data folder
  // /A2 makes the runner section Executar2, which is where the stop request's Finalizar key is
  // expected.
  monitor::ParseStartSwitches({"/A2"});
  // Called from the console, the stop of a non-running service leaves Encerrar=SIM in the monitor
  // ini and Finalizar=SIM in the runner ini, without printing a code.
  monitor::p_StopService("Parvenkom", "", true);
  EXPECT_EQ(console_.str(), "");
  EXPECT_EQ(platform::IniReadString(Ini(), "JanelaMonitor", "Encerrar", ""), "SIM");
  EXPECT_EQ(
      platform::IniReadString(monitor::StartSwitches().RunnerIniPath, "Executar2", "Finalizar", ""),
      "SIM");
  // The service is deleted so it does not stay registered in the platform folder.
  ASSERT_TRUE(service->Delete().ok());
}

// The runner data folder is read from Parvenkom.ini [Paths] Data, written in backslash form with
// CRLF line ends; the request still lands in dados/RunSrvc.ini, and it is written even though the
// service is missing (code 47).
TEST_F(CodedLogTest, StopRequestReachesARunnerFolderWrittenWithBackslashes) {
  std::filesystem::create_directories(File("dados"));
  std::string windows_form = File("dados");
  std::replace(windows_form.begin(), windows_form.end(), '/', '\\');
  pavrix_testing::WriteFileBytes(File("Parvenkom.ini"), "[Paths]\r\nData=" + windows_form + "\r\n");
  monitor::ParseStartSwitches({"/A4"});
  monitor::p_StopService("NaoExiste", "", true);
  EXPECT_EQ(console_.str(), "47 - Erro - Service nao instalado\n");
  EXPECT_EQ(platform::IniReadString(File("dados/RunSrvc.ini"), "Executar4", "Finalizar", ""),
            "SIM");
  EXPECT_EQ(platform::IniReadString(Ini(), "JanelaMonitor", "Encerrar", ""), "SIM");
}

// A service that stays in the pending state its start or stop puts it in.
class StuckService : public platform::Service {
 public:
  // The state is shared with the test and the manager, not owned, so the test can change it
  // between calls and the helpers see the change.
  explicit StuckService(platform::ServiceState* state) : state_(state) {}
  const std::string& Name() const override { return name_; }
  // Reports whatever the shared state holds at the moment of the query, never a state of its own.
  platform::Status QueryStatus(platform::ServiceStatus* out) override {
    out->current_state = *state_;
    return {};
  }
  platform::Status QueryConfig(platform::ServiceConfig*) override { return {}; }
  // Start leaves the state at kStartPending and nothing moves it on, so a wait for running can end
  // only through its time limit.
  platform::Status Start(const std::vector<std::string>&) override {
    *state_ = platform::ServiceState::kStartPending;
    return {};
  }
  // Any control code sets kStopPending, so the stop wait is also bounded only by its limit.
  platform::Status Control(std::uint32_t, platform::ServiceStatus*) override {
    *state_ = platform::ServiceState::kStopPending;
    return {};
  }
  platform::Status Delete() override { return {}; }

 private:
  std::string name_ = "Preso";
  platform::ServiceState* state_;
};

class StuckManager : public platform::ServiceManager {
 public:
  explicit StuckManager(platform::ServiceState* state) : state_(state) {}
  // Every name opens a new StuckService on the same shared state, so "Preso" is found whatever the
  // helpers ask for.
  platform::Status OpenService(const std::string&,
                               std::unique_ptr<platform::Service>* out) override {
    *out = std::make_unique<StuckService>(state_);
    return {};
  }
  platform::Status CreateService(const platform::ServiceConfig&,
                                 std::unique_ptr<platform::Service>*) override {
    // Creation is refused; these tests only open existing services.
    return {platform::kErrorAccessDenied, "no"};
  }
  platform::Status DeleteService(const std::string&) override { return {}; }
  platform::Status ListServices(std::vector<platform::ServiceConfig>*,
                                std::vector<std::string>*) override {
    return {};
  }

 private:
  platform::ServiceState* state_;
};

// The manual clock starts at its default; the start wait must move its monotonic time by at least
// kPendingWaitLimitMs and at most 2000 ms beyond it before code 51 is printed.
TEST_F(CodedLogTest, PendingStateEndsTheWaitAfterItsLimit) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  platform::ServiceState state = platform::ServiceState::kStopped;
  platform::ScopedServiceManagerFactory stuck([&](std::unique_ptr<platform::ServiceManager>* out) {
    *out = std::make_unique<StuckManager>(&state);
    return platform::Status();
  });
  std::uint64_t start = clock.MonotonicMs();
  monitor::p_StartService("Preso", "");
  EXPECT_GE(clock.MonotonicMs() - start, monitor::kPendingWaitLimitMs);
  EXPECT_LE(clock.MonotonicMs() - start, monitor::kPendingWaitLimitMs + 2000);
  // The state is set to running first, because a non-running service's stop from a watchdog prints
  // nothing at all.
  state = platform::ServiceState::kRunning;
  start = clock.MonotonicMs();
  monitor::p_StopService("Preso", "", false);
  EXPECT_GE(clock.MonotonicMs() - start, monitor::kPendingWaitLimitMs);
  // The stop that stays pending reports code 53 with its table text.
  EXPECT_EQ(console_.str(), "51 - Erro - Startando service\n53 - " +
                                std::string(*shared::ErrorMessageText(53)) + "\n");
}

// A stopped or running service whose manager refuses to start or stop it, saying why.
class RefusingService : public StuckService {
 public:
  using StuckService::StuckService;
  // The start is refused with the manager's reason; the helper puts that reason in parentheses
  // after its own text.
  platform::Status Start(const std::vector<std::string>&) override {
    return {platform::kErrorAccessDenied, "start unit Preso.service: only root may start units"};
  }
  platform::Status Control(std::uint32_t, platform::ServiceStatus*) override {
    return {platform::kErrorAccessDenied, "stop unit Preso.service: only root may stop units"};
  }
};

class RefusingManager : public StuckManager {
 public:
  // StuckManager's state_ is private, so this class keeps its own copy of the pointer to build
  // RefusingService.
  explicit RefusingManager(platform::ServiceState* state) : StuckManager(state), state_(state) {}
  platform::Status OpenService(const std::string&,
                               std::unique_ptr<platform::Service>* out) override {
    *out = std::make_unique<RefusingService>(state_);
    return {};
  }

 private:
  platform::ServiceState* state_;
};

TEST_F(CodedLogTest, ARefusedStartOrStopNamesTheManagersReason) {
  platform::ServiceState state = platform::ServiceState::kStopped;
  platform::ScopedServiceManagerFactory refusing(
      [&](std::unique_ptr<platform::ServiceManager>* out) {
        *out = std::make_unique<RefusingManager>(&state);
        return platform::Status();
      });
  platform::ManualClock clock(platform::EncodeDateTime({2026, 12, 14, 9, 5, 7, 0}));
  platform::ScopedClock scoped(clock);
  const std::string file = File("servicos.log");
  // The start's refusal goes to the file as a dated line holding the reason; the stop's refusal
  // goes to the console as code 52 with the reason.
  monitor::p_StartService("Preso", file);
  state = platform::ServiceState::kRunning;
  monitor::p_StopService("Preso", "", false);
  EXPECT_EQ(pavrix_testing::ReadFileBytes(file),
            "14/12/2026 09:05:07 - Erro - Nao eh possivel startar service (start unit "
            "Preso.service: only root may start units)\n");
  EXPECT_EQ(console_.str(), "52 - " + std::string(*shared::ErrorMessageText(52)) +
                                " (stop unit Preso.service: only root may stop units)\n");
}

// A service whose start went through and that then ended: the answer names what the manager
// says kept it from running (the folder of the machine's state its account cannot enter).
class EndingService : public StuckService {
 public:
  using StuckService::StuckService;
  // Start succeeds but leaves the shared state at kStopped, so the helper sees the service not
  // running and asks WhyStartEnded for the cause.
  platform::Status Start(const std::vector<std::string>&) override { return {}; }
  std::string WhyStartEnded() const override {
    return "the account \"op\" cannot write in the folder /var/lib/parvenkom/windows (the window "
           "messages between processes)";
  }
};

class EndingManager : public StuckManager {
 public:
  explicit EndingManager(platform::ServiceState* state) : StuckManager(state), state_(state) {}
  platform::Status OpenService(const std::string&,
                               std::unique_ptr<platform::Service>* out) override {
    *out = std::make_unique<EndingService>(state_);
    return {};
  }

 private:
  platform::ServiceState* state_;
};

TEST_F(CodedLogTest, AStartWhoseServiceEndsNamesWhatKeptItFromRunning) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  platform::ServiceState state = platform::ServiceState::kStopped;
  platform::ScopedServiceManagerFactory ending([&](std::unique_ptr<platform::ServiceManager>* out) {
    *out = std::make_unique<EndingManager>(&state);
    return platform::Status();
  });
  monitor::p_StartService("Preso", "");
  // The cause is appended in parentheses to code 51's table text.
  EXPECT_EQ(console_.str(),
            "51 - Erro - Startando service (the account \"op\" cannot write in the folder "
            "/var/lib/parvenkom/windows (the window messages between processes))\n");
}

TEST_F(CodedLogTest, ExecprogReportsAFailedStart) {
  // The program does not exist, so the start fails and code 55 reports the failure's result
  // number.
  monitor::p_execprog(File("nao-existe") + " /x", "");
  EXPECT_EQ(console_.str(), "55 - Erro - ExecProg (Result=2)\n");
}

}  // namespace
}  // namespace monitor_test
