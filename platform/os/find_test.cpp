/*
 * Tests WildcardMatch against a table of pattern and name pairs, then FindEntries against a
 * temporary folder that holds a plain file, a hidden file, a subfolder with a file inside, a
 * dangling link, a link to a file and a FIFO. The same "*.ini" search runs once for each FindKind,
 * so the lists show which entry kinds each kind keeps.
 */
#include "platform/os/find.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "platform/testing/testing.h"

namespace platform {
namespace {

TEST(WildcardTest, MatchesWholeNamesWithoutRegardToCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // In "*a*b*" against "xxbxxaxx", the "*" can take "xxbxx" before "a", but no "b" follows it. In
  // "abc.*" against "abc", the dotless name falls back to matching "abc".
  const Case cases[] = {
      {"*.ini", "PavrixCl.INI", true},
      {"*.ini", "PavrixCl.ini.bak", false},
      {"*.lk1", "Arquivo.LK1", true},
      {"*.*", "README", true},
      {"*.*", "a.b.c", true},
      {"*", "", true},
      {"?", "", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "açc", true},  // "?" takes one character, not one byte
      {"AÇÃO*", "ação.txt", true},
      {"$Teste??????????????$.TXT", "$Teste20240305140709$.txt", true},
      {"$Teste??????????????$.TXT", "$Teste2024030514070$.txt", false},
      {"~cmp*$Teste??????????????$.TXT", "~cmpXYZ$Teste20240305140709$.TXT", true},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b*", "xxbxxaxx", false},
      {"abc.*", "abc", true},
      // Bytes that are not UTF-8 are characters of their own.
      {"*.lk1",
       "a\xF7"
       "e.LK1",
       true},
      {"*.lk1", "a\xE9.lk1", true},
      {"a?.lk1", "a\xC3.lk1", true},
      // A "*" in the name is no wildcard.
      {"*.lk1", "*.dat.lk1", true},
      {"a*c", "a*bc", true},
      {"a*c", "a*b", false},
      {"abc", "abcd", false},
  };
  for (const Case& c : cases) {
    // The trace labels a failing check with its pattern and name, since the table shares one
    // EXPECT.
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.name);
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match);
  }
}

TEST(FindTest, ListsMatchingEntriesOfOneFolder) {
  pavrix_testing::TempDir dir;
  pavrix_testing::WriteFileBytes(dir.File("A.INI"), "a");
  pavrix_testing::WriteFileBytes(dir.File(".hidden.ini"), "h");
  pavrix_testing::WriteFileBytes(dir.File("b.txt"), "b");
  ASSERT_EQ(mkdir(dir.File("sub.ini").c_str(), 0755), 0);
  pavrix_testing::WriteFileBytes(dir.File("sub.ini/deep.ini"), "d");
  // The dangling link fails GetFileInfo, so no kind lists it. link.ini is expected among the files
  // because b.txt is one.
  ASSERT_EQ(symlink("nowhere", dir.File("broken.ini").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("b.txt").c_str(), dir.File("link.ini").c_str()), 0);
  // The FIFO is expected in none of the lists below.
  ASSERT_EQ(mkfifo(dir.File("fifo.ini").c_str(), 0600), 0);

  auto names = [&](FindKind kind) {
    std::vector<FoundEntry> found;
    EXPECT_TRUE(FindEntries(dir.path(), "*.ini", kind, &found).ok());
    std::vector<std::string> out;
    for (const FoundEntry& e : found) out.push_back(e.name);
    // Sorted because FindEntries returns the file system's order.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(FindKind::kFiles),
            (std::vector<std::string>{".hidden.ini", "A.INI", "link.ini"}));
  EXPECT_EQ(names(FindKind::kFolders), (std::vector<std::string>{"sub.ini"}));
  EXPECT_EQ(names(FindKind::kFilesAndFolders),
            (std::vector<std::string>{".hidden.ini", "A.INI", "link.ini", "sub.ini"}));

  std::vector<FoundEntry> found;
  ASSERT_TRUE(FindEntries(dir.path(), "a.ini", FindKind::kFiles, &found).ok());
  ASSERT_EQ(found.size(), 1u);
  // The size is 1 because "A.INI" was written with the single byte "a".
  EXPECT_EQ(found[0].info.size, 1u);
  // The vector still holds the earlier result, so this also checks that FindEntries clears it.
  EXPECT_TRUE(FindEntries(dir.path(), "*.none", FindKind::kFiles, &found).ok());
  EXPECT_TRUE(found.empty());
  // opendir fails with ENOENT here, which FindEntries maps to kErrorPathNotFound.
  EXPECT_EQ(FindEntries(dir.File("missing"), "*", FindKind::kFiles, &found).code(),
            kErrorPathNotFound);
}

}  // namespace
}  // namespace platform
