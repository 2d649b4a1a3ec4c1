#include "monitor/watchdog/folder_monitor.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/core/window.h"

namespace monitor {
namespace {

constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                         IN_MOVE_SELF;

}  // namespace

TFolderMonitor::TFolderMonitor(platform::MessageLoop& owner) : owner_(owner) {}

TFolderMonitor::~TFolderMonitor() { Stop(); }

platform::Status TFolderMonitor::Start(const std::string& folder) {
  Stop();
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    return platform::Status(platform::kErrorAccessDenied,
                            "inotify: " + std::string(std::strerror(errno)));
  }
  const int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kWatchedEvents | IN_ONLYDIR);
  if (wd < 0) {
    const int err = errno;
    ::close(inotify_fd_);
    inotify_fd_ = -1;
    return platform::Status(
        err == ENOENT ? platform::kErrorPathNotFound : platform::kErrorAccessDenied,
        "watching " + folder + ": " + std::strerror(err));
  }
  {
    std::lock_guard lock(watches_mutex_);
    watches_[wd] = folder;
  }
  AddWatchTree(folder);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  alive_ = std::make_shared<std::atomic<bool>>(true);
  delay_timer_ = std::make_unique<platform::Timer>(owner_);
  delay_timer_->SetInterval(delay_ms_);
  delay_timer_->OnTimer = [this] { DelayEnded(); };
  thread_ = std::thread([this] { ThreadMain(); });
  return platform::Status::Ok();
}

void TFolderMonitor::Stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (alive_) alive_->store(false);
  delay_timer_.reset();
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  stop_fd_ = inotify_fd_ = -1;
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
    const int wd =
        ::inotify_add_watch(inotify_fd_, sub.c_str(), kWatchedEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) continue;
    {
      std::lock_guard lock(watches_mutex_);
      watches_[wd] = sub;
    }
    AddWatchTree(sub);
  }
}

void TFolderMonitor::ThreadMain() {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    SetWaiting(true);
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    SetWaiting(false);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    bool changed = false;
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, buffer.data(), buffer.size());
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        changed = true;
        if ((ev->mask & IN_ISDIR) != 0 && (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0 &&
            ev->len > 0) {
          std::string parent;
          {
            std::lock_guard lock(watches_mutex_);
            auto it = watches_.find(ev->wd);
            if (it != watches_.end()) parent = it->second;
          }
          if (!parent.empty()) {
            const std::string sub = parent + "/" + ev->name;
            const int wd = ::inotify_add_watch(inotify_fd_, sub.c_str(),
                                               kWatchedEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
            if (wd >= 0) {
              std::lock_guard lock(watches_mutex_);
              watches_[wd] = sub;
            }
          }
        }
      }
    }
    if (!changed) continue;
    notifications_.fetch_add(1);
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
  if (!thread_.joinable()) return true;
  // While the lock is held the thread cannot start a read, so a waiting thread with nothing
  // unread has handed over everything queued before.
  auto settled = [this] {
    int unread = 0;
    return waiting_ && ::ioctl(inotify_fd_, FIONREAD, &unread) == 0 && unread == 0;
  };
  std::unique_lock lock(idle_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!settled()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Kernel events do not signal the condition: look again every few milliseconds.
    idle_changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

void TFolderMonitor::Notified() {
  // The first change starts the delay; the changes during it are absorbed by it.
  if (delay_timer_ && !delay_timer_->Enabled()) delay_timer_->SetEnabled(true);
}

void TFolderMonitor::DelayEnded() {
  delay_timer_->SetEnabled(false);
  if (OnChange) OnChange();
}

}  // namespace monitor
