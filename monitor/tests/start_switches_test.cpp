/*
 * Checks how the start switches choose the runner ini file and its section, where the data folder
 * comes from, and how f_NumberOrEmpty turns zero into an empty text. Each test starts from the
 * fixture's reset switch state in a temporary program folder. ParseStartSwitches writes into the
 * shared StartSwitches() state, so the table test resets that state before every case.
 */
#include "monitor/start_switches.h"

#include <filesystem>

#include "monitor/tests/unit_fixture.h"

namespace monitor_test {
namespace {

using monitor::StartSwitches;

class StartSwitchesTest : public MonitorFolderTest {};

TEST_F(StartSwitchesTest, SwitchesChooseTheRunnerFileAndSection) {
  struct Case {
    std::vector<std::string> args;
    bool signal;
    std::string section;
    std::string runner_name;  // in the data folder; "" for the absolute path below
  };
  const std::string absolute = File("sub/Runner.ini");
  // The table pins each outcome: "/A" plus a positive decimal number appends that number to
  // "Executar", while zero or non-decimal text keeps the plain section. "/-A" stops the signal,
  // and a later "/A3" turns it back on. "/R" plus a name picks the runner file, and an absolute
  // path is kept as given.
  const Case cases[] = {
      {{}, true, "Executar", "RunSrvc.ini"},
      {{"/A7"}, true, "Executar7", "RunSrvc.ini"},
      {{"/a12"}, true, "Executar12", "RunSrvc.ini"},
      {{"/A0"}, true, "Executar", "RunSrvc.ini"},
      {{"/Axyz"}, true, "Executar", "RunSrvc.ini"},
      {{"/Ax1A"}, true, "Executar", "RunSrvc.ini"},  // not decimal, though hexadecimal
      {{"/-A"}, false, "Executar", "RunSrvc.ini"},
      {{"/-A", "/A3"}, true, "Executar3", "RunSrvc.ini"},
      {{"/ACCOUNT:bob"}, true, "Executar", "RunSrvc.ini"},  // a prefix match, harmless
      {{"/Rmeu.ini"}, true, "Executar", "meu.ini"},
      {{"/R"}, true, "Executar", "RunSrvc.ini"},
      {{"/RUN"}, true, "Executar", "RunSrvc.ini"},
      {{"/recibos"}, true, "Executar", "RunSrvc.ini"},
      {{"/REMOVE"}, true, "Executar", "EMOVE"},
      {{"/R" + absolute}, true, "Executar", ""},
  };
  WriteIni("[TCPMonitor]\r\n");  // the program's folder becomes the data folder
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    // Without this reset, the section or runner path of one case would carry over into the next.
    StartSwitches() = monitor::StartSwitchesData{};
    monitor::ParseStartSwitches(c.args);
    EXPECT_EQ(StartSwitches().SignalRunner, c.signal);
    EXPECT_EQ(monitor::RunnerSection(), c.section);
    // An empty runner_name means the absolute path, which must come back as given and not joined
    // to the data folder.
    EXPECT_EQ(StartSwitches().RunnerIniPath,
              c.runner_name.empty() ? absolute : shared::AppDir() + c.runner_name);
  }
}

TEST_F(StartSwitchesTest, DataFolderComesFromTheProductIniWithItsSeparator) {
  // Data has no trailing slash here, so the expectation shows ParseStartSwitches adding one of the
  // same kind before joining the runner file name.
  pavrix_testing::WriteFileBytes(File("PARVENKOM.INI"), "[Paths]\r\nData=/srv/dados\r\n");
  monitor::ParseStartSwitches({});
  EXPECT_EQ(StartSwitches().DataFolder, "/srv/dados/");
  EXPECT_EQ(StartSwitches().RunnerIniPath, "/srv/dados/RunSrvc.ini");
}

TEST_F(StartSwitchesTest, WithoutFilesTheBuiltInDataFolderStays) {
  monitor::ParseStartSwitches({});
  // With neither ini present, the DataFolder default of a fresh StartSwitchesData remains.
  EXPECT_EQ(StartSwitches().RunnerIniPath, monitor::StartSwitchesData{}.DataFolder + "RunSrvc.ini");
}

TEST(NumberOrEmpty, ZeroIsEmpty) {
  EXPECT_EQ(monitor::f_NumberOrEmpty(0), "");
  EXPECT_EQ(monitor::f_NumberOrEmpty(7), "7");
  EXPECT_EQ(monitor::f_NumberOrEmpty(-3), "-3");
}

}  // namespace
}  // namespace monitor_test
