#include "shared/dated_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/core/clock.h"
#include "platform/os/sys_calls.h"
#include "platform/testing/testing.h"

namespace shared {
namespace {

using pavrix_testing::ReadFileBytes;
using pavrix_testing::TempDir;
using pavrix_testing::WriteFileBytes;

TEST(DatedLogTest, LinesAreAppendedDatedWithTheProgramsLineEndAndMode) {
  TempDir dir;
  platform::ManualClock clock(platform::EncodeDateTime({2024, 3, 5, 14, 7, 9, 0}));
  platform::ScopedClock scoped(clock);
  EXPECT_EQ(DatedLine("texto", clock.Now()), "05/03/2024 14:07:09 - texto");

  WriteFileBytes(dir.File("log.txt"), "antes\n");
  ASSERT_EQ(AppendDatedLine(dir.File("log.txt"), "um", "\n", 0640), 0);
  ASSERT_EQ(AppendDatedLine(dir.File("log.txt"), "dois", "\r\n", 0640), 0);
  EXPECT_EQ(ReadFileBytes(dir.File("log.txt")),
            "antes\n05/03/2024 14:07:09 - um\n05/03/2024 14:07:09 - dois\r\n");

  ASSERT_EQ(AppendDatedLine(dir.File("novo.txt"), "x", "\n", 0640), 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("novo.txt").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
}

TEST(DatedLogTest, AFailedAppendTellsItsErrno) {
  TempDir dir;
  EXPECT_EQ(AppendDatedLine(dir.File("sem/pasta.txt"), "x", "\n", 0640), ENOENT);

  platform::SysCalls full = platform::RealSysCalls();
  full.write = [](int, const void*, std::size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  platform::ScopedSysCalls scope(full);
  EXPECT_EQ(AppendDatedLine(dir.File("cheio.txt"), "x", "\n", 0640), ENOSPC);
}

}  // namespace
}  // namespace shared
