#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "platform/testing/testing.h"

namespace {

int EphemeralHigh() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 65535;
  f >> low >> high;
  return high;
}

// A port a test was given stays its own until the program under test takes it: the system
// hands it to no connection, and another test process never picks it.
TEST(FreeLoopbackPort, NeitherTheSystemNorAnotherTestProcessHandsTheSamePortOut) {
  if (EphemeralHigh() > 65535 - 64) GTEST_SKIP() << "no ports above the system's range";
  std::set<int> mine;
  for (int i = 0; i < 50; ++i) {
    const int port = pavrix_testing::FreeLoopbackPort();
    EXPECT_GT(port, EphemeralHigh());
    EXPECT_LE(port, 65535);
    mine.insert(port);
  }
  EXPECT_EQ(mine.size(), 50u);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    int collisions = 0;
    for (int i = 0; i < 1000; ++i) collisions += mine.count(pavrix_testing::FreeLoopbackPort());
    const char c = collisions == 0 ? '0' : '1';
    (void)!::write(fds[1], &c, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  char c = '?';
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(c, '0') << "the other process picked a port this one holds";
}

}  // namespace
