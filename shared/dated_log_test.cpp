#include "shared/dated_log.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/core/clock.h"
#include "platform/os/event_log.h"
#include "platform/os/sys_calls.h"
#include "platform/testing/testing.h"

namespace shared {
namespace {

using pavrix_testing::ReadFileBytes;
using pavrix_testing::TempDir;
using pavrix_testing::WriteFileBytes;

TEST(DatedLogTest, LinesAreAppendedDatedWithTheProgramsLineEndAndMode) {
  TempDir dir;
  platform::ManualClock clock(platform::EncodeDateTime({2024, 3, 5, 14, 7, 9, 0}));
  platform::ScopedClock scoped(clock);
  EXPECT_EQ(DatedLine("texto", clock.Now()), "05/03/2024 14:07:09 - texto");

  WriteFileBytes(dir.File("log.txt"), "antes\n");
  ASSERT_EQ(AppendDatedLine(dir.File("log.txt"), "um", "\n", 0640), 0);
  ASSERT_EQ(AppendDatedLine(dir.File("log.txt"), "dois", "\r\n", 0640), 0);
  EXPECT_EQ(ReadFileBytes(dir.File("log.txt")),
            "antes\n05/03/2024 14:07:09 - um\n05/03/2024 14:07:09 - dois\r\n");

  ASSERT_EQ(AppendDatedLine(dir.File("novo.txt"), "x", "\n", 0640), 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("novo.txt").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
}

TEST(DatedLogTest, AFailedAppendTellsItsErrno) {
  TempDir dir;
  EXPECT_EQ(AppendDatedLine(dir.File("sem/pasta.txt"), "x", "\n", 0640), ENOENT);

  platform::SysCalls full = platform::RealSysCalls();
  full.write = [](int, const void*, std::size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  platform::ScopedSysCalls scope(full);
  EXPECT_EQ(AppendDatedLine(dir.File("cheio.txt"), "x", "\n", 0640), ENOSPC);
}

// The disk of the tests' log files (those named *.log; the event log is not one): a write takes
// at most `room` more bytes (-1: no limit); a truncation fails when `cut_fails` is set.
long g_room = -1;
bool g_cut_fails = false;

bool IsLogFile(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec)
      .string()
      .ends_with(".log");
}

platform::SysCalls SmallDisk() {
  platform::SysCalls calls = platform::RealSysCalls();
  calls.write = [](int fd, const void* buffer, std::size_t count) -> ssize_t {
    if (!IsLogFile(fd)) return platform::RealSysCalls().write(fd, buffer, count);
    if (g_room == 0) {
      errno = ENOSPC;
      return -1;
    }
    if (g_room > 0) count = std::min(count, static_cast<std::size_t>(g_room));
    const ssize_t n = platform::RealSysCalls().write(fd, buffer, count);
    if (n > 0 && g_room > 0) g_room -= n;
    return n;
  };
  calls.ftruncate = [](int fd, off_t length) {
    if (!g_cut_fails) return platform::RealSysCalls().ftruncate(fd, length);
    errno = EIO;
    return -1;
  };
  return calls;
}

std::vector<platform::EventLogEntry> Events() {
  return platform::ReadEventLogFile(std::getenv("PAVRIX_EVENTLOG_FILE"));
}

// A full disk: a line is written whole or not at all, the first one lost is reported once with
// the file and the reason, and the first one written again is preceded by the count.
TEST(DatedLogTest, AFullDiskLosesWholeLinesReportsTheFirstAndCountsThem) {
  struct Case {
    const char* name;
    bool cut_fails;
    const char* torn;  // what stays of the line the disk took part of
  };
  const Case cases[] = {
      {"what the disk took is cut off again", false, ""},
      {"what the disk took cannot be cut off: the next line starts on a line of its own", true,
       "17/12/2026 12:32:11 - do\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.File("Erros_Expurgo.log");
    platform::ManualClock clock(platform::EncodeDateTime({2026, 12, 17, 12, 32, 11, 0}));
    platform::ScopedClock scoped_clock(clock);
    const platform::SysCalls calls = SmallDisk();
    platform::ScopedSysCalls scoped_calls(calls);
    g_room = -1;
    g_cut_fails = c.cut_fails;
    LogLineOptions options;
    options.line_end = "\r\n";
    options.tag = "(Expurgo) ";
    const std::size_t events_before = Events().size();

    ASSERT_EQ(AppendDatedLine(file, "um", options), 0);
    g_room = 24;  // the date, " - " and two letters of the next line
    EXPECT_EQ(AppendDatedLine(file, "dois", options), ENOSPC);
    g_room = 0;
    EXPECT_EQ(AppendDatedLine(file, "três", options), ENOSPC);
    EXPECT_EQ(AppendDatedLine(file, "quatro", options), ENOSPC);
    EXPECT_EQ(ReadFileBytes(file), std::string("17/12/2026 12:32:11 - um\r\n") +
                                       (c.cut_fails ? "17/12/2026 12:32:11 - do" : ""));

    const std::vector<platform::EventLogEntry> events = Events();
    ASSERT_EQ(events.size(), events_before + 1) << "only the first lost line is reported";
    ASSERT_EQ(events.back().strings.size(), 2u);
    EXPECT_EQ(events.back().strings[1],
              "Não gravou o log " + file +
                  " (No space left on device); as linhas seguintes são contadas até que volte a "
                  "gravar");
    EXPECT_EQ(events.back().category, 999);

    clock.SetNow(platform::EncodeDateTime({2026, 12, 17, 12, 40, 2, 0}));
    g_room = -1;
    ASSERT_EQ(AppendDatedLine(file, "cinco", options), 0);
    ASSERT_EQ(AppendDatedLine(file, "seis", options), 0);
    EXPECT_EQ(ReadFileBytes(file),
              std::string("17/12/2026 12:32:11 - um\r\n") + c.torn +
                  "17/12/2026 12:40:02 - (Expurgo) 3 linhas perdidas deste log desde 17/12/2026 "
                  "12:32:11 (No space left on device)\r\n"
                  "17/12/2026 12:40:02 - cinco\r\n"
                  "17/12/2026 12:40:02 - seis\r\n");
    EXPECT_EQ(Events().size(), events_before + 1);
  }
}

// A caller that reports each line it could not write itself (the coded log) is not reported for
// again; its losses are still counted in the file.
TEST(DatedLogTest, ACallerThatReportsEachFailureIsNotReportedForAgain) {
  TempDir dir;
  const std::string file = dir.File("servicos.log");
  platform::ManualClock clock(platform::EncodeDateTime({2026, 12, 17, 8, 0, 0, 0}));
  platform::ScopedClock scoped_clock(clock);
  const platform::SysCalls calls = SmallDisk();
  platform::ScopedSysCalls scoped_calls(calls);
  g_cut_fails = false;
  LogLineOptions options;
  options.caller_reports_failures = true;
  const std::size_t events_before = Events().size();
  g_room = 0;
  EXPECT_EQ(AppendDatedLine(file, "um", options), ENOSPC);
  g_room = -1;
  EXPECT_EQ(Events().size(), events_before);
  ASSERT_EQ(AppendDatedLine(file, "dois", options), 0);
  EXPECT_EQ(ReadFileBytes(file),
            "17/12/2026 08:00:00 - 1 linha perdida deste log desde 17/12/2026 08:00:00 (No space "
            "left on device)\n17/12/2026 08:00:00 - dois\n");
}

// A log folder that the program's account cannot write, for real: lines are lost until the
// folder is opened up, then the count comes first.
TEST(DatedLogTest, AnUnwritableFolderOfAnotherAccountLosesLinesUntilItIsOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another account";
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no account \"nobody\" to act as";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  // In a test folder, which others may pass through (the temporary folder may be closed to them).
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string folder = dir.File("logs");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string file = folder + "/ErrosMon.log";
  platform::ManualClock clock(platform::EncodeDateTime({2026, 12, 17, 12, 32, 11, 0}));
  platform::ScopedClock scoped_clock(clock);

  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other account: what it finds is told by the exit code, 0 when all is as it should be.
    static std::vector<std::string> reports;
    SetLogFailureReporter([](const std::string& text) { reports.push_back(text); });
    ::close(ready[0]);
    ::close(go[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    if (::access(folder.c_str(), X_OK) != 0) ::_exit(99);
    int code = 0;
    if (AppendDatedLine(file, "um", "\n", 0640) != EACCES) code |= 1;
    if (AppendDatedLine(file, "dois", "\n", 0640) != EACCES) code |= 2;
    if (reports.size() != 1 || reports[0] != LogFailureText(file, "Permission denied")) code |= 4;
    char byte = 'x';
    if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(11);
    if (AppendDatedLine(file, "três", "\n", 0640) != 0) code |= 8;
    if (reports.size() != 1) code |= 16;
    ::_exit(code);
  }
  // The child's ends closed here, so that a child that ends early ends the wait too.
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  if (::read(ready[0], &byte, 1) == 1) {
    EXPECT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(::write(go[1], &byte, 1), 1);
  }
  ::close(ready[0]);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "\"nobody\" cannot reach " << folder;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFileBytes(file),
            "17/12/2026 12:32:11 - 2 linhas perdidas deste log desde 17/12/2026 12:32:11 "
            "(Permission denied)\n17/12/2026 12:32:11 - três\n");
}

}  // namespace
}  // namespace shared
