/*
 * Checks the path pieces against tables. Each PathCase holds a path and the expected results of
 * six functions, and ExpectPieces compares all six under a trace that names the path. Separate
 * tests cover backslash forms, slash forms, adding and stripping a trailing separator, the
 * application folder and NativePath.
 */
#include "shared/path_helpers.h"

#include <gtest/gtest.h>

#include "platform/os/paths.h"

namespace shared {
namespace {

// The fields are in the order the aggregate initializers of the tables fill them.
struct PathCase {
  std::string s;
  std::string file_name, name_no_ext, path_and_name_no_ext, folder, dir_and_name_no_ext, ext;
};

void ExpectPieces(const PathCase& c) {
  SCOPED_TRACE("\"" + c.s + "\"");
  EXPECT_EQ(FileNameOnly(c.s), c.file_name);
  EXPECT_EQ(NameNoExt(c.s), c.name_no_ext);
  EXPECT_EQ(PathAndNameNoExt(c.s), c.path_and_name_no_ext);
  EXPECT_EQ(FolderOf(c.s), c.folder);
  EXPECT_EQ(DirAndNameNoExt(c.s), c.dir_and_name_no_ext);
  EXPECT_EQ(ExtNoDot(c.s), c.ext);
}

TEST(PathPiecesTest, WindowsFormsKeepTheirRules) {
  // In "C:f.txt" the drive colon is the delimiter: FolderOf gives "C:", and SeparatorOf finds no
  // separator in "C:" and falls back to "\", so the joined result is "C:\f".
  const PathCase cases[] = {
      {"C:\\App\\Log.txt", "Log.txt", "Log", "C:\\App\\Log", "C:\\App", "C:\\App\\Log", "txt"},
      // A drive root keeps its backslash, so the joined name has two in a row.
      {"C:\\f.txt", "f.txt", "f", "C:\\f", "C:\\", "C:\\\\f", "txt"},
      {"C:f.txt", "f.txt", "f", "C:f", "C:", "C:\\f", "txt"},
      {"\\f.txt", "f.txt", "f", "\\f", "\\", "\\\\f", "txt"},
      {"f.txt", "f.txt", "f", "f", "", "f", "txt"},
      {"\\\\server\\share\\a\\f.txt", "f.txt", "f", "\\\\server\\share\\a\\f",
       "\\\\server\\share\\a", "\\\\server\\share\\a\\f", "txt"},
      // A folder part that ends in two backslashes loses both.
      {"C:\\a\\\\f.txt", "f.txt", "f", "C:\\a\\\\f", "C:\\a", "C:\\a\\f", "txt"},
      // A dot in a folder is no extension.
      {"C:\\pasta.d\\arquivo", "arquivo", "arquivo", "C:\\pasta.d\\arquivo", "C:\\pasta.d",
       "C:\\pasta.d\\arquivo", ""},
      {"a.b.c", "a.b.c", "a.b", "a.b", "", "a.b", "c"},
      {"a.", "a.", "a", "a", "", "a", ""},
      {".cfg", ".cfg", "", "", "", "", "cfg"},
      {"", "", "", "", "", "", ""},
  };
  for (const PathCase& c : cases) ExpectPieces(c);
}

TEST(PathPiecesTest, LinuxFormsUseSlash) {
  // In "logs/2026\03\a.log", SeparatorOf scans from the end, finds "\" first, and the joined path
  // keeps the backslash.
  const PathCase cases[] = {
      {"/opt/pavrix/PavrixMt", "PavrixMt", "PavrixMt", "/opt/pavrix/PavrixMt", "/opt/pavrix",
       "/opt/pavrix/PavrixMt", ""},
      {"/f.ini", "f.ini", "f", "/f", "/", "//f", "ini"},
      {"logs/2026\\03\\a.log", "a.log", "a", "logs/2026\\03\\a", "logs/2026\\03",
       "logs/2026\\03\\a", "log"},
      // A colon is a drive colon only after a drive letter.
      {"/srv/a:b.txt", "a:b.txt", "a:b", "/srv/a:b", "/srv", "/srv/a:b", "txt"},
  };
  for (const PathCase& c : cases) ExpectPieces(c);
}

// StripTrailingBackslash has no drive-root exception, unlike FolderOf, so "C:\" becomes "C:".
TEST(TrailingSeparatorTest, AddAndStrip) {
  struct Case {
    std::string s, added, stripped;
  } cases[] = {
      {"", "\\", ""},
      {"C:\\", "C:\\", "C:"},  // a drive root loses its backslash
      {"C:\\a", "C:\\a\\", "C:\\a"},
      {"work", "work\\", "work"},
      {"/opt/x", "/opt/x/", "/opt/x"},
      {"/opt/x/", "/opt/x/", "/opt/x"},
      {"\\", "\\", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.s + "\"");
    EXPECT_EQ(AddTrailingBackslash(c.s), c.added);
    EXPECT_EQ(StripTrailingBackslash(c.s), c.stripped);
  }
}

TEST(AppPathsTest, AppDirIsTheExecutableFolderWithASeparator) {
  // This holds where AppDir ends in "/"; while folder is alive, AppDir reports "/opt/pavrix/".
  EXPECT_EQ(FolderOf(AppExeName()) + "/", AppDir());
  platform::ScopedAppFolder folder("/opt/pavrix");
  EXPECT_EQ(AppDir(), "/opt/pavrix/");
  EXPECT_EQ(DirAndNameNoExt(AppDir() + "PavrixMt") + ".INI", "/opt/pavrix/PavrixMt.INI");
}

// Only backslashes change; slashes already in the path are left alone.
TEST(NativePathTest, BackslashesBecomeSlashes) {
  EXPECT_EQ(NativePath("EXCLUIDOS\\2026\\03"), "EXCLUIDOS/2026/03");
  EXPECT_EQ(NativePath("/a/b"), "/a/b");
}

}  // namespace
}  // namespace shared
