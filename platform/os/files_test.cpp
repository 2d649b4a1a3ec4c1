/*
 * Tests the file layer on real temporary folders, steering its system calls through ScopedSysCalls
 * tables built from RealSysCalls. Hooked tables make rename report EXDEV, refuse unnamed files,
 * fail links or copy chunks, or record folder flushes, so moves across file systems and their
 * failure paths run on one file system. The hooks share state through file-scope globals (g_copy,
 * g_open_folders, g_flushed_folders, g_failing_folder, g_foreign_source), which each test sets
 * before it installs a scope. FilesTest counts open descriptors when it is built and compares the
 * count at teardown. Later suites check DOS time conversion, the mapping of errno values to system
 * codes and their texts, and the path helpers.
 */
#include "platform/os/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/os/dos_time.h"
#include "platform/os/paths.h"
#include "platform/os/sys_calls.h"
#include "platform/os/system_error.h"
#include "platform/testing/testing.h"

namespace platform {
namespace {

using pavrix_testing::ReadFileBytes;
using pavrix_testing::TempDir;
using pavrix_testing::WriteFileBytes;

// Stands in for rename_noreplace, so every rename looks like one across devices and the code under
// test takes its copy path; errno is set before returning -1, as the real call does.
int RenameGivesExdev(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

// A link from this file fails as it does from another file system.
std::string g_foreign_source;
// Every other link goes to the real call, so only a link from the one source path fails with
// EXDEV; staging that source must then fall back to a copy.
int LinkFromForeignSource(const char* from, const char* to) {
  if (from != g_foreign_source) return RealSysCalls().link(from, to);
  errno = EXDEV;
  return -1;
}

// Every rename of the scope fails as it does across file systems.
class ScopedRenameHook {
 public:
  // calls_ is built before scope_ receives it because members are initialized in declaration
  // order; putting scope_ first would hand ScopedSysCalls a table that is not built yet.
  explicit ScopedRenameHook(int (*fn)(const char*, const char*))
      : calls_(WithRename(fn)), scope_(calls_) {}

 private:
  // Starts from the real table, so only rename_noreplace changes and every other call in the scope
  // stays real.
  static SysCalls WithRename(int (*fn)(const char*, const char*)) {
    SysCalls calls = RealSysCalls();
    calls.rename_noreplace = fn;
    return calls;
  }
  SysCalls calls_;
  ScopedSysCalls scope_;
};

// Sorted, so a test can compare a folder's entries with a fixed vector whatever the directory
// order; hidden names are included, which is how leftover temporary files show up.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// fds_at_start_ is taken when the fixture is built, before the test body runs, so any descriptor
// still open at TearDown that was not open then fails the test.
class FilesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(pavrix_testing::OpenFdCount(), fds_at_start_) << "a descriptor leaked";
  }
  int fds_at_start_ = pavrix_testing::OpenFdCount();
  TempDir dir_;
};

// The no-replace rule is checked twice: once by renameat2 itself, and once with rename forced to
// EXDEV, where the copy path must also find the existing target and leave no temporary name
// behind.
TEST_F(FilesTest, AMoveNeverReplacesAnExistingTarget) {
  WriteFileBytes(dir_.File("a"), "new");
  WriteFileBytes(dir_.File("b"), "old");
  Status st = MoveFileNoReplace(dir_.File("a"), dir_.File("b"));
  EXPECT_EQ(st.code(), kErrorAlreadyExists);
  EXPECT_EQ(ReadFileBytes(dir_.File("a")), "new");
  EXPECT_EQ(ReadFileBytes(dir_.File("b")), "old");
  // Across file systems the target is checked just the same.
  ScopedRenameHook exdev(&RenameGivesExdev);
  EXPECT_EQ(MoveFileNoReplace(dir_.File("a"), dir_.File("b")).code(), kErrorAlreadyExists);
  EXPECT_EQ(ReadFileBytes(dir_.File("b")), "old");
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"a", "b"}));
}

// ENOENT is split by where it arises: a missing source file gives 2, and a missing folder on
// either side gives 3.
TEST_F(FilesTest, MoveFailuresNameTheCause) {
  WriteFileBytes(dir_.File("a"), "x");
  EXPECT_EQ(MoveFileNoReplace(dir_.File("missing"), dir_.File("b")).code(), kErrorFileNotFound);
  EXPECT_EQ(MoveFileNoReplace(dir_.File("nodir/missing"), dir_.File("b")).code(),
            kErrorPathNotFound);
  EXPECT_EQ(MoveFileNoReplace(dir_.File("a"), dir_.File("nodir/b")).code(), kErrorPathNotFound);
  ASSERT_TRUE(MoveFileNoReplace(dir_.File("a"), dir_.File("b")).ok());
  EXPECT_EQ(ReadFileBytes(dir_.File("b")), "x");
  EXPECT_FALSE(EntryExists(dir_.File("a")));
}

// The folders flushed under the scope, in order, as the paths they were opened by; a flush of
// g_failing_folder fails with EIO.
std::map<int, std::string> g_open_folders;
std::vector<std::string> g_flushed_folders;
std::string g_failing_folder;
// Records the path of every descriptor opened with O_DIRECTORY, so the fsync hook can tell folder
// flushes from file syncs and report them by path.
int OpenRecordingFolders(const char* path, int flags, mode_t mode) {
  const int fd = RealSysCalls().open(path, flags, mode);
  if (fd >= 0 && (flags & O_DIRECTORY) != 0) g_open_folders[fd] = path;
  return fd;
}
// A folder's entry is erased once it is flushed, so a later file that reuses the descriptor number
// is not taken for a folder. EIO is injected only after the flush is recorded, so a failing flush
// still appears in g_flushed_folders.
int FsyncRecordingFolders(int fd) {
  auto it = g_open_folders.find(fd);
  if (it == g_open_folders.end()) return RealSysCalls().fsync(fd);
  const std::string path = it->second;
  g_open_folders.erase(it);
  g_flushed_folders.push_back(path);
  if (path == g_failing_folder) {
    errno = EIO;
    return -1;
  }
  return RealSysCalls().fsync(fd);
}

// Each case runs under a fresh scope with cleared records. The expected list holds only the parent
// folder, or nothing when the parent is missing and cannot be opened, and a failure message must
// name the path that was passed, not the folder.
TEST_F(FilesTest, AFolderFlushFlushesTheFolderOfThePathAndReportsAFailure) {
  ASSERT_EQ(mkdir(dir_.File("to").c_str(), 0755), 0);
  SysCalls calls = RealSysCalls();
  calls.open = &OpenRecordingFolders;
  calls.fsync = &FsyncRecordingFolders;
  struct Case {
    const char* name;
    std::string path, failing;
    std::vector<std::string> flushed;
    bool ok;
  };
  const Case cases[] = {
      {"a moved-in name", dir_.File("to/a.dat"), "", {dir_.File("to")}, true},
      {"the flush fails", dir_.File("to/b.dat"), dir_.File("to"), {dir_.File("to")}, false},
      {"the folder is gone", dir_.File("gone/c.dat"), "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_open_folders.clear();
    g_flushed_folders.clear();
    g_failing_folder = c.failing;
    Status st;
    {
      ScopedSysCalls scope(calls);
      st = FlushFolderOf(c.path);
    }
    EXPECT_EQ(g_flushed_folders, c.flushed);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    if (!c.ok) {
      EXPECT_NE(st.message().find(c.path), std::string::npos) << st.message();
    }
  }
  // Checked inside the test as well, so that the failing-flush case is seen to close its folder
  // descriptor too.
  EXPECT_EQ(pavrix_testing::OpenFdCount(), fds_at_start_);
}

// The byte pattern changes from position to position, so a dropped or shifted chunk changes the
// content. Mode 0640 and an mtime of 1200000000 (the second timespec) must survive the copy made
// by the cross-device path.
TEST_F(FilesTest, AMoveAcrossFileSystemsKeepsTheDataAndRemovesTheSource) {
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  WriteFileBytes(dir_.File("src.dat"), data);
  ASSERT_EQ(chmod(dir_.File("src.dat").c_str(), 0640), 0);
  struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.File("src.dat").c_str(), times, 0), 0);
  ASSERT_EQ(mkdir(dir_.File("other").c_str(), 0755), 0);
  {
    ScopedRenameHook exdev(&RenameGivesExdev);
    ASSERT_TRUE(MoveFileNoReplace(dir_.File("src.dat"), dir_.File("other/dst.dat")).ok());
  }
  EXPECT_FALSE(EntryExists(dir_.File("src.dat")));
  EXPECT_EQ(ReadFileBytes(dir_.File("other/dst.dat")), data);
  struct stat st {};
  ASSERT_EQ(stat(dir_.File("other/dst.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(Names(dir_.File("other")), (std::vector<std::string>{"dst.dat"}))
      << "no temporary file left";
}

// The copy of a move across file systems as a test shapes it: the errno with which openat refuses
// unnamed files (0: it makes them), a link of a descriptor that needs a privilege the process
// lacks, what happens after the copy's first chunk.
struct CopyHooks {
  // Applies only when openat's flags contain the whole O_TMPFILE value. EOPNOTSUPP mimics a file
  // system without unnamed files; EISDIR mimics a kernel that takes O_TMPFILE for O_DIRECTORY.
  int refuse_unnamed = 0;
  // Makes linkat with AT_EMPTY_PATH fail with ENOENT, as that call fails for a process without the
  // needed privilege, so the code must give the unnamed copy its name another way.
  bool unprivileged = false;
  int chunk_error = 0;              // the second chunk fails with it
  std::string intruder;             // made with this name during the copy
  // Taken at the first chunk, while the copy exists but is unfinished, so it shows whether any
  // name is visible in the folder mid-copy.
  std::vector<std::string> during;  // the names in the target's folder during the copy
  std::string folder;
  int hold_fd = -1;  // told, then held for good after the first chunk
  // Turns true on the first chunk and sends every later chunk either to chunk_error or to the real
  // call.
  bool past_first = false;
};
// The hooks capture nothing, so they share state through this global; each run resets it with
// ResetCopyHooks.
CopyHooks g_copy;

// Assigning a default CopyHooks clears during, intruder, hold_fd and past_first left by an earlier
// run, so a case only sets the fields it needs after this call.
void ResetCopyHooks(int refuse_unnamed, const std::string& folder) {
  g_copy = CopyHooks();
  g_copy.refuse_unnamed = refuse_unnamed;
  g_copy.folder = folder;
}

// rename always reports EXDEV here, so every MoveFileNoReplace under this table goes through the
// copy, where the other hooks act.
SysCalls HookedCopyCalls() {
  SysCalls calls = RealSysCalls();
  calls.rename_noreplace = &RenameGivesExdev;
  calls.openat = [](int dir, const char* name, int flags, mode_t mode) {
    // The whole mask is compared because O_TMPFILE contains the O_DIRECTORY bit, so a plain folder
    // open is not taken for a request for an unnamed file.
    if ((flags & O_TMPFILE) == O_TMPFILE && g_copy.refuse_unnamed != 0) {
      errno = g_copy.refuse_unnamed;
      return -1;
    }
    return RealSysCalls().openat(dir, name, flags, mode);
  };
  calls.linkat = [](int from_dir, const char* from, int to_dir, const char* to, int flags) {
    if ((flags & AT_EMPTY_PATH) != 0 && g_copy.unprivileged) {
      errno = ENOENT;
      return -1;
    }
    return RealSysCalls().linkat(from_dir, from, to_dir, to, flags);
  };
  // The first chunk snapshots the target folder, may plant a file at the target, and may copy,
  // signal the parent and hang; later chunks fail with chunk_error when it is set.
  calls.copy_file_range = [](int in, int out, std::size_t count) -> ssize_t {
    if (g_copy.past_first) {
      if (g_copy.chunk_error != 0) {
        errno = g_copy.chunk_error;
        return -1;
      }
    } else {
      g_copy.past_first = true;
      g_copy.during = Names(g_copy.folder);
      if (!g_copy.intruder.empty()) WriteFileBytes(g_copy.intruder, "someone else's");
      if (g_copy.hold_fd >= 0) {
        // The real chunk is copied before the byte is written, so the parent only kills a child
        // whose copy has truly begun; the pause loop keeps the child there until SIGKILL arrives.
        const ssize_t n = RealSysCalls().copy_file_range(in, out, count);
        if (n > 0 && ::write(g_copy.hold_fd, "c", 1) == 1) {
          for (;;) ::pause();
        }
        return n;
      }
    }
    return RealSysCalls().copy_file_range(in, out, count);
  };
  return calls;
}

std::string TwoChunks() {
  // 3 << 20 is 3145728 bytes, meant to take more than one copy_file_range call, which the
  // disk-full case needs in order to reach its failing second chunk.
  std::string data(3 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
  return data;
}

// Checks only the prefix and suffix of the ".<target name>.<pid>.<n>.<random>.tmp" form; for
// example ".dst.dat.41.0.9.tmp" passes for "dst.dat".
bool IsTempOf(const std::string& name, const std::string& target) {
  return name.starts_with("." + target + ".") && name.ends_with(".tmp");
}

// A process killed in the middle of the copy leaves no name where the file system makes unnamed
// files; where it does not, its locked temporary name goes at the next copy into the folder.
TEST_F(FilesTest, AMoveKilledInTheMiddleOfItsCopyLeavesNoNameForGood) {
  // Runs twice: with 0, openat makes unnamed files; with EOPNOTSUPP, the copy is made under a
  // locked temporary name. fork puts the mover that gets killed in a separate process.
  for (const int refuse : {0, EOPNOTSUPP}) {
    SCOPED_TRACE(refuse);
    TempDir dir;
    const std::string data = TwoChunks();
    WriteFileBytes(dir.File("src.dat"), data);
    ASSERT_EQ(mkdir(dir.File("other").c_str(), 0755), 0);
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child sets the hooks in its own copy of the globals, leaving the parent's g_copy
    // untouched; told[1] is the only way the parent learns that the copy has started.
    if (child == 0) {
      ::close(told[0]);
      ResetCopyHooks(refuse, dir.File("other"));
      g_copy.hold_fd = told[1];
      const SysCalls calls = HookedCopyCalls();
      ScopedSysCalls scope(calls);
      (void)MoveFileNoReplace(dir.File("src.dat"), dir.File("other/dst.dat"));
      ::_exit(3);  // the copy was to be held
    }
    ::close(told[1]);
    char byte = 0;
    // Blocks until the child writes its byte or exits; a result of 0 means the child exited first.
    // SIGKILL is sent either way, so no child outlives the test.
    const ssize_t got = ::read(told[0], &byte, 1);
    ::close(told[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The assertions come after waitpid, so a failed check never leaves the child running.
    ASSERT_EQ(got, 1) << "the child ended before its copy was under way";
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::vector<std::string> left = Names(dir.File("other"));
    // With unnamed files nothing may be visible; otherwise exactly one temporary name is left, and
    // its lock died with the child.
    if (refuse == 0) {
      EXPECT_TRUE(left.empty()) << left.front();
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(IsTempOf(left[0], "dst.dat")) << left[0];
    }
    EXPECT_EQ(ReadFileBytes(dir.File("src.dat")), data);

    // The peer's retried move.
    ResetCopyHooks(refuse, dir.File("other"));
    {
      // The retried move runs RemoveLeftoverTempFiles in the target folder before it copies, so
      // ending with only dst.dat there shows the dead child's temporary file was removed as a
      // leftover.
      const SysCalls calls = HookedCopyCalls();
      ScopedSysCalls scope(calls);
      ASSERT_TRUE(MoveFileNoReplace(dir.File("src.dat"), dir.File("other/dst.dat")).ok());
    }
    EXPECT_EQ(Names(dir.File("other")), std::vector<std::string>{"dst.dat"});
    EXPECT_EQ(ReadFileBytes(dir.File("other/dst.dat")), data);
    EXPECT_FALSE(EntryExists(dir.File("src.dat")));
  }
}

// Every way out of a copy across file systems, with unnamed files and without: the name it was
// made under while unfinished, and what is left once it ends.
TEST_F(FilesTest, ACopyAcrossFileSystemsLeavesOnlyAWholeTargetOrNothing) {
  // The cases cross the naming method (unnamed, unnamed without the link privilege, no unnamed
  // files, an old kernel) with the way the copy ends: it finishes, its second chunk fails with
  // ENOSPC, or another file appears at the target during the first chunk.
  enum class Ending { kDone, kDiskFull, kTargetAppears };
  struct Case {
    const char* name;
    int refuse_unnamed;
    bool unprivileged;
    Ending ending;
  } cases[] = {
      {"unnamed", 0, false, Ending::kDone},
      {"unnamed, linked through /proc", 0, true, Ending::kDone},
      {"unnamed, disk full", 0, false, Ending::kDiskFull},
      {"unnamed, the target appears", 0, true, Ending::kTargetAppears},
      {"no unnamed files", EOPNOTSUPP, false, Ending::kDone},
      {"an old kernel", EISDIR, false, Ending::kDone},
      {"no unnamed files, disk full", EOPNOTSUPP, false, Ending::kDiskFull},
      {"no unnamed files, the target appears", EOPNOTSUPP, false, Ending::kTargetAppears},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = TwoChunks();
    WriteFileBytes(dir.File("src.dat"), data);
    ASSERT_EQ(mkdir(dir.File("other").c_str(), 0755), 0);
    const std::string target = dir.File("other/dst.dat");
    ResetCopyHooks(c.refuse_unnamed, dir.File("other"));
    g_copy.unprivileged = c.unprivileged;
    g_copy.chunk_error = c.ending == Ending::kDiskFull ? ENOSPC : 0;
    // The intruder is written at the target while the copy runs, so the final no-replace step must
    // find it and drop the copy instead of overwriting it.
    if (c.ending == Ending::kTargetAppears) g_copy.intruder = target;
    Status moved;
    {
      const SysCalls calls = HookedCopyCalls();
      ScopedSysCalls scope(calls);
      moved = MoveFileNoReplace(dir.File("src.dat"), target);
    }
    // Guards the checks below it: had the copy never reached copy_file_range, during would be
    // empty for the wrong reason.
    ASSERT_TRUE(g_copy.past_first);
    if (c.refuse_unnamed == 0) {
      EXPECT_TRUE(g_copy.during.empty()) << g_copy.during.front();
    } else {
      ASSERT_EQ(g_copy.during.size(), 1u);
      EXPECT_TRUE(IsTempOf(g_copy.during[0], "dst.dat")) << g_copy.during[0];
    }
    switch (c.ending) {
      case Ending::kDone:
        EXPECT_TRUE(moved.ok()) << moved.message();
        EXPECT_EQ(ReadFileBytes(target), data);
        EXPECT_FALSE(EntryExists(dir.File("src.dat")));
        EXPECT_EQ(Names(dir.File("other")), std::vector<std::string>{"dst.dat"});
        break;
      case Ending::kDiskFull:
        // ENOSPC maps to kErrorDiskFull, and the folder must be empty: the half-made copy is gone
        // whichever naming method was used.
        EXPECT_EQ(moved.code(), kErrorDiskFull) << moved.message();
        EXPECT_TRUE(Names(dir.File("other")).empty());
        EXPECT_EQ(ReadFileBytes(dir.File("src.dat")), data);
        break;
      case Ending::kTargetAppears:
        EXPECT_EQ(moved.code(), kErrorAlreadyExists) << moved.message();
        EXPECT_EQ(ReadFileBytes(target), "someone else's");
        EXPECT_EQ(Names(dir.File("other")), std::vector<std::string>{"dst.dat"});
        EXPECT_EQ(ReadFileBytes(dir.File("src.dat")), data);
        break;
    }
  }
}

// Runs only when /dev/shm is writable and has a different st_dev from the temporary folder, so
// renameat2 truly returns EXDEV without hooks. The target carries the pid to keep parallel runs
// apart and is unlinked at the end.
TEST_F(FilesTest, AMoveToARealSecondFileSystem) {
  struct stat tmp {
  }, shm{};
  if (stat("/dev/shm", &shm) != 0 || stat(dir_.path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev || access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "/dev/shm is not a second writable file system here";
  }
  std::string target = "/dev/shm/pavrix-move-" + std::to_string(getpid());
  WriteFileBytes(dir_.File("f"), "payload");
  ASSERT_TRUE(MoveFileNoReplace(dir_.File("f"), target).ok());
  EXPECT_EQ(ReadFileBytes(target), "payload");
  EXPECT_FALSE(EntryExists(dir_.File("f")));
  WriteFileBytes(dir_.File("g"), "second");
  EXPECT_EQ(MoveFileNoReplace(dir_.File("g"), target).code(), kErrorAlreadyExists);
  EXPECT_EQ(ReadFileBytes(target), "payload");
  unlink(target.c_str());
}

// A folder is refused before any copy starts, and it stays where it was.
TEST_F(FilesTest, FoldersDoNotMoveAcrossFileSystems) {
  ASSERT_EQ(mkdir(dir_.File("d").c_str(), 0755), 0);
  ScopedRenameHook exdev(&RenameGivesExdev);
  EXPECT_EQ(MoveFileNoReplace(dir_.File("d"), dir_.File("e")).code(), kErrorNotSameDevice);
  EXPECT_TRUE(FolderExists(dir_.File("d")));
}

// With replace false, an existing target gives 80, not the 183 that moves give. Copying a file
// onto itself gives 32 and leaves the file intact. The final Names shows that the replacing path
// left no temporary file.
TEST_F(FilesTest, CopyReportsTheSystemCodes) {
  EXPECT_EQ(CopyFile(dir_.File("missing"), dir_.File("b"), true).code(), kErrorFileNotFound);
  WriteFileBytes(dir_.File("a"), "one");
  EXPECT_EQ(CopyFile(dir_.File("a"), dir_.File("nodir/b"), true).code(), kErrorPathNotFound);
  ASSERT_TRUE(CopyFile(dir_.File("a"), dir_.File("b"), false).ok());
  EXPECT_EQ(ReadFileBytes(dir_.File("b")), "one");
  WriteFileBytes(dir_.File("a"), "two");
  EXPECT_EQ(CopyFile(dir_.File("a"), dir_.File("b"), false).code(), kErrorFileExists);
  EXPECT_EQ(ReadFileBytes(dir_.File("b")), "one");
  ASSERT_TRUE(CopyFile(dir_.File("a"), dir_.File("b"), true).ok());
  EXPECT_EQ(ReadFileBytes(dir_.File("b")), "two");
  EXPECT_EQ(CopyFile(dir_.File("a"), dir_.File("a"), true).code(), kErrorSharingViolation);
  EXPECT_EQ(ReadFileBytes(dir_.File("a")), "two");
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"a", "b"}));
}

// Each non-regular source is refused by every entry point: CopyFile with 5 and "not a file" in the
// message, a cross-device move with kErrorNotSameDevice, and ReplaceFileKeepingBackup with 5 and
// backed_up set false. The link counts as non-regular because sources are opened without following
// links.
TEST_F(FilesTest, ASourceThatIsNotARegularFileIsRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir_.File("folder").c_str(), 0755), 0);
  WriteFileBytes(dir_.File("real"), "x");
  ASSERT_EQ(symlink(dir_.File("real").c_str(), dir_.File("link").c_str()), 0);
  ScopedRenameHook exdev(&RenameGivesExdev);
  for (const char* name : {"fifo", "folder", "link"}) {
    SCOPED_TRACE(name);
    // A blocking open of the FIFO would wait here for a writer for ever.
    Status copied = CopyFile(dir_.File(name), dir_.File("copy"), true);
    EXPECT_EQ(copied.code(), kErrorAccessDenied);
    EXPECT_NE(copied.message().find("not a file"), std::string::npos) << copied.message();
    EXPECT_EQ(MoveFileNoReplace(dir_.File(name), dir_.File("moved")).code(), kErrorNotSameDevice);
    bool backed_up = true;
    EXPECT_EQ(
        ReplaceFileKeepingBackup(dir_.File(name), dir_.File("real"), dir_.File("old"), &backed_up)
            .code(),
        kErrorAccessDenied);
    EXPECT_FALSE(backed_up);
  }
  EXPECT_EQ(ReadFileBytes(dir_.File("real")), "x");
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"fifo", "folder", "link", "real"}));
}

TEST_F(FilesTest, AReplacedFileKeepsItsOldFileAsABackupAndTheSourceStays) {
  struct Case {
    const char* name;
    bool foreign;  // the source lies on another file system
  };
  // In the foreign case the link from new fails with EXDEV, so staging falls back to a synced
  // copy; the inode comparison tells the two apart, since the inodes match only when new was
  // linked.
  for (const Case& c : {Case{"same file system", false}, Case{"another file system", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFileBytes(dir.File("new"), "new bytes");
    WriteFileBytes(dir.File("installed"), "old bytes");
    SysCalls calls = RealSysCalls();
    g_foreign_source = dir.File("new");
    if (c.foreign) calls.link = &LinkFromForeignSource;
    // optional lets the scope end before the checks, which then read the files with the real
    // calls.
    std::optional<ScopedSysCalls> scope(std::in_place, calls);
    bool backed_up = false;
    Status st = ReplaceFileKeepingBackup(dir.File("new"), dir.File("installed"), dir.File("backup"),
                                         &backed_up);
    scope.reset();
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_TRUE(backed_up);
    EXPECT_EQ(ReadFileBytes(dir.File("installed")), "new bytes");
    EXPECT_EQ(ReadFileBytes(dir.File("backup")), "old bytes");
    EXPECT_EQ(ReadFileBytes(dir.File("new")), "new bytes");
    struct stat a {
    }, b{};
    ASSERT_EQ(stat(dir.File("new").c_str(), &a), 0);
    ASSERT_EQ(stat(dir.File("installed").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino == b.st_ino, !c.foreign) << "a hard link only on one file system";
    // The backup name is never replaced.
    WriteFileBytes(dir.File("newer"), "newer bytes");
    // Fails with 183 because the backup name is already taken; installed keeps "new bytes", and no
    // temporary name is left behind.
    EXPECT_EQ(ReplaceFileKeepingBackup(dir.File("newer"), dir.File("installed"), dir.File("backup"),
                                       &backed_up)
                  .code(),
              kErrorAlreadyExists);
    EXPECT_EQ(ReadFileBytes(dir.File("installed")), "new bytes");
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"backup", "installed", "new", "newer"}));
  }
  // A target that already is the new file (a run ended after linking it in) stays as it is.
  WriteFileBytes(dir_.File("linked"), "in place");
  // target as a second link of linked models a run that ended after linking; a call that finds
  // target already naming the same file changes nothing and reports no backup.
  ASSERT_EQ(link(dir_.File("linked").c_str(), dir_.File("target").c_str()), 0);
  bool linked_backup = true;
  ASSERT_TRUE(ReplaceFileKeepingBackup(dir_.File("linked"), dir_.File("target"), dir_.File("bk"),
                                       &linked_backup)
                  .ok());
  EXPECT_FALSE(linked_backup);
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"linked", "target"}));
  ::unlink(dir_.File("linked").c_str());
  ::unlink(dir_.File("target").c_str());
  // A missing target is created without a backup, and never over a name that appeared.
  WriteFileBytes(dir_.File("new"), "n");
  bool backed_up = true;
  // With no file at fresh there is nothing to back up, so backed_up turns false and no backup name
  // is made.
  ASSERT_TRUE(ReplaceFileKeepingBackup(dir_.File("new"), dir_.File("fresh"), dir_.File("backup"),
                                       &backed_up)
                  .ok());
  EXPECT_FALSE(backed_up);
  EXPECT_EQ(ReadFileBytes(dir_.File("fresh")), "n");
  EXPECT_FALSE(EntryExists(dir_.File("backup")));
}

TEST_F(FilesTest, LeftoverTemporaryFilesGoUnlessALiveWriterHoldsThem) {
  // ".a.txt.123.0.456.tmp" has the temporary-name form and no holder, so the sweep removes it;
  // ".b..." has the same form but survives because held keeps its flock.
  WriteFileBytes(dir_.File(".a.txt.123.0.456.tmp"), "left by a killed copy");
  WriteFileBytes(dir_.File(".b.txt.123.1.7.tmp"), "being written");
  int held = ::open(dir_.File(".b.txt.123.1.7.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  for (const char* other :
       {".c.tmp", ".d.x.y.z.tmp", "e.1.2.3.tmp", ".f.1.2.3.tmp.bak", "..1.2.3.tmp"}) {
    WriteFileBytes(dir_.File(other), "not ours");
  }
  RemoveLeftoverTempFiles(dir_.path());
  ::close(held);
  EXPECT_EQ(Names(dir_.path()),
            (std::vector<std::string>{"..1.2.3.tmp", ".b.txt.123.1.7.tmp", ".c.tmp", ".d.x.y.z.tmp",
                                      ".f.1.2.3.tmp.bak", "e.1.2.3.tmp"}));
}

// The inner staged file must survive a sweep, since it holds its lock, and vanish when the object
// is destroyed. The second one is published, after which staged() is false and only dst and src
// remain.
TEST_F(FilesTest, AStagedFileIsLockedUntilPublishedAndRemovedWhenDropped) {
  WriteFileBytes(dir_.File("src"), "bytes");
  {
    StagedFile staged;
    ASSERT_TRUE(staged.Stage(dir_.File("src"), dir_.File("dst"), false).ok());
    ASSERT_EQ(Names(dir_.path()).size(), 2u);
    RemoveLeftoverTempFiles(dir_.path());
    EXPECT_EQ(Names(dir_.path()).size(), 2u) << "a live staging is no leftover";
  }
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"src"});
  StagedFile staged;
  ASSERT_TRUE(staged.Stage(dir_.File("src"), dir_.File("dst"), false).ok());
  ASSERT_TRUE(staged.PublishReplacing().ok());
  EXPECT_FALSE(staged.staged());
  EXPECT_EQ(ReadFileBytes(dir_.File("dst")), "bytes");
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"dst", "src"}));
}

// A shared flock held on another descriptor of this process counts, because the probe tries a
// non-blocking exclusive flock through its own descriptor.
TEST_F(FilesTest, AFileLockedElsewhereIsInUse) {
  WriteFileBytes(dir_.File("f"), "x");
  EXPECT_FALSE(FileInUse(dir_.File("f")));
  EXPECT_FALSE(FileInUse(dir_.File("missing")));
  int holder = open(dir_.File("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_SH), 0);
  EXPECT_TRUE(FileInUse(dir_.File("f")));
  close(holder);
  EXPECT_FALSE(FileInUse(dir_.File("f")));
  // Skipped as root, since root can open a 0444 file for writing and the probe would not see it as
  // in use.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir_.File("f").c_str(), 0444), 0);
    EXPECT_TRUE(FileInUse(dir_.File("f")))
        << "a file that cannot be opened for writing counts as in use";
  }
}

TEST_F(FilesTest, AttributesAndTimes) {
  // The leading dot gives kAttrHidden, and being a regular file gives kAttrArchive; a missing name
  // gives 2, and a name under a missing folder gives 3.
  WriteFileBytes(dir_.File(".hidden"), "12345");
  FileInfo info;
  ASSERT_TRUE(GetFileInfo(dir_.File(".hidden"), &info).ok());
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.attributes & (kAttrHidden | kAttrArchive | kAttrDirectory),
            kAttrHidden | kAttrArchive);
  ASSERT_TRUE(GetFileInfo(dir_.path(), &info).ok());
  EXPECT_TRUE(info.is_directory());
  EXPECT_EQ(GetFileInfo(dir_.File("nope"), &info).code(), kErrorFileNotFound);
  EXPECT_EQ(GetFileInfo(dir_.File("nope/x"), &info).code(), kErrorPathNotFound);

  // 5 March 2024 14:07:09 local time: the DOS form keeps even seconds.
  DateTimeParts p;
  // Built through EncodeDateTime and ToUnixTime, so the time is local, as FileDosDateTime reads
  // it. UTIME_OMIT leaves the access time alone. 9 seconds is stored as 4 two-second units and
  // reads back as 8, while FileModifiedTime keeps 9.
  p.year = 2024, p.month = 3, p.day = 5, p.hour = 14, p.minute = 7, p.second = 9;
  struct timespec times[2] = {{0, UTIME_OMIT}, {ToUnixTime(EncodeDateTime(p)), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.File(".hidden").c_str(), times, 0), 0);
  std::int64_t dos = FileDosDateTime(dir_.File(".hidden"));
  ASSERT_GE(dos, 0);
  std::optional<TDateTime> back = DosDateTimeToDateTime(static_cast<std::uint32_t>(dos));
  ASSERT_TRUE(back.has_value());
  DateTimeParts q = DecodeDateTime(*back);
  EXPECT_EQ(std::vector<int>({q.year, q.month, q.day, q.hour, q.minute, q.second}),
            std::vector<int>({2024, 3, 5, 14, 7, 8}));
  std::optional<TDateTime> mtime = FileModifiedTime(dir_.File(".hidden"));
  ASSERT_TRUE(mtime.has_value());
  EXPECT_EQ(DecodeDateTime(*mtime).second, 9);
  EXPECT_EQ(FileDosDateTime(dir_.File("nope")), -1);
}

TEST(DosTimeTest, ConversionsAndRejectedValues) {
  struct Case {
    std::uint32_t dos;
    bool valid;
  };
  // Packs the DOS fields: year minus 1980 from bit 25, month at bit 21, day at 16, hour at 11,
  // minute at 5, and seconds halved in the low bits; 1980-01-01 00:00:00 gives (1<<21)|(1<<16) =
  // 0x210000.
  auto make = [](int y, int mo, int d, int h, int mi, int s) {
    return static_cast<std::uint32_t>(y - 1980) << 25 | static_cast<std::uint32_t>(mo) << 21 |
           static_cast<std::uint32_t>(d) << 16 | static_cast<std::uint32_t>(h) << 11 |
           static_cast<std::uint32_t>(mi) << 5 | static_cast<std::uint32_t>(s / 2);
  };
  // Valid values must round-trip exactly. 2044 puts 64 in the year field, which sets bit 31. Feb
  // 29 is valid only in a leap year; month 13, hour 24, minute 60 and second 60 (field value 30)
  // are all rejected.
  const Case cases[] = {
      {0, false},  // day 0, month 0
      {make(1980, 1, 1, 0, 0, 0), true},
      {make(2044, 6, 15, 12, 30, 58), true},  // top bit set: read as unsigned
      {make(2107, 12, 31, 23, 59, 58), true},
      {make(2023, 2, 29, 0, 0, 0), false},
      {make(2024, 2, 29, 0, 0, 0), true},
      {make(2024, 13, 1, 0, 0, 0), false},
      {make(2024, 1, 1, 24, 0, 0), false},
      {make(2024, 1, 1, 0, 60, 0), false},
      {make(2024, 1, 1, 0, 0, 60), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dos);
    std::optional<TDateTime> t = DosDateTimeToDateTime(c.dos);
    ASSERT_EQ(t.has_value(), c.valid);
    if (t) {
      EXPECT_EQ(DateTimeToDosDateTime(*t), c.dos);
    }
  }
  DateTimeParts early;
  early.year = 1979, early.month = 12, early.day = 31;
  // 1979 lies below the DOS range, so the conversion gives nullopt.
  EXPECT_FALSE(DateTimeToDosDateTime(EncodeDateTime(early)).has_value());
}

// PathError maps each errno to a system code, and every mapped code needs a non-empty text; where
// a text is given it must match exactly, CRLF included. ENOSPC and EDQUOT both map to 112.
TEST(SystemErrorTextTest, FileErrorsHaveCodesAndTextsAUserUnderstands) {
  struct Case {
    int err;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {EFBIG, 223, "O tamanho do arquivo excede o limite permitido e não pode ser salvo.\r\n"},
      {ENOSPC, 112, "Não há espaço suficiente no disco.\r\n"},
      {EDQUOT, 112, "Não há espaço suficiente no disco.\r\n"},
      {EIO, 1117,
       "A solicitação não pôde ser executada por causa de um erro de dispositivo de E/S.\r\n"},
      {EMLINK, 1142, nullptr},
      {EOVERFLOW, 223, nullptr},
      {ENXIO, 21, nullptr},
      {ENODEV, 21, nullptr},
      {ENOMEDIUM, 1112, nullptr},
      {ESPIPE, 132, nullptr},
      {ESTALE, 6, nullptr},
      {EDEADLK, 33, nullptr},
      {ENOLCK, 33, nullptr},
      {EINTR, 995, nullptr},
      {ECANCELED, 995, nullptr},
      {ENOSYS, 50, nullptr},
      {EFAULT, 487, nullptr},
      {ENOTTY, 1, nullptr},
      {EROFS, 19, nullptr},
      {ETXTBSY, 32, nullptr},
      {EINVAL, 87, "O parâmetro está incorreto.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    const Status st = PathError("write", "/tmp/x", c.err);
    EXPECT_EQ(st.code(), c.code);
    EXPECT_FALSE(SystemErrorText(st.code()).empty()) << "every mapped code has its text";
    if (c.text != nullptr) {
      EXPECT_EQ(SystemErrorText(st.code()), c.text);
    }
  }
}

TEST(SystemErrorTextTest, AFileTooLargeForTheLimitIsSaidSo) {
  TempDir dir;
  WriteFileBytes(dir.File("big"), std::string(300000, 'b'));
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored, so passing the lowered 100000-byte RLIMIT_FSIZE makes the write fail with
  // EFBIG instead of killing the process; the limit and the handler are restored before the
  // checks.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  limited.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  Status st = CopyFile(dir.File("big"), dir.File("copy"), true);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(st.code(), kErrorFileTooLarge) << st.message();
  // A write that hits the limit must still remove the copy's temporary name.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"big"}) << "no temporary file left";
}

TEST(SystemErrorTextTest, TextsEndInCrLfAndUnknownCodesAreEmpty) {
  // Each known code's text is at least 3 characters long and holds exactly one CRLF, at its end;
  // unknown and negative codes give an empty string.
  for (int code : {0, 2, 3, 5, 6, 11, 32, 80, 87, 112, 183, 267, 1060}) {
    SCOPED_TRACE(code);
    std::string text = SystemErrorText(code);
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(text.find("\r\n"), text.size() - 2);
  }
  EXPECT_EQ(SystemErrorText(2), "O sistema não pode encontrar o arquivo especificado.\r\n");
  EXPECT_EQ(SystemErrorText(3), "O sistema não pode encontrar o caminho especificado.\r\n");
  EXPECT_EQ(SystemErrorText(999999), "");
  EXPECT_EQ(SystemErrorText(-1), "");
}

TEST(PathsTest, StoredPathsAndFolders) {
  // Backslashes become slashes, and a path that is already native is unchanged.
  EXPECT_EQ(ToNativePath("EXCLUIDOS\\2024\\01\\f.dat"), "EXCLUIDOS/2024/01/f.dat");
  EXPECT_EQ(ToNativePath("/a/b"), "/a/b");
  EXPECT_FALSE(AppExeName().empty());
  EXPECT_EQ(AppFolder(), pavrix_testing::TestBinaryDir());
  {
    // The trailing slash is dropped, as it is for PAVRIX_PLATFORM_DIR below, and the earlier
    // folder comes back when the scope ends.
    ScopedAppFolder app("/srv/pavrix/");
    EXPECT_EQ(AppFolder(), "/srv/pavrix");
  }
  EXPECT_EQ(AppFolder(), pavrix_testing::TestBinaryDir());
  TempDir dir;
  pavrix_testing::ScopedEnv env("PAVRIX_PLATFORM_DIR", dir.path() + "/state/");
  EXPECT_EQ(PlatformDir(), dir.path() + "/state");
  std::string made;
  ASSERT_TRUE(EnsurePlatformDir("registry", &made).ok());
  EXPECT_EQ(made, dir.path() + "/state/registry");
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  // EnsurePlatformDir makes the folder with mode 0700, so only the owner can enter it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  WriteFileBytes(dir.File("file"), "");
  // A file in the middle of the path gives 3, while a chain of missing folders is created whole.
  EXPECT_EQ(CreateFolders(dir.File("file/sub")).code(), kErrorPathNotFound);
  EXPECT_TRUE(CreateFolders(dir.File("x/y/z")).ok());
  EXPECT_TRUE(FolderExists(dir.File("x/y/z")));
}

}  // namespace
}  // namespace platform
