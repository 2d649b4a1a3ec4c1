// The per-test isolation, seen from outside: this program runs its own probes (disabled here,
// so that only the outer test starts them) in one process, with an exported platform folder and
// a temporary folder of the outer test's, and checks what each probe saw and what was left.
#include "platform/testing/isolation.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/testing.h"

extern char** environ;

namespace {

using pavrix_testing::ReadFileBytes;
using pavrix_testing::WriteFileBytes;

int g_state_of_the_process = 0;
const bool kResetsTheState =
    pavrix_testing::ResetBeforeEachTest([] { g_state_of_the_process = 0; });

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Where the outer test wants the probes to record what they saw.
std::string Record() { return Env("PAVRIX_ISOLATION_RECORD"); }

TEST(DISABLED_IsolationProbe, FirstLeavesStateBehind) {
  ASSERT_TRUE(kResetsTheState);
  EXPECT_EQ(g_state_of_the_process, 0);
  g_state_of_the_process = 1;
  const std::string platform_dir = Env("PAVRIX_PLATFORM_DIR");
  std::filesystem::create_directories(platform_dir);
  WriteFileBytes(platform_dir + "/left-behind", "x");
  pavrix_testing::TempDir dir;
  WriteFileBytes(dir.File("f"), "x");
  // A program the test starts makes its working folder in the temporary folder, and leaves it.
  const std::string temp = Env("TMPDIR");
  EXPECT_EQ(std::system("mkdir \"${TMPDIR:-/tmp}/~ProgramTmp\""), 0);
  EXPECT_TRUE(std::filesystem::is_directory(temp + "/~ProgramTmp"));
  WriteFileBytes(Record(), platform_dir + "\n" + Env("PAVRIX_EVENTLOG_FILE") + "\n" + temp + "\n" +
                               pavrix_testing::SharedTempFolder() + "\n");
}

TEST(DISABLED_IsolationProbe, SecondStartsAfresh) {
  EXPECT_EQ(g_state_of_the_process, 0) << "the reset ran before this test";
  const std::string first = ReadFileBytes(Record());
  const std::string platform_dir = Env("PAVRIX_PLATFORM_DIR");
  const std::string event_log = Env("PAVRIX_EVENTLOG_FILE");
  EXPECT_EQ(first.find(platform_dir + "\n"), std::string::npos) << first;
  EXPECT_EQ(first.find(event_log + "\n"), std::string::npos) << first;
  EXPECT_EQ(first.find(Env("TMPDIR") + "\n"), std::string::npos) << first;
  EXPECT_FALSE(std::filesystem::exists(first.substr(0, first.find('\n'))))
      << "the first test's folder is removed after it";
}

TEST(DISABLED_IsolationProbe, ThreadsafeDeathTestLeavesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The child is a new run of the program, which ends without its destructors.
        pavrix_testing::TempDir dir;
        WriteFileBytes(dir.File("boxes.log"), "x");
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

// Runs this program with `args` and the environment changed by `env` ("NAME=value").
int RunSelf(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> strings = {"/proc/self/exe"};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& changed : env) replaced |= changed.rfind(name + "=", 0) == 0;
    if (!replaced) environment.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& s : environment) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Isolation, EachTestOfOneProcessHasItsOwnFoldersWhateverTheEnvironmentSaysAndNothingStays) {
  pavrix_testing::TempDir outer;
  const std::string tmp = outer.File("tmp");
  std::filesystem::create_directory(tmp);
  const std::string record = outer.File("record");
  const std::string exported = outer.File("exported");
  const int rc = RunSelf(
      {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_IsolationProbe.*"},
      {"TMPDIR=" + tmp, "PAVRIX_PLATFORM_DIR=" + exported,
       "PAVRIX_EVENTLOG_FILE=" + outer.File("events"), "PAVRIX_ISOLATION_RECORD=" + record});
  EXPECT_EQ(rc, 0) << "a probe failed; run this program with --gtest_also_run_disabled_tests "
                      "--gtest_filter=DISABLED_IsolationProbe.* to see it";
  ASSERT_TRUE(std::filesystem::exists(record)) << "the first probe did not run";
  std::vector<std::string> seen;  // platform folder, event log, TMPDIR, shared temporary folder
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) seen.push_back(line);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].rfind(tmp + "/", 0), 0u) << "in the temporary folder";
  EXPECT_EQ(seen[2].rfind(tmp + "/", 0), 0u) << "a temporary folder of the test's own";
  EXPECT_FALSE(std::filesystem::exists(seen[2])) << "removed with the test's folder";
  EXPECT_EQ(seen[3], tmp);
  EXPECT_FALSE(std::filesystem::exists(exported)) << "the exported platform folder is not used";
  EXPECT_FALSE(std::filesystem::exists(outer.File("events")));
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "a test left something in the temporary folder";
}

}  // namespace
