#include "monitor/monitor_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include "monitor/tests/unit_fixture.h"
#include "platform/core/clock.h"
#include "platform/os/event_log.h"
#include "platform/testing/moving_clock.h"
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

// A log folder shared by every account (sticky, 1777) whose day folder another account made:
// nothing that account leaves there makes the monitor write through a link, make a folder
// through one or wait on a FIFO. The line is lost, and the first loss is reported naming the
// file and why.
TEST_F(MonitorLogTest, WhatAnotherAccountLeavesInASharedLogFolderIsNeverWrittenThrough) {
  const std::string why = pavrix_testing::WhyNoOtherAccount();
  if (!why.empty()) GTEST_SKIP() << why;
  pavrix_testing::ReachableTempDir dir;
  if (!dir.ok()) GTEST_SKIP() << dir.why();
  platform::ManualClock clock(platform::EncodeDateTime({2026, 3, 9, 8, 0, 0, 0}));
  platform::ScopedClock scoped(clock);
  const std::string secret = dir.File("root-only");
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  pavrix_testing::WriteFileBytes(secret + "/root.log", "root's own\n");
  struct Plant {
    const char* what;
    const char* file;  // the log that is written
    bool makes_day_folder;
    // As the other account, in the day folder `day` (its parent made by that account too).
    std::function<int(const std::string& day, const std::string& secret)> make;
  };
  const Plant plants[] = {
      {"a link at ErrosMon.log", "ErrosMon.log", true,
       [](const std::string& d, const std::string& s) {
         return ::symlink((s + "/root.log").c_str(), (d + "/ErrosMon.log").c_str());
       }},
      {"a link at TransacoesMon.log", monitor::kAuditFileName, true,
       [](const std::string& d, const std::string& s) {
         return ::symlink((s + "/root.log").c_str(), (d + "/TransacoesMon.log").c_str());
       }},
      {"a link in place of the day folder", "ErrosMon.log", false,
       [](const std::string& d, const std::string& s) { return ::symlink(s.c_str(), d.c_str()); }},
      {"a FIFO at ErrosMon.log", "ErrosMon.log", true,
       [](const std::string& d, const std::string&) {
         return ::mkfifo((d + "/ErrosMon.log").c_str(), 0666);
       }},
      {"a FIFO at TransacoesMon.log", monitor::kAuditFileName, true,
       [](const std::string& d, const std::string&) {
         return ::mkfifo((d + "/TransacoesMon.log").c_str(), 0666);
       }},
  };
  int n = 0;
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    const std::string logs = dir.File("logs" + std::to_string(++n));
    ASSERT_EQ(::mkdir(logs.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(logs.c_str(), 01777), 0);
    const std::string arq_erros = logs + "/ErrosMon.log";
    const monitor::LogTarget target = plant.file == std::string(monitor::kAuditFileName)
                                          ? monitor::AuditLogTarget(arq_erros)
                                          : monitor::MonitorLogTarget(arq_erros);
    const std::string day = logs + "/2026/03/09";
    const pavrix_testing::AccountRun run =
        pavrix_testing::RunAsAccount("nobody", [&](std::string*) {
          if (::mkdir((logs + "/2026").c_str(), 0755) != 0 ||
              ::mkdir((logs + "/2026/03").c_str(), 0755) != 0)
            return 1;
          if (plant.makes_day_folder && ::mkdir(day.c_str(), 0755) != 0) return 2;
          return plant.make(day, secret);
        });
    ASSERT_EQ(run.exit_code, 0);
    // Were the FIFO written to, its reader (held open here) would take the line.
    platform::Descriptor reader;
    struct stat planted {};
    if (::lstat((day + "/" + plant.file).c_str(), &planted) == 0 && S_ISFIFO(planted.st_mode))
      reader.reset(::open((day + "/" + plant.file).c_str(), O_RDONLY | O_NONBLOCK));
    const std::size_t events_before =
        platform::ReadEventLogFile(std::getenv("PAVRIX_EVENTLOG_FILE")).size();

    EXPECT_FALSE(monitor::AppendLogLine(target, "*** INICIO MONITOR ***"));
    EXPECT_FALSE(monitor::AppendLogLine(target, "Transação 2044 de 127.0.0.1: 0"));

    EXPECT_EQ(pavrix_testing::ReadFileBytes(secret + "/root.log"), "root's own\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(secret),
                            std::filesystem::directory_iterator()),
              1);
    if (reader.valid()) {
      char byte = 0;
      EXPECT_LT(::read(reader.get(), &byte, 1), 1) << "the FIFO was written to";
    }
    const std::vector<platform::EventLogEntry> events =
        platform::ReadEventLogFile(std::getenv("PAVRIX_EVENTLOG_FILE"));
    ASSERT_EQ(events.size(), events_before + 1) << "the first loss alone is reported";
    ASSERT_EQ(events.back().strings.size(), 2u);
    EXPECT_TRUE(
        events.back().strings[1].starts_with("Não gravou o log " + target.Path(clock.Now()) + " ("))
        << events.back().strings[1];
  }
}

// The same folders, written only by root: a link the administrator put at the day folder is
// followed, and the logs go on as before.
TEST_F(MonitorLogTest, InAFolderOnlyRootWritesTheAdministratorsLinksAreFollowed) {
  platform::ManualClock clock(platform::EncodeDateTime({2026, 3, 9, 8, 0, 0, 0}));
  platform::ScopedClock scoped(clock);
  const std::string logs = File("own-logs");
  const std::string elsewhere = File("elsewhere");
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((logs + "/2026").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((logs + "/2026/03").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (logs + "/2026/03/09").c_str()), 0);
  const std::string arq_erros = logs + "/ErrosMon.log";
  ASSERT_TRUE(monitor::AppendLogLine(monitor::MonitorLogTarget(arq_erros), "um"));
  ASSERT_TRUE(monitor::AppendLogLine(monitor::AuditLogTarget(arq_erros), "dois"));
  EXPECT_EQ(pavrix_testing::ReadFileBytes(elsewhere + "/ErrosMon.log"),
            "09/03/2026 08:00:00 - um\n");
  EXPECT_EQ(pavrix_testing::ReadFileBytes(elsewhere + "/TransacoesMon.log"),
            "09/03/2026 08:00:00 - dois\n");
  // The next day is a folder of its own, made when the first line comes.
  clock.Advance(24 * 3600 * 1000);
  ASSERT_TRUE(monitor::AppendLogLine(monitor::MonitorLogTarget(arq_erros), "três"));
  EXPECT_EQ(pavrix_testing::ReadFileBytes(logs + "/2026/03/10/ErrosMon.log"),
            "10/03/2026 08:00:00 - três\n");
}

// A day folder removed while the monitor runs (a clean-up) is made again at the next line.
TEST_F(MonitorLogTest, ADayFolderRemovedMeanwhileIsMadeAgain) {
  platform::ManualClock clock(platform::EncodeDateTime({2026, 3, 9, 8, 0, 0, 0}));
  platform::ScopedClock scoped(clock);
  const std::string arq_erros = File("logs/ErrosMon.log");
  const monitor::LogTarget target = monitor::MonitorLogTarget(arq_erros);
  ASSERT_TRUE(monitor::AppendLogLine(target, "um"));
  std::filesystem::remove_all(File("logs/2026"));
  ASSERT_TRUE(monitor::AppendLogLine(target, "dois"));
  EXPECT_EQ(pavrix_testing::ReadFileBytes(target.Path(clock.Now())),
            "09/03/2026 08:00:00 - dois\n");
}

// A log folder or a day's folder renamed meanwhile (a rotation, an archiving job) keeps the lines
// it has; the next line goes to the configured path, made again, and so does the next day's.
TEST_F(MonitorLogTest, ALogFolderRenamedMeanwhileIsLeftBehind) {
  platform::ManualClock clock(platform::EncodeDateTime({2026, 3, 9, 8, 0, 0, 0}));
  platform::ScopedClock scoped(clock);
  struct Case {
    const char* moved;  // under the case's folder
    const char* to;
  };
  const Case cases[] = {
      {"logs", "logs.1"},
      {"logs/2026/03/09", "logs/2026/03/09.old"},
      {"logs/2026", "logs/2026.old"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moved);
    clock.SetNow(platform::EncodeDateTime({2026, 3, 9, 8, 0, 0, 0}));
    const std::string root = File("case" + std::to_string(++n));
    const std::string arq_erros = root + "/logs/ErrosMon.log";
    const monitor::LogTarget log = monitor::MonitorLogTarget(arq_erros);
    const monitor::LogTarget audit = monitor::AuditLogTarget(arq_erros);
    auto write_all = [&](const std::string& text) {
      ASSERT_TRUE(monitor::AppendLogLine(log, text));
      ASSERT_TRUE(monitor::AppendLogLine(audit, "Transação 2044 de 127.0.0.1: " + text));
      ASSERT_TRUE(monitor::AppendLogLine(arq_erros, text));
    };
    write_all("um");
    std::filesystem::rename(root + "/" + c.moved, root + "/" + c.to);
    write_all("dois");
    const std::string moved_day =
        root + "/" + (c.moved == std::string("logs") ? std::string("logs.1/2026/03/09") : c.to);
    if (c.moved != std::string("logs/2026")) {
      EXPECT_EQ(pavrix_testing::ReadFileBytes(moved_day + "/ErrosMon.log"),
                "09/03/2026 08:00:00 - um\n");
      EXPECT_EQ(pavrix_testing::ReadFileBytes(moved_day + "/TransacoesMon.log"),
                "09/03/2026 08:00:00 - Transação 2044 de 127.0.0.1: um\n");
    }
    EXPECT_EQ(pavrix_testing::ReadFileBytes(log.Path(clock.Now())), "09/03/2026 08:00:00 - dois\n");
    EXPECT_EQ(pavrix_testing::ReadFileBytes(audit.Path(clock.Now())),
              "09/03/2026 08:00:00 - Transação 2044 de 127.0.0.1: dois\n");
    EXPECT_EQ(pavrix_testing::ReadFileBytes(arq_erros),
              c.moved == std::string("logs")
                  ? "09/03/2026 08:00:00 - dois\n"
                  : "09/03/2026 08:00:00 - um\n09/03/2026 08:00:00 - dois\n");
    // Renamed again before midnight: the next day's first line is in the configured folder too.
    std::filesystem::rename(root + "/logs", root + "/logs.2");
    clock.SetNow(platform::EncodeDateTime({2026, 3, 10, 0, 0, 5, 0}));
    write_all("três");
    EXPECT_EQ(pavrix_testing::ReadFileBytes(root + "/logs/2026/03/10/ErrosMon.log"),
              "10/03/2026 00:00:05 - três\n");
    EXPECT_EQ(pavrix_testing::ReadFileBytes(root + "/logs/2026/03/10/TransacoesMon.log"),
              "10/03/2026 00:00:05 - Transação 2044 de 127.0.0.1: três\n");
    EXPECT_EQ(pavrix_testing::ReadFileBytes(arq_erros), "10/03/2026 00:00:05 - três\n");
    EXPECT_FALSE(std::filesystem::exists(root + "/logs.2/2026/03/10"));
  }
}

// Another account that owns the month's folder swaps the day's folder for a link after a line:
// the next line neither follows the link nor goes to the folder moved away.
TEST_F(MonitorLogTest, ADayFolderSwappedForAnotherAccountsLinkIsRefusedNotFollowed) {
  const std::string why = pavrix_testing::WhyNoOtherAccount();
  if (!why.empty()) GTEST_SKIP() << why;
  pavrix_testing::ReachableTempDir dir;
  if (!dir.ok()) GTEST_SKIP() << dir.why();
  platform::ManualClock clock(platform::EncodeDateTime({2026, 3, 9, 8, 0, 0, 0}));
  platform::ScopedClock scoped(clock);
  const std::string secret = dir.File("root-only");
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  const std::string logs = dir.File("logs");
  ASSERT_EQ(::mkdir(logs.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(logs.c_str(), 01777), 0);
  ASSERT_EQ(pavrix_testing::RunAsAccount("nobody",
                                         [&](std::string*) {
                                           return ::mkdir((logs + "/2026").c_str(), 0755) ||
                                                  ::mkdir((logs + "/2026/03").c_str(), 0755);
                                         })
                .exit_code,
            0);
  const monitor::LogTarget target = monitor::MonitorLogTarget(logs + "/ErrosMon.log");
  ASSERT_TRUE(monitor::AppendLogLine(target, "um"));
  const std::string day = logs + "/2026/03/09";
  ASSERT_EQ(pavrix_testing::RunAsAccount("nobody",
                                         [&](std::string*) {
                                           return ::rename(day.c_str(), (day + ".old").c_str()) ||
                                                  ::symlink(secret.c_str(), day.c_str());
                                         })
                .exit_code,
            0);
  EXPECT_FALSE(monitor::AppendLogLine(target, "dois"));
  EXPECT_TRUE(std::filesystem::is_empty(secret));
  EXPECT_EQ(pavrix_testing::ReadFileBytes(day + ".old/ErrosMon.log"), "09/03/2026 08:00:00 - um\n");
}

// Each line lies in the file of the day its stamp says, across midnight.
TEST_F(MonitorLogTest, ALineAtMidnightLiesInTheFileOfItsStampsDay) {
  // Each start puts midnight between other two readings.
  for (int ms = 995; ms <= 999; ++ms) {
    SCOPED_TRACE(ms);
    pavrix_testing::ClockMovedByEachReading clock(
        platform::EncodeDateTime({2026, 12, 30, 23, 59, 59, ms}));
    platform::ScopedClock scoped(clock);
    const std::string logs = File("logs" + std::to_string(ms));
    const std::string arq_erros = logs + "/ErrosMon.log";
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(monitor::AppendLogLine(monitor::MonitorLogTarget(arq_erros), "evento"));
      ASSERT_TRUE(monitor::AppendLogLine(monitor::AuditLogTarget(arq_erros),
                                         "Transação 2062 de 127.0.0.1: 1"));
    }
    int lines = 0;
    for (const char* day : {"30/12/2026", "31/12/2026"}) {
      const std::string folder = logs + "/2026/12/" + std::string(day, 2);
      for (const char* name : {"ErrosMon.log", monitor::kAuditFileName}) {
        const std::string file = folder + "/" + name;
        SCOPED_TRACE(file);
        if (!std::filesystem::exists(file)) continue;
        std::istringstream in(pavrix_testing::ReadFileBytes(file));
        for (std::string line; std::getline(in, line); ++lines)
          EXPECT_TRUE(line.starts_with(day)) << line;
      }
    }
    EXPECT_EQ(lines, 8);
  }
}

}  // namespace
}  // namespace monitor_test
