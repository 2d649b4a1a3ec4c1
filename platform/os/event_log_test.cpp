/*
 * Checks ReportEvent's file sink end to end: the exact line layout and escaping, round trips
 * through ParseEventLogLine, whole lines under concurrent writers, the codes for an unwritable
 * path and an empty source, and the lines the parser refuses. Each test points
 * PAVRIX_EVENTLOG_FILE into its own temporary folder.
 */
#include "platform/os/event_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/testing/testing.h"

namespace platform {
namespace {

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST(EventLogTest, TheFileSinkAppendsOneParsableLinePerEntry) {
  pavrix_testing::TempDir dir;
  pavrix_testing::ScopedEnv file("PAVRIX_EVENTLOG_FILE", dir.File("events.log"));
  // The second string's tab and newline must come out as \t and \n, keeping the entry on one line.
  ASSERT_TRUE(ReportEvent({"PavrixMt",
                           EventType::kError,
                           2,
                           {"/opt/pavrix/PavrixMt: Codigo do erro=2. ", "Falha\tna\nconexão"}})
                  .ok());
  // The backslash and the empty last string must both come back, the empty one as a trailing empty
  // field.
  ASSERT_TRUE(ReportEvent({"ParvenkomExpurgo", EventType::kInformation, 999, {"a\\b", ""}}).ok());
  std::vector<std::string> lines = Lines(dir.File("events.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "PavrixMt\terror\t2\t/opt/pavrix/PavrixMt: Codigo do erro=2. \tFalha\\tna\\nconexão");
  std::optional<EventLogEntry> e = ParseEventLogLine(lines[1]);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->source, "ParvenkomExpurgo");
  EXPECT_EQ(e->type, EventType::kInformation);
  EXPECT_EQ(e->category, 999);
  EXPECT_EQ(e->strings, (std::vector<std::string>{"a\\b", ""}));
}

TEST(EventLogTest, ConcurrentWritersNeverMixTheirLines) {
  pavrix_testing::TempDir dir;
  pavrix_testing::ScopedEnv file("PAVRIX_EVENTLOG_FILE", dir.File("events.log"));
  std::vector<std::thread> threads;
  // Four threads of 50 entries, each over 2000 bytes, must give 200 lines that each parse; a line
  // mixing two writers would break the count or the parse.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(
            ReportEvent(
                {"src" + std::to_string(t), EventType::kWarning, 1, {std::string(2000, 'x'), "y"}})
                .ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = Lines(dir.File("events.log"));
  ASSERT_EQ(lines.size(), 200u);
  for (const std::string& line : lines)
    ASSERT_TRUE(ParseEventLogLine(line).has_value()) << line.substr(0, 40);
}

TEST(EventLogTest, FailuresAreReported) {
  pavrix_testing::TempDir dir;
  pavrix_testing::ScopedEnv file("PAVRIX_EVENTLOG_FILE", dir.File("no/such/folder/events.log"));
  // The folders do not exist, so the open fails and comes back as kErrorPathNotFound.
  EXPECT_EQ(ReportEvent({"PavrixMt", EventType::kError, 1, {"a", "b"}}).code(), kErrorPathNotFound);
  // An empty source is refused with kErrorInvalidParameter.
  EXPECT_EQ(ReportEvent({"", EventType::kError, 1, {"a", "b"}}).code(), kErrorInvalidParameter);
}

TEST(EventLogTest, MalformedLinesAreRefused) {
  // Refused in turn: nothing, too few fields, an unknown type, a non-digit category, a category
  // above 65535, and a backslash that starts no known escape.
  for (const char* line : {"", "src", "src\terror", "src\tbogus\t1", "src\terror\tx",
                           "src\terror\t70000", "src\terror\t1\tbad\\escape"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseEventLogLine(line).has_value());
  }
  // A trailing "\n" is accepted.
  EXPECT_TRUE(ParseEventLogLine("src\terror\t1\n").has_value());
}

}  // namespace
}  // namespace platform
