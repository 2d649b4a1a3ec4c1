// The systemd back end's unit files, names and state reading, without systemd.
#include "platform/service/systemd_units.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/service/account_access.h"
#include "platform/testing/testing.h"

namespace platform::service_internal {
namespace {

// Each row pairs an input with SystemdEscape's output. Non-ASCII text is escaped byte by byte, so
// each two-byte letter gives two "\xNN" groups.
TEST(SystemdUnits, NamesAreEscapedAsSystemdEscapesThem) {
  struct Row {
    std::string text, escaped;
  };
  const Row rows[] = {
      {"ParvenMon", "ParvenMon"},
      {"a-b", "a\\x2db"},
      {"/srv/pvx", "-srv-pvx"},
      {".hidden", "\\x2ehidden"},
      {"a.b", "a.b"},
      {"Parvenkom Server", "Parvenkom\\x20Server"},
      {"a\\b", "a\\x5cb"},
      {"x:y_z.1", "x:y_z.1"},
      {"a@b", "a\\x40b"},
      {"ação", "a\\xc3\\xa7\\xc3\\xa3o"},
  };
  for (const Row& r : rows) {
    // SCOPED_TRACE adds the failing row's input to the failure output.
    SCOPED_TRACE(r.text);
    EXPECT_EQ(SystemdEscape(r.text), r.escaped);
  }
}

// Names systemd takes keep their form and gain ".service". A name with a blank, a leading ".", a
// "/" or a misplaced or repeated "@" is escaped as a whole, including its "@".
TEST(SystemdUnits, AServiceNameSystemdTakesStaysAsItIs) {
  struct Row {
    std::string name, unit;
  };
  const Row rows[] = {
      {"ParvenMon", "ParvenMon.service"},
      {"ParvenkomExpurgo", "ParvenkomExpurgo.service"},
      {"my-svc", "my-svc.service"},
      {"Parvenkom.Servidor_2", "Parvenkom.Servidor_2.service"},
      {"postgresql@15-main", "postgresql@15-main.service"},
      {"ssh.service", "ssh.service"},
      {"Parvenkom Server", "Parvenkom\\x20Server.service"},
      {".x", "\\x2ex.service"},
      {"a/b", "a-b.service"},
      {"@x", "\\x40x.service"},
      {"t@", "t\\x40.service"},
      {"a@b@c", "a\\x40b\\x40c.service"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(UnitNameOf(r.name), r.unit);
  }
}

TEST(SystemdUnits, ExecStartWordsComeBackAsTheyWere) {
  // The words cover an empty word, inner blanks, quotes, backslashes, "%", "$", a tab and a lone
  // ";". Each would be taken apart or changed by systemd if left unquoted.
  const std::vector<std::string> words = {"/opt/parvenkom/bin/PavrixMt",
                                          "",
                                          "two words",
                                          "quote \" and \\ backslash",
                                          "100%",
                                          "$HOME and ${X}",
                                          "tab\there",
                                          "/CONFIG:C:\\Parvenkom\\PavrixMt.INI",
                                          ";"};
  std::string line;
  // Each word is quoted on its own and the words are joined by single blanks, as FormatUnit does
  // for ExecStart=.
  for (const auto& w : words) line += (line.empty() ? "" : " ") + QuoteUnitWord(w);
  // With `dollar` set, "$" is doubled along with "%". Without it, as for Environment=, "$" is
  // written as it is.
  EXPECT_EQ(QuoteUnitWord("100%$"), "\"100%%$$\"");
  EXPECT_EQ(QuoteUnitWord("A=$x", false), "\"A=$x\"");
  std::vector<std::string> back;
  ASSERT_TRUE(SplitUnitWords(line, &back)) << line;
  // SplitUnitWords must return exactly the original list, empty word included.
  EXPECT_EQ(back, words);
  // An unclosed quote makes the split fail.
  EXPECT_FALSE(SplitUnitWords("\"unclosed", &back));
}

// The config has a "%" in the display name, a blank in an argument, a domain-style account, a
// password and restarts turned on, so each escape and optional line of FormatUnit appears.
ServiceConfig MonitorConfig() {
  ServiceConfig c;
  c.name = "ParvenMon";
  c.display_name = "Parvenkom Monitor 100%";
  c.binary_path = "/opt/parvenkom/bin/PavrixMt";
  c.arguments = {"/CONFIG:/opt/parvenkom/bin/Outro Mt.INI"};
  c.account = ".\\pvx";
  // The test checks that this password's text never reaches the unit file.
  c.password = "hunter2-secret";
  c.restart_on_failure = true;
  return c;
}

TEST(SystemdUnits, TheUnitOfAServiceSaysWhatTheServiceIs) {
  // Each expected piece starts with a newline, so it matches a whole line rather than the tail of
  // another one.
  const std::string unit = FormatUnit(MonitorConfig(), {"PAVRIX_PLATFORM_DIR=/var/lib/parvenkom"});
  for (const char* line :
       {"[Unit]\n", "\nDescription=Parvenkom Monitor 100%%\n", "\nX-Pavrix-Service=ParvenMon\n",
        "\nX-Pavrix-StartType=automatic\n", "\nAfter=network-online.target postgresql.service\n",
        "\nWants=network-online.target\n", "\nStartLimitIntervalSec=60s\n", "\nStartLimitBurst=5\n",
        "\n[Service]\nType=notify\nNotifyAccess=main\n",
        "\nExecStart=\"/opt/parvenkom/bin/PavrixMt\" "
        "\"/CONFIG:/opt/parvenkom/bin/Outro Mt.INI\"\n",
        "\nUser=pvx\n", "\nEnvironment=\"PAVRIX_SERVICE_NAME=ParvenMon\"\n",
        "\nEnvironment=\"PAVRIX_SERVICE_MANAGER=systemd\"\n",
        "\nEnvironment=\"PAVRIX_PLATFORM_DIR=/var/lib/parvenkom\"\n",
        "\nRuntimeDirectory=parvenkom/ParvenMon\n", "\nRestart=on-failure\n", "\nRestartSec=2s\n",
        "\nRestartForceExitStatus=SIGHUP SIGINT SIGTERM SIGPIPE\n",
        "\n[Install]\nWantedBy=multi-user.target\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(unit.find(line), std::string::npos) << unit;
  }
  // The password must not be written anywhere in the unit.
  EXPECT_EQ(unit.find("hunter2"), std::string::npos);
  // The default start type is written as automatic, and only a disabled service gets
  // RefuseManualStart.
  EXPECT_EQ(unit.find("RefuseManualStart"), std::string::npos);

  // This variant uses the local-system account, no restarts and a disabled start type, so the
  // optional lines are left out.
  ServiceConfig plain = MonitorConfig();
  plain.name = "Parvenkom";
  plain.account = "LocalSystem";
  plain.restart_on_failure = false;
  plain.start_type = ServiceStartType::kDisabled;
  const std::string other = FormatUnit(plain, {});
  // User= is absent because UnitUser maps the local-system account to an empty user.
  for (const char* absent : {"Restart=", "RestartSec", "RestartForce", "StartLimit", "User="}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(other.find(absent), std::string::npos) << other;
  }
  // Nobody starts a disabled service, systemctl included.
  EXPECT_NE(other.find("\nRefuseManualStart=yes\n"), std::string::npos);
}

// A written unit is read back: the marker makes it ours, and every field returns except the
// account, which loses its domain part, and the password, which is not stored.
TEST(SystemdUnits, AUnitOfTheLayerReadsBackAsItsConfigurationAndAnyOtherIsNotOurs) {
  const ServiceConfig c = MonitorConfig();
  bool own = false;
  ServiceConfig back;
  std::vector<std::string> env;
  // The caller's "$b" survives because Environment= words are written without "$" doubling.
  ASSERT_TRUE(ParseUnit(FormatUnit(c, {"A=$b"}), "u", &own, &back, &env).ok());
  ASSERT_TRUE(own);
  EXPECT_EQ(back.name, c.name);
  EXPECT_EQ(back.display_name, c.display_name);
  EXPECT_EQ(back.binary_path, c.binary_path);
  EXPECT_EQ(back.arguments, c.arguments);
  EXPECT_EQ(back.account, "pvx");
  EXPECT_EQ(back.start_type, ServiceStartType::kAutomatic);
  EXPECT_TRUE(back.restart_on_failure);
  EXPECT_TRUE(back.password.empty());
  // The two fixed entries come back first, followed by the caller's entry, in file order.
  EXPECT_EQ(env, (std::vector<std::string>{"PAVRIX_SERVICE_NAME=ParvenMon",
                                           "PAVRIX_SERVICE_MANAGER=systemd", "A=$b"}));

  // A unit without the marker reads without error but is not ours.
  const std::string foreign =
      "[Unit]\nDescription=OpenBSD Secure Shell server\n[Service]\nExecStart=/usr/sbin/sshd -D\n";
  back = ServiceConfig{};
  ASSERT_TRUE(ParseUnit(foreign, "ssh.service", &own, &back).ok());
  EXPECT_FALSE(own);
  // The name stays empty because an unmarked unit leaves `out` as it was.
  EXPECT_TRUE(back.name.empty());

  // A marker under [Service] is no marker.
  ASSERT_TRUE(
      ParseUnit("[Service]\nX-Pavrix-Service=Fake\nExecStart=/bin/true\n", "f", &own, &back).ok());
  EXPECT_FALSE(own);

  // A marked unit that cannot be read is corrupt, and still ours, under the marker's name.
  const std::string bad[] = {
      "[Unit]\nX-Pavrix-Service=A\nX-Pavrix-StartType=demand\n[Service]\n",
      "[Unit]\nX-Pavrix-Service=A\nX-Pavrix-StartType=demand\n[Service]\nExecStart=\"/bin/x\n",
  };
  // The first text has no ExecStart and the second has an unclosed quote in it. Both fail as
  // corrupt, yet both still set `own` and the name.
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    back = ServiceConfig{};
    own = false;
    EXPECT_EQ(ParseUnit(text, "a.service", &own, &back).code(), kErrorServiceDatabaseCorrupt);
    EXPECT_TRUE(own);
    EXPECT_EQ(back.name, "A");
  }
}

// An administrator edits a unit the layer wrote: the marker alone keeps it the layer's, and
// what the layer reports of it is what systemd reads, not the words the layer wrote.
TEST(SystemdUnits, AHandEditedUnitStaysOursAndReportsWhatSystemdReads) {
  // The unit starts as on demand and not restarting. Its start-type line is then changed to an
  // unknown word, emptied, or removed.
  ServiceConfig c = MonitorConfig();
  c.start_type = ServiceStartType::kOnDemand;
  c.restart_on_failure = false;
  std::string text = FormatUnit(c, {});
  const std::string key = "X-Pavrix-StartType=demand";
  ASSERT_NE(text.find(key), std::string::npos);
  for (const char* edited : {"X-Pavrix-StartType=sometimes", "X-Pavrix-StartType=", ""}) {
    SCOPED_TRACE(edited);
    std::string hand = text;
    // Each edit replaces the start-type line in place.
    hand.replace(hand.find(key), key.size(), edited);
    bool own = false;
    ServiceConfig back;
    const Status read = ParseUnit(hand, "u", &own, &back);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_TRUE(own);
    EXPECT_EQ(back.name, "ParvenMon");
    // Each edit falls back to on demand rather than making the unit corrupt or foreign.
    EXPECT_EQ(back.start_type, ServiceStartType::kOnDemand);
  }

  struct Case {
    const char* what;
    UnitProperties unit;
    ServiceStartType start;
    bool restart;
  };
  // Builds systemd's view of a unit from its file state, its Restart= value and RefuseManualStart.
  auto unit = [](const char* file_state, const char* restart, bool refuses) {
    UnitProperties p;
    p.unit_file_state = file_state;
    p.restart = restart;
    p.refuse_manual_start = refuses;
    return p;
  };
  // systemd's "disabled" state means on demand, since such a unit can still be started by hand.
  // "masked" and a refused manual start mean disabled, and "on-success" is no restart after a
  // failure.
  const Case cases[] = {
      {"enabled, restarted", unit("enabled", "on-failure", false), ServiceStartType::kAutomatic,
       true},
      {"disabled by systemctl", unit("disabled", "no", false), ServiceStartType::kOnDemand, false},
      {"refusing a manual start", unit("enabled", "no", true), ServiceStartType::kDisabled, false},
      {"masked", unit("masked", "always", false), ServiceStartType::kDisabled, true},
      {"restarted always", unit("static", "always", false), ServiceStartType::kOnDemand, true},
      {"restarted on success only", unit("enabled", "on-success", false),
       ServiceStartType::kAutomatic, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case starts from the written config. The binary path check shows that ApplyUnitReading
    // changes nothing besides the start type and the restart flag.
    ServiceConfig back = c;
    ApplyUnitReading(k.unit, &back);
    EXPECT_EQ(back.start_type, k.start);
    EXPECT_EQ(back.restart_on_failure, k.restart);
    EXPECT_EQ(back.binary_path, c.binary_path);
  }

  // The header says what happens to an edit: kept, never rewritten, gone with the service.
  for (const char* said :
       {"The layer never\n# rewrites it", "drop-in (systemctl edit) stays", "as systemd reads them",
        "X-Pavrix-Service alone makes it the\n# layer's", "deletes this file, edits\n# included"}) {
    SCOPED_TRACE(said);
    EXPECT_NE(text.find(said), std::string::npos) << text;
  }
  // A phrase contradicting the header's promise must not appear in it.
  EXPECT_EQ(text.find("rewritten as a whole"), std::string::npos) << text;
}

// Ownership is decided on the lines as systemd reads them: a line ending in an unescaped "\" has
// the next one joined onto it (comment lines in between dropped).
TEST(SystemdUnits, ContinuedLinesAreJoinedAsSystemdJoinsThem) {
  // Every case shares this tail, so the cases differ only in how the marker line is reached.
  const std::string tail = "X-Pavrix-StartType=demand\n[Service]\nExecStart=/bin/true\n";
  struct Case {
    const char* what;
    std::string text;
    bool own;
    const char* description;
  };
  // A marker swallowed into a continued Description line is no key of its own, so the unit is not
  // ours. Two backslashes end the line normally. A continuation that ends before the marker keeps
  // the unit ours, and its description holds the joining blank plus the next line's leading
  // blanks.
  const Case cases[] = {
      {"a description continued into the marker",
       "[Unit]\nDescription=Shown\\\nX-Pavrix-Service=Tbs\n" + tail, false,
       "Shown X-Pavrix-Service=Tbs"},
      {"with a comment line in between",
       "[Unit]\nDescription=Shown\\\n# note\nX-Pavrix-Service=Tbs\n" + tail, false,
       "Shown X-Pavrix-Service=Tbs"},
      {"a backslash escaped by another",
       "[Unit]\nDescription=Shown\\\\\nX-Pavrix-Service=Tbs\n" + tail, true, "Shown\\\\"},
      {"CR LF line ends", "[Unit]\r\nDescription=Shown\\\r\nX-Pavrix-Service=Tbs\r\n" + tail, false,
       "Shown X-Pavrix-Service=Tbs"},
      {"a description continued before the marker",
       "[Unit]\nDescription=A\\\n  long one\nX-Pavrix-Service=Tbs\n" + tail, true, "A   long one"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // `own` starts as the opposite of the expected value, so each case proves that ParseUnit set
    // it.
    bool own = !k.own;
    ServiceConfig back;
    ASSERT_TRUE(ParseUnit(k.text, "u", &own, &back).ok());
    EXPECT_EQ(own, k.own);
    // The description is checked only for units read as ours, because `back` is left untouched
    // otherwise.
    if (own) {
      EXPECT_EQ(back.display_name, k.description);
    }
  }
}

// Builds a status from positional fields: state, controls, check point, wait hint, exit code and
// service code. Unset fields are zero.
ServiceStatus Reported(ServiceState state, std::uint32_t accepted = 0, std::uint32_t cp = 0,
                       std::uint32_t wh = 0, std::uint32_t exit_code = 0,
                       std::uint32_t specific = 0) {
  ServiceStatus s;
  s.current_state = state;
  s.controls_accepted = accepted;
  s.check_point = cp;
  s.wait_hint = wh;
  s.win32_exit_code = exit_code;
  s.service_specific_exit_code = specific;
  return s;
}

TEST(SystemdUnits, EveryStateOfAUnitReadsAsTheStatusTheProgramsExpect) {
  // A full set of controls as a program might report them; MapUnitStatus passes them through only
  // from a matching report.
  constexpr std::uint32_t kAll =
      kServiceAcceptStop | kServiceAcceptPauseContinue | kServiceAcceptShutdown;
  struct Row {
    const char* what;
    UnitProperties unit;
    std::optional<ReportedStatus> reported;
    bool own;
    ServiceStatus expected;
  };
  // Systemd's view of a unit: active and sub state, the current main pid, and the last main pid
  // with how it ended.
  auto unit = [](const char* active, const char* sub, std::uint32_t main_pid,
                 std::uint32_t exec_pid = 0, int code = 0, int status = 0) {
    UnitProperties p;
    p.load_state = "loaded";
    p.active_state = active;
    p.sub_state = sub;
    p.main_pid = main_pid;
    p.exec_main_pid = exec_pid;
    p.exec_main_code = code;
    p.exec_main_status = status;
    return p;
  };
  // A status report as written by process `writer`.
  auto by = [](pid_t writer, ServiceStatus s) { return ReportedStatus{s, writer}; };
  using S = ServiceState;
  // In "a report of the run before", the main pid 41 does not match writer 40, so check point 7 is
  // dropped. In "killed", the report says running rather than stopped, so the kill decides.
  // "exited 0 without reporting stopped" is aborted only because the unit is ours, while the same
  // unit read as foreign gets no code.
  const Row rows[] = {
      {"never started", unit("inactive", "dead", 0), std::nullopt, true, Reported(S::kStopped)},
      {"starting, before the dispatcher", unit("activating", "start", 40), std::nullopt, true,
       Reported(S::kStartPending)},
      {"starting, as reported", unit("activating", "start", 40),
       by(40, Reported(S::kStartPending, 0, 2, 3000)), true,
       Reported(S::kStartPending, 0, 2, 3000)},
      {"starting, a report of the run before", unit("activating", "start", 41),
       by(40, Reported(S::kStartPending, 0, 7, 9000)), true, Reported(S::kStartPending)},
      {"waiting to be restarted", unit("activating", "auto-restart", 0, 40, CLD_KILLED, SIGKILL),
       std::nullopt, true, Reported(S::kStartPending)},
      {"running", unit("active", "running", 40), by(40, Reported(S::kRunning, kAll)), true,
       Reported(S::kRunning, kAll)},
      {"paused", unit("active", "running", 40), by(40, Reported(S::kPaused, kAll)), true,
       Reported(S::kPaused, kAll)},
      {"pause pending", unit("active", "running", 40),
       by(40, Reported(S::kPausePending, kAll, 1, 1000)), true,
       Reported(S::kPausePending, kAll, 1, 1000)},
      {"continue pending", unit("active", "running", 40),
       by(40, Reported(S::kContinuePending, kAll, 1, 1000)), true,
       Reported(S::kContinuePending, kAll, 1, 1000)},
      {"stop pending before systemd's stop", unit("active", "running", 40),
       by(40, Reported(S::kStopPending, 0, 1, 2000)), true, Reported(S::kStopPending, 0, 1, 2000)},
      {"reported stopped, still ending", unit("active", "running", 40),
       by(40, Reported(S::kStopped)), true, Reported(S::kStopPending)},
      {"running, report of another process", unit("active", "running", 40),
       by(39, Reported(S::kPaused, kAll)), true, Reported(S::kRunning, kServiceAcceptStop)},
      {"a unit of someone else running", unit("active", "running", 40), std::nullopt, false,
       Reported(S::kRunning, kServiceAcceptStop)},
      {"stopping", unit("deactivating", "stop-sigterm", 40),
       by(40, Reported(S::kStopPending, 0, 3, 2000)), true, Reported(S::kStopPending, 0, 3, 2000)},
      {"stopping, before the report", unit("deactivating", "stop-sigterm", 40),
       by(40, Reported(S::kRunning, kAll)), true, Reported(S::kStopPending)},
      {"stopped as reported", unit("inactive", "dead", 0, 40, CLD_EXITED, 0),
       by(40, Reported(S::kStopped)), true, Reported(S::kStopped)},
      {"stopped with the code it reported", unit("failed", "failed", 0, 40, CLD_EXITED, 0),
       by(40, Reported(S::kStopped, 0, 0, 0, 1066, 7)), true,
       Reported(S::kStopped, 0, 0, 0, 1066, 7)},
      {"killed", unit("failed", "failed", 0, 40, CLD_KILLED, SIGKILL),
       by(40, Reported(S::kRunning, kAll)), true, Reported(S::kStopped, 0, 0, 0, 1067)},
      {"dumped core", unit("failed", "failed", 0, 40, CLD_DUMPED, SIGSEGV), std::nullopt, false,
       Reported(S::kStopped, 0, 0, 0, 1067)},
      {"exited 3 without a report", unit("failed", "failed", 0, 40, CLD_EXITED, 3),
       by(40, Reported(S::kRunning, kAll)), true, Reported(S::kStopped, 0, 0, 0, 1066, 3)},
      {"exited 0 without reporting stopped", unit("inactive", "dead", 0, 40, CLD_EXITED, 0),
       by(40, Reported(S::kRunning, kAll)), true, Reported(S::kStopped, 0, 0, 0, 1067)},
      {"someone else's unit exited 0", unit("inactive", "dead", 0, 40, CLD_EXITED, 0), std::nullopt,
       false, Reported(S::kStopped)},
      {"a stopped report of an older run", unit("failed", "failed", 0, 41, CLD_KILLED, SIGTERM),
       by(40, Reported(S::kStopped)), true, Reported(S::kStopped, 0, 0, 0, 1067)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const ServiceStatus got = MapUnitStatus(r.unit, r.reported, r.own);
    // All six fields are compared, so a field that a mapping should leave at zero is checked too.
    EXPECT_EQ(got.current_state, r.expected.current_state);
    EXPECT_EQ(got.controls_accepted, r.expected.controls_accepted);
    EXPECT_EQ(got.check_point, r.expected.check_point);
    EXPECT_EQ(got.wait_hint, r.expected.wait_hint);
    EXPECT_EQ(got.win32_exit_code, r.expected.win32_exit_code);
    EXPECT_EQ(got.service_specific_exit_code, r.expected.service_specific_exit_code);
  }
}

// The wait hint in milliseconds becomes microseconds, and a zero hint adds no EXTEND_TIMEOUT_USEC
// line. The service code appears only when it is nonzero.
TEST(SystemdUnits, StatusReportsBecomeTheNotificationsSystemdWaitsFor) {
  struct Row {
    ServiceStatus status;
    std::string message;
  };
  using S = ServiceState;
  const Row rows[] = {
      {Reported(S::kStartPending, 0, 2, 3000),
       "STATUS=start pending, check point 2\nEXTEND_TIMEOUT_USEC=3000000"},
      {Reported(S::kStartPending, 0, 1, 0), "STATUS=start pending, check point 1"},
      {Reported(S::kRunning), "READY=1\nSTATUS=running"},
      {Reported(S::kStopPending, 0, 1, 2000),
       "STOPPING=1\nSTATUS=stop pending, check point 1\nEXTEND_TIMEOUT_USEC=2000000"},
      {Reported(S::kPausePending, 0, 1, 1000), "STATUS=pause pending\nEXTEND_TIMEOUT_USEC=1000000"},
      {Reported(S::kPaused), "STATUS=paused"},
      {Reported(S::kStopped, 0, 0, 0, 1066, 9), "STATUS=stopped, exit code 1066, service code 9"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    // Messages are compared whole, so the order of the lines matters.
    EXPECT_EQ(NotifyMessage(r.status), r.message);
  }
}

// Checks CheckAccountReaches with an account that is neither the files' owner nor in their group,
// changing the folder and program modes between calls.
TEST(SystemdUnits, AnAccountThatCannotReachTheProgramIsNamedWithTheFolder) {
  // The one closed folder is the test's own: every folder above it lets the account pass.
  pavrix_testing::ReachableTempDir dir;
  // The test is skipped, with the reason given, when no reachable temporary folder can be made.
  if (dir.path().empty()) GTEST_SKIP() << dir.why();
  const std::string folder = dir.File("bin");
  std::filesystem::create_directory(folder);
  const std::string program = folder + "/PavrixMt";
  pavrix_testing::WriteFileBytes(program, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // With the folder at 0700 only its owner may enter it, so the other account is stopped at the
  // folder before it reaches the program.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  ServiceAccount other;
  other.name = "pvx";
  // Offset ids make an account other than the running one, and the check below skips the test
  // should the uid still match.
  other.uid = ::geteuid() + 4321;
  other.gid = ::getegid() + 4321;
  other.groups = {other.gid};
  if (::geteuid() == other.uid) GTEST_SKIP();

  // A refusal is an access-denied status whose message names the account in quotes and the folder
  // it cannot enter.
  Status s = CheckAccountReaches(other, program, X_OK, "ParvenMon", "the service's program");
  EXPECT_EQ(s.code(), kErrorAccessDenied);
  EXPECT_NE(s.message().find("\"pvx\""), std::string::npos) << s.message();
  EXPECT_NE(s.message().find("enter the folder " + folder), std::string::npos) << s.message();

  // At 0711 others may pass through the folder, and the program is still 0755, so the check
  // passes.
  ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
  EXPECT_TRUE(CheckAccountReaches(other, program, X_OK, "ParvenMon", "x").ok());
  // With the program at 0700, the folder can be passed but the program cannot be run, so the
  // message names the program instead.
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  s = CheckAccountReaches(other, program, X_OK, "ParvenMon", "the service's program");
  EXPECT_NE(s.message().find("run the program " + program), std::string::npos) << s.message();
  // Through its group.
  ASSERT_EQ(::chmod(program.c_str(), 0710), 0);
  // At 0710 the program's group may execute it, and adding the running gid to the account's groups
  // lets it reach the program that way.
  other.groups.push_back(::getegid());
  EXPECT_TRUE(CheckAccountReaches(other, program, X_OK, "ParvenMon", "x").ok());

  ServiceAccount none;
  // Looking up an account name the test expects to be absent fails with a logon-failed status.
  EXPECT_EQ(LookUpServiceAccount("ParvenMon", ".\\no-such-user-pvx", &none).code(),
            kErrorServiceLogonFailed);
}

}  // namespace
}  // namespace platform::service_internal
