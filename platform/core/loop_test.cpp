/*
 * Tests the thread message loop and windows. The fixture swaps in a ManualClock, so Advance and
 * Delay fire due timers with no real waiting. The LoopSystemClock and Windows tests run on the
 * real clock and the current thread's loop. The cases cover timer timing rules, nested pumping
 * inside handlers, Synchronize and Post across threads, descriptor callbacks, the debug-only
 * owner-thread check, and how window handles are chosen and messages delivered.
 */
#include "platform/core/loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/core/window.h"

namespace platform {
namespace {

class LoopTest : public ::testing::Test {
 protected:
  // Empties the current thread's queue before each test, so work posted by an earlier test cannot
  // run in the middle of this one.
  void SetUp() override { MessageLoop::Current().ProcessMessages(); }
  ManualClock clock_;
  // Declared after clock_, so it is built after the clock it refers to and destroyed before it.
  ScopedClock scoped_{clock_};
};

// First firing at 20000; the final advance reaches 80000, four intervals in all, so one large
// Advance fires once per elapsed interval rather than once.
TEST_F(LoopTest, TimerFiresOncePerInterval) {
  Timer t;
  int fired = 0;
  t.OnTimer = [&] { ++fired; };
  t.SetInterval(20000);
  t.SetEnabled(true);
  clock_.Advance(19999);
  EXPECT_EQ(fired, 0);
  clock_.Advance(1);
  EXPECT_EQ(fired, 1);
  clock_.Advance(60000);
  EXPECT_EQ(fired, 4);
}

// Re-enabling at 600 keeps the due time at 1000; a restart would move it to 1600 and leave fired
// at 0.
TEST_F(LoopTest, EnablingAnEnabledTimerDoesNotRestartIt) {
  Timer t;
  int fired = 0;
  t.OnTimer = [&] { ++fired; };
  t.SetInterval(1000);
  t.SetEnabled(true);
  clock_.Advance(600);
  t.SetEnabled(true);
  clock_.Advance(400);
  EXPECT_EQ(fired, 1);
}

// The repeated 1000 is ignored; 500 restarts the timer from 600, so it is due at 1100: nothing at
// 1000, one firing at 1100.
TEST_F(LoopTest, ChangingTheIntervalRestartsAnEnabledTimer) {
  Timer t;
  int fired = 0;
  t.OnTimer = [&] { ++fired; };
  t.SetInterval(1000);
  t.SetEnabled(true);
  clock_.Advance(600);
  t.SetInterval(1000);  // same value: no restart
  t.SetInterval(500);
  clock_.Advance(400);
  EXPECT_EQ(fired, 0);
  clock_.Advance(100);
  EXPECT_EQ(fired, 1);
}

// Both timers are due at 100; a's handler disables b before b runs, so b's pending firing is
// dropped and b never fires in the 1000 ms.
TEST_F(LoopTest, IntervalZeroNeverFiresAndDisablingDropsADueFiring) {
  Timer zero;
  int zero_fired = 0;
  zero.OnTimer = [&] { ++zero_fired; };
  zero.SetInterval(0);
  zero.SetEnabled(true);

  Timer a, b;
  int b_fired = 0;
  a.SetInterval(100);
  b.SetInterval(100);
  b.OnTimer = [&] { ++b_fired; };
  a.OnTimer = [&] { b.SetEnabled(false); };  // both due at once; a runs first
  a.SetEnabled(true);
  b.SetEnabled(true);
  clock_.Advance(1000);
  EXPECT_EQ(zero_fired, 0);
  EXPECT_EQ(b_fired, 0);
}

// Left alone, a 10 ms timer would fire ten times in 100 ms; a single firing shows a destroyed
// timer fires no more.
TEST_F(LoopTest, HandlerMayDestroyItsOwnTimer) {
  auto t = std::make_unique<Timer>();
  int fired = 0;
  t->SetInterval(10);
  t->OnTimer = [&] {
    ++fired;
    t.reset();
  };
  t->SetEnabled(true);
  clock_.Advance(100);
  EXPECT_EQ(fired, 1);
}

// The order shows that a nested ProcessMessages runs the posted task at once, inside the handler,
// before the handler continues.
TEST_F(LoopTest, NestedProcessMessagesInsideATimerHandler) {
  Timer t;
  std::vector<std::string> order;
  t.SetInterval(50);
  t.OnTimer = [&] {
    t.SetEnabled(false);
    order.push_back("timer");
    MessageLoop::Current().Post([&] { order.push_back("posted"); });
    ProcessMessages();  // runs the posted work before the handler returns
    order.push_back("timer end");
  };
  t.SetEnabled(true);
  clock_.Advance(50);
  EXPECT_EQ(order, (std::vector<std::string>{"timer", "posted", "timer end"}));
}

// Delay on the manual clock moves it forward by exactly the amount asked for. Firings at 1000
// through 5000 give five; Delay(0) leaves the clock where it was.
TEST_F(LoopTest, DelayOnTheManualClockFiresTimersInBetween) {
  Timer t;
  int fired = 0;
  t.SetInterval(1000);
  t.OnTimer = [&] { ++fired; };
  t.SetEnabled(true);
  std::uint64_t before = clock_.MonotonicMs();
  Delay(5500);
  EXPECT_EQ(clock_.MonotonicMs() - before, 5500u);
  EXPECT_EQ(fired, 5);
  Delay(0);
  EXPECT_EQ(clock_.MonotonicMs() - before, 5500u);
}

// Synchronize blocks the worker until the main thread runs the callable. Here the main thread is
// pumping inside a posted task, and the recorded thread id shows the callable ran on the main
// thread.
TEST_F(LoopTest, SynchronizeFromAWorkerWhileTheMainThreadPumps) {
  ASSERT_TRUE(MessageLoop::IsMainThread());
  std::atomic<bool> done{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    Synchronize([&] { ran_on = std::this_thread::get_id(); });
    done = true;
  });
  // The main thread is inside a nested pump (as inside a handler) while the worker waits.
  MessageLoop::Current().Post([&] {
    while (!done) MessageLoop::Current().RunOnce(10);
  });
  while (!done) MessageLoop::Current().RunOnce(10);
  worker.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// The exception is thrown on the main thread but caught in the worker, so Synchronize carries it
// back to its caller.
TEST_F(LoopTest, SynchronizePassesExceptionsBack) {
  std::atomic<bool> caught{false}, done{false};
  std::thread worker([&] {
    try {
      Synchronize([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      caught = true;
    }
    done = true;
  });
  while (!done) MessageLoop::Current().RunOnce(10);
  worker.join();
  EXPECT_TRUE(caught);
}

// The main thread blocks in RunOnce while the other thread posts; the loop only ends once the post
// has woken the wait and run the task.
TEST(LoopSystemClock, PostFromAnotherThreadWakesABlockingWait) {
  MessageLoop& loop = MessageLoop::Current();
  bool ran = false;
  std::thread t([&] { loop.Post([&] { ran = true; }); });
  while (!ran) loop.RunOnce(1000);
  t.join();
  EXPECT_TRUE(ran);
}

// Writing to the write end makes the read end readable, so one RunOnce runs the EPOLLIN callback.
// The descriptor is unwatched before it is closed.
TEST(LoopSystemClock, DescriptorEventsRunOnTheLoop) {
  MessageLoop& loop = MessageLoop::Current();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  loop.WatchFd(fds[0], EPOLLIN, [&](std::uint32_t) {
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  ASSERT_EQ(write(fds[1], "hi", 2), 2);
  loop.RunOnce(1000);
  loop.UnwatchFd(fds[0]);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(got, "hi");
}

// Only the owner thread changes what its loop watches; the debug build holds every caller to it.
TEST(LoopOwnerDeathTest, AnotherThreadWatchingOrUnwatchingADescriptorEndsTheProcess) {
#ifdef NDEBUG
  // Without the debug check no call would die, so the expectations below could not hold.
  GTEST_SKIP() << "the owner-thread check is made in debug builds only";
#else
  // The threadsafe style re-runs the test binary for each death statement, as gtest needs when the
  // statement starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    void (*call)(MessageLoop&, int);
  };
  const Case cases[] = {
      {"WatchFd", [](MessageLoop& l, int fd) { l.WatchFd(fd, EPOLLIN, [](std::uint32_t) {}); }},
      {"ModifyFd", [](MessageLoop& l, int fd) { l.ModifyFd(fd, EPOLLOUT); }},
      {"UnwatchFd", [](MessageLoop& l, int fd) { l.UnwatchFd(fd); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each child watches a pipe on its own loop, then makes the call from a second thread. It must
    // die with a message naming the call; reaching std::exit(0) means the check did not fire, and
    // the case fails.
    EXPECT_DEATH(
        {
          MessageLoop& loop = MessageLoop::Current();
          int fds[2];
          if (pipe(fds) != 0) std::abort();
          loop.WatchFd(fds[0], EPOLLIN, [](std::uint32_t) {});
          std::thread([&] { c.call(loop, fds[0]); }).join();
          std::exit(0);
        },
        std::string(c.what) + " called from a thread that does not own the loop");
  }
  // The owner itself is never stopped.
  MessageLoop& loop = MessageLoop::Current();
  // The same three calls made on the owner thread must pass.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  loop.WatchFd(fds[0], EPOLLIN, [](std::uint32_t) {});
  loop.ModifyFd(fds[0], EPOLLIN | EPOLLOUT);
  loop.UnwatchFd(fds[0]);
  close(fds[0]);
  close(fds[1]);
#endif
}

// Quit in the third handler makes Run return. Afterwards QuitRequested is expected to be false
// again.
TEST(LoopSystemClock, RealTimerAndQuit) {
  MessageLoop& loop = MessageLoop::Current();
  Timer t;
  int fired = 0;
  t.SetInterval(5);
  t.OnTimer = [&] {
    if (++fired == 3) loop.Quit();
  };
  t.SetEnabled(true);
  loop.Run();
  EXPECT_EQ(fired, 3);
  EXPECT_FALSE(loop.QuitRequested());
}

// Records the message number of every message dispatched to it, in arrival order.
class Recorder : public Window {
 public:
  Recorder() : Window("TRecorder") {}
  void WndProc(Message& m) override { got.push_back(m.msg); }
  std::vector<std::uint32_t> got;
};

TEST(Windows, PostedMessagesRunLaterOnTheOwnerThread) {
  auto w = std::make_unique<Recorder>();
  HWND h = w->Handle();
  EXPECT_NE(h, kNoWindow);
  EXPECT_NE(h, kClosedWindowHandle);
  // Found although the case differs from "TRecorder".
  EXPECT_EQ(FindLocalWindowByClass("trecorder"), h);
  // PostMessage from a foreign thread returns true but delivers nothing until the owner thread
  // pumps.
  std::thread other([h] { EXPECT_TRUE(PostMessage(h, 0xC001, 1, 0)); });
  other.join();
  EXPECT_TRUE(w->got.empty()) << "never inside the post";
  ProcessMessages();
  EXPECT_EQ(w->got, std::vector<std::uint32_t>{0xC001});

  // A message posted to a window that goes before it runs is dropped.
  EXPECT_TRUE(PostMessage(h, 0xC002, 0, 0));
  // 0xC002 was queued, but the window is destroyed before the pump, so the dispatch finds no
  // window and drops the message.
  w.reset();
  ProcessMessages();
  // No window of this process has the handle any more.
  EXPECT_FALSE(PostMessage(h, 0xC003, 0, 0));
}

TEST(Windows, AnAllocatedHandleAlreadyTakenLocallyIsNotReused) {
  Recorder first;
  HWND taken = first.Handle();
  int calls = 0;
  RemoteWindowHooks hooks;
  // The first answer is the handle `first` already holds, so the constructor rejects it and asks
  // again; the second answer is used, and calls ends at 2.
  hooks.allocate = [&] { return ++calls == 1 ? taken : taken + 1000; };
  SetRemoteWindowHooks(hooks);
  Recorder second;
  // Clears the hooks, so windows made later fall back to the local counter.
  SetRemoteWindowHooks({});
  EXPECT_EQ(second.Handle(), taken + 1000);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace platform
