/*
 * Builds the temporary folders that updater tests run against, and reads what a run leaves behind.
 * The UpdateFolders constructor makes this process the subreaper of orphaned descendants, creates
 * the source, target and program folders, and writes a shell program that logs its arguments.
 * Tests pass Args() to the updater, then inspect results with ReadLines, ListFolder and
 * ReadDialogLog. WaitForLines and SettleForStrayStarts poll through WaitUntil, and
 * SettleForStrayStarts needs the subreaper setting from an existing UpdateFolders.
 */
#include "updater/tests/updater_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

namespace updater_test {

UpdateFolders::UpdateFolders() {
  // Orphans of the updater (the program it starts, its relaunched copy) become our children, so
  // that SettleForStrayStarts sees them.
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::filesystem::create_directories(Source());
  std::filesystem::create_directories(Target());
  std::filesystem::create_directories(ProgramDir());
  // Each start appends one line: arguments "a b" and "c" give "[a b][c]", and no arguments give an
  // empty line.
  pavrix_testing::WriteFileBytes(
      Program(),
      "#!/bin/sh\nline=\nfor a in \"$@\"; do line=\"$line[$a]\"; done\necho \"$line\" >> '" +
          ProgramRecord() + "'\n");
  ::chmod(Program().c_str(), 0755);
}

void UpdateFolders::WriteOldAndNew(const std::string& name) const {
  pavrix_testing::WriteFileBytes(TargetFile(name), "old");
  pavrix_testing::WriteFileBytes(SourceFile(name), "new");
}

void UpdateFolders::WriteScript(const std::string& extra) const {
  pavrix_testing::WriteFileBytes(Script(), "echo ran >> script.txt\n" + extra);
}

std::vector<std::string> UpdateFolders::Args(const std::vector<std::string>& args) const {
  std::vector<std::string> out = {Source(), Target(), Program()};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

HeldLock::HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  EXPECT_GE(fd_, 0) << path;
  // LOCK_NB makes a lock that is already held fail this expectation instead of blocking the test.
  EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
}

void HeldLock::Release() {
  // Setting fd_ to -1 turns a second Release, or the destructor after Release, into a no-op.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // A missing file never opens, so getline fails at once and the result is empty.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    names.push_back(e.path().filename().string());
  }
  // directory_iterator order is unspecified, so sorting makes comparisons repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<platform::DialogLogEntry> ReadDialogLog(const std::string& path) {
  std::vector<platform::DialogLogEntry> boxes;
  for (const std::string& line : ReadLines(path)) {
    auto entry = platform::ParseDialogLogLine(line);
    EXPECT_TRUE(entry.has_value()) << line;
    if (entry) boxes.push_back(*entry);
  }
  return boxes;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // cond is checked before the deadline, so it runs at least once even with a zero timeout.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool WaitForLines(const std::string& path, std::size_t n) {
  return WaitUntil([&] { return ReadLines(path).size() >= n; });
}

bool SettleForStrayStarts() {
  // Children are reaped here whoever started them: the platform's reaper takes a child it finds
  // gone as collected.
  return WaitUntil([] {
    int status = 0;
    pid_t reaped = 0;
    // Reaps every exited child without blocking, including orphans adopted through the subreaper.
    while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
    }
    // The wait ends only when no children remain (ECHILD); a result of 0 means some are still
    // running.
    return reaped < 0 && errno == ECHILD;
  });
}

void SetModifiedTime(const std::string& path, int year, int month, int day, int hour, int minute,
                     int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A value of -1 lets mktime decide whether daylight saving applies to that local time.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace updater_test
