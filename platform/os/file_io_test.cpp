// The primitives under the faults the system call table injects: interrupted calls, short writes,
// a full disk, a failed close, a rename across file systems.
#include "platform/os/file_io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/loop.h"
#include "platform/os/files.h"
#include "platform/os/folder_watch.h"
#include "platform/os/library.h"
#include "platform/os/stop_signals.h"
#include "platform/os/sys_calls.h"
#include "platform/os/test_faults.h"
#include "platform/testing/testing.h"

namespace platform {
namespace {

using pavrix_testing::ReadFileBytes;
using pavrix_testing::TempDir;
using pavrix_testing::WriteFileBytes;

// Each test starts with a cleared fault table and its own temporary folder. The call table from
// FaultyCalls is in force only after Inject installs it, and TearDown uninstalls it so that a
// failed assertion never leaves it in force for the next test.
class FileIoTest : public ::testing::Test {
 protected:
  // g_faults is shared by every test, so it is reset before each one.
  void SetUp() override { g_faults = Faults{}; }
  // The faults are set first, then put in force.
  void Inject() { scope_.emplace(calls_); }
  void TearDown() override { scope_.reset(); }

  TempDir dir_;
  // A test may replace single entries here, as write and inotify_init are replaced below, before
  // Inject puts the table in force.
  SysCalls calls_ = FaultyCalls();
  // Empty while the real calls are in force. Resetting it ends the injection, which the tests do
  // before checking files with unfaulted reads.
  std::optional<ScopedSysCalls> scope_;
};

TEST_F(FileIoTest, WritesAndReadsAreWholeThroughShortAndInterruptedCalls) {
  const std::string data = "0123456789abcdefghij";
  // With every second call interrupted, writes capped at 3 bytes and reads at 2, each 20-byte
  // append needs at least 7 writes and reading 40 bytes needs at least 20 reads. Both helpers must
  // therefore loop over short counts and EINTR.
  g_faults.eintr_every = 2;
  g_faults.write_max = 3;
  g_faults.read_max = 2;
  Inject();
  ASSERT_EQ(AppendToFile(dir_.File("f"), data, 0600), 0);
  ASSERT_EQ(AppendToFile(dir_.File("f"), data, 0600), 0) << "an append never empties the file";
  std::string read;
  ASSERT_TRUE(ReadFile(dir_.File("f"), &read));
  // More than five interruptions shows that the faults reached the calls, so the test did not pass
  // on undisturbed I/O.
  EXPECT_GT(g_faults.interrupted, 5);
  // The injection ends here, so the byte comparison and the stat below use real calls.
  scope_.reset();
  EXPECT_EQ(read, data + data);
  EXPECT_EQ(ReadFileBytes(dir_.File("f")), data + data);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("f").c_str(), &st), 0);
  // The file keeps the 0600 that was given to AppendToFile.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Inject();
  char buffer[64] = {};
  Descriptor fd = OpenFile(dir_.File("f"), O_RDONLY);
  ASSERT_TRUE(fd.valid());
  // With reads capped at 2 bytes, ReadFull needs at least 13 reads to gather 25 bytes.
  EXPECT_EQ(ReadFull(fd.get(), buffer, 25), 25);
  EXPECT_EQ(std::string(buffer, 25), (data + data).substr(0, 25));
  // The file holds 40 bytes and 25 were already read, so 15 remain: the short count is the result,
  // not a failure.
  EXPECT_EQ(ReadFull(fd.get(), buffer, sizeof buffer), 15) << "the end of the file ends the read";
}

// An append is whole or absent: what a full disk took of it is cut off again, so that the next
// record starts where the last whole one ended.
TEST_F(FileIoTest, AFullDiskAndAFailedCloseAreReported) {
  // room goes to enospc_after; -1 takes no bytes limit. expected is what AppendToFile returns, and
  // torn is what it reports through its last argument.
  struct Case {
    const char* name;
    long room;
    bool close_fails;
    std::size_t write_max;
    bool truncate_fails;
    int expected;
    const char* left;  // the file after the append of "twenty bytes of text"
    bool torn;
  };
  // Only when the cut also fails do the 7 bytes that fit ("twenty ") stay after "before\n". torn
  // is true only in that case.
  const Case cases[] = {
      {"the disk full at once", 0, false, 0, false, ENOSPC, "before\n", false},
      {"the disk full half way", 7, false, 0, false, ENOSPC, "before\n", false},
      {"the disk full half way, short writes", 7, false, 2, false, ENOSPC, "before\n", false},
      {"the disk full half way, the cut fails", 7, false, 0, true, ENOSPC, "before\ntwenty ", true},
      {"the close fails", -1, true, 0, false, EIO, "before\ntwenty bytes of text", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, named after it, so the cases share no content.
    WriteFileBytes(dir_.File(c.name), "before\n");
    // Cleared so that the previous case's faults do not carry over into this one.
    g_faults = Faults{};
    g_faults.enospc_after = c.room;
    g_faults.close_fails = c.close_fails;
    g_faults.write_max = c.write_max;
    g_faults.truncate_fails = c.truncate_fails;
    Inject();
    // Starts opposite to the expected value, so the check below passes only if AppendToFile wrote
    // it.
    bool torn = !c.torn;
    EXPECT_EQ(AppendToFile(dir_.File(c.name), "twenty bytes of text", 0600, &torn), c.expected);
    scope_.reset();
    EXPECT_EQ(torn, c.torn);
    EXPECT_EQ(ReadFileBytes(dir_.File(c.name)), c.left);
  }
}

TEST_F(FileIoTest, AWriteThatMovesNothingIsAFullDisk) {
  // Every write reports 0 bytes moved and no error. The test expects WriteAll to give up with
  // ENOSPC.
  calls_.write = [](int, const void*, std::size_t) -> ssize_t { return 0; };
  Inject();
  Descriptor fd = OpenFile(dir_.File("f"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd.valid());
  // Cleared so that the check sees the errno WriteAll set, not one left over.
  errno = 0;
  EXPECT_FALSE(WriteAll(fd.get(), "x"));
  EXPECT_EQ(errno, ENOSPC);
}

TEST_F(FileIoTest, AnExclusiveCreateTakesNeitherAnExistingFileNorALink) {
  WriteFileBytes(dir_.File("there"), "kept");
  // A link to a name that does not exist. The exclusive create must refuse it rather than create
  // the target through it.
  ASSERT_EQ(::symlink(dir_.File("target").c_str(), dir_.File("link").c_str()), 0);
  for (const char* name : {"there", "link"}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_FALSE(CreateExclusive(dir_.File(name), 0600).valid());
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(ReadFileBytes(dir_.File("there")), "kept");
  EXPECT_FALSE(EntryExists(dir_.File("target"))) << "nothing was created through the link";

  g_faults.eintr_every = 2;  // the open is interrupted once, then goes through
  Inject();
  // O_RDWR makes the new descriptor writable for the WriteAll below.
  Descriptor fd = CreateExclusive(dir_.File("new"), 0600, O_RDWR);
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(WriteAll(fd.get(), "made"));
  scope_.reset();
  EXPECT_EQ(ReadFileBytes(dir_.File("new")), "made");
}

TEST_F(FileIoTest, AMoveAcrossFileSystemsCopiesWholeOrLeavesTheSource) {
  struct Case {
    const char* name;
    long room;  // -1: no limit
    bool ok;
  };
  // At 4096 bytes a write, 100000 bytes take at least 25 writes. A room of 5000 bytes runs out
  // during the second write.
  const std::string data(100000, 'd');
  for (const Case& c : {Case{"room enough", -1, true}, Case{"the disk fills up", 5000, false}}) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so that the count at the end sees only this case's entries.
    TempDir dir;
    WriteFileBytes(dir.File("from"), data);
    g_faults = Faults{};
    // EXDEV from the rename sends MoveFileNoReplace to MoveAcrossFileSystems, which moves by
    // copying.
    g_faults.rename_error = EXDEV;
    g_faults.no_copy_range = true;
    g_faults.write_max = 4096;
    g_faults.eintr_every = 3;
    g_faults.enospc_after = c.room;
    Inject();
    const Status st = MoveFileNoReplace(dir.File("from"), dir.File("to"));
    scope_.reset();
    EXPECT_GT(g_faults.interrupted, 0);
    if (c.ok) {
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(ReadFileBytes(dir.File("to")), data);
      EXPECT_FALSE(EntryExists(dir.File("from")));
    } else {
      EXPECT_EQ(st.code(), kErrorDiskFull) << st.message();
      EXPECT_EQ(ReadFileBytes(dir.File("from")), data);
      EXPECT_FALSE(EntryExists(dir.File("to")));
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      names.push_back(e.path().filename().string());
    // Exactly one entry: the target on success or the source on failure, with no temporary name
    // beside it.
    EXPECT_EQ(names.size(), 1u) << "no temporary file is left";
  }
}

TEST_F(FileIoTest, AFolderWatchSeesNewEntriesAndTellsWhatItCannotWatch) {
  FolderWatch watch;
  ASSERT_TRUE(watch.Open());
  // follow_link is false, which is why the watch on a symbolic link further down is refused.
  const int wd = watch.Add(dir_.path(), IN_CREATE, /*follow_link=*/false);
  ASSERT_GE(wd, 0);
  WriteFileBytes(dir_.File("novo"), "x");
  ASSERT_EQ(::mkdir(dir_.File("pasta").c_str(), 0700), 0);
  std::vector<FolderWatch::Event> events;
  ASSERT_TRUE(watch.ReadEvents(&events));
  // The file event comes first, then the folder event, and only the folder carries IN_ISDIR.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].watch, wd);
  EXPECT_EQ(events[0].name, "novo");
  EXPECT_EQ(events[1].name, "pasta");
  EXPECT_NE(events[1].mask & IN_ISDIR, 0u);
  // All waiting events were consumed by the single ReadEvents call.
  EXPECT_EQ(watch.Unread(), 0);
  events.clear();
  EXPECT_TRUE(watch.ReadEvents(&events)) << "nothing waiting is no failure";
  EXPECT_TRUE(events.empty());

  errno = 0;
  EXPECT_LT(watch.Add(dir_.File("ausente"), IN_CREATE), 0);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(::symlink(dir_.path().c_str(), dir_.File("ligacao").c_str()), 0);
  // ligacao is a symbolic link to the watched folder. Without following links, the watch is
  // refused.
  EXPECT_LT(watch.Add(dir_.File("ligacao"), IN_CREATE, /*follow_link=*/false), 0);

  // The inotify_init call fails with EMFILE, the per-process descriptor limit. Open must report
  // failure and leave that errno.
  calls_.inotify_init = [](int) {
    errno = EMFILE;
    return -1;
  };
  Inject();
  FolderWatch refused;
  EXPECT_FALSE(refused.Open());
  EXPECT_EQ(errno, EMFILE);
}

TEST_F(FileIoTest, ALibraryLoadsByPathAndTellsWhyItDidNot) {
  LoadedLibrary lib;
  // The library at PAVRIX_TESTLIB_REGISTER must export DllRegisterServer for the symbol check
  // below.
  ASSERT_TRUE(lib.Load(PAVRIX_TESTLIB_REGISTER)) << lib.Error();
  EXPECT_NE(lib.Symbol("DllRegisterServer"), nullptr);
  EXPECT_EQ(lib.Symbol("NoSuchExport"), nullptr);
  EXPECT_TRUE(LibraryLoaded(PAVRIX_TESTLIB_REGISTER));
  lib.Close();
  // After Close the library no longer counts as loaded, so Close unloads it rather than only
  // dropping the handle.
  EXPECT_FALSE(LibraryLoaded(PAVRIX_TESTLIB_REGISTER));
  EXPECT_FALSE(lib.Load(dir_.File("ausente.so")));
  // The failure message names the path that could not be loaded.
  EXPECT_NE(lib.Error().find("ausente.so"), std::string::npos) << lib.Error();
  EXPECT_FALSE(lib.Loaded());
}

TEST_F(FileIoTest, AStopSignalRunsTheCallbackOnTheLoop) {
  MessageLoop& loop = MessageLoop::Current();
  std::atomic<int> stops{0};
  {
    // The callback runs only when the loop processes messages, not inside the signal handler.
    StopSignalWatch watch(loop, [&] { ++stops; });
    ASSERT_TRUE(watch.Installed());
    EXPECT_FALSE(StopSignalArrived());
    ASSERT_EQ(::raise(SIGTERM), 0);
    // Known at once, though the loop that runs the callback has not run.
    EXPECT_TRUE(StopSignalArrived());
    EXPECT_EQ(stops, 0);
    // Turning the loop at most 1000 times keeps a lost signal from hanging the test. Exactly one
    // stop must result.
    for (int i = 0; i < 1000 && stops == 0; ++i) loop.ProcessMessages();
    EXPECT_EQ(stops, 1);
  }
  // The watch was destroyed at the closing brace, so the action for SIGTERM is read after it is
  // gone.
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "the default action is back";
}

// A hangup runs its own callback and stops nothing; Ctrl-C is a stop; the actions from before the
// watch come back after it.
TEST_F(FileIoTest, AHangupIsNoStopAndTheActionsFromBeforeComeBack) {
  MessageLoop& loop = MessageLoop::Current();
  // SIGHUP is set to ignored first, so the test can tell a restored earlier action apart from the
  // default.
  ASSERT_NE(std::signal(SIGHUP, SIG_IGN), SIG_ERR);
  std::atomic<int> stops{0}, hangups{0};
  {
    StopSignalWatch watch(
        loop, [&] { ++stops; }, [&] { ++hangups; });
    ASSERT_TRUE(watch.Installed());
    ASSERT_EQ(::raise(SIGHUP), 0);
    for (int i = 0; i < 1000 && hangups == 0; ++i) loop.ProcessMessages();
    EXPECT_EQ(hangups, 1);
    EXPECT_EQ(stops, 0);
    EXPECT_FALSE(StopSignalArrived());
    ASSERT_EQ(::raise(SIGINT), 0);
    for (int i = 0; i < 1000 && stops == 0; ++i) loop.ProcessMessages();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(hangups, 1);
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN) << "the action from before is back";
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);

  // Without a stop, Ctrl-C and SIGTERM keep their action: a console tool ends on them.
  {
    // An empty stop callback asks for hangups only.
    StopSignalWatch hangups_only(loop, {}, [&] { ++hangups; });
    ASSERT_TRUE(hangups_only.Installed());
    for (int signal : {SIGINT, SIGTERM}) {
      ASSERT_EQ(::sigaction(signal, nullptr, &now), 0);
      EXPECT_EQ(now.sa_handler, SIG_DFL) << signal;
    }
    ASSERT_EQ(::raise(SIGHUP), 0);
    // Waits until hangups moves from 1 to 2.
    for (int i = 0; i < 1000 && hangups == 1; ++i) loop.ProcessMessages();
    EXPECT_EQ(hangups, 2);
  }
  // Puts the default back, so that later tests do not inherit SIG_IGN.
  ASSERT_NE(std::signal(SIGHUP, SIG_DFL), SIG_ERR);
}

// Under the policy a write to a pipe whose reader has gone fails with EPIPE and a hangup ends
// nothing; a program started from there has the default actions again. In a child, so that this
// process keeps its own.
TEST(ProcessSignalPolicyTest, BrokenPipesAndHangupsEndNothingAndChildrenGetTheDefaults) {
  // The policy is set in a forked child, so this process's signal actions stay as they were.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit codes 10 to 15 name the step that failed. The message below shows them when the
    // child was not killed by a signal.
    if (!SetProcessSignalPolicy()) ::_exit(10);
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(11);
    ::close(fds[0]);
    // The read end is closed, so under the policy the write must fail with EPIPE instead of ending
    // the child.
    if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) ::_exit(12);
    // Under the policy, neither a raised SIGHUP nor a raised SIGPIPE may end the child.
    if (::raise(SIGHUP) != 0 || ::raise(SIGPIPE) != 0) ::_exit(13);
    ::execl("/bin/sh", "sh", "-c", "kill -PIPE $$; exit 14", static_cast<char*>(nullptr));
    ::_exit(15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The shell sends itself SIGPIPE after the exec. Only if that signal ends it is the child
  // signaled; otherwise it exits with 14.
  ASSERT_TRUE(WIFSIGNALED(status)) << "ended with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGPIPE) << "the program started gets the default action";
}

}  // namespace
}  // namespace platform
