// The coordination transactions. Each handler takes the request (payload unpacked) and returns
// its reply; they run on the drain's thread, one at a time except that the service waits serve
// the other connections' requests meanwhile (serve_others).
#pragma once

#include <functional>
#include <string>

#include "monitor/coordination/file_table.h"
#include "monitor/coordination/wire.h"
#include "platform/os/process.h"
#include "shared/config_records.h"

namespace monitor {

// What the handlers use from the rest of the monitor. Empty functions take the process's own
// values (the server's service name, the application folder, the monitor's ini).
struct TransactionSettings {
  std::function<std::string()> server_service_name;
  std::function<std::string()> app_dir;
  std::function<std::string()> monitor_ini;
  // Fills the record from the ini (every field but PortaTcp). Required by the reload.
  std::function<void(const std::string& ini, shared::T_RegCfgMonitor& cfg)> read_config;
  // Told the record after each reload (the window's copy follows it).
  std::function<void(const shared::T_RegCfgMonitor& cfg)> config_reloaded;
  // Where a file a peer names is opened (empty: the peer's path with "/" separators). Lets a
  // harness keep every file of the transactions inside a folder of its own.
  std::function<std::string(const std::string& peer_path)> local_path;
  // Starts a program without waiting: 0 or the error code (empty: platform::SpawnDetached).
  std::function<int(const platform::SpawnRequest& request)> spawn_detached;
  // How many files the by-handle transactions may hold open at once (0: half the process's
  // descriptor limit, leaving the rest to the port, the logs and the other transactions).
  std::size_t max_open_files = 0;
};

struct TransactionContext {
  TransactionSettings settings;
  FileTable files;
  shared::T_RegCfgMonitor config;
  // Set for the whole of a service start or stop.
  bool ServiceOperationBusy = false;
  // True once the monitor ends: waits stop early.
  std::function<bool()> stop_requested;
  // Serves the requests of other connections queued so far; called by the long waits.
  std::function<void()> serve_others;
  // The window's error log (empty: nothing is logged).
  std::function<void(const std::string& text)> log_error;
  // The refusal of a full file table has been logged since the table last had room.
  bool FullTableTold = false;

  std::string ServerServiceName() const;
  std::string AppDir() const;
  std::string MonitorIni() const;
  std::string LocalPath(const std::string& peer_path) const;
  int SpawnDetached(const platform::SpawnRequest& request) const;
  std::size_t MaxOpenFiles() const;
  void LogError(const std::string& text) const {
    if (log_error) log_error(text);
  }
  bool Stopping() const { return stop_requested && stop_requested(); }
};

Reply TrStartService(TransactionContext& ctx, const Request& req);
Reply TrStopService(TransactionContext& ctx, const Request& req);
Reply TrServiceStatus(TransactionContext& ctx, const Request& req);
Reply TrWriteFileBlock(TransactionContext& ctx, const Request& req);
Reply TrReadFileBlock(TransactionContext& ctx, const Request& req);
Reply TrDeleteFile(TransactionContext& ctx, const Request& req);
Reply TrMoveFile(TransactionContext& ctx, const Request& req);
Reply TrOpenFile(TransactionContext& ctx, const Request& req);
Reply TrWriteByHandle(TransactionContext& ctx, const Request& req);  // also 2060
Reply TrReadByHandle(TransactionContext& ctx, const Request& req);   // also 2061
Reply TrCloseFile(TransactionContext& ctx, const Request& req);
Reply TrRunProgram(TransactionContext& ctx, const Request& req);
Reply TrGetAppFolder(TransactionContext& ctx, const Request& req);
Reply TrReloadMonitorConfig(TransactionContext& ctx, const Request& req);

// The handler of a code, or nullptr when the code is not served.
using TransactionHandler = Reply (*)(TransactionContext&, const Request&);
TransactionHandler HandlerFor(std::uint16_t code);

// True for the transactions that change the machine (files, programs, services, the monitor's
// settings); reads and status queries change nothing.
bool ChangesState(std::uint16_t code);

// Runs the request's handler: an unserved code gets error 3, an exception error 23 with
// "(" + its message + ")".
Reply RunTransaction(TransactionContext& ctx, const Request& req);

// The 100-byte image of the record the reload answers with: flags and numbers only.
std::vector<std::uint8_t> MonitorConfigImage(const shared::T_RegCfgMonitor& cfg);

}  // namespace monitor
