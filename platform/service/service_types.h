// The values the service manager and the services exchange: states, controls, start types, the
// status record and the installed configuration, with the error codes their callers compare with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Service states, numbered as the callers store and compare them.
enum class ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Control codes sent to a running service. The handler may receive any other number as well.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;

// Bits of ServiceStatus::controls_accepted.
inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceAcceptPauseContinue = 0x2;
inline constexpr std::uint32_t kServiceAcceptShutdown = 0x4;

// Service types (only own-process services are started by this layer).
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceInteractiveProcess = 0x100;

enum class ServiceStartType : std::uint32_t {
  kAutomatic = 2,
  kOnDemand = 3,
  kDisabled = 4,
};

// Error codes of the service manager, as its callers compare them. Status codes of the layer are
// these or the codes of platform/core/status.h.
enum ServiceError : int {
  kErrorInvalidServiceControl = 1052,  // the service does not accept that control
  kErrorServiceRequestTimeout = 1053,  // the service did not answer in time
  kErrorServiceAlreadyRunning = 1056,
  kErrorServiceDisabled = 1058,
  kErrorServiceCannotAcceptCtrl = 1061,  // pending state: no control taken now
  kErrorServiceNotActive = 1062,
  kErrorFailedServiceControllerConnect = 1063,  // the program was not started by the manager
  kErrorServiceDoesNotExist = 1060,
  kErrorServiceSpecificError = 1066,  // the service's own code is in service_specific_exit_code
  kErrorProcessAborted = 1067,        // the service's process ended without reporting stopped
  kErrorServiceLogonFailed = 1069,
  kErrorServiceMarkedForDelete = 1072,
  kErrorServiceExists = 1073,
  kErrorServiceDatabaseCorrupt = 1081,  // a registry record that cannot be read
  kErrorDuplicateServiceName = 1078,
};

// The seven status fields.
struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  ServiceState current_state = ServiceState::kStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
};

// An installed service. The password is only ever written (Install); reading a configuration
// back leaves it empty.
struct ServiceConfig {
  std::string name;  // letters, digits, "_", "-", "."; compared without regard to case
  std::string display_name;
  std::string binary_path;             // absolute path of the program
  std::vector<std::string> arguments;  // given to the program after its path
  ServiceStartType start_type = ServiceStartType::kAutomatic;
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::string account;  // empty: the account of whoever starts it (the manager's user)
  std::string password;
  // The machine's service manager brings the service back when its process fails (systemd:
  // Restart=on-failure with a start limit). The file-backed manager has no such thing.
  bool restart_on_failure = false;
};

// "Parado", "Ativo"... belong to the callers; these are the layer's own English names.
const char* ServiceStateName(ServiceState state);
const char* ServiceStartTypeName(ServiceStartType type);

}  // namespace platform
