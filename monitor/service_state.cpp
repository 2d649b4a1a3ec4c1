/*
 * Keeps the service's stop, pause and continue state under one mutex and turns each change into a
 * status report. Controller, on the dispatcher thread, only records requests and reports pending
 * states. HonourPause, on the execute loop, takes a requested pause and blocks on the condition
 * variable until Controller records a continue or Terminate a stop. ReportLocked derives the
 * accepted controls, wait hint and check point from the state, and reports reach the manager only
 * once SetHandle has given a non-zero handle.
 */
#include "monitor/service_state.h"

#include "monitor/service_shell.h"

namespace monitor {

using platform::ServiceState;

void ServiceControlState::SetHandle(platform::ServiceStatusHandle handle) {
  std::lock_guard lock(mutex_);
  handle_ = handle;
}

// The exit code is stored before the state so the stopped report carries it; later reports through
// ReportLocked keep it.
void ServiceControlState::Report(ServiceState state, std::uint32_t exit_code) {
  std::lock_guard lock(mutex_);
  status_.win32_exit_code = exit_code;
  ReportLocked(state);
}

void ServiceControlState::ReportLocked(ServiceState state) {
  status_.current_state = state;
  bool pending = false;
  bool accepts = false;
  switch (state) {
    case ServiceState::kStartPending:
      pending = true;
      break;
    case ServiceState::kStopPending:
    case ServiceState::kPausePending:
    case ServiceState::kContinuePending:
      pending = true;
      accepts = true;
      break;
    case ServiceState::kRunning:
    case ServiceState::kPaused:
      accepts = true;
      break;
    case ServiceState::kStopped:
      break;
  }
  status_.controls_accepted = accepts ? platform::kServiceAcceptStop |
                                            platform::kServiceAcceptPauseContinue |
                                            platform::kServiceAcceptShutdown
                                      : 0;
  status_.wait_hint = pending ? kServiceWaitHintMs : 0;
  // Each pending report in a row raises the check point: start pending then stop pending gives 1
  // then 2, while a running or paused report between them resets it to 0.
  status_.check_point = pending ? status_.check_point + 1 : 0;
  if (handle_ != 0) (void)platform::SetServiceStatus(handle_, status_);
}

void ServiceControlState::Terminate() {
  std::lock_guard lock(mutex_);
  if (terminated_) return;
  terminated_ = true;
  // A pause not yet taken is dropped, so the loop's next HonourPause returns at once instead of
  // waiting after the stop.
  pause_requested_ = false;
  ReportLocked(ServiceState::kStopPending);
  // Wakes a HonourPause that is waiting in the paused state, so the execute loop sees the stop.
  cv_.notify_all();
}

bool ServiceControlState::Terminated() {
  std::lock_guard lock(mutex_);
  return terminated_;
}

platform::ServiceStatus ServiceControlState::Status() {
  std::lock_guard lock(mutex_);
  return status_;
}

void ServiceControlState::Controller(std::uint32_t code) {
  switch (code) {
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown:
      Terminate();
      return;
    case platform::kServiceControlPause: {
      std::lock_guard lock(mutex_);
      // Already pausing or paused: the status is only told again.
      if (terminated_ || pause_requested_ || paused_) break;
      pause_requested_ = true;
      ReportLocked(ServiceState::kPausePending);
      return;
    }
    case platform::kServiceControlContinue: {
      std::lock_guard lock(mutex_);
      if (terminated_) break;
      if (pause_requested_) {
        // The pause was never taken: it is simply called off.
        pause_requested_ = false;
        ReportLocked(ServiceState::kRunning);
        return;
      }
      if (!paused_) break;
      continue_requested_ = true;
      ReportLocked(ServiceState::kContinuePending);
      cv_.notify_all();
      return;
    }
    default:
      break;
  }
  // Interrogate, and any control that changes nothing: the current status again.
  std::lock_guard lock(mutex_);
  if (handle_ != 0) (void)platform::SetServiceStatus(handle_, status_);
}

void ServiceControlState::HonourPause() {
  std::unique_lock lock(mutex_);
  if (!pause_requested_) return;
  pause_requested_ = false;
  paused_ = true;
  continue_requested_ = false;
  ReportLocked(ServiceState::kPaused);
  // Only Controller's continue or Terminate end this wait; the predicate also absorbs spurious
  // wakeups.
  cv_.wait(lock, [&] { return continue_requested_ || terminated_; });
  paused_ = false;
  continue_requested_ = false;
  // After a stop, the stop-pending report made by Terminate stands; reporting running here would
  // replace it.
  if (terminated_) return;
  ReportLocked(ServiceState::kRunning);
}

}  // namespace monitor
