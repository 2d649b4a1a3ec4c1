/*
 * Tests TFolderMonitor, which watches a folder and its subfolders on a notification thread and
 * calls OnChange once, 5000 ms after the first change not yet reported. Later changes within that
 * window do not restart it. NotificationCount shows a change was noticed, HandOver passes it to
 * the loop, and Advance moves the loop's time. Stop drops a change still waiting out its delay.
 */
#include "monitor/watchdog/folder_monitor.h"

#include <sys/stat.h>

#include "monitor/watchdog/tests/watchdog_fixture.h"
#include "platform/core/loop.h"

namespace {

using watchdog_test::WatchdogTest;

class FolderMonitorTest : public WatchdogTest {
 protected:
  FolderMonitorTest() {
    ::mkdir(folder_.c_str(), 0750);
    // Counts OnChange calls for the checks.
    monitor_.OnChange = [this] { ++changes_; };
  }
  // Waits (real time: the notification thread) until the monitor has handed over the change.
  void WaitForNotification(std::uint64_t before) {
    HandOver(monitor_);
    EXPECT_GT(monitor_.NotificationCount(), before) << "the change was not noticed";
  }
  std::string folder_ = app_ + "Parvenkom.mon";
  monitor::TFolderMonitor monitor_;
  int changes_ = 0;
};

TEST_F(FolderMonitorTest, ChangesWithinTheDelayGiveOneEventWhenTheDelayEnds) {
  ASSERT_TRUE(monitor_.Start(folder_).ok());
  EXPECT_EQ(monitor_.Delay(), 5000u);
  for (int i = 0; i < 10; ++i) {
    const std::uint64_t before = monitor_.NotificationCount();
    pavrix_testing::WriteFileBytes(folder_ + "/f" + std::to_string(i) + ".#i#", "x");
    WaitForNotification(before);
    // After ten rounds, 4000 ms have passed since the first change, so no event has fired yet.
    Advance(400);  // ten changes within 4 seconds; the delay is not restarted by them
  }
  EXPECT_EQ(changes_, 0);
  // 4000 + 1000 = 5000 ms after the first change: one event covers all ten.
  Advance(1000);
  EXPECT_EQ(changes_, 1);
  Advance(20000);
  EXPECT_EQ(changes_, 1);

  // A later change starts a new delay.
  const std::uint64_t before = monitor_.NotificationCount();
  ASSERT_EQ(::unlink((folder_ + "/f0.#i#").c_str()), 0);
  WaitForNotification(before);
  // The new delay counts from this change: nothing fires at 4999 ms, and the event fires at
  // exactly 5000 ms.
  Advance(4999);
  EXPECT_EQ(changes_, 1);
  Advance(1);
  EXPECT_EQ(changes_, 2);
}

TEST_F(FolderMonitorTest, SubFoldersAreWatchedAndStopDropsAPendingChange) {
  ::mkdir((folder_ + "/sub").c_str(), 0750);
  ASSERT_TRUE(monitor_.Start(folder_).ok());
  std::uint64_t before = monitor_.NotificationCount();
  pavrix_testing::WriteFileBytes(folder_ + "/sub/x", "1");
  WaitForNotification(before);
  Advance(5000);
  EXPECT_EQ(changes_, 1);

  before = monitor_.NotificationCount();
  ::mkdir((folder_ + "/sub/new").c_str(), 0750);
  WaitForNotification(before);
  Advance(5000);
  before = monitor_.NotificationCount();
  pavrix_testing::WriteFileBytes(folder_ + "/sub/new/y", "1");
  WaitForNotification(before);
  // Stopping after the change is noticed but before its delay ends means no event, and changes_
  // stays 2.
  monitor_.Stop();
  Advance(5000);
  EXPECT_EQ(changes_, 2);
  EXPECT_FALSE(monitor_.Active());
}

TEST_F(FolderMonitorTest, AMissingFolderCannotBeWatched) {
  // Start fails on a folder that does not exist and leaves the monitor inactive.
  const platform::Status st = monitor_.Start(app_ + "missing");
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(monitor_.Active());
}

}  // namespace
