// The service's control state, shared by the control handler (dispatcher thread), the service
// thread's execute loop and the main thread: stop, pause and continue, and the status reports.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/service/service_dispatcher.h"
#include "platform/service/service_types.h"

namespace monitor {

class ServiceControlState {
 public:
  // Where status reports go; 0 (the start value) keeps them in Status() only.
  void SetHandle(platform::ServiceStatusHandle handle);
  // Reports a new state (pending states carry the wait hint and a growing check point).
  void Report(platform::ServiceState state, std::uint32_t exit_code = 0);

  // The control handler: stop, shutdown, pause, continue, interrogate (and any other code).
  void Controller(std::uint32_t code);
  // Stop-pending, and the execute loop ends at its next look. Once only.
  void Terminate();
  [[nodiscard]] bool Terminated();

  // The safe point of the execute loop: a pause asked for waits here, with the window frozen,
  // until continue or stop.
  void HonourPause();

  [[nodiscard]] platform::ServiceStatus Status();

 private:
  // Caller holds mutex_.
  void ReportLocked(platform::ServiceState state);

  std::mutex mutex_;
  std::condition_variable cv_;
  bool terminated_ = false;
  bool pause_requested_ = false;  // asked for, not yet taken at the safe point
  bool paused_ = false;           // the service thread waits at the safe point
  bool continue_requested_ = false;
  platform::ServiceStatusHandle handle_ = 0;
  platform::ServiceStatus status_;
};

}  // namespace monitor
