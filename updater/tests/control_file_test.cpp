/*
 * Tests the control-file name built from a script's stored time and size, the error raised for a
 * missing script, and when a file counts as locked.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "updater/tests/updater_fixture.h"
#include "updater/update_run.h"

namespace updater {
namespace {

using pavrix_testing::TempDir;
using pavrix_testing::WriteFileBytes;

TEST(ControlFileNameTest, NamesTheScriptVersionByTimeAndSize) {
  TempDir dir;
  const std::string bat = dir.File("PavrixUG.bat");
  WriteFileBytes(bat, "echo 12345\n");  // 11 bytes
  // The two-second grain of the stored time takes 09 down to 08.
  updater_test::SetModifiedTime(bat, 2024, 3, 5, 14, 7, 9);
  // The name appends date, time and byte size to the script path, so the 11 bytes give the "_11"
  // suffix.
  EXPECT_EQ(ControlFileName(bat), bat + ".20240305_140708_11.CTL");
  updater_test::SetModifiedTime(bat, 2031, 12, 31, 23, 59, 58);
  EXPECT_EQ(ControlFileName(bat), bat + ".20311231_235958_11.CTL");
}

TEST(ControlFileNameTest, MissingScriptRaisesNaoEncontrou) {
  TempDir dir;
  const std::string bat = dir.File("PavrixUG.bat");
  try {
    (void)ControlFileName(bat);
    FAIL() << "no error raised";
  } catch (const UpdaterError& e) {
    // The error text names the path exactly as it was given.
    EXPECT_EQ(std::string(e.what()), "Não encontrou " + bat);
  }
}

TEST(FileIsLockedTest, LockOnAnotherDescriptorMakesTheFileLocked) {
  TempDir dir;
  const std::string file = dir.File("a.dll");
  EXPECT_FALSE(FileIsLocked(file)) << "a missing file is not locked";
  WriteFileBytes(file, "x");
  EXPECT_FALSE(FileIsLocked(file));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The exclusive lock is held through a separate open of the same file; FileIsLocked reports it
  // only while that descriptor stays open.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(FileIsLocked(file));
  ::close(fd);
  EXPECT_FALSE(FileIsLocked(file));
  EXPECT_TRUE(FileIsLocked(dir.path())) << "a folder cannot be opened for writing";
}

}  // namespace
}  // namespace updater
