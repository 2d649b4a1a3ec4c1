#include "monitor/monitor_log.h"

#include <filesystem>

#include "monitor/tests/unit_fixture.h"
#include "platform/core/clock.h"

namespace monitor_test {
namespace {

class MonitorLogTest : public MonitorFolderTest {};

TEST_F(MonitorLogTest, DatedPathOfTheConfiguredName) {
  const platform::TDateTime day = platform::EncodeDateTime({2026, 12, 14, 23, 59, 0, 0});
  struct Case {
    std::string arq_erros;
    std::string expected;
  };
  const Case cases[] = {
      {"/var/log/pavrix/ErrosMon.log", "/var/log/pavrix/2026/12/14/ErrosMon.log"},
      {"/var/log/pavrix/", "/var/log/pavrix/2026/12/14/"},
      // A name without folder lives in the program's folder.
      {"ErrosMon.log", shared::AppDir() + "2026/12/14/ErrosMon.log"},
      {"C:\\Logs\\Mon.log", "C:/Logs/2026/12/14/Mon.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arq_erros);
    EXPECT_EQ(monitor::MonitorLogPath(c.arq_erros, day), c.expected);
  }
  // The next day is another file.
  EXPECT_EQ(monitor::MonitorLogPath("/l/M.log", day + 1.0 / 1440), "/l/2026/12/15/M.log");
}

TEST_F(MonitorLogTest, AppendCreatesFoldersAndNeverTruncates) {
  platform::ManualClock clock(platform::EncodeDateTime({2026, 1, 2, 3, 4, 5, 0}));
  platform::ScopedClock scoped(clock);
  const std::string file = File("a/b/log.txt");
  ASSERT_TRUE(monitor::AppendLogLine(file, "um"));
  clock.Advance(1000);
  ASSERT_TRUE(monitor::AppendLogLine(file, "dois"));
  EXPECT_EQ(pavrix_testing::ReadFileBytes(file),
            "02/01/2026 03:04:05 - um\n02/01/2026 03:04:06 - dois\n");
}

TEST_F(MonitorLogTest, LineThatCannotBeWrittenIsDropped) {
  pavrix_testing::WriteFileBytes(File("arquivo"), "x");
  EXPECT_FALSE(monitor::AppendLogLine(File("arquivo/sub/log.txt"), "perdida"));
  EXPECT_EQ(pavrix_testing::ReadFileBytes(File("arquivo")), "x");
}

}  // namespace
}  // namespace monitor_test
