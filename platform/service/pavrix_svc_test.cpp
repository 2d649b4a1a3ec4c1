#include <gtest/gtest.h>

#include "platform/service/test_process.h"
#include "platform/testing/testing.h"

namespace {

using service_testing::BuiltProgram;
using service_testing::ProgramResult;

class PavrixSvcTest : public ::testing::Test {
 protected:
  ProgramResult Tool(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), BuiltProgram("pavrix-svc"));
    return service_testing::RunProgram(args, input, {"PAVRIX_PLATFORM_DIR=" + dir_.path()});
  }
  void TearDown() override {
    (void)Tool({"stop", "Demo"});
    (void)Tool({"remove", "Demo"});
  }
  pavrix_testing::TempDir dir_;
};

TEST_F(PavrixSvcTest, InstallsStartsReportsStopsAndRemovesAService) {
  auto r =
      Tool({"install", "Demo", "--display", "Parvenkom Servidor", "--start", "demand", "--account",
            "svcuser", "--password-stdin", "--", BuiltProgram("platform_service_test_service")},
           "hunter2-secret\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  r = Tool({"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Demo"), std::string::npos);
  EXPECT_NE(r.out.find("stopped"), std::string::npos);
  EXPECT_NE(r.out.find("Parvenkom Servidor"), std::string::npos);

  r = Tool({"status", "demo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("STATE: 1 stopped"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("START_TYPE: on demand"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ACCOUNT: svcuser"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);

  // Not started: the account is someone else's unless we run as root with that user present.
  ASSERT_EQ(Tool({"remove", "Demo"}).exit_code, 0);
  ASSERT_EQ(
      Tool({"install", "Demo", "--", BuiltProgram("platform_service_test_service")}).exit_code, 0);

  r = Tool({"start", "Demo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("service Demo running"), std::string::npos);
  r = Tool({"status", "Demo"});
  EXPECT_NE(r.out.find("STATE: 4 running"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CONTROLS_ACCEPTED: stop, pause/continue, shutdown"), std::string::npos)
      << r.out;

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
  r = Tool({"status", "Demo"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_NE(r.err.find("service Demo is not installed"), std::string::npos) << r.err;
}

TEST_F(PavrixSvcTest, BadInputGetsAClearMessageAndItsExitCode) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{}, 2, "usage:"},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"status"}, 2, "status needs a service name"},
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
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = Tool(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(PavrixSvcTest, AStartOfAMissingProgramNamesItAndLeavesTheServiceStopped) {
  ASSERT_EQ(Tool({"install", "Demo", "--", dir_.File("gone")}).exit_code, 0);
  auto r = Tool({"start", "Demo"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(dir_.File("gone")), std::string::npos) << r.err;
  EXPECT_NE(Tool({"status", "Demo"}).out.find("STATE: 1 stopped"), std::string::npos);
}

TEST_F(PavrixSvcTest, AnUnusablePlatformFolderMeansNoManager) {
  pavrix_testing::WriteFileBytes(dir_.File("file"), "");
  auto r = service_testing::RunProgram({BuiltProgram("pavrix-svc"), "list"}, "",
                                       {"PAVRIX_PLATFORM_DIR=" + dir_.File("file")});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("cannot open the service manager"), std::string::npos) << r.err;
}

}  // namespace
