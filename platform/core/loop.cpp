/*
 * Runs one event loop per thread, created on a thread's first Current() call and kept in a
 * thread-local pointer; every live loop is also entered in a process-wide registry so that WakeAll
 * can reach each one. A loop combines a mutex-guarded deque of posted tasks, a timer map with a
 * min-heap of deadlines whose stale entries are skipped when popped, and an epoll set that
 * includes an eventfd which Wake() writes to interrupt a blocking wait. RunOnce picks its wait
 * from pending posts, the next timer and Quit, polls, then runs posted work and due timers. Timer,
 * Delay and Synchronize are built on these calls.
 */
#include "platform/core/loop.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <stdexcept>

#include "platform/core/exception.h"

namespace platform {
namespace {

// Owns the calling thread's loop, so the loop is destroyed when that thread exits.
thread_local std::unique_ptr<MessageLoop> t_loop;
std::atomic<MessageLoop*> g_main_loop{nullptr};

// Function-local statics are built on first use, so any loop constructor can reach them whatever
// the order of static initialisation.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::set<MessageLoop*>& Registry() {
  static std::set<MessageLoop*> loops;
  return loops;
}

// The descriptor table and the epoll set are the owner thread's alone: a watch changed from
// another thread would race the dispatch that reads them. Checked where it costs nothing to ship.
void CheckOwnerThread([[maybe_unused]] const MessageLoop& loop, [[maybe_unused]] const char* what) {
#ifndef NDEBUG
  if (loop.OnOwnerThread()) return;
  std::fprintf(stderr, "message loop: %s called from a thread that does not own the loop\n", what);
  std::abort();
#endif
}

}  // namespace

// On Linux the main thread is the only one whose kernel thread id equals the process id.
bool MessageLoop::IsMainThread() { return syscall(SYS_gettid) == getpid(); }

MessageLoop& MessageLoop::Current() {
  if (!t_loop) {
    t_loop.reset(new MessageLoop());
    // Only the main thread's loop is published, which is what Synchronize needs to find.
    if (IsMainThread()) g_main_loop.store(t_loop.get());
  }
  return *t_loop;
}

MessageLoop* MessageLoop::Main() { return g_main_loop.load(); }

void MessageLoop::WakeAll() {
  // The registry lock is held while waking, so a loop being destroyed cannot leave the set in the
  // middle of the loop over it.
  std::lock_guard lock(RegistryMutex());
  for (MessageLoop* l : Registry()) l->Wake();
}

MessageLoop::MessageLoop() : owner_(std::this_thread::get_id()) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  // The eventfd is non-blocking, so Wake never blocks and PollFds can drain it until a read fails.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    throw SystemError(errno, "message loop: epoll/eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  // The wake descriptor sits in the epoll set, so any write to it ends an epoll_wait in progress.
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  std::lock_guard lock(RegistryMutex());
  Registry().insert(this);
}

MessageLoop::~MessageLoop() {
  {
    std::lock_guard lock(RegistryMutex());
    // Leaving the registry before the descriptors are closed stops WakeAll from writing to a
    // closed descriptor.
    Registry().erase(this);
  }
  MessageLoop* self = this;
  // Clears the main-loop pointer only if it still points at this loop.
  g_main_loop.compare_exchange_strong(self, nullptr);
  close(wake_fd_);
  close(epoll_fd_);
}

void MessageLoop::Post(Task fn) {
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(fn));
  }
  Wake();
}

void MessageLoop::Wake() {
  std::uint64_t one = 1;
  ssize_t r = write(wake_fd_, &one, sizeof one);
  (void)r;  // a full counter already means "awake"
}

// Example: three tasks are queued and the first posts a fourth; this pass runs three and the
// fourth waits. The lock is taken once per task and released before it runs, so a task may Post
// without deadlock.
void MessageLoop::RunPosted() {
  // Only what was queued on entry: work that posts itself again runs on a later pass.
  std::size_t n;
  {
    std::lock_guard lock(posted_mutex_);
    n = posted_.size();
  }
  for (; n > 0; --n) {
    Task t;
    {
      std::lock_guard lock(posted_mutex_);
      // A nested ProcessMessages inside an earlier task may already have emptied the queue.
      if (posted_.empty()) return;
      t = std::move(posted_.front());
      posted_.pop_front();
    }
    t();
  }
}

MessageLoop::TimerId MessageLoop::StartTimer(std::uint32_t interval_ms, Task on_fire) {
  // Returns 0, an id never handed out because ids start at 1; no timer exists for it.
  if (interval_ms == 0) return 0;
  std::lock_guard lock(timer_mutex_);
  TimerId id = next_timer_id_++;
  std::uint64_t deadline = clock().MonotonicMs() + interval_ms;
  timers_[id] = TimerState{interval_ms, deadline, std::move(on_fire)};
  heap_.push_back({deadline, next_seq_++, id});
  // The heap orders by deadline and then by seq, so timers with equal deadlines fire in the order
  // they were started.
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  return id;
}

void MessageLoop::StopTimer(TimerId id) {
  std::lock_guard lock(timer_mutex_);
  timers_.erase(id);  // its heap entry goes stale and is skipped
}

bool MessageLoop::TimerActive(TimerId id) const {
  std::lock_guard lock(timer_mutex_);
  return timers_.count(id) != 0;
}

std::uint64_t MessageLoop::NextDeadline() const {
  std::lock_guard lock(timer_mutex_);
  // The heap may hold stale entries; the earliest live timer is what counts.
  std::uint64_t best = UINT64_MAX;
  // A linear scan of the live timers, because the heap's front may be a stopped timer's stale
  // entry.
  for (const auto& [id, st] : timers_) best = std::min(best, st.deadline);
  return best;
}

int MessageLoop::NextTimerDelay() const {
  std::uint64_t next = NextDeadline();
  if (next == UINT64_MAX) return -1;
  std::uint64_t now = clock().MonotonicMs();
  if (next <= now) return 0;
  // The result is an epoll timeout: 0 when overdue, capped at INT_MAX.
  return static_cast<int>(std::min<std::uint64_t>(next - now, INT_MAX));
}

void MessageLoop::RunDueTimers() {
  // now is read once per call; each re-armed deadline lies after it, so a timer fires at most once
  // per call.
  const std::uint64_t now = clock().MonotonicMs();
  for (;;) {
    std::shared_ptr<Task> fire;
    {
      std::lock_guard lock(timer_mutex_);
      if (heap_.empty() || heap_.front().deadline > now) return;
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      TimerEntry e = heap_.back();
      heap_.pop_back();
      auto it = timers_.find(e.id);
      if (it == timers_.end() || it->second.deadline != e.deadline) continue;  // stale
      // A loop that was held up past a whole interval fires once, not a burst of catch-ups.
      std::uint64_t next = e.deadline + it->second.interval;
      // Example: interval 100, deadline 1000, now 1350: 1000 + 100 = 1100 is already past, so the
      // next deadline is 1450.
      if (next <= now) next = now + it->second.interval;
      it->second.deadline = next;
      heap_.push_back({it->second.deadline, next_seq_++, e.id});
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
      // The callback is copied and run after the lock is released, since a callback that starts or
      // stops a timer locks the same non-recursive mutex.
      fire = std::make_shared<Task>(it->second.on_fire);
    }
    (*fire)();
  }
}

void MessageLoop::WatchFd(int fd, std::uint32_t events, FdHandler handler) {
  CheckOwnerThread(*this, "WatchFd");
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  bool known = fds_.count(fd) != 0;
  // The handler is stored behind a shared_ptr so that PollFds keeps it alive while it runs, even
  // if it unwatches its own descriptor.
  fds_[fd] = std::make_shared<FdHandler>(std::move(handler));
  // A descriptor already in the table is modified in the epoll set; a new one is added.
  if (epoll_ctl(epoll_fd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
    fds_.erase(fd);
    throw SystemError(errno, "message loop: watch descriptor");
  }
}

void MessageLoop::ModifyFd(int fd, std::uint32_t events) {
  CheckOwnerThread(*this, "ModifyFd");
  if (fds_.count(fd) == 0) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
}

void MessageLoop::UnwatchFd(int fd) {
  CheckOwnerThread(*this, "UnwatchFd");
  if (fds_.erase(fd) == 0) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void MessageLoop::PollFds(int timeout_ms) {
  epoll_event events[64];
  int n = epoll_wait(epoll_fd_, events, 64, timeout_ms);
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    if (fd == wake_fd_) {
      std::uint64_t v;
      // Reads until the non-blocking descriptor fails, which resets its counter to zero.
      while (read(wake_fd_, &v, sizeof v) > 0) {
      }
      continue;
    }
    auto it = fds_.find(fd);
    if (it == fds_.end()) continue;  // unwatched by an earlier handler of this pass
    std::shared_ptr<FdHandler> h = it->second;
    (*h)(events[i].events);
  }
}

// Posted work runs again at the end, so tasks posted by timers or descriptor handlers run within
// the same call.
void MessageLoop::ProcessMessages() {
  RunPosted();
  RunDueTimers();
  PollFds(0);
  RunPosted();
}

bool MessageLoop::RunOnce(int timeout_ms) {
  {
    std::lock_guard lock(posted_mutex_);
    if (!posted_.empty()) timeout_ms = 0;
  }
  // On a manual clock timers do not shorten the wait; they run when the clock is advanced.
  // Example: timeout -1 with a timer due in 30 ms waits 30 ms.
  if (!clock().IsManual()) {
    int delay = NextTimerDelay();
    if (delay >= 0 && (timeout_ms < 0 || delay < timeout_ms)) timeout_ms = delay;
  }
  if (quit_) timeout_ms = 0;
  PollFds(timeout_ms);
  RunPosted();
  RunDueTimers();
  return !quit_;
}

void MessageLoop::Run() {
  while (RunOnce(-1)) {
  }
  // Resetting the flag lets Run be called again after it has returned.
  quit_ = false;
}

void MessageLoop::Quit() {
  quit_ = true;
  Wake();
}

void ProcessMessages() { MessageLoop::Current().ProcessMessages(); }

// Example: ms 100 at time 1000 gives deadline 1100; if the time is 1040 after pumping, a real
// clock waits with RunOnce(60) and a manual clock is advanced by 60.
void Delay(std::uint32_t ms) {
  if (ms == 0) return;
  MessageLoop& loop = MessageLoop::Current();
  Clock& clock = loop.clock();
  const std::uint64_t deadline = clock.MonotonicMs() + ms;
  for (;;) {
    loop.ProcessMessages();
    std::uint64_t now = clock.MonotonicMs();
    if (now >= deadline) return;
    if (auto* manual = dynamic_cast<ManualClock*>(&clock)) {
      manual->Advance(deadline - now);
      continue;
    }
    loop.RunOnce(static_cast<int>(std::min<std::uint64_t>(deadline - now, INT_MAX)));
  }
}

void Synchronize(const std::function<void()>& fn) {
  if (MessageLoop::IsMainThread()) {
    fn();
    return;
  }
  MessageLoop* main = MessageLoop::Main();
  if (main == nullptr) throw Exception("Synchronize: the main thread has no message loop");
  std::promise<void> done;
  auto result = done.get_future();
  // fn and done are captured by reference; they stay valid because this thread blocks in get()
  // until the task has set the promise.
  main->Post([&fn, &done] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  // Rethrows on the calling thread any exception fn threw on the main thread.
  result.get();
}

Timer::Timer(MessageLoop& loop) : loop_(loop) {}

Timer::~Timer() { Disarm(); }

void Timer::SetInterval(std::uint32_t ms) {
  // An unchanged interval does nothing, so a running timer's pending firing is not pushed back.
  if (ms == interval_) return;
  interval_ = ms;
  if (enabled_) {
    Disarm();
    Arm();
  }
}

void Timer::SetEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  if (on) {
    Arm();
  } else {
    Disarm();
  }
}

void Timer::Arm() {
  // The lambda captures this; the destructor's Disarm stops the timer so the lambda cannot run
  // after the Timer is gone. An interval of 0 leaves id_ at 0.
  id_ = loop_.StartTimer(interval_, [this] {
    // A copy: the handler may destroy this timer (a form freed from its own timer).
    auto handler = OnTimer;
    if (handler) handler();
  });
}

void Timer::Disarm() {
  // id 0 means no armed timer, so Disarm is harmless to call twice or before any Arm.
  if (id_ != 0) loop_.StopTimer(id_);
  id_ = 0;
}

}  // namespace platform
