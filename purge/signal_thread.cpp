/*
 * Watches stop and hangup signals on a thread that runs its own message loop. A stop sets stopped_
 * before posting on_stop to target, while a hangup only posts on_hangup. The destructor posts Quit
 * to that loop and then joins the thread.
 */
#include "purge/signal_thread.h"

#include <future>

#include "platform/os/stop_signals.h"

namespace purge {

SignalThread::SignalThread(platform::MessageLoop& target, std::function<void()> on_stop,
                           std::function<void()> on_hangup)
    : target_(target), on_stop_(std::move(on_stop)), on_hangup_(std::move(on_hangup)) {
  std::promise<void> watching;
  thread_ = std::thread([this, &watching] {
    platform::MessageLoop& loop = platform::MessageLoop::Current();
    platform::StopSignalWatch watch(
        loop,
        [this] {
          stopped_ = true;
          if (on_stop_) target_.Post(on_stop_);
        },
        [this] {
          if (on_hangup_) target_.Post(on_hangup_);
        });
    watcher_ = &loop;
    watching.set_value();
    loop.Run();
  });
  // watching lives in this stack frame, so this wait also keeps it alive until the thread has
  // called set_value.
  watching.get_future().wait();
}

SignalThread::~SignalThread() {
  if (platform::MessageLoop* loop = watcher_.load()) loop->Post([loop] { loop->Quit(); });
  thread_.join();
}

}  // namespace purge
