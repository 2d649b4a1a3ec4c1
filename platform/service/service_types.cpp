/*
 * Turns the service state and start type enumerations into the layer's English names; a number
 * outside the enumerators, such as a stored integer cast to the enum, falls past the switch and
 * gets "unknown".
 */
#include "platform/service/service_types.h"

namespace platform {

// A value of 0 or above 7, outside the seven numbered states, reaches the final return.
const char* ServiceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kStartPending:
      return "start pending";
    case ServiceState::kStopPending:
      return "stop pending";
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kContinuePending:
      return "continue pending";
    case ServiceState::kPausePending:
      return "pause pending";
    case ServiceState::kPaused:
      return "paused";
  }
  return "unknown";
}

const char* ServiceStartTypeName(ServiceStartType type) {
  switch (type) {
    case ServiceStartType::kAutomatic:
      return "automatic";
    case ServiceStartType::kOnDemand:
      return "on demand";
    case ServiceStartType::kDisabled:
      return "disabled";
  }
  return "unknown";
}

}  // namespace platform
