// One message loop per thread: posted work, timers on a heap and file-descriptor events (epoll).
//
// A loop belongs to the thread that created it; everything it runs (posted functions, timer events,
// descriptor events) runs on that thread. Post() and Wake() may be called from any thread.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/clock.h"

namespace platform {

class MessageLoop {
 public:
  using Task = std::function<void()>;
  using FdHandler = std::function<void(std::uint32_t epoll_events)>;
  using TimerId = std::uint64_t;

  // The loop of the calling thread, created on first use. Loops read the process clock
  // (CurrentClock()) each time they need the time, so a test may install a manual clock.
  static MessageLoop& Current();
  // Wakes the blocking waits of every loop of the process (a manual clock moved).
  static void WakeAll();
  // The loop of the process's main thread (the thread whose id is the process id), or nullptr
  // when that thread has not made one yet.
  static MessageLoop* Main();
  static bool IsMainThread();

  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // Runs fn on this loop's thread, later (never inside Post). Any thread.
  void Post(Task fn);
  // Breaks a blocking wait of this loop. Any thread.
  void Wake();

  // Runs what is pending without waiting: posted work, due timers, ready descriptors.
  // May be re-entered from inside a handler. Owner thread only.
  void ProcessMessages();
  // Waits up to timeout_ms (-1: no limit) for something to do, then does it. Returns false when
  // Quit() was called. Owner thread only.
  bool RunOnce(int timeout_ms);
  // Runs until Quit().
  void Run();
  void Quit();
  bool QuitRequested() const { return quit_.load(); }
  void ResetQuit() { quit_ = false; }

  // Timers: fire every interval_ms from now on, on this thread. The state is updated before the
  // callback runs, so a callback may stop or restart its own timer.
  TimerId StartTimer(std::uint32_t interval_ms, Task on_fire);
  void StopTimer(TimerId id);
  bool TimerActive(TimerId id) const;
  // Milliseconds until the next timer is due (-1: none).
  int NextTimerDelay() const;

  // Descriptor events (EPOLLIN, EPOLLOUT ...). The handler runs on this thread. Owner thread
  // only: a debug build ends the process when another thread calls them.
  void WatchFd(int fd, std::uint32_t events, FdHandler handler);
  void ModifyFd(int fd, std::uint32_t events);
  void UnwatchFd(int fd);

  Clock& clock() const { return CurrentClock(); }
  std::thread::id owner() const { return owner_; }
  bool OnOwnerThread() const { return std::this_thread::get_id() == owner_; }

  // Runs the timers due at the clock's current time (used by the manual clock).
  void RunDueTimers();
  std::uint64_t NextDeadline() const;  // UINT64_MAX: none

 private:
  MessageLoop();
  void RunPosted();
  void PollFds(int timeout_ms);

  struct TimerEntry {
    std::uint64_t deadline;
    std::uint64_t seq;
    TimerId id;
    bool operator>(const TimerEntry& o) const {
      return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
    }
  };
  struct TimerState {
    std::uint32_t interval;
    std::uint64_t deadline;
    Task on_fire;
  };

  std::thread::id owner_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> quit_{false};

  std::mutex posted_mutex_;
  std::deque<Task> posted_;

  mutable std::mutex timer_mutex_;  // guards the timer tables for NextDeadline() from Advance
  std::vector<TimerEntry> heap_;
  std::map<TimerId, TimerState> timers_;
  TimerId next_timer_id_ = 1;
  std::uint64_t next_seq_ = 0;

  std::map<int, std::shared_ptr<FdHandler>> fds_;
};

// The process's pumping helpers, on the calling thread's loop.
void ProcessMessages();
// Waits at least ms milliseconds while the calling thread's loop keeps running. On a manual clock
// it advances the clock instead of sleeping.
void Delay(std::uint32_t ms);
// Runs fn on the main thread and waits for it. Served also inside a nested ProcessMessages() of the
// main thread. Called on the main thread, it runs fn at once.
void Synchronize(const std::function<void()>& fn);

// The timer component of the forms: Interval and Enabled with their usual rules. Enabling an
// enabled timer does not restart it; changing the interval of an enabled timer restarts it;
// interval 0 never fires; disabling drops a pending firing. Owner thread only.
class Timer {
 public:
  explicit Timer(MessageLoop& loop = MessageLoop::Current());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  std::uint32_t Interval() const { return interval_; }
  void SetInterval(std::uint32_t ms);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool on);

  std::function<void()> OnTimer;

 private:
  void Arm();
  void Disarm();

  MessageLoop& loop_;
  std::uint32_t interval_ = 1000;
  bool enabled_ = false;
  MessageLoop::TimerId id_ = 0;
};

}  // namespace platform
