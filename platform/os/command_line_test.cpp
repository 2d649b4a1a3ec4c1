/*
 * Checks the splitter against a table of lines and their expected argv. It also checks the round
 * trip through BuildCommandLine and SplitCommandLine on awkward arguments, the exact output of
 * QuoteArgument, and the cases QuoteProgram and BuildCommandLine refuse.
 */
#include "platform/os/command_line.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct SplitCase {
  const char* line;
  std::vector<std::string> argv;
};

TEST(CommandLineTest, SplitsByTheWindowsRules) {
  // Each row is a line and the argv it must split into. An unclosed quoted run simply ends with
  // the line. \\server keeps both backslashes because no quote follows them.
  const SplitCase cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"prog", {"prog"}},
      {"prog a b", {"prog", "a", "b"}},
      {"  prog   a\t\tb  ", {"prog", "a", "b"}},
      {R"("C:\Program Files\x.exe" a)", {R"(C:\Program Files\x.exe)", "a"}},
      // The program item keeps its backslashes; quotes only group.
      {R"(C:\dir\x.exe "a b")", {R"(C:\dir\x.exe)", "a b"}},
      {R"(p "" b)", {"p", "", "b"}},
      {R"(p "")", {"p", ""}},
      {R"(p a\\b)", {"p", R"(a\\b)"}},
      {R"(p a\"b)", {"p", R"(a"b)"}},
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p "a\\")", {"p", R"(a\)"}},
      {R"(p "a""b")", {"p", R"(a"b)"}},
      {R"(p "a b"c d)", {"p", "a bc", "d"}},
      {R"(p "unterminated arg)", {"p", "unterminated arg"}},
      {R"(p \\server\share\f.txt)", {"p", R"(\\server\share\f.txt)"}},
      // A folder with its trailing backslash before the closing quote swallows the quote: the
      // reason the updater's own command lines are built with QuoteArgument.
      {R"(PavrixUG.exe /$ "C:\src\" "D:\dst" "")", {"PavrixUG.exe", "/$", R"(C:\src" D:\dst ")"}},
  };
  for (const SplitCase& c : cases) {
    // SCOPED_TRACE names the failing row, since one test holds them all.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitCommandLine(c.line), c.argv);
  }
}

TEST(CommandLineTest, QuotedArgumentsComeBackUnchanged) {
  // Each vector must survive BuildCommandLine and then SplitCommandLine. The rows cover trailing
  // backslashes, quotes, blanks and tabs, non-ASCII text, and shell-like characters, which stay
  // plain text.
  const std::vector<std::vector<std::string>> cases = {
      {"/usr/bin/prog"},
      {"/opt/My Programs/prog", "a b", ""},
      {"p", R"(ends with \)", R"(ends with \\)", R"(\)"},
      {"p", R"(a"b)", R"(\")", R"(\\")", R"("")", "\"quoted\""},
      {"p", "tab\there", "  lead and trail  ", R"(C:\Program Files\App\)"},
      {"p", "ção", "a,b;c", "*", "?", "%PATH%", "$HOME"},
  };
  for (const auto& argv : cases) {
    std::optional<std::string> line = BuildCommandLine(argv);
    // ASSERT stops this case before *line could dereference an empty optional.
    ASSERT_TRUE(line.has_value());
    SCOPED_TRACE(*line);
    EXPECT_EQ(SplitCommandLine(*line), argv);
  }
}

TEST(CommandLineTest, PlainArgumentsStayAsTheyAre) {
  EXPECT_EQ(QuoteArgument("abc"), "abc");
  EXPECT_EQ(QuoteArgument(R"(C:\dir\)"), R"(C:\dir\)");  // no quote follows, so no doubling
  EXPECT_EQ(QuoteArgument(""), R"("")");
  EXPECT_EQ(QuoteArgument("a b"), R"("a b")");
  // The trailing backslash is doubled only because the argument gets quoted and the closing quote
  // follows it.
  EXPECT_EQ(QuoteArgument(R"(C:\a b\)"), R"("C:\a b\\")");
}

TEST(CommandLineTest, AProgramWithAQuoteCannotBeWritten) {
  EXPECT_FALSE(QuoteProgram("a\"b").has_value());
  EXPECT_FALSE(BuildCommandLine({"a\"b", "x"}).has_value());
  EXPECT_FALSE(BuildCommandLine({}).has_value());
  // An empty program is quoted rather than refused, and it comes back as an empty first item.
  EXPECT_EQ(QuoteProgram(""), R"("")");
  EXPECT_EQ(SplitCommandLine(*BuildCommandLine({"", "x"})), (std::vector<std::string>{"", "x"}));
}

}  // namespace
}  // namespace platform
