// The protocol as the monitor program plugs it into its window: the transactions read the
// monitor's own ini through the monitor's reader.
#pragma once

#include "monitor/coordination/coordination_server.h"
#include "monitor/monitor_config.h"

namespace monitor {

inline TransactionSettings MonitorTransactionSettings() {
  TransactionSettings settings;
  settings.read_config = [](const std::string& ini, shared::T_RegCfgMonitor& cfg) {
    p_ReadMonitorConfig(ini, cfg);
  };
  return settings;
}

}  // namespace monitor
