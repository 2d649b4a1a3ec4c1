/*
 * Tests spawning, program lookup and the shell open functions by running programs under /bin and
 * small scripts written into a temporary folder. Every ProcessTest ends by waiting for no pending
 * detached children and by comparing the open descriptor count with the count taken at setup. Each
 * test thus also checks that no child stays unreaped and no descriptor leaks. Children report back
 * through files that the tests poll for with Eventually. The opener tests make the temporary
 * folder the only PATH entry and the app folder, holding a script that records what it is handed.
 */
#include "platform/os/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/os/paths.h"
#include "platform/os/shell_open.h"
#include "platform/os/system_error.h"
#include "platform/testing/testing.h"

namespace platform {
namespace {

using pavrix_testing::TempDir;

// The state field sits two characters after the last ')', because the command name in parentheses
// may hold ')' or spaces. Example: in "123 (sh) Z" the ')' is at 7 and 'Z' at 9. A missing file
// means the pid is gone.
bool IsZombieOrGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A zombie keeps its /proc entry, so this turns true only after the child has been reaped.
bool Gone(pid_t pid) { return !std::ifstream("/proc/" + std::to_string(pid) + "/stat"); }

// Polls cond for up to 10 s; children end in milliseconds, the bound only keeps a broken test
// finite.
template <typename Cond>
bool Eventually(Cond cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check after the loop, so a condition that turns true during the final sleep still
  // passes.
  return cond();
}

void MakeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  pavrix_testing::WriteFileBytes(path, bytes);
  // ASSERT_EQ in a void helper returns only from the helper, but the failure still marks the test
  // failed.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class ProcessTest : public ::testing::Test {
 protected:
  // Runs after each test body, so every test also checks that its detached children were reaped
  // and no pidfd was left open.
  void TearDown() override {
    EXPECT_TRUE(Eventually([] { return PendingDetachedChildren() == 0; }))
        << "a detached child was not reaped";
    EXPECT_EQ(pavrix_testing::OpenFdCount(), fds_at_start_) << "a descriptor leaked";
  }
  // The reaper's own wake-up descriptor lives for the whole process; make it before counting.
  int fds_at_start_ = (PendingDetachedChildren(), pavrix_testing::OpenFdCount());
  TempDir dir_;
};

// Each case runs through both Spawn and SpawnDetached, so both must give the same code and a
// failed Spawn must leave the Process invalid.
TEST_F(ProcessTest, StartFailuresCarryTheSystemCodes) {
  MakeFile(dir_.File("data.txt"), "not a program\n", 0644);
  // Has execute bits but its contents are no program, so the start fails with the bad-format code.
  MakeFile(dir_.File("garbage"),
           std::string("\x7f"
                       "ELF garbage",
                       12),
           0755);
  ASSERT_EQ(mkdir(dir_.File("folder").c_str(), 0755), 0);
  struct Case {
    std::string program;
    int code;
  };
  // The bare name goes through the PATH search and fails there; "" fails before any search.
  const Case cases[] = {
      {dir_.File("missing"), kErrorFileNotFound},
      {dir_.File("no-such-folder/prog"), kErrorPathNotFound},
      {"pavrix-no-such-program-anywhere", kErrorFileNotFound},
      {dir_.File("data.txt"), kErrorAccessDenied},  // not executable
      {dir_.File("folder"), kErrorAccessDenied},
      {dir_.File("garbage"), kErrorBadFormat},  // executable, but no program
      {"", kErrorFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Process p;
    EXPECT_EQ(Spawn({{c.program}, ""}, &p), c.code);
    EXPECT_FALSE(p.valid()) << "the process record must stay untouched";
    EXPECT_EQ(SpawnDetached({{c.program}, ""}), c.code);
  }
}

TEST_F(ProcessTest, AMissingWorkingFolderFailsBeforeStarting) {
  // The working folder is checked before posix_spawn, so nothing is started.
  EXPECT_EQ(SpawnDetached({{"/bin/true"}, dir_.File("nowhere")}), kErrorDirectory);
}

TEST_F(ProcessTest, WaitingReturnsTheExitCode) {
  // The codes cover both ends of the exit status range, 0 and 255.
  for (int code : {0, 1, 7, 255}) {
    SCOPED_TRACE(code);
    int exit_code = -1;
    ASSERT_EQ(SpawnAndWait({{"/bin/sh", "-c", "exit " + std::to_string(code)}, ""}, &exit_code), 0);
    EXPECT_EQ(exit_code, code);
  }
  int exit_code = -1;
  // The shell kills itself with SIGKILL, so the expected code is 128 + 9 = 137.
  ASSERT_EQ(SpawnAndWait({{"/bin/sh", "-c", "kill -9 $$"}, ""}, &exit_code), 0);
  EXPECT_EQ(exit_code, 128 + 9);
}

// A 30 s sleep must still run through Wait(0) and Wait(5); SIGTERM then ends it, and the code
// becomes 128 plus that signal's number.
TEST_F(ProcessTest, ABoundedWaitReportsARunningProcess) {
  Process p;
  ASSERT_EQ(Spawn({{"/bin/sleep", "30"}, ""}, &p), 0);
  EXPECT_FALSE(p.Wait(0));
  EXPECT_FALSE(p.Wait(5));
  EXPECT_EQ(p.ExitCode(), kStillActive);
  kill(p.pid(), SIGTERM);
  EXPECT_TRUE(p.Wait(-1));
  EXPECT_TRUE(p.ExitCodeKnown());
  EXPECT_EQ(p.ExitCode(), 128 + SIGTERM);
}

TEST_F(ProcessTest, ADetachedProgramLeavesNoZombie) {
  Process p;
  ASSERT_EQ(Spawn({{"/bin/true"}, ""}, &p), 0);
  pid_t pid = p.pid();
  p.Detach();
  EXPECT_FALSE(p.valid());
  // Gone instead of IsZombieOrGone: the child must be reaped, not just ended.
  EXPECT_TRUE(Eventually([&] { return Gone(pid); })) << "pid " << pid << " left behind";
}

TEST_F(ProcessTest, DroppingAProcessObjectDetachesIt) {
  pid_t pid = 0;
  {
    Process p;
    ASSERT_EQ(Spawn({{"/bin/sh", "-c", "exit 3"}, ""}, &p), 0);
    pid = p.pid();
  }
  // Leaving the scope destroys p while the child may still run, which sends it through Reset and
  // Detach to the reaper.
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
}

// mine is never detached, so the reaper must leave it alone while reaping five detached children;
// once mine is a zombie or gone and the reaper is idle, Wait must still collect status 5.
TEST_F(ProcessTest, TheReaperNeverTakesAnotherWaitersChild) {
  Process mine;
  ASSERT_EQ(Spawn({{"/bin/sh", "-c", "exit 5"}, ""}, &mine), 0);
  // While detached children come and go, the waited child keeps its status for its waiter.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(SpawnDetached({{"/bin/true"}, ""}), 0);
  EXPECT_TRUE(Eventually([&] { return IsZombieOrGone(mine.pid()); }));
  EXPECT_TRUE(Eventually([] { return PendingDetachedChildren() == 0; }));
  ASSERT_TRUE(mine.Wait(-1));
  EXPECT_TRUE(mine.ExitCodeKnown());
  EXPECT_EQ(mine.ExitCode(), 5);
}

// Equal getcwd results before and after show the chdir happened only in the child; the expected
// pwd output is the folder's resolved path.
TEST_F(ProcessTest, TheChildRunsInItsWorkingFolderAndOursStays) {
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  int exit_code = -1;
  ASSERT_EQ(SpawnAndWait({{"/bin/sh", "-c", "pwd > here.txt"}, dir_.path()}, &exit_code), 0);
  EXPECT_EQ(exit_code, 0);
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
  char* real = realpath(dir_.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(pavrix_testing::ReadFileBytes(dir_.File("here.txt")), std::string(real) + "\n");
  free(real);
}

// sh -c takes the word after the script as $0, so the checked arguments start at $1. Brackets make
// an empty argument visible as [], and any quoting, expansion or backslash change on the way would
// alter the output.
TEST_F(ProcessTest, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> args = {"a b", "", "\"q\"", "back\\slash\\", "$HOME", "*"};
  std::vector<std::string> argv = {
      "/bin/sh", "-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > out.txt", "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  int exit_code = -1;
  ASSERT_EQ(SpawnAndWait({argv, dir_.path()}, &exit_code), 0);
  EXPECT_EQ(pavrix_testing::ReadFileBytes(dir_.File("out.txt")),
            "[a b][][\"q\"][back\\slash\\][$HOME][*]");
}

// A program a service starts is not that service: whichever manager started this process, the
// variables that name the service never reach the child; everything else does.
TEST_F(ProcessTest, TheChildNeverInheritsTheServiceIdentity) {
  const std::vector<std::string> identity = {"PAVRIX_SERVICE_NAME",
                                             "PAVRIX_SERVICE_DIR",
                                             "PAVRIX_SERVICE_ARGC",
                                             "PAVRIX_SERVICE_ARG0",
                                             "PAVRIX_SERVICE_ARG12",
                                             "NOTIFY_SOCKET",
                                             "WATCHDOG_PID",
                                             "WATCHDOG_USEC",
                                             "LISTEN_PID",
                                             "LISTEN_FDS",
                                             "LISTEN_FDNAMES",
                                             "INVOCATION_ID",
                                             "JOURNAL_STREAM",
                                             "RUNTIME_DIRECTORY",
                                             "STATE_DIRECTORY",
                                             "CACHE_DIRECTORY",
                                             "LOGS_DIRECTORY",
                                             "CONFIGURATION_DIRECTORY",
                                             "MONITOR_SERVICE_RESULT",
                                             "MONITOR_EXIT_STATUS",
                                             "MAINPID",
                                             "MANAGERPID"};
  // Names that share a prefix or part of a name with identity names must still pass, so the filter
  // matches whole names only.
  const std::vector<std::string> kept = {"PAVRIX_SERVICE_MANAGER", "PAVRIX_SERVICES",
                                         "PAVRIX_PLATFORM_DIR",    "SERVICE_NAME",
                                         "NOTIFY_SOCKET_OLD",      "XMAINPID"};
  // Each ScopedEnv is held in set until the test ends, so both children see every variable.
  std::vector<std::unique_ptr<pavrix_testing::ScopedEnv>> set;
  for (const auto* names : {&identity, &kept}) {
    for (const std::string& name : *names) {
      set.push_back(std::make_unique<pavrix_testing::ScopedEnv>(name, "v-" + name));
    }
  }
  int exit_code = -1;
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached);
    const std::string out = dir_.File(detached ? "detached.txt" : "waited.txt");
    // The shell writes a .new file and renames it, so the detached case, which only polls for the
    // file to exist, never reads it half-written.
    const SpawnRequest env_to_file{
        {"/bin/sh", "-c", "env > " + out + ".new && mv " + out + ".new " + out}, ""};
    if (detached) {
      ASSERT_EQ(SpawnDetached(env_to_file), 0);
      ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(out); }));
    } else {
      ASSERT_EQ(SpawnAndWait(env_to_file, &exit_code), 0);
      ASSERT_EQ(exit_code, 0);
    }
    // The leading newline lets every name be matched as "\nNAME=", including the first line, and
    // keeps one name from matching inside another.
    const std::string env = "\n" + pavrix_testing::ReadFileBytes(out);
    for (const std::string& name : identity) {
      EXPECT_EQ(env.find("\n" + name + "="), std::string::npos) << name;
    }
    for (const std::string& name : kept) {
      EXPECT_NE(env.find("\n" + name + "=v-" + name + "\n"), std::string::npos) << name;
    }
  }
}

TEST_F(ProcessTest, BareNamesAreFoundInTheAppFolderFirstAndExeFallsBack) {
  MakeFile(dir_.File("PavrixTool"), "#!/bin/sh\necho app > \"$1\"\n", 0755);
  // The temporary folder becomes the app folder, which is searched before PATH.
  ScopedAppFolder app(dir_.path());
  int error = 0;
  EXPECT_EQ(ResolveProgram("PavrixTool", &error), dir_.File("PavrixTool"));
  // An upper-case ".EXE" and a full path ending in ".exe" both fall back to the script without the
  // suffix.
  EXPECT_EQ(ResolveProgram("PavrixTool.EXE", &error), dir_.File("PavrixTool"));
  EXPECT_EQ(ResolveProgram(dir_.File("PavrixTool.exe"), &error), dir_.File("PavrixTool"));
  std::string sh = ResolveProgram("sh", &error).value_or("");
  // sh is not in the app folder, so it must come from a PATH entry.
  EXPECT_TRUE(sh.size() > 3 && sh.compare(sh.size() - 3, 3, "/sh") == 0) << sh;  // then PATH
  EXPECT_FALSE(ResolveProgram("pavrix-none", &error).has_value());
  EXPECT_EQ(error, kErrorFileNotFound);
  int exit_code = -1;
  // The script writes "app" to the file named by its first argument, proving the app-folder copy
  // ran.
  ASSERT_EQ(SpawnAndWait({{"PavrixTool.exe", dir_.File("out.txt")}, ""}, &exit_code), 0);
  EXPECT_EQ(pavrix_testing::ReadFileBytes(dir_.File("out.txt")), "app\n");
}

TEST_F(ProcessTest, StoredBackslashPathsAreTakenAsFolders) {
  ASSERT_EQ(mkdir(dir_.File("bin").c_str(), 0755), 0);
  MakeFile(dir_.File("bin/tool"), "#!/bin/sh\nexit 4\n", 0755);
  std::string stored = dir_.path() + "\\bin\\tool";
  int exit_code = -1;
  // Exit 4 proves the script at the backslash path ran; a missing folder along such a path must
  // give path-not-found.
  ASSERT_EQ(SpawnAndWait({{stored}, ""}, &exit_code), 0);
  EXPECT_EQ(exit_code, 4);
  EXPECT_EQ(SpawnDetached({{dir_.path() + "\\nope\\tool"}, ""}), kErrorPathNotFound);
}

TEST_F(ProcessTest, ShellOpenRunsScriptsInTheirFolderWithoutWaiting) {
  // The .bat file has no execute bits, yet it must run in the given folder, where ran.txt then
  // appears; success is any result above 32.
  MakeFile(dir_.File("PavrixUG.bat"), "echo ran > ran.txt\n", 0644);  // not executable: sh reads it
  EXPECT_GT(ShellOpenProgram(dir_.File("PavrixUG.bat"), dir_.path()), 32);
  EXPECT_TRUE(Eventually([&] { return access(dir_.File("ran.txt").c_str(), F_OK) == 0; }));
  EXPECT_EQ(ShellOpenProgram(dir_.File("missing.bat"), dir_.path()), kErrorFileNotFound);
  EXPECT_EQ(ShellOpenProgram(dir_.File("nowhere/x.bat"), dir_.path()), kErrorPathNotFound);
  EXPECT_EQ(ShellOpenProgram("", dir_.path()), kErrorFileNotFound);
}

// An opener on PATH (and nothing else there) that records what it was handed.
class ShellOpenerTest : public ProcessTest {
 protected:
  ShellOpenerTest() {
    // The script appends its first argument as one line to opened.txt.
    MakeFile(dir_.File("xdg-open"),
             "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + dir_.File("opened.txt") + "\n", 0755);
  }
  // Waits for a whole line: the shell creates the file before its printf writes to it.
  std::string Opened() const {
    const std::string log = dir_.File("opened.txt");
    std::string text;
    // On timeout, Opened returns whatever was read, and the caller's EXPECT_EQ shows it.
    Eventually([&] {
      if (access(log.c_str(), F_OK) != 0) return false;
      text = pavrix_testing::ReadFileBytes(log);
      return !text.empty() && text.back() == '\n';
    });
    return text;
  }
  // PATH holds only the temporary folder, so the opener found is this script.
  pavrix_testing::ScopedEnv path_{"PATH", dir_.path()};
  ScopedAppFolder app_{dir_.path()};
};

TEST_F(ShellOpenerTest, AnAddressGoesToTheOpenerAndNeedsOne) {
  EXPECT_GT(ShellOpenDocument("https://example.invalid/a b", ""), 32);
  EXPECT_EQ(Opened(), "https://example.invalid/a b\n");
  // Removing the opener must turn both kinds of open into no-association.
  ASSERT_EQ(unlink(dir_.File("xdg-open").c_str()), 0);
  // With no opener the result is "no association", never a shell.
  EXPECT_EQ(ShellOpenDocument("https://example.invalid/", ""), kShellNoAssociation);
  EXPECT_EQ(ShellOpenProgram("https://example.invalid/", ""), kShellNoAssociation);
}

TEST_F(ShellOpenerTest, ADocumentIsHandedToTheOpenerAndNeverRunWhateverItsMode) {
  // Each would leave ran.txt if it were run.
  const std::string script = "#!/bin/sh\necho ran > " + dir_.File("ran.txt") + "\n";
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
  };
  // Each case is a file that must be handed to the opener, never run, even with execute bits or a
  // script-like name.
  const Case cases[] = {
      {"pavrixcl.HLP", script, 0755},
      {"ajuda.bat", script, 0755},  // named like a script: still a document here
      {"ajuda.bin",
       "\x7f"
       "ELF\x02\x01\x01 not a program",
       0777},
      {"leia.txt", script, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile(dir_.File(c.name), c.bytes, c.mode);
    (void)unlink(dir_.File("opened.txt").c_str());
    EXPECT_GT(ShellOpenDocument(dir_.File(c.name), ""), 32);
    EXPECT_EQ(Opened(), dir_.File(c.name) + "\n");
    // Waiting for the detached opener to be reaped keeps cases from overlapping.
    EXPECT_TRUE(Eventually([] { return PendingDetachedChildren() == 0; }));
    EXPECT_NE(access(dir_.File("ran.txt").c_str(), F_OK), 0) << "the document was run";
  }
  // Relative to the folder given, and missing files as the system reports them.
  (void)unlink(dir_.File("opened.txt").c_str());
  // A relative name is resolved against the given folder, so the opener receives the full path.
  EXPECT_GT(ShellOpenDocument("leia.txt", dir_.path()), 32);
  EXPECT_EQ(Opened(), dir_.File("leia.txt") + "\n");
  EXPECT_EQ(ShellOpenDocument(dir_.File("missing.hlp"), ""), kErrorFileNotFound);
  EXPECT_EQ(ShellOpenDocument(dir_.File("nowhere/x.hlp"), ""), kErrorPathNotFound);
  EXPECT_EQ(ShellOpenDocument("", ""), kErrorFileNotFound);
}

TEST_F(ShellOpenerTest, AProgramStartRunsAnExecutableAndHandsOtherFilesOn) {
  MakeFile(dir_.File("tool"), "#!/bin/sh\necho ran > " + dir_.File("ran.txt") + "\n", 0755);
  EXPECT_GT(ShellOpenProgram(dir_.File("tool"), ""), 32);
  EXPECT_TRUE(Eventually([&] { return access(dir_.File("ran.txt").c_str(), F_OK) == 0; }));
  MakeFile(dir_.File("leia.txt"), "text", 0644);
  EXPECT_GT(ShellOpenProgram(dir_.File("leia.txt"), ""), 32);
  EXPECT_EQ(Opened(), dir_.File("leia.txt") + "\n");
}

// A relative name that looks like an option ("-v") reaches the opener and the shell as a path;
// the opener's own refusal (no program for the document) is a failure, not a success.
TEST_F(ShellOpenerTest, ANameIsNeverAnOptionAndWhatNothingOpensFails) {
  // As the real opener does: an option it does not know is a syntax error.
  MakeFile(dir_.File("xdg-open"),
           "#!/bin/sh\ncase \"$1\" in -*) exit 1;; esac\nprintf '%s\\n' \"$1\" >> " +
               dir_.File("opened.txt") + "\n",
           0755);
  // Files named like options, one a script without execute bits.
  MakeFile(dir_.File("-v"), "text", 0644);
  MakeFile(dir_.File("-x.sh"), "echo ran > " + dir_.File("ran.txt") + "\n", 0644);
  const std::filesystem::path before = std::filesystem::current_path();
  // The relative names resolve against the test process's folder; it is restored right after the
  // two calls, so later tests run in the original folder.
  std::filesystem::current_path(dir_.path());
  const std::string here = std::filesystem::current_path().string();
  EXPECT_GT(ShellOpenDocument("-v", ""), 32);
  EXPECT_GT(ShellOpenProgram("-x.sh", ""), 32);
  std::filesystem::current_path(before);
  // The opener got the absolute path, which never starts with a dash.
  EXPECT_EQ(Opened(), here + "/-v\n");
  EXPECT_TRUE(Eventually([&] { return access(dir_.File("ran.txt").c_str(), F_OK) == 0; }));

  MakeFile(dir_.File("leia.txt"), "text", 0644);
  struct Case {
    int opener_exit;
    int result;
  };
  // Each pass rewrites the opener to exit with the given code; leia.txt exists, so only the
  // opener's exit status decides the result.
  for (const Case c :
       {Case{3, kShellNoAssociation}, Case{4, kShellNoAssociation}, Case{2, kErrorFileNotFound}}) {
    SCOPED_TRACE(c.opener_exit);
    MakeFile(dir_.File("xdg-open"), "#!/bin/sh\nexit " + std::to_string(c.opener_exit) + "\n",
             0755);
    EXPECT_EQ(ShellOpenDocument(dir_.File("leia.txt"), ""), c.result);
    EXPECT_EQ(ShellOpenProgram(dir_.File("leia.txt"), ""), c.result);
  }
}

}  // namespace
}  // namespace platform
