// The file-backed back end of the service manager (see service_registry.h for the layout).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/service/service_manager.h"

namespace platform::service_internal {

// How long the manager waits for a service: its dispatcher to connect after a start, its
// answer to a control, its process to end after a stop during removal.
inline constexpr int kConnectTimeoutMs = 30000;
inline constexpr int kControlTimeoutMs = 30000;
inline constexpr int kRemoveStopTimeoutMs = 30000;

class FileServiceManager final : public ServiceManager {
 public:
  explicit FileServiceManager(std::string services_dir) : dir_(std::move(services_dir)) {}

  Status OpenService(const std::string& name, std::unique_ptr<Service>* out) override;
  Status CreateService(const ServiceConfig& config, std::unique_ptr<Service>* out) override;
  Status DeleteService(const std::string& name) override;
  Status ListServices(std::vector<ServiceConfig>* out, std::vector<std::string>* problems) override;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Removal by name that works on a record that cannot be read too (the administrator's way out
// of a corrupt record): the process it names is stopped, then the folder goes.
[[nodiscard]] Status RemoveServiceRecord(const std::string& services_dir, const std::string& name);

}  // namespace platform::service_internal
