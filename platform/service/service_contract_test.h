// The contract every back end of ServiceManager keeps, written once (service_contract_test.cpp)
// and instantiated per back end: the file-backed one with the manager's tests, systemd's with the
// tests of the container run. Where the two must differ, the back end says how and the case
// checks each its own way.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/service/service_manager.h"
#include "platform/testing/testing.h"

namespace platform::contract_testing {

struct ContractBackEnd {
  std::string name;     // as the instance is named, for the messages
  std::string manager;  // the value of PAVRIX_SERVICE_MANAGER that chooses it
  // Why the back end cannot be had on this machine (the case then skips), or empty.
  std::function<std::string()> unavailable;
  // The process of an installed service, checked to be its own; 0 for none.
  std::function<pid_t(const std::string& name)> main_process;
  // What the machine's own service manager says of the service (systemctl is-active); empty
  // where there is no such manager.
  std::function<std::string(const std::string& name)> system_view;
  // The file-backed manager gives start arguments to the service main; a systemd unit has only
  // the words of its ExecStart= and refuses them.
  bool takes_start_arguments = false;
};

inline void PrintTo(const ContractBackEnd& b, std::ostream* os) { *os << b.name; }

class ServiceContract : public ::testing::TestWithParam<ContractBackEnd> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A name no other test of this process or of another uses.
  std::string NewName();
  ServiceConfig ConfigFor(const std::string& name, std::vector<std::string> args = {},
                          ServiceStartType start = ServiceStartType::kOnDemand);
  std::unique_ptr<Service> Install(const std::string& name, std::vector<std::string> args = {},
                                   ServiceStartType start = ServiceStartType::kOnDemand);
  std::unique_ptr<Service> Install(const ServiceConfig& config);
  static ServiceStatus Query(Service& s);
  static bool Reaches(Service& s, ServiceState state);
  // Empty until the service has written its first line.
  std::string Log() const {
    return std::filesystem::exists(log_) ? pavrix_testing::ReadFileBytes(log_) : std::string();
  }
  // The installed services of this test, by name.
  std::vector<std::string> Listed();

  const ContractBackEnd& back_end() const { return GetParam(); }

  pavrix_testing::TempDir dir_;
  std::string log_ = dir_.File("service.log");
  std::unique_ptr<pavrix_testing::ScopedEnv> env_;
  std::unique_ptr<ServiceManager> manager_;
  std::vector<std::string> created_;
};

}  // namespace platform::contract_testing
