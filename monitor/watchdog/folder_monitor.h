// TFolderMonitor: watches a folder and its sub-folders (inotify) for changes of file and folder
// names, sizes, write and creation times. A thread of its own waits for the notifications and
// hands each over to the owner's loop; there the first change starts a delay (5000 ms by default)
// and the changes during the delay are absorbed by it; when the delay ends OnChange runs once,
// on the owner's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/loop.h"
#include "platform/core/status.h"
#include "platform/os/descriptor.h"
#include "platform/os/folder_watch.h"

namespace monitor {

class TFolderMonitor {
 public:
  explicit TFolderMonitor(platform::MessageLoop& owner = platform::MessageLoop::Current());
  ~TFolderMonitor();  // stops the thread; a pending change is dropped
  TFolderMonitor(const TFolderMonitor&) = delete;
  TFolderMonitor& operator=(const TFolderMonitor&) = delete;

  std::uint32_t Delay() const { return delay_ms_; }
  void SetDelay(std::uint32_t ms) { delay_ms_ = ms; }

  // Starts watching; owner thread only. Fails when the folder cannot be watched.
  [[nodiscard]] platform::Status Start(const std::string& folder);
  void Stop();
  bool Active() const { return thread_.joinable(); }

  // Runs on the owner's thread when the delay after a change has ended.
  std::function<void()> OnChange;

  // Changes handed over so far (tests).
  std::uint64_t NotificationCount() const { return notifications_.load(); }
  // Waits until every change the kernel has queued so far is handed over (posted to the owner's
  // loop, not yet run): the thread waits for more and none is unread. False after timeout_ms.
  bool WaitHandedOver(int timeout_ms);

 private:
  void ThreadMain();
  void SetWaiting(bool waiting);
  void AddWatchTree(const std::string& folder);
  void Notified();
  void DelayEnded();

  platform::MessageLoop& owner_;
  std::uint32_t delay_ms_ = 5000;
  platform::FolderWatch watch_;
  platform::Descriptor stop_fd_;
  std::thread thread_;
  std::mutex watches_mutex_;
  std::map<int, std::string> watches_;  // watch descriptor -> folder
  std::atomic<std::uint64_t> notifications_{0};
  // The thread sets waiting_ before it waits for the kernel and clears it before it reads.
  std::mutex idle_mutex_;
  std::condition_variable idle_changed_;
  bool waiting_ = false;
  // Shared with the posted hand-overs, which may outlive a stopped monitor.
  std::shared_ptr<std::atomic<bool>> alive_;
  std::unique_ptr<platform::Timer> delay_timer_;
};

}  // namespace monitor
