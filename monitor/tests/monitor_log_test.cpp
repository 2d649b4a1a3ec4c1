#include "monitor/monitor_log.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "monitor/tests/unit_fixture.h"
#include "platform/core/clock.h"
#include "platform/os/event_log.h"
#include "shared/path_helpers.h"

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

// A day folder that cannot be made: the line is lost, the first loss goes to the event log
// naming the file and why, and once the folder can be made the count comes first.
TEST_F(MonitorLogTest, LineThatCannotBeWrittenIsDroppedReportedAndCounted) {
  platform::ManualClock clock(platform::EncodeDateTime({2026, 12, 17, 12, 32, 11, 0}));
  platform::ScopedClock scoped(clock);
  const std::size_t before = platform::ReadEventLogFile(std::getenv("PAVRIX_EVENTLOG_FILE")).size();
  pavrix_testing::WriteFileBytes(File("arquivo"), "x");
  const std::string log = File("arquivo/sub/ErrosMon.log");
  EXPECT_FALSE(monitor::AppendLogLine(log, "perdida"));
  EXPECT_FALSE(monitor::AppendLogLine(log, "outra", shared::LogPriority::kError));
  EXPECT_EQ(pavrix_testing::ReadFileBytes(File("arquivo")), "x");
  const std::vector<platform::EventLogEntry> events =
      platform::ReadEventLogFile(std::getenv("PAVRIX_EVENTLOG_FILE"));
  ASSERT_EQ(events.size(), before + 1);
  ASSERT_EQ(events.back().strings.size(), 2u);
  EXPECT_EQ(events.back().source, shared::NameNoExt(shared::AppExeName()));
  EXPECT_TRUE(events.back().strings[1].starts_with("Não gravou o log " + log + " ("))
      << events.back().strings[1];

  std::filesystem::remove(File("arquivo"));
  clock.Advance(2000);
  ASSERT_TRUE(monitor::AppendLogLine(log, "volta"));
  const std::string written = pavrix_testing::ReadFileBytes(log);
  EXPECT_TRUE(
      written.starts_with("17/12/2026 12:32:13 - 2 linhas perdidas deste log desde "
                          "17/12/2026 12:32:11 ("))
      << written;
  EXPECT_TRUE(written.ends_with(")\n17/12/2026 12:32:13 - volta\n")) << written;
}

}  // namespace
}  // namespace monitor_test
