// The layer's records (a service's configuration, status and process, window endpoints) under the
// faults the system call table injects: a record is replaced whole or left whole.
#include "platform/service/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/sys_calls.h"
#include "platform/os/test_faults.h"
#include "platform/testing/testing.h"

namespace platform::service_internal {
namespace {

using pavrix_testing::ReadFileBytes;
using pavrix_testing::TempDir;
using pavrix_testing::WriteFileBytes;

// The two records differ, so reading the file afterwards shows which one survived.
const char kOld[] = "state=stopped\npid=0\n";
const char kNew[] = "state=running\npid=4242\nstarted=2026-12-17T13:00:00\n";

// Every name in the folder, so a temporary file left by a failed replacement would show up.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    out.push_back(e.path().filename().string());
  return out;
}

// The faults and the faulty table are in force only while scope lives, which is just this one
// ReplaceFile call.
Status ReplaceUnder(const Faults& faults, const std::string& path) {
  g_faults = faults;
  const SysCalls calls = FaultyCalls();
  ScopedSysCalls scope(calls);
  return ReplaceFile(path, kNew, 0600);
}

class StateFileFaults : public ::testing::Test {
 protected:
  // g_faults is global, so each test starts and ends with no faults set.
  void SetUp() override { g_faults = Faults{}; }
  void TearDown() override { g_faults = Faults{}; }
};

TEST_F(StateFileFaults, AFailingWriteLeavesTheOldRecordWholeAndSaysSo) {
  struct Case {
    const char* what;
    Faults faults;
    int code;
  };
  // Each case makes a different step fail: the first write, a later write after some bytes went
  // out, the flush, and the rename.
  const Case cases[] = {
      {"a full disk", {.enospc_after = 0}, kErrorDiskFull},
      {"a disk full after a few bytes", {.write_max = 5, .enospc_after = 12}, kErrorDiskFull},
      {"a failed flush", {.fsync_error = EIO}, WinErrorFromErrno(EIO)},
      {"a failed rename", {.replace_error = EACCES}, kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string record = dir.File("status");
    WriteFileBytes(record, kOld);
    const Status st = ReplaceUnder(c.faults, record);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.code(), c.code) << st.message();
    // The message has to name the record's path.
    EXPECT_NE(st.message().find(record), std::string::npos) << st.message();
    EXPECT_EQ(ReadFileBytes(record), kOld);
    // Only the record remains, with no temporary file beside it.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"status"});
  }
}

TEST_F(StateFileFaults, ShortAndInterruptedCallsStillWriteItAllWithItsOwnMode) {
  // Short writes and EINTR on writes and on the flush have to be retried until every byte is
  // written.
  const Faults cases[] = {
      {.write_max = 2},
      {.eintr_every = 2, .fsync_eintr = true},
      {.eintr_every = 3, .write_max = 1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("faults " + std::to_string(i));
    TempDir dir;
    const std::string record = dir.File("status");
    WriteFileBytes(record, kOld);
    ::chmod(record.c_str(), 0644);
    const mode_t old_mask = ::umask(077);
    const Status st = ReplaceUnder(cases[i], record);
    ::umask(old_mask);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(ReadFileBytes(record), kNew);
    struct stat info {};
    ASSERT_EQ(::stat(record.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "the mode asked for, not the old file's";
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"status"});
  }
}

}  // namespace
}  // namespace platform::service_internal
