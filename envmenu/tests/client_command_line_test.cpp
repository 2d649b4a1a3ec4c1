/*
 * Tests how the client's command line is built and the texts shown when a start fails. The program
 * path is quoted and each argument follows it; when a configuration is given, a blank and the
 * quoted /CFG: switch come last. The line must split back into exactly the intended words. A
 * program path that holds a quote gives no line at all.
 */
#include "envmenu/client_command_line.h"

#include <gtest/gtest.h>

#include "platform/os/command_line.h"

namespace envmenu {
namespace {

TEST(ClientCommandLineTest, TextOfTheLine) {
  const std::string exe = "/opt/pvk/PavrixCl.EXE";
  const std::string cfg = "/opt/pvk/Configs/Teste.ini";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> config;
    std::string line;
  };
  // A blank always follows the arguments, so with no arguments and a configuration there are two
  // blanks between the program and the switch.
  const Case cases[] = {
      {{"a", "b"}, cfg, "\"" + exe + "\" a b  \"/CFG:" + cfg + "\""},
      {{"a", "b"}, std::nullopt, "\"" + exe + "\" a b "},
      {{}, cfg, "\"" + exe + "\"  \"/CFG:" + cfg + "\""},
      {{}, std::nullopt, "\"" + exe + "\" "},
      // Arguments with blanks or quotes reach the client unchanged.
      {{"com espaço", "x\"y"}, std::nullopt, "\"" + exe + "\" \"com espaço\" \"x\\\"y\" "},
      {{},
       "/opt/p k/Configs/Com Espaço.ini",
       "\"" + exe + "\"  \"/CFG:/opt/p k/Configs/Com Espaço.ini\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(BuildClientCommandLine(exe, c.args, c.config), c.line);
  }
}

TEST(ClientCommandLineTest, TheClientGetsBackExactlyWhatWasMeant) {
  const std::vector<std::string> args = {"a", "com espaço", "x\"y", "fim\\", ""};
  for (const std::string cfg : {"/p/Configs/T.ini", "/p q/Configs/T \"x\".ini", "/p\\d\\T.ini"}) {
    SCOPED_TRACE(cfg);
    const auto line = BuildClientCommandLine("/p q/PavrixCl.EXE", args, cfg);
    ASSERT_TRUE(line);
    std::vector<std::string> want = {"/p q/PavrixCl.EXE"};
    want.insert(want.end(), args.begin(), args.end());
    want.push_back("/CFG:" + cfg);
    EXPECT_EQ(platform::SplitCommandLine(*line), want);
  }
  EXPECT_EQ(BuildClientCommandLine("/p\"q/PavrixCl.EXE", {}, std::nullopt), std::nullopt);
}

TEST(ClientCommandLineTest, FailureTexts) {
  const std::string exe = "/opt/pvk/PavrixCl.EXE";
  EXPECT_EQ(StartFailureText(2, exe, true), exe + " não encontrado");
  EXPECT_EQ(StartFailureText(3, exe, false), "Caminho não encontrado");
  EXPECT_EQ(StartFailureText(11, exe, true), exe + " inválido");
  // Code 8 gives the memory text only when the third argument is false; with true it falls back to
  // the numbered generic text, as code 5 does.
  EXPECT_EQ(StartFailureText(5, exe, true), "5 - Erro ao executar comando");
  EXPECT_EQ(StartFailureText(8, exe, false),
            "O Sistema está sem memória para executar este programa");
  EXPECT_EQ(StartFailureText(8, exe, true), "8 - Erro ao executar comando");
}

}  // namespace
}  // namespace envmenu
