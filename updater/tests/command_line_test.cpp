/*
 * Tests the argument parser's handling of the relaunch switch and of missing arguments, the
 * product word chosen from the program path, the stamp and quoted argument texts, and the
 * substring-based library extension check.
 */
#include "updater/command_line.h"

#include <gtest/gtest.h>

#include "updater/file_replace.h"

namespace updater {
namespace {

// The switch counts only as exactly the first argument; a trailing blank, an extra character or a
// later position makes it an ordinary path, and missing positions come out empty.
TEST(UpdaterCommandLineTest, SelfUpdateSwitchOnlyWhenExactlyFirst) {
  struct Case {
    std::vector<std::string> args;
    bool self_update;
    std::string source, target, program;
    std::vector<std::string> further;
  };
  const Case cases[] = {
      {{}, false, "", "", "", {}},
      {{"/s"}, false, "/s", "", "", {}},
      {{"/s", "/t", "/p/Cli", "a", "b c"}, false, "/s", "/t", "/p/Cli", {"a", "b c"}},
      {{"/$", "/s", "/t", "/p/Cli", "a"}, true, "/s", "/t", "/p/Cli", {"a"}},
      {{"/$"}, true, "", "", "", {}},
      {{"/$ ", "/t"}, false, "/$ ", "/t", "", {}},
      {{"/$x", "/t", "/p"}, false, "/$x", "/t", "/p", {}},
      {{"/s", "/$", "/p"}, false, "/s", "/$", "/p", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const UpdaterCommandLine cmd = ParseUpdaterCommandLine(c.args);
    EXPECT_EQ(cmd.SelfUpdate, c.self_update);
    EXPECT_EQ(cmd.SourceDir, c.source);
    EXPECT_EQ(cmd.TargetDir, c.target);
    EXPECT_EQ(cmd.ProgramToRun, c.program);
    EXPECT_EQ(cmd.Arguments, c.further);
  }
}

// The match ignores case and path style alike, and an empty program falls to the default word.
TEST(UpdaterCommandLineTest, ProductWordFromTheProgramToRun) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\X\\PAVRIXSF.EXE", "VextrONA"},
      {"/opt/x/pavrixsf", "VextrONA"},
      {"/opt/Vextrona/Cliente", "VextrONA"},
      {"C:\\X\\PavrixCl.exe", "ParvenKOM"},
      {"", "ParvenKOM"},
  };
  for (const auto& [program, word] : cases) {
    SCOPED_TRACE(program);
    EXPECT_EQ(ProductWord(program), word);
  }
}

TEST(UpdaterCommandLineTest, StampAndJoinedArguments) {
  // The 400 milliseconds are dropped, since the stamp stops at seconds.
  const platform::TDateTime t = platform::EncodeDateTime({2024, 3, 5, 14, 7, 9, 400});
  EXPECT_EQ(FormatStamp(t), "05032024140709");
  EXPECT_EQ(ExtraArgs({"a", "b"}), "\"a\" \"b\" ");
  EXPECT_EQ(ExtraArgs({}), "");
}

// Because the check is a substring search, fragments such as "LL", "X" and "X D" count, while
// lower-case extensions do not.
TEST(UpdaterCommandLineTest, LibraryExtensionsAreThoseInsideOcxDll) {
  const std::pair<std::string, bool> cases[] = {
      {"DLL", true},  {"OCX", true},  {"LL", true}, {"X", true},    {"X D", true},
      {"dll", false}, {"ocx", false}, {"", false},  {"EXE", false}, {"SO", false},
  };
  for (const auto& [ext, expected] : cases) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(IsLibraryExtension(ext), expected);
  }
}

}  // namespace
}  // namespace updater
