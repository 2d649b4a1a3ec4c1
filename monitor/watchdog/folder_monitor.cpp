/*
 * Watches a folder tree through inotify on a thread of its own and turns each non-empty batch of
 * kernel events into one post to the owner's message loop, where a timer delays OnChange. Start
 * registers the root and its sub-folders in watches_ (watch descriptor to path), then creates the
 * stop eventfd, alive_ and the delay timer before the thread starts. Stop wakes the thread through
 * the eventfd, joins it and clears alive_. WaitHandedOver reads waiting_, which the thread sets
 * around each poll.
 */
#include "monitor/watchdog/folder_monitor.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/core/window.h"
#include "platform/os/file_io.h"

namespace monitor {
namespace {

// The two *_SELF events report the watched folder itself being deleted or moved; any event of
// these kinds counts as a change.
constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                         IN_MOVE_SELF;

}  // namespace

TFolderMonitor::TFolderMonitor(platform::MessageLoop& owner) : owner_(owner) {}

TFolderMonitor::~TFolderMonitor() { Stop(); }

platform::Status TFolderMonitor::Start(const std::string& folder) {
  // Restarting a running monitor first joins its thread and drops all old watches, so watches_
  // never mixes two trees.
  Stop();
  if (!watch_.Open()) {
    return platform::Status(platform::kErrorAccessDenied,
                            "inotify: " + std::string(std::strerror(errno)));
  }
  const int wd = watch_.Add(folder, kWatchedEvents);
  if (wd < 0) {
    // errno is saved before Close, which may overwrite it; ENOENT maps to path-not-found, anything
    // else to access-denied.
    const int err = errno;
    watch_.Close();
    return platform::Status(
        err == ENOENT ? platform::kErrorPathNotFound : platform::kErrorAccessDenied,
        "watching " + folder + ": " + std::strerror(err));
  }
  {
    std::lock_guard lock(watches_mutex_);
    watches_[wd] = folder;
  }
  // Sub-folders that cannot be opened or watched are skipped; only the root's failure fails Start.
  AddWatchTree(folder);
  stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  alive_ = std::make_shared<std::atomic<bool>>(true);
  delay_timer_ = std::make_unique<platform::Timer>(owner_);
  delay_timer_->SetInterval(delay_ms_);
  delay_timer_->OnTimer = [this] { DelayEnded(); };
  // The thread starts last: stop_fd_ and alive_ must exist before ThreadMain polls and posts.
  thread_ = std::thread([this] { ThreadMain(); });
  return platform::Status::Ok();
}

void TFolderMonitor::Stop() {
  if (thread_.joinable()) {
    // Writing to the eventfd makes its poll entry readable, so the thread leaves its endless wait
    // and returns; join then waits for that.
    const std::uint64_t one = 1;
    int err = 0;
    (void)platform::WriteFull(stop_fd_.get(), &one, sizeof one, &err);
    thread_.join();
  }
  // Cleared only after the join, so no new post can follow; posts still queued see false and skip
  // Notified.
  if (alive_) alive_->store(false);
  delay_timer_.reset();
  (void)stop_fd_.reset();
  watch_.Close();
  std::lock_guard lock(watches_mutex_);
  watches_.clear();
}

// Sub-folders are watched too; inotify watches one folder at a time.
void TFolderMonitor::AddWatchTree(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_type != DT_DIR || std::strcmp(e->d_name, ".") == 0 ||
        std::strcmp(e->d_name, "..") == 0) {
      continue;
    }
    const std::string sub = folder + "/" + e->d_name;
    const int wd = watch_.Add(sub, kWatchedEvents, /*follow_link=*/false);
    if (wd < 0) continue;
    {
      std::lock_guard lock(watches_mutex_);
      watches_[wd] = sub;
    }
    AddWatchTree(sub);
  }
}

void TFolderMonitor::ThreadMain() {
  std::vector<platform::FolderWatch::Event> events;
  for (;;) {
    // waiting_ is true only while the thread sits in poll; WaitHandedOver relies on it being
    // cleared before any read.
    SetWaiting(true);
    pollfd fds[2] = {{watch_.fd(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    SetWaiting(false);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop wins over pending kernel events: they are neither read nor handed over.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    events.clear();
    (void)watch_.ReadEvents(&events);  // a failed read keeps what it had read
    for (const platform::FolderWatch::Event& ev : events) {
      // Only a folder created in or moved into a watched folder gets a new watch, its path built
      // from the parent's entry in watches_.
      if ((ev.mask & IN_ISDIR) == 0 || (ev.mask & (IN_CREATE | IN_MOVED_TO)) == 0 ||
          ev.name.empty()) {
        continue;
      }
      std::string parent;
      {
        std::lock_guard lock(watches_mutex_);
        auto it = watches_.find(ev.watch);
        if (it != watches_.end()) parent = it->second;
      }
      // An event whose watch is not in watches_ has no parent path and is skipped.
      if (parent.empty()) continue;
      const std::string sub = parent + "/" + ev.name;
      const int wd = watch_.Add(sub, kWatchedEvents, /*follow_link=*/false);
      if (wd >= 0) {
        std::lock_guard lock(watches_mutex_);
        watches_[wd] = sub;
      }
    }
    // One post per non-empty batch: a read returning three events adds 1 to notifications_ and
    // posts once.
    const bool changed = !events.empty();
    if (!changed) continue;
    notifications_.fetch_add(1);
    // The lambda holds its own copy of alive_, so the flag outlives the monitor and is checked
    // before this is used.
    owner_.Post([alive = alive_, this] {
      if (alive->load()) Notified();
    });
  }
}

void TFolderMonitor::SetWaiting(bool waiting) {
  {
    std::lock_guard lock(idle_mutex_);
    waiting_ = waiting;
  }
  idle_changed_.notify_all();
}

bool TFolderMonitor::WaitHandedOver(int timeout_ms) {
  // Without a running thread nothing can be pending.
  if (!thread_.joinable()) return true;
  // While the lock is held the thread cannot start a read, so a waiting thread with nothing
  // unread has handed over everything queued before.
  auto settled = [this] { return waiting_ && watch_.Unread() == 0; };
  std::unique_lock lock(idle_mutex_);
  // Example: timeout_ms 100 allows about twenty 5 ms waits before false is returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!settled()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Kernel events do not signal the condition: look again every few milliseconds.
    idle_changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

// Runs on the owner's thread; with a 5000 ms delay, changes at 0 s, 1 s and 3 s enable the timer
// once and OnChange runs near 5 s.
void TFolderMonitor::Notified() {
  // The first change starts the delay; the changes during it are absorbed by it.
  if (delay_timer_ && !delay_timer_->Enabled()) delay_timer_->SetEnabled(true);
}

void TFolderMonitor::DelayEnded() {
  // Disabled before OnChange, so the next change, even one OnChange makes, starts a fresh delay.
  delay_timer_->SetEnabled(false);
  if (OnChange) OnChange();
}

}  // namespace monitor
