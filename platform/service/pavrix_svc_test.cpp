/*
 * Runs the built pavrix-svc tool as a child process against a fresh temporary platform folder and
 * event log file, and checks its exit code, standard output and standard error for install, list,
 * status, start, stop, pause, continue, interrogate, remove, boot and shutdown. The fixture's Tool
 * puts the program path first and sets the two environment variables, so all runs within one test
 * share the same installed services, and TearDown stops and removes Demo and shuts down whatever
 * else still runs. Across the cases, exit 0 is success, 1 a failed action, 2 bad usage, 3 no
 * manager, 4 a service not installed and 5 a service in the wrong state. The last test runs
 * without the fixture and installs a service for another account.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/service/test_process.h"
#include "platform/testing/testing.h"

namespace {

using service_testing::BuiltProgram;
using service_testing::ProgramResult;

class PavrixSvcTest : public ::testing::Test {
 protected:
  // Prepends the built tool and points PAVRIX_PLATFORM_DIR at the test's folder and
  // PAVRIX_EVENTLOG_FILE at its "events" file, so the tool's service records and event log entries
  // stay inside that folder; `input` is fed to standard input, which --password-stdin reads.
  ProgramResult Tool(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), BuiltProgram("pavrix-svc"));
    return service_testing::RunProgram(
        args, input,
        {"PAVRIX_PLATFORM_DIR=" + dir_.path(), "PAVRIX_EVENTLOG_FILE=" + dir_.File("events")});
  }
  // Installs the test service under `name` with its log in the test's folder.
  void InstallTestService(const std::string& name, const std::string& start,
                          std::vector<std::string> options = {}) {
    // Options before "--" go to the tool; the program after "--" and everything following are the
    // service's own command line, here "--log" with the file that LogOf reads back, and `options`
    // (--fail-start, --accept, --gate) are appended to that command line.
    std::vector<std::string> args = {"install", name,
                                     "--start", start,
                                     "--",      BuiltProgram("platform_service_test_service"),
                                     "--log",   LogOf(name)};
    args.insert(args.end(), options.begin(), options.end());
    auto r = Tool(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string LogOf(const std::string& name) const { return dir_.File(name + ".log"); }
  // Returns the rest of the "STATE: " line, e.g. "4 running" from "STATE: 4 running\n"; 7 is the
  // length of "STATE: ". It returns empty when status prints no such line; if no newline follows,
  // the subtraction wraps around and substr takes the rest of the output.
  std::string StateOf(const std::string& name) {
    std::string out = Tool({"status", name}).out;
    auto at = out.find("STATE: ");
    return at == std::string::npos ? "" : out.substr(at + 7, out.find('\n', at) - at - 7);
  }
  // A table of tool runs: each exits with its code and says its text, on standard output when it
  // succeeded, else on standard error.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // Text that must appear: on standard output when exit_code is 0, else on standard error.
    const char* says;
  };
  // Cases run in order against the same folder, so what an earlier case does (a start, a pause)
  // holds for the next; the joined arguments label each failure through SCOPED_TRACE.
  void RunTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string joined;
      for (const auto& a : c.args) joined += a + " ";
      SCOPED_TRACE(joined);
      auto r = Tool(c.args);
      EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
      EXPECT_NE((c.exit_code == 0 ? r.out : r.err).find(c.says), std::string::npos)
          << r.out << r.err;
    }
  }
  // Results are ignored because Demo may be absent or already stopped; shutdown ends any service a
  // test started through boot or start.
  void TearDown() override {
    (void)Tool({"stop", "Demo"});
    (void)Tool({"remove", "Demo"});
    (void)Tool({"shutdown"});
  }
  // Holds the platform folder, the events file and every service log for one test.
  pavrix_testing::TempDir dir_;
};

TEST_F(PavrixSvcTest, InstallsStartsReportsStopsAndRemovesAService) {
  // An account the machine does not have is refused at once; one it has is taken.
  auto r = Tool({"install", "Demo", "--account", "pvx-no-such-account", "--",
                 BuiltProgram("platform_service_test_service")});
  // An account unknown to the machine is refused at install time, before anything is written.
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("install service Demo: the account \"pvx-no-such-account\" does not exist "
                       "on this machine"),
            std::string::npos)
      << r.err;
  // The account running the test always exists, so installing with it must succeed.
  const passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  const std::string account = self->pw_name;
  r = Tool({"install", "Demo", "--display", "Parvenkom Servidor", "--start", "demand", "--account",
            account, "--password-stdin", "--", BuiltProgram("platform_service_test_service")},
           "hunter2-secret\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  r = Tool({"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Demo"), std::string::npos);
  EXPECT_NE(r.out.find("stopped"), std::string::npos);
  EXPECT_NE(r.out.find("Parvenkom Servidor"), std::string::npos);

  // The lower-case "demo" finds "Demo": service names are looked up without regard to case.
  r = Tool({"status", "demo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("STATE: 1 stopped"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("START_TYPE: on demand"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("RESTART_ON_FAILURE: no"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ACCOUNT: " + account), std::string::npos) << r.out;
  // The password given on standard input must never show in status output.
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);

  // Not started: the account is someone else's unless we run as root with that user present.
  ASSERT_EQ(Tool({"remove", "Demo"}).exit_code, 0);
  // Reinstalled without --account, so the service runs as the test's own user and can actually
  // start.
  ASSERT_EQ(Tool({"install", "Demo", "--restart-on-failure", "--",
                  BuiltProgram("platform_service_test_service")})
                .exit_code,
            0);
  EXPECT_NE(Tool({"status", "Demo"}).out.find("RESTART_ON_FAILURE: yes"), std::string::npos);

  r = Tool({"start", "Demo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("service Demo running"), std::string::npos);
  r = Tool({"status", "Demo"});
  EXPECT_NE(r.out.find("STATE: 4 running"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CONTROLS_ACCEPTED: stop, pause/continue, shutdown"), std::string::npos)
      << r.out;

  // A second start exits 5 and leaves the running service alone; the second stop below behaves the
  // same way.
  r = Tool({"start", "Demo"});
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_NE(r.err.find("already running"), std::string::npos) << r.err;

  r = Tool({"stop", "Demo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("service Demo stopped"), std::string::npos);
  r = Tool({"stop", "Demo"});
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_NE(r.err.find("not running"), std::string::npos) << r.err;

  r = Tool({"remove", "Demo"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Once the service is removed, status exits 4 and says it is not installed.
  r = Tool({"status", "Demo"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_NE(r.err.find("service Demo is not installed"), std::string::npos) << r.err;
}

// Bravo is installed before Alpha yet is reported after it, because boot goes in name order. Beta
// ends with code 7, Charlie (demand) and Delta (disabled) are not started by boot, Echo takes only
// stop, Foxtrot's program does not exist, and Golf stays start pending until both gate files
// appear.
TEST_F(PavrixSvcTest, BootStartsTheAutomaticServicesAndShutdownEndsThemWithItsControl) {
  InstallTestService("Bravo", "auto");
  InstallTestService("Alpha", "auto");
  InstallTestService("Beta", "auto", {"--fail-start", "7"});
  InstallTestService("Charlie", "demand");
  InstallTestService("Delta", "disabled");
  InstallTestService("Echo", "auto", {"--accept", "stop"});
  ASSERT_EQ(Tool({"install", "Foxtrot", "--", dir_.File("gone")}).exit_code, 0);
  // Its start stays pending until the gate opens: boot gives up after its wait hint.
  std::filesystem::create_directory(dir_.File("gate"));
  InstallTestService("Golf", "auto", {"--gate", dir_.File("gate")});

  auto r = Tool({"boot"});
  // Boot exits 1 because some services failed, yet it still starts all the others.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // Standard output carries only the services that came up, in name order; every failure goes to
  // standard error.
  EXPECT_EQ(r.out,
            "service Alpha running\n"
            "service Bravo running\n"
            "service Echo running\n")
      << r.err;
  EXPECT_NE(r.err.find("service Beta did not start: it is stopped, exit code 7"), std::string::npos)
      << r.err;
  EXPECT_NE(
      r.err.find("service Foxtrot did not start: service Foxtrot: program " + dir_.File("gone")),
      std::string::npos)
      << r.err;
  // The 3000 ms is the minimum wait hint boot applies, so Golf is given up on after about three
  // seconds without news.
  EXPECT_NE(r.err.find("service Golf did not start: it is start pending and gave no news within "
                       "its wait hint of 3000 ms"),
            std::string::npos)
      << r.err;
  const std::string events = pavrix_testing::ReadFileBytes(dir_.File("events"));
  // Each failed service leaves a record in the events file from source pavrix-svc, with its name
  // as a tab-delimited field.
  for (const char* failed : {"Beta", "Foxtrot", "Golf"}) {
    EXPECT_NE(events.find("pavrix-svc\terror\t0\t" + std::string(failed) + "\t"), std::string::npos)
        << failed << "\n"
        << events;
  }

  // The test service logs "main args=" followed by its arguments, and the first argument is its
  // own name.
  for (const char* running : {"Alpha", "Bravo", "Echo"}) {
    SCOPED_TRACE(running);
    EXPECT_EQ(StateOf(running), "4 running");
    EXPECT_NE(
        pavrix_testing::ReadFileBytes(LogOf(running)).find("main args=" + std::string(running)),
        std::string::npos);
  }
  for (const char* stopped : {"Beta", "Charlie", "Delta"}) {
    SCOPED_TRACE(stopped);
    EXPECT_EQ(StateOf(stopped), "1 stopped");
  }
  // Charlie was never started, so no log file was created for it.
  EXPECT_FALSE(std::filesystem::exists(LogOf("Charlie")));

  // A late start comes up by itself; a second boot leaves what runs alone.
  pavrix_testing::WriteFileBytes(dir_.File("gate/go1"), "");
  pavrix_testing::WriteFileBytes(dir_.File("gate/go2"), "");
  ASSERT_TRUE(service_testing::Eventually([&] { return StateOf("Golf") == "4 running"; }));
  r = Tool({"boot"});
  EXPECT_NE(r.out.find("service Alpha is already running\n"), std::string::npos) << r.out;
  const std::string alpha = pavrix_testing::ReadFileBytes(LogOf("Alpha"));
  // The first and last occurrences being the same position proves Alpha's main ran only once, so
  // the second boot did not start it again.
  EXPECT_EQ(alpha.find("main args=Alpha"), alpha.rfind("main args=Alpha")) << alpha;

  r = Tool({"shutdown"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Echo accepts only stop, so shutdown ends it with the stop control and reports "(stop)"; Golf,
  // which is now running, took the shutdown control like the others.
  EXPECT_EQ(r.out,
            "service Alpha stopped (shutdown)\n"
            "service Bravo stopped (shutdown)\n"
            "service Echo stopped (stop)\n"
            "service Golf stopped (shutdown)\n")
      << r.err;
  for (const char* name : {"Alpha", "Bravo", "Echo", "Golf"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(StateOf(name), "1 stopped");
    const std::string log = pavrix_testing::ReadFileBytes(LogOf(name));
    const bool takes_shutdown = std::string(name) != "Echo";
    // As this test uses them, control 5 is shutdown and control 1 is stop: exactly one of the two
    // must appear in each log.
    EXPECT_EQ(log.find("control 5") != std::string::npos, takes_shutdown) << log;
    EXPECT_EQ(log.find("control 1") != std::string::npos, !takes_shutdown) << log;
    EXPECT_NE(log.find("main returns"), std::string::npos) << log;
  }
  // With nothing left running, a second shutdown prints nothing and succeeds.
  r = Tool({"shutdown"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// Mute accepts no control at all, so shutdown reports it, logs an event and exits 1, while Quiet
// still stops normally.
TEST_F(PavrixSvcTest, AServiceThatTakesNoControlIsReportedByShutdown) {
  InstallTestService("Mute", "auto", {"--accept", "none"});
  InstallTestService("Quiet", "auto");
  ASSERT_EQ(Tool({"boot"}).exit_code, 0);
  auto r = Tool({"shutdown"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("service Mute accepts neither shutdown nor stop; it is left running"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "service Quiet stopped (shutdown)\n");
  EXPECT_NE(pavrix_testing::ReadFileBytes(dir_.File("events")).find("\tMute\t"), std::string::npos);
  // Only the manager's record knows its process.
  std::ifstream process(dir_.File("services/mute/process"));
  pid_t pid = 0;
  ASSERT_TRUE(process >> pid);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(service_testing::Eventually([&] { return StateOf("Mute") == "1 stopped"; }));
}

TEST_F(PavrixSvcTest, PauseContinueAndInterrogateReachTheService) {
  InstallTestService("Demo", "demand");
  InstallTestService("Plain", "demand", {"--accept", "stop"});
  // Before the start, pause and interrogate exit 5. Plain takes only stop, so pause exits 1 and
  // names control 2. Missing or extra arguments exit 2, and an unknown name exits 4.
  RunTable({
      {{"pause", "Demo"}, 5, "service Demo is not running"},
      {{"interrogate", "Demo"}, 5, "service Demo is not running"},
      {{"start", "Demo"}, 0, "service Demo running"},
      {{"pause", "Demo"}, 0, "service Demo paused"},
      {{"status", "Demo"}, 0, "STATE: 7 paused"},
      {{"interrogate", "Demo"}, 0, "STATE: 7 paused"},
      {{"continue", "Demo"}, 0, "service Demo running"},
      {{"interrogate", "Demo"}, 0, "CONTROLS_ACCEPTED: stop, pause/continue, shutdown"},
      {{"start", "Plain"}, 0, "service Plain running"},
      {{"pause", "Plain"}, 1, "service Plain does not accept control 2"},
      {{"interrogate", "Plain"}, 0, "CONTROLS_ACCEPTED: stop\n"},
      {{"pause"}, 2, "pause needs a service name"},
      {{"continue", "Demo", "x"}, 2, "continue takes one service name"},
      {{"interrogate", "Nobody"}, 4, "service Nobody is not installed"},
  });
  const std::string log = pavrix_testing::ReadFileBytes(LogOf("Demo"));
  // Pause, continue and interrogate reached Demo's handler as controls 2, 3 and 4.
  for (const char* control : {"control 2", "control 3", "control 4"}) {
    EXPECT_NE(log.find(control), std::string::npos) << control << "\n" << log;
  }
}

TEST_F(PavrixSvcTest, BadInputGetsAClearMessageAndItsExitCode) {
  // Usage errors exit 2 before the manager is touched; "bad/name" gets past argument parsing, is
  // refused when it is installed, and exits 1.
  RunTable({
      {{}, 2, "usage:"},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"status"}, 2, "status needs a service name"},
      {{"boot", "Demo"}, 2, "boot takes no arguments"},
      {{"shutdown", "now"}, 2, "shutdown takes no arguments"},
      {{
           "install",
           "X",
           "--",
       },
       2,
       "needs \"--\" and the program"},
      {{"install", "X", "--start", "sometimes", "--", "/bin/true"}, 2, "unknown start type"},
      {{"install", "bad/name", "--", "/bin/true"}, 1, "bad/name"},
      {{"start", "Nobody"}, 4, "service Nobody is not installed"},
      {{"remove", "Nobody"}, 4, "service Nobody is not installed"},
  });
}

TEST_F(PavrixSvcTest, AStartOfAMissingProgramNamesItAndLeavesTheServiceStopped) {
  // Install does not check that the program exists; the missing program only fails the start.
  ASSERT_EQ(Tool({"install", "Demo", "--", dir_.File("gone")}).exit_code, 0);
  auto r = Tool({"start", "Demo"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(dir_.File("gone")), std::string::npos) << r.err;
  EXPECT_NE(Tool({"status", "Demo"}).out.find("STATE: 1 stopped"), std::string::npos);
}

TEST_F(PavrixSvcTest, AnUnusablePlatformFolderMeansNoManager) {
  pavrix_testing::WriteFileBytes(dir_.File("file"), "");
  // The platform folder points at a regular file, so the manager cannot be opened and the tool
  // exits 3.
  auto r = service_testing::RunProgram({BuiltProgram("pavrix-svc"), "list"}, "",
                                       {"PAVRIX_PLATFORM_DIR=" + dir_.File("file")});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("cannot open the service manager"), std::string::npos) << r.err;
}

// A service of another account that connects and then ends, kept out of the window messages'
// folder (root's, 0700): its start and the boot fail, each naming the folder and the account.
TEST(PavrixSvcAsAccount, AStartWhoseServiceEndsKeptOutOfAFolderNamesIt) {
  // The test is skipped when the machine cannot run a command as another account, giving the
  // reason.
  if (const std::string why = pavrix_testing::WhyNoOtherAccount(); !why.empty())
    GTEST_SKIP() << why;
  // A folder that other accounts can reach, so nobody can run the copied program from it.
  pavrix_testing::ReachableTempDir place;
  if (!place.ok()) GTEST_SKIP() << place.why();
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string program = place.File("platform_service_test_service");
  std::filesystem::copy_file(BuiltProgram("platform_service_test_service"), program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // Checked as nobody itself; the test is skipped when the account still cannot execute the copy.
  if (service_testing::RunAsAccount(nobody->pw_uid, nobody->pw_gid, "test -x " + program)
          .exit_code != 0)
    GTEST_SKIP() << "the account nobody cannot run " << program;
  // The platform folder is open to others (0755), but its windows folder is 0700, so nobody cannot
  // write in it.
  const std::string platform_dir = place.File("platform"), windows = platform_dir + "/windows";
  ASSERT_EQ(::mkdir(platform_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(windows.c_str(), 0700), 0);
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), BuiltProgram("pavrix-svc"));
    return service_testing::RunProgram(
        args, "",
        {"PAVRIX_PLATFORM_DIR=" + platform_dir, "PAVRIX_EVENTLOG_FILE=" + place.File("events")});
  };
  // --fail-start 5 makes the service end with code 5, so the start fails and the tool adds the
  // folder diagnosis.
  auto r = tool({"install", "KeptOut", "--start", "auto", "--account", "nobody", "--", program,
                 "--fail-start", "5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string said =
      "service KeptOut did not start: it is stopped, exit code 5; the account "
      "\"nobody\" cannot write in the folder " +
      windows + " (the window messages between processes)\n";
  // Both start and boot must print exactly the same single line on standard error, prefixed
  // "pavrix-svc: ", and nothing on standard output.
  for (const char* command : {"start", "boot"}) {
    SCOPED_TRACE(command);
    r = command == std::string("start") ? tool({command, "KeptOut"}) : tool({command});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pavrix-svc: " + said);
  }
  // Without a fixture there is no TearDown, so the test removes its service itself.
  EXPECT_EQ(tool({"remove", "KeptOut"}).exit_code, 0);
}

}  // namespace
