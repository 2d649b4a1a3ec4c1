#include "monitor/control_check.h"

#include "shared/com_helpers.h"
#include "shared/event_log.h"

namespace monitor {

bool InitCheckOcxRegistered() {
  if (shared::EnsureServerRegistered(kControlClassId, kControlFileName)) return true;
  shared::WriteEventLog("ParvenMon", 999,
                        "ParvenkomApiXControl.OCX não registrado/não encontrado !!",
                        "Parvenkom Monitor");
  return false;
}

}  // namespace monitor
