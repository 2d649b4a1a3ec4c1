#include "monitor/coordination/service_wait.h"

#include "platform/core/clock.h"
#include "platform/core/loop.h"
#include "shared/error_table.h"

namespace monitor {
namespace {

using platform::ServiceState;
using shared::kCodeAlreadyRunning;
using shared::kCodeCannotStart;
using shared::kCodeCannotStop;
using shared::kCodeStartFailed;
using shared::kCodeStopFailed;

constexpr std::uint32_t kPollMs = 1000;

// Waits while the service stays in `pending`.
void WaitWhilePending(platform::Service& service, ServiceState pending, const ServiceWait& wait) {
  platform::Clock& clock = platform::CurrentClock();
  const std::uint64_t start = clock.MonotonicMs();
  wait.wait(kPollMs);
  for (;;) {
    const std::optional<ServiceState> state = QueryServiceState(service);
    if (!state) return;
    platform::ProcessMessages();
    if (*state != pending) return;
    if (wait.stopping() || clock.MonotonicMs() - start >= kPendingWaitLimitMs) return;
    wait.wait(kPollMs);
  }
}

}  // namespace

std::optional<ServiceState> QueryServiceState(platform::Service& service) {
  platform::ServiceStatus status;
  if (!service.QueryStatus(&status).ok()) return std::nullopt;
  return status.current_state;
}

int StartServiceAndWait(platform::Service& service, const ServiceWait& wait, std::string* reason) {
  if (QueryServiceState(service) == ServiceState::kRunning) return kCodeAlreadyRunning;
  if (const platform::Status started = service.Start(); !started.ok()) {
    if (reason != nullptr) *reason = started.message();
    return kCodeCannotStart;
  }
  WaitWhilePending(service, ServiceState::kStartPending, wait);
  const std::optional<ServiceState> state = QueryServiceState(service);
  if (state == ServiceState::kRunning) return 0;
  if (reason != nullptr && state == ServiceState::kStopped) *reason = service.WhyStartEnded();
  return kCodeStartFailed;
}

int StopServiceAndWait(platform::Service& service, const ServiceWait& wait, int not_running,
                       std::string* reason) {
  if (QueryServiceState(service) != ServiceState::kRunning) return not_running;
  platform::ServiceStatus status;
  if (const platform::Status stopped = service.Stop(&status); !stopped.ok()) {
    if (reason != nullptr) *reason = stopped.message();
    return kCodeCannotStop;
  }
  WaitWhilePending(service, ServiceState::kStopPending, wait);
  return QueryServiceState(service) == ServiceState::kStopped ? 0 : kCodeStopFailed;
}

}  // namespace monitor
