/*
 * Starts the automatic services at boot and ends the running ones at shutdown, reporting every
 * outcome through the BootProgress callback and also writing each failure to the event log.
 * StartAutomaticServices walks the listed services, skips any that are not automatic or not
 * stopped, starts each one and lets AwaitStart poll its status until it runs, stops, or stops
 * giving news. ShutdownServices gathers the running services into Ending records, sends the
 * shutdown control to those that take it and polls them, then in a second poll sends stop to the
 * rest and to those still running, and finally reports each service exactly once. The flags in
 * Ending carry state across the two polls and the final pass.
 */
#include "platform/service/service_boot.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/os/event_log.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
// Pause between status reads in both wait loops.
constexpr auto kPoll = std::chrono::milliseconds(20);

// Reports a failure and logs it; the log's own failure is told too, never lost.
void Failure(const BootProgress& progress, const std::string& service, const std::string& line) {
  // The line goes to progress first, so it is shown even when the event log write fails; the
  // event's strings are the service name (empty for list problems) and the line.
  progress(line, true);
  EventLogEntry entry;
  entry.source = "pavrix-svc";
  entry.strings = {service, line};
  if (Status s = ReportEvent(entry); !s.ok()) {
    progress("cannot write the event log: " + s.message(), true);
  }
}

// A stopped service with exit code 7 reads "stopped, exit code 7"; a nonzero service-specific code
// 3 would add " (service code 3)".
std::string Describe(const ServiceStatus& s) {
  std::string text = ServiceStateName(s.current_state);
  if (s.current_state == ServiceState::kStopped) {
    text += ", exit code " + std::to_string(s.win32_exit_code);
    if (s.service_specific_exit_code != 0) {
      text += " (service code " + std::to_string(s.service_specific_exit_code) + ")";
    }
  }
  return text;
}

// Waits while the start is pending and its news (check point, wait hint) keeps coming within the
// wait hint; the status it ends in.
ServiceStatus AwaitStart(Service& svc) {
  ServiceStatus now;
  // If the first read fails, the status is returned unread and the caller treats the service as
  // not running.
  if (!svc.QueryStatus(&now).ok()) return now;
  const auto limit = Clock::now() + std::chrono::milliseconds(kBootStartLimitMs);
  // The deadline for the next news is now plus the larger of the wait hint and 3000 ms: a hint of
  // 0 gives 3000 ms, a hint of 10000 gives 10000 ms.
  auto news_by = [](const ServiceStatus& s) {
    return Clock::now() +
           std::chrono::milliseconds(std::max<std::uint32_t>(s.wait_hint, kBootMinimumWaitHintMs));
  };
  auto deadline = news_by(now);
  // The loop ends when the state leaves start pending, when no news arrives by the deadline, or at
  // the overall 120 s limit, whichever comes first.
  while (now.current_state == ServiceState::kStartPending && Clock::now() < deadline &&
         Clock::now() < limit) {
    std::this_thread::sleep_for(kPoll);
    ServiceStatus next;
    // A failed read ends the wait with the last status that was read.
    if (!svc.QueryStatus(&next).ok()) break;
    // Only a change in check point or wait hint counts as news and moves the deadline; repeating
    // the same values does not, so a service stuck at check point 1 with a 3000 ms hint is given
    // up on after about three seconds.
    if (next.check_point != now.check_point || next.wait_hint != now.wait_hint) {
      deadline = news_by(next);
    }
    now = next;
  }
  return now;
}

// One service being ended: it owns its open handle and keeps the status last read.
struct Ending {
  std::unique_ptr<Service> service;
  ServiceStatus status;
  bool stop_sent = false;
  bool shutdown_sent = false;
  bool told = false;  // its end, or why it cannot end, has been reported
};

bool Stopped(const Ending& e) { return e.status.current_state == ServiceState::kStopped; }

// A service that is start or stop pending is sent no control and is simply waited for.
bool Pending(const ServiceStatus& s) {
  return s.current_state == ServiceState::kStartPending ||
         s.current_state == ServiceState::kStopPending;
}

// Polls the services that `awaited` selects until each is stopped or the time is up. A service
// whose status cannot be read any more (removed meanwhile) counts as stopped.
template <typename Awaited, typename Step>
void PollUntilStopped(std::vector<Ending>& all, int timeout_ms, Awaited awaited, Step step) {
  // Each round reads the status of every awaited, not-yet-stopped service, runs `step` on it, and
  // sleeps kPoll; it returns once none is left awaited and unstopped, or when the timeout passes.
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    bool waiting = false;
    for (Ending& e : all) {
      if (Stopped(e) || !awaited(e)) continue;
      if (!e.service->QueryStatus(&e.status).ok()) e.status.current_state = ServiceState::kStopped;
      if (!Stopped(e)) step(e);
      // Recomputed after `step`, because step may set told and thereby drop the service from the
      // second poll's selection.
      waiting = waiting || (!Stopped(e) && awaited(e));
    }
    if (!waiting || Clock::now() >= end) return;
    std::this_thread::sleep_for(kPoll);
  }
}

// Every installed service. A record that cannot be read is reported and clears `ok`, but does
// not keep the others from being handled; false when there is no list at all.
bool ListInstalled(ServiceManager& manager, const BootProgress& progress,
                   std::vector<ServiceConfig>* out, bool* ok) {
  std::vector<std::string> problems;
  // `problems` holds records that could not be read; each is reported with no service name and
  // clears ok, but the listed services are still handled.
  if (Status s = manager.ListServices(out, &problems); !s.ok()) {
    Failure(progress, "", "cannot list the services: " + s.message());
    return false;
  }
  for (const std::string& p : problems) {
    Failure(progress, "", p);
    *ok = false;
  }
  return true;
}

}  // namespace

bool StartAutomaticServices(ServiceManager& manager, const BootProgress& progress) {
  std::vector<ServiceConfig> all;
  bool ok = true;
  if (!ListInstalled(manager, progress, &all, &ok)) return false;
  for (const ServiceConfig& c : all) {
    if (c.start_type != ServiceStartType::kAutomatic) continue;
    std::unique_ptr<Service> svc;
    ServiceStatus now;
    Status s = manager.OpenService(c.name, &svc);
    if (s.ok()) s = svc->QueryStatus(&now);
    // A service that is already running, pending or paused is reported as progress, not as a
    // failure, and is not started again; a failure to open it or read its status falls through to
    // the failure report below.
    if (s.ok() && now.current_state != ServiceState::kStopped) {
      progress("service " + c.name + " is already " + ServiceStateName(now.current_state), false);
      continue;
    }
    if (s.ok()) s = svc->Start();
    if (!s.ok()) {
      Failure(progress, c.name,
              "service " + c.name + " did not start: " + s.message() + " (error " +
                  std::to_string(s.code()) + ")");
      ok = false;
      continue;
    }
    now = AwaitStart(*svc);
    if (now.current_state == ServiceState::kRunning) {
      progress("service " + c.name + " running", false);
      continue;
    }
    // Only a start that ended stopped is asked why; the answer is appended after "; ", as with the
    // folder diagnosis in the tool's test.
    const std::string why =
        now.current_state == ServiceState::kStopped ? svc->WhyStartEnded() : std::string();
    // For a start still pending this reads e.g. "service Golf did not start: it is start pending
    // and gave no news within its wait hint of 3000 ms", which prints the service's own hint, not
    // the 3000 ms minimum.
    Failure(progress, c.name,
            "service " + c.name + " did not start: it is " + Describe(now) +
                (now.current_state == ServiceState::kStartPending
                     ? " and gave no news within its wait hint of " +
                           std::to_string(now.wait_hint) + " ms"
                     : "") +
                (why.empty() ? "" : "; " + why));
    ok = false;
  }
  return ok;
}

bool ShutdownServices(ServiceManager& manager, const BootProgress& progress) {
  std::vector<ServiceConfig> configs;
  bool ok = true;
  if (!ListInstalled(manager, progress, &configs, &ok)) return false;
  std::vector<Ending> running;
  for (const ServiceConfig& c : configs) {
    Ending e;
    // Services that cannot be opened or read, or that are already stopped, are left out of the
    // shutdown entirely.
    if (!manager.OpenService(c.name, &e.service).ok() || !e.service->QueryStatus(&e.status).ok() ||
        Stopped(e)) {
      continue;
    }
    running.push_back(std::move(e));
  }

  for (Ending& e : running) {
    // A service that does not take shutdown, or is pending, is skipped here; shutdown_sent is set
    // only when the control was accepted, so the first poll waits only for those.
    if ((e.status.controls_accepted & kServiceAcceptShutdown) == 0 || Pending(e.status)) continue;
    ServiceStatus answer;
    e.shutdown_sent = e.service->Control(kServiceControlShutdown, &answer).ok();
  }
  // Reports a stopped service once, naming the control that ended it; shutdown wins over stop when
  // both were sent.
  auto tell_stopped = [&](Ending& e) {
    if (e.told || !Stopped(e)) return;
    e.told = true;
    progress("service " + e.service->Name() + " stopped" +
                 (e.shutdown_sent ? " (shutdown)"
                  : e.stop_sent   ? " (stop)"
                                  : ""),
             false);
  };
  // The first poll only waits, for up to kShutdownWaitMs, on the services that took shutdown.
  PollUntilStopped(
      running, kShutdownWaitMs, [](const Ending& e) { return e.shutdown_sent; }, [](Ending&) {});

  // The rest, and those the shutdown did not end in time: the stop control, once each can take
  // it (a start still pending is waited for).
  PollUntilStopped(
      running, kShutdownStopWaitMs, [](const Ending& e) { return !e.told; },
      [&](Ending& e) {
        // A stop already sent, a service already reported, or a pending state means nothing is
        // done this round; a pending start is waited for, and stop is sent once the service can
        // take it.
        if (e.stop_sent || e.told || Pending(e.status)) return;
        // Marking told drops the service from this poll and from the "did not stop in time"
        // message, but the final pass still clears ok because it is not stopped.
        if ((e.status.controls_accepted & kServiceAcceptStop) == 0) {
          e.told = true;
          Failure(progress, e.service->Name(),
                  "service " + e.service->Name() +
                      " accepts neither shutdown nor stop; it is left " +
                      ServiceStateName(e.status.current_state));
          return;
        }
        ServiceStatus answer;
        Status s = e.service->Stop(&answer);
        // Set even when the call fails, so stop is sent at most once per service.
        e.stop_sent = true;
        // "Not active" means the service stopped between two reads, and the next read shows it
        // stopped; any other error is reported once.
        if (!s.ok() && s.code() != kErrorServiceNotActive) {
          e.told = true;
          Failure(
              progress, e.service->Name(),
              "service " + e.service->Name() + " did not take the stop control: " + s.message());
        }
      });
  // Final pass: it reports each service that stopped, clears ok for any that did not, and names
  // those not yet reported.
  for (Ending& e : running) {
    tell_stopped(e);
    if (Stopped(e)) continue;
    ok = false;
    if (e.told) continue;
    Failure(progress, e.service->Name(),
            "service " + e.service->Name() + " did not stop in time: it is " +
                ServiceStateName(e.status.current_state));
  }
  return ok;
}

}  // namespace platform
