// The service manager as its callers see it: open the manager, open or create a service, start it,
// send it controls, query its status, remove it. Two back ends behind the same two classes: the
// machine's systemd (units, systemd_service_manager.h) and a registry of files under
// $PAVRIX_PLATFORM_DIR/services/ where systemd does not run.
//
// Failures carry distinct codes: opening the manager fails with the code of what stopped it
// (typically kErrorAccessDenied), never with kErrorServiceDoesNotExist, which only OpenService
// gives. Every message names the service and the reason.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/status.h"
#include "platform/service/service_types.h"

namespace platform {

// One installed service. Objects are independent handles: any number may be open at once, in any
// process; each call reads the registry afresh. Not thread-safe per object.
class Service {
 public:
  virtual ~Service() = default;

  // The name as installed (its case kept).
  virtual const std::string& Name() const = 0;

  // The current status. A service whose process has gone reads as stopped (with
  // kErrorProcessAborted as exit code when it did not report stopped itself).
  [[nodiscard]] virtual Status QueryStatus(ServiceStatus* out) = 0;
  // The installed configuration, password left empty.
  [[nodiscard]] virtual Status QueryConfig(ServiceConfig* out) = 0;
  // Ok when the service was registered through this layer (a unit carrying its marker; any
  // service of the file-backed manager); otherwise kErrorAccessDenied naming the unit and why.
  // What callers that take service names from files check before they act on one.
  [[nodiscard]] virtual Status CheckRegisteredHere() const {
    return Status(kErrorAccessDenied, "service " + Name() +
                                          ": its back end cannot tell whether it was "
                                          "registered through this layer");
  }
  // Starts the program with the marker that lets its dispatcher connect; `args` are given to the
  // service main (after the service name). Returns once the program's dispatcher has connected
  // (the status is then start pending or later). kErrorServiceAlreadyRunning when it runs (or is
  // in any state but stopped); kErrorFileNotFound / kErrorAccessDenied when the program cannot be
  // run; kErrorServiceRequestTimeout when the program ends or does not connect in time.
  [[nodiscard]] virtual Status Start(const std::vector<std::string>& args = {}) = 0;
  // For a start that returned but whose service ended before it ran: what the back end can tell
  // kept it from running (a folder of the machine's state that its account cannot enter, named
  // with the account), or "".
  virtual std::string WhyStartEnded() const { return {}; }
  // Sends a control and returns the status after the service's handler ran. kErrorServiceNotActive
  // when it is stopped; kErrorInvalidServiceControl when it does not accept that control;
  // kErrorServiceCannotAcceptCtrl while it is start or stop pending (interrogate excepted).
  [[nodiscard]] virtual Status Control(std::uint32_t control, ServiceStatus* status_out) = 0;
  // Removes the service from the registry; a running service is stopped first (stop control,
  // then, if it does not end in time, its process is ended).
  [[nodiscard]] virtual Status Delete() = 0;

  [[nodiscard]] Status Stop(ServiceStatus* out) { return Control(kServiceControlStop, out); }
  [[nodiscard]] Status Pause(ServiceStatus* out) { return Control(kServiceControlPause, out); }
  [[nodiscard]] Status Continue(ServiceStatus* out) {
    return Control(kServiceControlContinue, out);
  }
  [[nodiscard]] Status Interrogate(ServiceStatus* out) {
    return Control(kServiceControlInterrogate, out);
  }
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // kErrorServiceDoesNotExist for a name that is not installed; kErrorServiceDatabaseCorrupt for
  // a record that cannot be read.
  [[nodiscard]] virtual Status OpenService(const std::string& name,
                                           std::unique_ptr<Service>* out) = 0;
  // Installs a service. kErrorServiceExists when the name is taken (without regard to case);
  // kErrorInvalidName / kErrorInvalidParameter for a bad name, an empty display name or a
  // binary path that is not absolute. The password, when given, is kept in a 0600 file.
  [[nodiscard]] virtual Status CreateService(const ServiceConfig& config,
                                             std::unique_ptr<Service>* out) = 0;
  // Removes a service by name, stopping it first as Service::Delete does; works on a record that
  // cannot be read as well (the way out of a corrupt record).
  [[nodiscard]] virtual Status DeleteService(const std::string& name) = 0;
  // Every installed service, in name order. A record that cannot be read is skipped and named
  // in `problems` (when given).
  [[nodiscard]] virtual Status ListServices(std::vector<ServiceConfig>* out,
                                            std::vector<std::string>* problems = nullptr) = 0;
};

// Chooses the back end: "systemd" or "file"; unset, systemd when it runs the machine.
inline constexpr const char* kServiceManagerVariable = "PAVRIX_SERVICE_MANAGER";

// Opens the manager of this machine (the back end chosen for the process, see
// kServiceManagerVariable). Its failure means "the service manager is not available".
[[nodiscard]] Status OpenServiceManager(std::unique_ptr<ServiceManager>* out);

// The file-backed manager over `services_dir` (created 0700 when missing). OpenServiceManager
// uses $PAVRIX_PLATFORM_DIR/services.
[[nodiscard]] Status OpenFileServiceManager(const std::string& services_dir,
                                            std::unique_ptr<ServiceManager>* out);

// Replaces what OpenServiceManager opens (tests of the layer's callers; another back end).
// An empty function restores the default.
using ServiceManagerFactory = std::function<Status(std::unique_ptr<ServiceManager>*)>;
void SetServiceManagerFactory(ServiceManagerFactory factory);

// Where the layer says what it did not take from a service (a status report that is not a
// regular file of the service's account, say): each distinct text once. Empty: syslog.
void SetServiceLayerLog(std::function<void(const std::string&)> log);

class ScopedServiceManagerFactory {
 public:
  explicit ScopedServiceManagerFactory(ServiceManagerFactory f) {
    SetServiceManagerFactory(std::move(f));
  }
  ~ScopedServiceManagerFactory() { SetServiceManagerFactory({}); }
  ScopedServiceManagerFactory(const ScopedServiceManagerFactory&) = delete;
  ScopedServiceManagerFactory& operator=(const ScopedServiceManagerFactory&) = delete;
};

}  // namespace platform
