/*
 * Tests the disk helpers, each in its own TempDir. They check folder creation with either
 * separator, the codes of MakeDirPath and CopyFileErr, how folders and wildcard names count for
 * existence, numbered free names, and the temporary folder taken from TMPDIR. CurrentFolder is
 * read before and after MakeDirPath to show the process's current folder is unchanged; the
 * relative-path test moves it and restores it itself.
 */
#include "shared/file_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/testing/testing.h"

namespace shared {
namespace {

namespace fs = std::filesystem;
using pavrix_testing::TempDir;
using pavrix_testing::WriteFileBytes;

// Compared before and after a call to show that the helper left the process's current folder as it
// was.
std::string CurrentFolder() { return fs::current_path().string(); }

TEST(ForceDirsTest, CreatesEveryMissingFolder) {
  TempDir dir;
  EXPECT_FALSE(ForceDirs(""));
  EXPECT_TRUE(ForceDirs(dir.File("a/b/c")));
  EXPECT_TRUE(fs::is_directory(dir.File("a/b/c")));
  EXPECT_TRUE(ForceDirs(dir.File("a/b/c")));     // existing already
  // The backslash in "x\y" separates too, so the folders x and x/y are both created.
  EXPECT_TRUE(ForceDirs(dir.path() + "/x\\y"));  // a backslash separates too
  EXPECT_TRUE(fs::is_directory(dir.File("x/y")));
  WriteFileBytes(dir.File("file"), "x");
  // A regular file where a folder should be makes creation fail, so the result is false.
  EXPECT_FALSE(ForceDirs(dir.File("file/sub")));
}

TEST(MakeDirPathTest, ResultsAndTheCurrentFolderStays) {
  TempDir dir;
  const std::string before = CurrentFolder();
  ASSERT_TRUE(ForceDirs(dir.File("exists")));
  EXPECT_EQ(MakeDirPath(dir.File("exists")), 0);
  EXPECT_EQ(MakeDirPath(dir.File("n1\\n2\\n3")), 0);
  EXPECT_TRUE(fs::is_directory(dir.File("n1/n2/n3")));
  // A path starting with two backslashes is never created; since it does not exist the result is
  // 999.
  EXPECT_EQ(MakeDirPath("\\\\nosuchserver\\share\\pasta"), 999);
  WriteFileBytes(dir.File("plain"), "x");
  // Creation under a regular file fails with a nonzero code and leaves no partial "sub" folder
  // behind.
  EXPECT_NE(MakeDirPath(dir.File("plain/sub/deeper")), 0);
  EXPECT_FALSE(fs::exists(dir.File("plain/sub")));
  EXPECT_EQ(CurrentFolder(), before);
}

TEST(MakeDirPathTest, RelativePathsResolveAgainstTheCurrentFolder) {
  TempDir dir;
  const std::string before = CurrentFolder();
  // The checks up to the restore are EXPECTs, which do not return early, so the current folder is
  // always put back.
  fs::current_path(dir.path());
  EXPECT_EQ(MakeDirPath("rel\\a"), 0);
  EXPECT_TRUE(fs::is_directory(dir.File("rel/a")));
  fs::current_path(before);
}

TEST(FileExistsPlainTest, FilesFoldersAndWildcards) {
  TempDir dir;
  WriteFileBytes(dir.File("a.txt"), "x");
  EXPECT_TRUE(FileExistsPlain(dir.File("a.txt")));
  EXPECT_TRUE(FileExistsPlain(dir.path()));  // a folder counts as found
  EXPECT_FALSE(FileExistsPlain(dir.File("b.txt")));
  EXPECT_FALSE(FileExistsPlain(dir.File("*.*")));  // a wildcard name never exists
  EXPECT_FALSE(FileExistsPlain(dir.File("a.tx?")));
  EXPECT_FALSE(FileExistsPlain(""));
}

TEST(CopyFileErrTest, CopiesOverAndReportsTheSystemError) {
  TempDir dir;
  EXPECT_EQ(CopyFileErr(dir.File("missing"), dir.File("dst")), 2);
  WriteFileBytes(dir.File("src"), "new");
  WriteFileBytes(dir.File("dst"), "old contents");
  EXPECT_EQ(CopyFileErr(dir.File("src"), dir.File("dst")), 0);
  EXPECT_EQ(pavrix_testing::ReadFileBytes(dir.File("dst")), "new");
  EXPECT_EQ(CopyFileErr(dir.File("src"), dir.File("nofolder/dst")), 3);
}

TEST(UniqueFileNameTest, FirstFreeNumberedName) {
  TempDir dir;
  const std::string old = dir.File("Old_1_x.dll");
  EXPECT_EQ(UniqueFileName(old), old);  // free: the name itself
  WriteFileBytes(old, "x");
  WriteFileBytes(dir.File("Old_1_x(1).dll"), "x");
  // "(1)" is taken, so the loop goes on to n = 2 and stops at the first free name.
  EXPECT_EQ(UniqueFileName(old), dir.File("Old_1_x(2).dll"));
  WriteFileBytes(dir.File("readme"), "x");
  // "readme" has no extension, so the empty ext still follows a point: stem + "(1)." + "".
  EXPECT_EQ(UniqueFileName(dir.File("readme")), dir.File("readme(1)."));  // a trailing point
}

TEST(TempFolderTest, FromTheEnvironmentWithASeparator) {
  {
    pavrix_testing::ScopedEnv tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(TempFolder(), "/var/tmp/");
  }
  {
    pavrix_testing::ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(TempFolder(), "/tmp/");
  }
  // "/" plus 300 letters is 301 characters, 302 with the added separator, which is over 255, so
  // the result is "".
  pavrix_testing::ScopedEnv tmp("TMPDIR", "/" + std::string(300, 'x'));
  EXPECT_EQ(TempFolder(), "");  // beyond the 255 characters the system gives
}

}  // namespace
}  // namespace shared
