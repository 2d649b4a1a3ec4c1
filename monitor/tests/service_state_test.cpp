// The service's control state: the order of stop, pause and continue as the control handler and
// the execute loop's safe point see them.
#include "monitor/service_state.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace monitor_test {
namespace {

using platform::ServiceState;

// Runs the execute loop's safe point on a thread of its own, as the service thread does.
std::future<void> SafePoint(monitor::ServiceControlState& s) {
  return std::async(std::launch::async, [&s] { s.HonourPause(); });
}

bool Blocked(std::future<void>& f) {
  return f.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
}

TEST(ServiceControlState, PauseWaitsAtTheSafePointUntilContinueOrStop) {
  for (const std::uint32_t end : {platform::kServiceControlContinue, platform::kServiceControlStop}) {
    SCOPED_TRACE(end);
    monitor::ServiceControlState s;
    s.Report(ServiceState::kRunning);
    s.Controller(platform::kServiceControlPause);
    EXPECT_EQ(s.Status().current_state, ServiceState::kPausePending);
    std::future<void> waiting = SafePoint(s);
    ASSERT_TRUE(Blocked(waiting));
    EXPECT_EQ(s.Status().current_state, ServiceState::kPaused);
    s.Controller(end);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(s.Status().current_state, end == platform::kServiceControlStop
                                             ? ServiceState::kStopPending
                                             : ServiceState::kRunning);
    EXPECT_EQ(s.Terminated(), end == platform::kServiceControlStop);
  }
}

TEST(ServiceControlState, ContinueBeforeThePauseIsTakenCallsItOff) {
  monitor::ServiceControlState s;
  s.Report(ServiceState::kRunning);
  s.Controller(platform::kServiceControlPause);
  s.Controller(platform::kServiceControlContinue);  // the loop has not looked yet
  EXPECT_EQ(s.Status().current_state, ServiceState::kRunning);
  std::future<void> point = SafePoint(s);
  EXPECT_EQ(point.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(s.Status().current_state, ServiceState::kRunning);
}

TEST(ServiceControlState, RepeatedOrStrayControlsChangeNothing) {
  monitor::ServiceControlState s;
  s.Report(ServiceState::kRunning);
  s.Controller(platform::kServiceControlContinue);  // not paused
  EXPECT_EQ(s.Status().current_state, ServiceState::kRunning);
  s.Controller(platform::kServiceControlPause);
  std::future<void> waiting = SafePoint(s);
  ASSERT_TRUE(Blocked(waiting));
  s.Controller(platform::kServiceControlPause);  // already paused
  s.Controller(platform::kServiceControlInterrogate);
  EXPECT_EQ(s.Status().current_state, ServiceState::kPaused);
  s.Controller(platform::kServiceControlContinue);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(s.Status().current_state, ServiceState::kRunning);
  // A stop is taken once; a pause after it is refused.
  s.Controller(platform::kServiceControlShutdown);
  const std::uint32_t check_point = s.Status().check_point;
  s.Controller(platform::kServiceControlStop);
  s.Controller(platform::kServiceControlPause);
  EXPECT_EQ(s.Status().current_state, ServiceState::kStopPending);
  EXPECT_EQ(s.Status().check_point, check_point);
  s.HonourPause();  // returns at once
  s.Report(ServiceState::kStopped, 1);
  EXPECT_EQ(s.Status().controls_accepted, 0u);
  EXPECT_EQ(s.Status().win32_exit_code, 1u);
}

}  // namespace
}  // namespace monitor_test
