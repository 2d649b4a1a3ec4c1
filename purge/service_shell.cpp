// The service shell: service main, control handler and status reports. The control handler runs
// on the dispatcher's thread and never touches the window: it reports, signals the stop event and
// hands the request to the service thread's loop.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/core/loop.h"
#include "platform/service/service_dispatcher.h"
#include "purge/exec_window.h"
#include "purge/executor_main.h"
#include "purge/executor_state.h"
#include "shared/dialogs.h"

namespace purge {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;

// Manual-reset: once signalled it stays so until the next ServiceRun.
class StopEvent {
 public:
  void Reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
  }
  void Signal() {
    {
      std::lock_guard lock(mutex_);
      signalled_ = true;
    }
    cv_.notify_all();
  }
  // True when signalled within ms.
  bool Wait(std::uint32_t ms) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return signalled_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

struct ServiceShell {
  std::mutex mutex;
  platform::ServiceStatusHandle handle = 0;
  ServiceStatus status;
  StopEvent stop;
  std::atomic<platform::MessageLoop*> loop{nullptr};
  std::unique_ptr<TfrExecExpurgo> form;  // service thread only
};

ServiceShell& Shell() {
  static ServiceShell shell;
  return shell;
}

bool ReportServiceStatus(ServiceState State, std::uint32_t ExitCode, std::uint32_t WaitHint) {
  ServiceShell& s = Shell();
  ServiceStatus next;
  {
    std::lock_guard lock(s.mutex);
    s.status = NextServiceStatus(s.status, State, ExitCode, WaitHint);
    next = s.status;
  }
  const platform::Status sent = platform::SetServiceStatus(s.handle, next);
  if (!sent.ok()) ReportEventLog(999, "SetServiceStatus");
  return sent.ok();
}

void ReportCurrentState() {
  ServiceState state;
  {
    std::lock_guard lock(Shell().mutex);
    state = Shell().status.current_state;
  }
  (void)ReportServiceStatus(state, 0, 0);
}

// On the service thread: no purge or re-planning starts any more; the loop ends once the handler
// that is running (a purge, say) has returned, and ServiceRun frees the window.
void CarryOutStop() {
  ServiceShell& s = Shell();
  if (s.form) s.form->StopTimers();
  platform::MessageLoop::Current().Quit();
}

void HandOverStop() {
  ServiceShell& s = Shell();
  s.stop.Signal();
  if (platform::MessageLoop* loop = s.loop.load()) loop->Post(CarryOutStop);
}

void HandleServiceControl(std::uint32_t Control) {
  switch (Control) {
    case platform::kServiceControlStop:
      (void)ReportServiceStatus(ServiceState::kStopPending, 0, 0);
      HandOverStop();
      return;
    case platform::kServiceControlShutdown:
      HandOverStop();
      ReportCurrentState();
      return;
    default:
      ReportCurrentState();
      return;
  }
}

void FreeExecutorForm() {
  ServiceShell& s = Shell();
  if (!s.form) return;
  s.form->StopTimers();
  s.form.reset();
}

void ServiceRun() {
  ServiceShell& s = Shell();
  if (!ReportServiceStatus(ServiceState::kStartPending, 0, 3000)) {
    (void)ReportServiceStatus(ServiceState::kStopped, static_cast<std::uint32_t>(errno), 0);
    return;
  }
  // Before it runs: a start that cannot read its settings fails as a start.
  if (const std::optional<std::string> unreadable = UnreadableIni()) {
    LogPreService(*unreadable, true);
    ReportEventLog(999, *unreadable);
    (void)ReportServiceStatus(ServiceState::kStopped, platform::kErrorAccessDenied, 0);
    return;
  }
  s.stop.Reset();
  if (!ReportServiceStatus(ServiceState::kRunning, 0, 0)) {
    (void)ReportServiceStatus(ServiceState::kStopped, static_cast<std::uint32_t>(errno), 0);
    return;
  }
  platform::MessageLoop& loop = platform::MessageLoop::Current();
  try {
    // Seen by a purge at its next step, also while a statement or a connection attempt waits
    // for the database, from the window's creation on.
    s.form = std::make_unique<TfrExecExpurgo>([] { return Shell().stop.Wait(0); });
    s.form->ServiceWait = [](std::uint32_t ms) { return Shell().stop.Wait(ms); };
    s.loop = &loop;
    // A stop that came before the loop existed is carried out now.
    if (s.stop.Wait(0)) loop.Post(CarryOutStop);
    loop.Run();
  } catch (const std::exception& e) {
    LogPreService(std::string("Excecao na aplicação: ") + e.what(), true);
  }
  s.loop = nullptr;
  shared::BeepDefault();
  FreeExecutorForm();
  (void)ReportServiceStatus(ServiceState::kStopped, 0, 0);
}

void ServiceMain(const std::vector<std::string>&) {
  ServiceShell& s = Shell();
  const platform::Status registered = platform::RegisterServiceCtrlHandler(
      std::string(ExecutorServiceName), HandleServiceControl, &s.handle);
  if (!registered.ok()) return;
  {
    std::lock_guard lock(s.mutex);
    s.status.service_type = platform::kServiceWin32OwnProcess;
    s.status.service_specific_exit_code = 0;
    s.status.check_point = 1;
  }
  if (!ReportServiceStatus(ServiceState::kStartPending, 0, 3000)) {
    (void)ReportServiceStatus(ServiceState::kStopped, static_cast<std::uint32_t>(errno), 0);
    return;
  }
  ServiceRun();
}

}  // namespace

ServiceStatus NextServiceStatus(const ServiceStatus& current, ServiceState state,
                                std::uint32_t exit_code, std::uint32_t wait_hint) {
  ServiceStatus next = current;
  next.controls_accepted = state == ServiceState::kStartPending
                               ? 0
                               : platform::kServiceAcceptStop | platform::kServiceAcceptShutdown;
  next.current_state = state;
  next.win32_exit_code = exit_code;
  next.wait_hint = wait_hint;
  if (state == ServiceState::kRunning || state == ServiceState::kStopped) {
    next.check_point = 0;
  } else {
    next.check_point = current.check_point + 1;
  }
  return next;
}

int RunServiceDispatcher() {
  const platform::Status s =
      platform::StartServiceCtrlDispatcher({{std::string(ExecutorServiceName), ServiceMain}});
  if (!s.ok()) ReportEventLog(999, "StartServiceCtrlDispatcher Error!");
  // A service that stopped with an error ends the process with one, so that the machine's
  // service manager sees it failed.
  std::lock_guard lock(Shell().mutex);
  return Shell().status.win32_exit_code == 0 ? 0 : 1;
}

}  // namespace purge
