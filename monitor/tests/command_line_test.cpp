// The console switches in this process: which ones act, in which order, and the account kept for
// the installation.
#include "monitor/command_line.h"

#include "monitor/service_shell.h"
#include "monitor/tests/unit_fixture.h"

namespace monitor_test {
namespace {

// Fixture that resets the shared account record and points the runner ini into the test folder
// before each test, since both are process-wide and would otherwise carry over from one test to
// the next.
class CommandLineTest : public MonitorFolderTest {
 protected:
  CommandLineTest() {
    // Clears any account and password that an earlier test's /ACCOUNT or /PASSWORD switches left
    // behind.
    monitor::ServiceAccount() = monitor::ServiceAccountData{};
    // A relative runner ini would land in whatever folder the tests run from.
    monitor::StartSwitches().RunnerIniPath = File("RunSrvc.ini");
  }
};

// Each case runs the switches through p_ProcessCommandLine. An engaged result means a switch acted
// and the program ends with that value, always 0 here; an empty result means the program body
// would run.
TEST_F(CommandLineTest, FirstActingSwitchEndsAndOthersAreLeftAlone) {
  struct Case {
    std::vector<std::string> args;
    bool ends;
    std::string console;
  };
  const Case cases[] = {
      {{}, false, ""},
      {{"/help", "/RUN", "/EXEC", "/CONFIG:x.ini", "/INSTALL", "/SILENT"}, false, ""},
      {{"/x", "/stop", "/start"},
       true,
       "Parando service ParvenMon...\n47 - Erro - Service nao instalado\n"},
      {{"/Start", "/STOP"},
       true,
       "Startando service ParvenMon...\n47 - Erro - Service nao instalado\n"},
      // "/?" is compared as typed and shows no extra line when none is given.
      {{"/RUN", "/?", "/STOP"}, true, "ParvenMon sintaxe:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    // Output and input are reset for each case; the single newline answers the "Tecle Enter..."
    // prompt that the usage text waits on.
    console_.str("");
    console_in_.clear();
    console_in_.str("\n");
    const std::optional<int> ended = monitor::p_ProcessCommandLine(c.args, "ParvenMon", "", "");
    EXPECT_EQ(ended.has_value(), c.ends);
    EXPECT_EQ(ended.value_or(0), 0);
    // Usage cases check only the header and the closing prompt, so the full usage wording is not
    // fixed here.
    if (c.console.find("sintaxe") != std::string::npos) {
      EXPECT_NE(console_.str().find(" sintaxe:\n\n"), std::string::npos) << console_.str();
      EXPECT_TRUE(console_.str().ends_with(" (esta Ajuda)\nTecle Enter...\n")) << console_.str();
    } else {
      EXPECT_EQ(console_.str(), c.console);
    }
  }
}

TEST_F(CommandLineTest, UsageExtraLineComesBeforeTheEnterPrompt) {
  console_in_.str("\n");
  // The extra line given to p_ShowUsage is printed after the last usage line and before the Enter
  // prompt.
  monitor::p_ShowUsage("linha extra");
  const std::string out = console_.str();
  EXPECT_TRUE(out.ends_with(" (esta Ajuda)\nlinha extra\nTecle Enter...\n")) << out;
}

// ServiceBeforeInstall reports what an install would use: a user without a domain gets ".\" in
// front, a domain user stays as typed, the password keeps its spaces, and a repeated /ACCOUNT
// keeps the last value.
TEST_F(CommandLineTest, AccountAndPasswordAsTypedAndTheLocalMachineForAPlainUser) {
  struct Case {
    std::vector<std::string> args;
    std::string account;  // as installed
    std::string password;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{"/account:Ze", "/PASSWORD:S3 nha"}, ".\\Ze", "S3 nha"},
      {{"/ACCOUNT:DOMINIO\\Ze", "/Password:x"}, "DOMINIO\\Ze", "x"},
      {{"/ACCOUNT:a", "/ACCOUNT:b"}, ".\\b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    monitor::ServiceAccount() = monitor::ServiceAccountData{};
    // Account and password switches never end the program, so the result stays empty.
    EXPECT_FALSE(monitor::p_ProcessCommandLine(c.args, "ParvenMon", "", "").has_value());
    std::string account, password;
    monitor::TParvenMon::ServiceBeforeInstall(account, password);
    EXPECT_EQ(account, c.account);
    EXPECT_EQ(password, c.password);
  }
}

}  // namespace
}  // namespace monitor_test
