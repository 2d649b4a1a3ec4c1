// tfrCoordenaMonitoracao: the monitor's one lasting window. It reads the configuration, finds the
// watched server, listens on the coordination port, writes the instance file, answers the stop
// and ping messages of the stop handshake, and writes the monitor's log.
//
// Life: construct on the thread that will own it, call FormCreate, run that thread's loop; the
// window asks its owner to end through the callbacks of WindowHost. Destroying it runs the
// closing steps (FormDestroy). Everything runs on the owner thread except the logs and the
// CoordinationChannel calls named there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "monitor/coordination_hook.h"
#include "monitor/peer_filter.h"
#include "monitor/user_filter.h"
#include "platform/core/loop.h"
#include "platform/core/window.h"
#include "platform/os/system_info.h"
#include "shared/config_records.h"
#include "transport/socket/socket_link.h"

namespace monitor {

// wParam values of the monitor's registered message.
inline constexpr std::uintptr_t kMessageStop = 1;
inline constexpr std::uintptr_t kMessagePing = 4;
inline constexpr std::uintptr_t kMessagePingAnswer = 5;

inline constexpr std::uint32_t kListenRetryMs = 10000;
// Descriptors the port holds spare for its accept step.
inline constexpr std::size_t kPortDescriptorReserve = 4;
inline constexpr const char* kInstanceFolderName = "Parvenkom.mon";

// What the window needs from whoever runs it.
struct WindowHost {
  // The program's arguments without the program itself.
  std::vector<std::string> args;
  // Polled while a failed listen waits for its next try: true ends the start-up.
  std::function<bool()> stop_requested;
  // The application is asked to end (the window closed, or a stop message with "/RUN").
  std::function<void()> end_application;
  // The protocol; nullptr: connections are accepted and what they send is discarded.
  CoordinationHandler* handler = nullptr;
  // Called by the start-up timer after the instance file is written: the instance-folder pass
  // and its watch.
  std::function<void()> start_instance_watch;
  // Called first when the window is destroyed: frees the watchdog windows.
  std::function<void()> free_watchdogs;
};

enum class CreateOutcome {
  kRunning,         // created; run the loop
  kEndApplication,  // created, but the application is asked to end (the window is destroyed)
  kHalt,            // end the process now with HaltExitCode(); nothing more is written
};

class tfrCoordenaMonitoracao final : public platform::Window, public CoordinationChannel {
 public:
  explicit tfrCoordenaMonitoracao(WindowHost host);
  ~tfrCoordenaMonitoracao() override;  // FormDestroy

  CreateOutcome FormCreate();
  int HaltExitCode() const { return halt_exit_code_; }

  // The close of the window (the user, tmEncerrar): FormCloseQuery, then the end of the
  // application when the close goes ahead. True when it went ahead.
  bool Close();
  bool FormCloseQuery();

  // True once the window's runner has been asked to stop. Any thread.
  bool StopRequested() const { return host_.stop_requested && host_.stop_requested(); }
  // FormDestroy's lines when the window's thread is held up in a call that does not return: the
  // end of each watched service, the monitor's end, the handle cleared. Written from the stopping
  // thread; nothing of the window is freed.
  void WriteAbandonedEnd(const std::vector<std::string>& watched);

  void p_LogError(const std::string& Text);
  void p_LogEvent(const std::string& Text);
  platform::HWND f_ControlPanelHandle() const;

  // ---- CoordinationChannel ----
  int Send(ConnectionId connection, std::span<const std::uint8_t> bytes) override;
  void CloseConnection(ConnectionId connection) override;
  bool Closing() const override { return closing_.load(); }
  void LogError(const std::string& text) override { p_LogError(text); }
  void LogEvent(const std::string& text) override { p_LogEvent(text); }
  void LogAudit(const std::string& text) override;

  // ---- State, for the shell and tests ----
  bool Interactive() const { return interactive_; }
  bool Listening() const { return listening_; }
  int ListenPort() const;  // 0 when nothing listens
  std::uint32_t MessageNumber() const { return message_number_; }
  const shared::T_RegCfgMonitor& Config() const { return cfg_; }
  // Takes a re-read monitor configuration. Any thread: the record is replaced on the window's own
  // thread, later; a window gone by then takes nothing.
  void SetConfig(const shared::T_RegCfgMonitor& cfg);
  std::string InstanceFileName() const;
  // Writes the instance file, creating the instance folder. True when written. The first failure
  // says why the server is not watched; a success after failures says it is watched now.
  bool p_WriteInstanceFile();
  bool InstanceFileWritten() const { return instance_written_; }
  std::size_t OpenConnections() const;

  void WndProc(platform::Message& m) override;

 private:
  bool f_IniciaServidor(const std::string& Port);
  void p_StopListening();
  void tmIniciarTimer();
  void tmEncerrarTimer();
  void AppMessage(const platform::Message& m);
  bool WaitBeforeListenRetry();
  CreateOutcome HaltOnUnreadableIni(const platform::Status& st);
  // The accept notification: OnSessionAvailable, with the shortage of descriptors told once.
  void AcceptPending(int listen_socket);
  static bool IsAcceptShortage(int error);
  void WriteShortageLine();
  void OnSessionAvailable(int socket);
  bool KnownConnection(int socket) const;
  void OnDataAvailable(int socket);
  void OnDataNeeded(int socket);
  void OnSessionClosed(int socket);
  void ForgetConnection(int socket, bool notify);

  WindowHost host_;
  shared::T_RegCfgMonitor cfg_;
  std::string exe_base_name_;
  std::uint32_t message_number_ = 0;
  bool interactive_ = false;
  bool listening_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<bool> stop_drain_{false};
  bool created_ = false;  // the configuration was found: FormDestroy runs
  bool instance_written_ = false;
  bool instance_failure_told_ = false;
  int halt_exit_code_ = 0;
  std::string listen_address_;
  PeerFilter peers_;
  UserFilter users_;

  // Window thread only: inside an accept; it failed for want of descriptors; a shortage is on.
  bool accepting_ = false;
  bool accept_failed_ = false;
  bool accept_short_ = false;
  std::string shortage_line_;  // told, not yet written
  // Window thread only: given up for each accept step (the socket, the peer's look-up, a log
  // line), so that a process out of descriptors still accepts, answers and closes.
  platform::DescriptorReserve reserve_{kPortDescriptorReserve};

  std::unique_ptr<transport::TSocketLink> tcp_server_;
  // Recursive: a send that fails reports its error while the send still holds it. The set is
  // changed on the window's thread only, under the lock.
  mutable std::recursive_mutex connections_mutex_;
  std::set<int> connections_;
  platform::Timer tmIniciar;
  platform::Timer tmEncerrar;
  // Lets work posted from other threads tell whether this window still exists.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace monitor
