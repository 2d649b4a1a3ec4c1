// The service's control state: the order of stop, pause and continue as the control handler and
// the execute loop's safe point see them.
#include "monitor/service_state.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "monitor/service_shell.h"
#include "platform/core/loop.h"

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
  for (const std::uint32_t end :
       {platform::kServiceControlContinue, platform::kServiceControlStop}) {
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

// The service thread's execute loop serves its thread's events as they come, not once per slice:
// with a slice of ten minutes, a loop that slept between its looks would answer none of a hundred
// round trips within their five seconds each. A stop is still taken at the next look.
TEST(ServiceExecuteLoop, ServesEventsAsTheyComeAndTakesTheStop) {
  monitor::ServiceControlState ctl;
  ctl.Report(ServiceState::kRunning);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::promise<void> watching;
  std::thread service([&] {
    platform::MessageLoop& loop = platform::MessageLoop::Current();
    loop.WatchFd(pair[1], EPOLLIN, [&](std::uint32_t) {
      char c = 0;
      if (::read(pair[1], &c, 1) == 1) (void)::write(pair[1], &c, 1);
    });
    watching.set_value();
    monitor::RunServiceLoop(loop, ctl, 10 * 60 * 1000);
    loop.UnwatchFd(pair[1]);
  });
  watching.get_future().wait();
  constexpr int kRounds = 100;
  const auto round_trip = [&](int i) {
    char c = static_cast<char>(i);
    if (::write(pair[0], &c, 1) != 1) return false;
    pollfd p{pair[0], POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1 && ::read(pair[0], &c, 1) == 1 && c == static_cast<char>(i);
  };
  int answered = 0;
  while (answered < kRounds && round_trip(answered)) ++answered;
  ctl.Terminate();
  // The loop may be waiting out its slice: an event ends it, and the stop is seen at the next look.
  char wake = 0;
  EXPECT_EQ(::write(pair[0], &wake, 1), 1);
  service.join();
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(answered, kRounds);
  EXPECT_TRUE(ctl.Terminated());
}

}  // namespace
}  // namespace monitor_test
