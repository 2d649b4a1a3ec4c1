/*
 * Opens the service manager for this process. A factory set through SetServiceManagerFactory wins;
 * otherwise PAVRIX_SERVICE_MANAGER picks systemd or the file back end, and when it is unset
 * systemd is used if it runs the machine. The factory lives in a function-local static with its
 * own mutex, so setting and opening may happen on different threads. OpenFileServiceManager first
 * makes sure the services folder exists and that this process may read, write and enter it.
 */
#include "platform/service/service_manager.h"

#include <cstdlib>
#include <mutex>

#include "platform/os/paths.h"
#include "platform/os/sys_calls.h"
#include "platform/service/file_service_manager.h"
#include "platform/service/state_files.h"
#include "platform/service/systemd_service_manager.h"

namespace platform {
namespace {

std::mutex& FactoryMutex() {
  static std::mutex m;
  return m;
}
ServiceManagerFactory& Factory() {
  static ServiceManagerFactory f;
  return f;
}

}  // namespace

Status OpenFileServiceManager(const std::string& services_dir,
                              std::unique_ptr<ServiceManager>* out) {
  if (Status s = service_internal::EnsureStateFolder(services_dir); !s.ok()) {
    return Status(s.code(), "cannot open the service manager: " + s.message());
  }
  if (platform::Sys().access(services_dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    return Status(kErrorAccessDenied,
                  "cannot open the service manager: no access to " + services_dir);
  }
  *out = std::make_unique<service_internal::FileServiceManager>(services_dir);
  return Status::Ok();
}

Status OpenServiceManager(std::unique_ptr<ServiceManager>* out) {
  ServiceManagerFactory factory;
  {
    // The factory is copied under the lock and called after the lock is released. A factory that
    // calls OpenServiceManager or SetServiceManagerFactory therefore cannot deadlock on the
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(FactoryMutex());
    factory = Factory();
  }
  if (factory) return factory(out);
  const char* choice = std::getenv(kServiceManagerVariable);
  const std::string backend = choice ? choice : "";
  if (backend == "systemd") return service_internal::OpenSystemdServiceManager(out);
  // A variable that is unset or set to "" falls back to detection: systemd when it runs the
  // machine, otherwise the file back end under PlatformDir()/services.
  if (backend.empty() && service_internal::SystemdRunsTheMachine()) {
    return service_internal::OpenSystemdServiceManager(out);
  }
  if (backend.empty() || backend == "file") {
    return OpenFileServiceManager(PlatformDir() + "/services", out);
  }
  return Status(kErrorInvalidParameter,
                "cannot open the service manager: " + std::string(kServiceManagerVariable) + "=\"" +
                    backend + "\" names no back end (systemd or file)");
}

void SetServiceManagerFactory(ServiceManagerFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  Factory() = std::move(factory);
}

}  // namespace platform
