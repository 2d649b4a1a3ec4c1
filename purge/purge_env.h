// What the purge steps share with the executor window: its settings, logs, database, progress
// panel and the way to let the message loop run between steps.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "shared/config_records.h"

namespace purge {

class ExecutorDatabase;
class ExecutorLog;

// The visible state of the executor window, kept as plain values.
struct PurgePanel {
  std::string Caption;
  std::string pnMsg = "Aguarde Inicialização...";
  std::string lbTrace;
  bool lbTraceVisible = false;
  std::string lbQtds;
  bool lbQtdsVisible = true;
  std::string StatusBar;
  bool btProcessaEnabled = true;
  bool btEncerrarEnabled = true;
  bool Visible = true;
};

struct PurgeEnv {
  shared::T_RegCfgServidor& Config;
  const ExecutorLog& Log;
  ExecutorDatabase& Db;
  PurgePanel& Panel;
  std::string ServerIni;
  // Lets the message loop run (timers and window messages are handled meanwhile).
  std::function<void()> Yield;
  // True once the executor is being stopped: the run ends at its next step.
  std::function<bool()> Stopping;

  void LetRun() const {
    if (Yield) Yield();
  }
  bool StopRequested() const { return Stopping && Stopping(); }
  // Writes [Expurgo] Key of the server ini, atomically but without waiting for the folder's
  // flush; a failed write is logged.
  void WriteExpurgo(std::string_view key, std::string_view value) const;
  // Writes several keys of [Expurgo] in one rewrite of the server ini, in this order.
  void WriteExpurgo(
      std::initializer_list<std::pair<std::string_view, std::string_view>> keys) const;
  void WriteExpurgo(const std::vector<std::pair<std::string, std::string>>& keys) const;
  // Deletes [Expurgo] Key.
  void DeleteExpurgo(std::string_view key) const;
};

}  // namespace purge
