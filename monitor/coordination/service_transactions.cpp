// Start, stop and status of a service through the platform's service manager. The monitor's
// coded-log helpers report to a log target only; these answer the peer with the codes.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "monitor/coordination/service_wait.h"
#include "monitor/coordination/transactions.h"
#include "platform/core/clock.h"
#include "platform/core/loop.h"
#include "platform/service/service_manager.h"
#include "shared/error_table.h"

namespace monitor {
namespace {

using shared::kCodeManagerUnavailable;
using shared::kCodeNotInstalled;
using shared::kCodeNotRunning;

constexpr std::size_t kServiceNameField = 81;
// How often a wait serves the other connections.
constexpr std::uint32_t kServeSliceMs = 50;

// Waits ms while this thread's messages run and the other connections are served.
void WaitServing(TransactionContext& ctx, std::uint32_t ms) {
  platform::Clock& clock = platform::CurrentClock();
  const std::uint64_t until = clock.MonotonicMs() + ms;
  for (std::uint64_t now = clock.MonotonicMs(); now < until && !ctx.Stopping();
       now = clock.MonotonicMs()) {
    platform::Delay(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kServeSliceMs, until - now)));
    if (ctx.serve_others) ctx.serve_others();
  }
}

// A wait that serves the other connections and ends when the monitor ends.
ServiceWait ServingWait(TransactionContext& ctx) {
  return {[&ctx](std::uint32_t ms) { WaitServing(ctx, ms); }, [&ctx] { return ctx.Stopping(); }};
}

std::string RequestedName(const TransactionContext& ctx, const Request& req) {
  std::string name;
  if (req.payload.size() >= kServiceNameField) name = GetShortString(req.payload, 0, 80);
  if (name.empty()) name = ctx.ServerServiceName().substr(0, 80);
  return name;
}

// The start or the stop once the service is open: the error code, or 0.
int StartOpened(TransactionContext& ctx, platform::Service& service) {
  return StartServiceAndWait(service, ServingWait(ctx));
}

int StopOpened(TransactionContext& ctx, platform::Service& service) {
  return StopServiceAndWait(service, ServingWait(ctx), kCodeNotRunning);
}

Reply ServiceOperation(TransactionContext& ctx, const Request& req,
                       int (*operation)(TransactionContext&, platform::Service&)) {
  const std::string name = RequestedName(ctx, req);
  if (ctx.ServiceOperationBusy) return ErrorReply(req.code, kErrorBlocked);
  ctx.ServiceOperationBusy = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{ctx.ServiceOperationBusy};
  try {
    std::unique_ptr<platform::ServiceManager> manager;
    if (!platform::OpenServiceManager(&manager).ok()) {
      return ErrorReply(req.code, kCodeManagerUnavailable);
    }
    std::unique_ptr<platform::Service> service;
    if (!manager->OpenService(name, &service).ok()) {
      return ErrorReply(req.code, kCodeNotInstalled);
    }
    const int error = operation(ctx, *service);
    return error == 0 ? OkReply(req.code) : ErrorReply(req.code, error);
  } catch (const std::exception& e) {
    return ErrorReply(req.code, kErrorTransactionFailed, std::string("(") + e.what() + ")");
  }
}

}  // namespace

Reply TrStartService(TransactionContext& ctx, const Request& req) {
  return ServiceOperation(ctx, req, StartOpened);
}

Reply TrStopService(TransactionContext& ctx, const Request& req) {
  return ServiceOperation(ctx, req, StopOpened);
}

Reply TrServiceStatus(TransactionContext& ctx, const Request& req) {
  std::vector<std::uint8_t> record(28, 0);
  std::unique_ptr<platform::ServiceManager> manager;
  if (!platform::OpenServiceManager(&manager).ok()) {
    PutU32(record, 4, kStatusNoManager);
    return OkReply(req.code, std::move(record));
  }
  std::unique_ptr<platform::Service> service;
  platform::ServiceStatus status;
  if (!manager->OpenService(ctx.ServerServiceName(), &service).ok() ||
      !service->QueryStatus(&status).ok()) {
    return OkReply(req.code, std::move(record));
  }
  const std::uint32_t fields[7] = {status.service_type,
                                   static_cast<std::uint32_t>(status.current_state),
                                   status.controls_accepted,
                                   status.win32_exit_code,
                                   status.service_specific_exit_code,
                                   status.check_point,
                                   status.wait_hint};
  for (std::size_t i = 0; i < 7; ++i) PutU32(record, 4 * i, fields[i]);
  return OkReply(req.code, std::move(record));
}

}  // namespace monitor
