// The install step as an administrator runs it, into a temporary prefix, and the installed
// services brought up by `pavrix-svc boot` and ended by `pavrix-svc shutdown`, as the boot unit
// does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/service/test_process.h"
#include "platform/testing/isolation.h"
#include "platform/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using service_testing::ProgramResult;
using service_testing::RunProgram;

// The working folders the installed programs make in the temporary folder.
std::vector<std::string> WorkingFoldersIn(const std::string& temp) {
  return {temp + "/~PavrixSrTmp", temp + "/PavrixMt-" + std::to_string(::geteuid())};
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& folder : WorkingFoldersIn(pavrix_testing::SharedTempFolder())) {
      if (!fs::exists(folder)) absent_from_shared_temp_.push_back(folder);
    }
    ProgramResult r =
        RunProgram({PAVRIX_CMAKE_COMMAND, "--install", PAVRIX_BUILD_DIR, "--prefix", prefix()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  void TearDown() override {
    (void)Installed("pavrix-svc", {"shutdown"});
    // The programs a test starts work in the test's own temporary folder.
    for (const std::string& folder : absent_from_shared_temp_) {
      EXPECT_FALSE(fs::exists(folder)) << "left in the shared temporary folder: " << folder;
    }
  }

  std::string prefix() const { return dir_.File("prefix"); }
  std::string bin(const std::string& name) const { return prefix() + "/bin/" + name; }
  std::string platform_dir() const { return dir_.File("platform"); }
  // An installed program run with the test's own platform folder and event log.
  ProgramResult Installed(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(
        argv, "",
        {"PAVRIX_PLATFORM_DIR=" + platform_dir(), "PAVRIX_EVENTLOG_FILE=" + dir_.File("events"),
         "PAVRIX_DIALOG_ANSWERS", "PAVRIX_DIALOG_LOG"});
  }
  std::string StateOf(const std::string& service) {
    const std::string out = Installed("pavrix-svc", {"status", service}).out;
    const auto at = out.find("STATE: ");
    return at == std::string::npos ? "" : out.substr(at + 7, out.find('\n', at) - at - 7);
  }

  pavrix_testing::TempDir dir_;
  std::vector<std::string> absent_from_shared_temp_;
};

TEST_F(InstallTest, PlacesTheProgramsTheStandInsAndTheBootUnitUnderThePrefix) {
  for (const char* file : {"bin/PavrixMt", "bin/PavrixEx", "bin/PavrixUG", "bin/PavrixMN",
                           "bin/pavrix-svc", "bin/Quirell", "libexec/parvenkom/PavrixSr"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(::access((prefix() + "/" + file).c_str(), X_OK), 0);
  }
  EXPECT_TRUE(fs::is_regular_file(bin("ParvenkomApiXControl.OCX")));

  const std::string unit_path = prefix() + "/lib/systemd/system/pavrix-services.service";
  const std::string unit = pavrix_testing::ReadFileBytes(unit_path);
  for (const std::string& line :
       std::vector<std::string>{"Type=oneshot\n", "RemainAfterExit=yes\n",
                                "After=network-online.target postgresql.service\n",
                                "Environment=PAVRIX_PLATFORM_DIR=/var/lib/parvenkom\n",
                                "Environment=PAVRIX_SERVICE_MANAGER=file\n", "KillMode=process\n",
                                "ExecStart=" + bin("pavrix-svc") + " boot\n",
                                "ExecStop=" + bin("pavrix-svc") + " shutdown\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << "\n" << unit;
  }
  EXPECT_EQ(unit.find('@'), std::string::npos) << unit;
  // A service that did not start shows as the unit's failure.
  EXPECT_EQ(unit.find("SuccessExitStatus"), std::string::npos) << unit;

  // The unit as systemd reads it (its programs must exist: they are the installed ones).
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze.c_str(), X_OK) != 0) {
    GTEST_SKIP() << analyze << " is not installed: the unit's syntax is not checked";
  }
  // Only what it says of this unit counts: the units it is ordered after are the machine's.
  ProgramResult r = RunProgram({analyze, "verify", "--man=no", "--recursive-errors=no", unit_path});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("pavrix-services"), std::string::npos) << r.err;
}

// Run with its output on a pipe whose reader has gone (a closed terminal, a reader that ended),
// no program dies of SIGPIPE: each ends as it does when its output goes nowhere.
TEST_F(InstallTest, NoProgramDiesWhenItsOutputsReaderHasGone) {
  pavrix_testing::ScopedEnv display("DISPLAY", std::nullopt),
      wayland("WAYLAND_DISPLAY", std::nullopt), answers("PAVRIX_DIALOG_ANSWERS", std::nullopt),
      platform("PAVRIX_PLATFORM_DIR", platform_dir()),
      events("PAVRIX_EVENTLOG_FILE", dir_.File("events"));
  const int no_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(no_input, 0);
  // How the program ends with its output on `out`: its exit code, or -signal.
  auto end_with_output_on = [&](const std::vector<std::string>& argv, int out) {
    return pavrix_testing::WaitForEnd(
        pavrix_testing::SpawnWithStandardFiles(argv, no_input, out, out));
  };
  const std::vector<std::vector<std::string>> runs = {
      {bin("PavrixMt"), "/?"}, {bin("PavrixEx"), "/?"}, {bin("PavrixUG")},
      {bin("PavrixMN")},       {bin("pavrix-svc")},     {bin("pavrix-svc"), "status", "Nenhum"}};
  for (const auto& argv : runs) {
    SCOPED_TRACE(argv.back());
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(nowhere, 0);
    const int expected = end_with_output_on(argv, nowhere);
    ::close(nowhere);
    ASSERT_GE(expected, 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::close(pipe_fds[0]);
    EXPECT_EQ(end_with_output_on(argv, pipe_fds[1]), expected) << "a negative code is a signal";
    ::close(pipe_fds[1]);
  }
  ::close(no_input);
}

TEST_F(InstallTest, BootStartsTheAutomaticServicesAndShutdownEndsThem) {
  // The monitor's ini beside it, on a port of its own; the executor runs without its server's
  // ini (its start checks keep failing and are retried, as a service does).
  pavrix_testing::WriteFileBytes(
      bin("PavrixMt.INI"),
      "[TCPMonitor]\r\nPortaTcp=" + std::to_string(pavrix_testing::FreeLoopbackPort()) + "\r\n");
  ProgramResult r = Installed("PavrixMt", {"/INSTALL", "/SILENT"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = Installed("PavrixEx", {"/install"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Instalacao ParvenkomExpurgo Ok.\n");
  const std::string server_log = dir_.File("server.log");
  r = Installed("pavrix-svc", {"install", "ParvenkomServidor", "--start", "demand", "--",
                               prefix() + "/libexec/parvenkom/PavrixSr", "--log", server_log});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  r = Installed("pavrix-svc", {"boot"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "service ParvenkomExpurgo running\nservice ParvenMon running\n") << r.err;
  EXPECT_EQ(StateOf("ParvenMon"), "4 running");
  EXPECT_EQ(StateOf("ParvenkomExpurgo"), "4 running");
  EXPECT_EQ(StateOf("ParvenkomServidor"), "1 stopped");
  EXPECT_FALSE(fs::exists(server_log));

  char day[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(day, sizeof day, "%Y/%m/%d", std::localtime(&now));
  const std::string monitor_log = prefix() + "/bin/" + day + "/ErrosMon.log";
  ASSERT_TRUE(service_testing::Eventually([&] {
    return fs::exists(monitor_log) &&
           pavrix_testing::ReadFileBytes(monitor_log).find("*** INICIO MONITOR ***") !=
               std::string::npos;
  }));
  // The executor makes its working folders in the temporary folder it was given: the test's.
  const char* temp = std::getenv("TMPDIR");
  ASSERT_NE(temp, nullptr);
  EXPECT_TRUE(service_testing::Eventually(
      [&] { return fs::is_directory(WorkingFoldersIn(temp).front() + "/Rx"); }));

  r = Installed("pavrix-svc", {"shutdown"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "service ParvenkomExpurgo stopped (shutdown)\n"
            "service ParvenMon stopped (shutdown)\n")
      << r.err;
  for (const char* service : {"ParvenMon", "ParvenkomExpurgo"}) {
    SCOPED_TRACE(service);
    const std::string status = Installed("pavrix-svc", {"status", service}).out;
    // Ended by itself, not found gone: the exit code is the service's own 0.
    EXPECT_NE(status.find("STATE: 1 stopped\n"), std::string::npos) << status;
    EXPECT_NE(status.find("WIN32_EXIT_CODE: 0\n"), std::string::npos) << status;
  }
  EXPECT_NE(pavrix_testing::ReadFileBytes(monitor_log).find("*** FINAL MONITOR ***"),
            std::string::npos);
}

}  // namespace
