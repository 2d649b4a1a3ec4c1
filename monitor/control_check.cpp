#include "monitor/control_check.h"

#include <string>

#include "platform/os/registry.h"
#include "shared/com_helpers.h"
#include "shared/event_log.h"

namespace monitor {

bool InitCheckOcxRegistered() {
  if (shared::EnsureServerRegistered(kControlClassId, kControlFileName)) return true;
  std::string text = "ParvenkomApiXControl.OCX não registrado/não encontrado !!";
  // A class registry the monitor's account cannot read is the cause, not a missing control.
  if (const platform::Status why =
          platform::RegistryCheckReadable(platform::RegistryRoot::kClassesRoot);
      !why.ok()) {
    text += " (" + why.message() + ")";
  }
  shared::WriteEventLog("ParvenMon", 999, text, "Parvenkom Monitor");
  return false;
}

}  // namespace monitor
