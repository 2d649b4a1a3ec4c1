// Sections: creation (FormCreate and the listen), start-up and end timers, messages, close,
// destruction, the listening socket and its connections, logs.
#include "monitor/coordination_window.h"

#include <cerrno>
#include <exception>

#include "monitor/decimal_number.h"
#include "monitor/monitor_config.h"
#include "monitor/monitor_log.h"
#include "monitor/start_switches.h"
#include "platform/core/clock.h"
#include "platform/core/text.h"
#include "platform/os/files.h"
#include "platform/os/ini.h"
#include "platform/os/paths.h"
#include "platform/os/socket_owner.h"
#include "platform/service/window_messages.h"
#include "shared/dialogs.h"
#include "shared/event_log.h"
#include "shared/ini_helpers.h"
#include "shared/number_helpers.h"
#include "shared/path_helpers.h"
#include "shared/product_constants.h"

namespace monitor {
namespace {

// The wait before a listen retry runs in slices of this length, so a stop request is seen within
// about 100 ms.
constexpr std::uint32_t kRetrySliceMs = 100;
// Used both as the socket's receive limit and as the stack buffer of OnDataAvailable, which keeps
// each DataArrived call at 8192 bytes at most.
constexpr int kReceiveChunk = 8192;
// A private message of the window: close a connection asked for from another thread.
constexpr std::uint32_t kCloseConnectionMessage = 0x0401;

// Set while this thread is inside Send.
thread_local bool t_in_send = false;

// A stored name without folder is taken in `folder`, found there without regard to case.
std::string InFolderUnlessQualified(const std::string& name, const std::string& folder) {
  // A name that has a folder part is kept as given; only a bare name is resolved in the folder.
  if (!shared::FolderOf(name).empty()) return name;
  return platform::ResolveFixedName(shared::StripTrailingBackslash(folder), name);
}

}  // namespace

// The timers are only set up here; FormCreate enables them.
tfrCoordenaMonitoracao::tfrCoordenaMonitoracao(WindowHost host)
    : platform::Window("TfrCoordenaMonitoracao"), host_(std::move(host)) {
  tmIniciar.SetInterval(1000);
  tmIniciar.OnTimer = [this] { tmIniciarTimer(); };
  tmEncerrar.SetInterval(500);
  tmEncerrar.OnTimer = [this] { tmEncerrarTimer(); };
}

// ---- Creation ----

CreateOutcome tfrCoordenaMonitoracao::FormCreate() {
  shared::ProductConstantsData& constants = shared::ProductConstants();
  constants.MonitorIniName = DefaultMonitorIniName();
  // Each /CONFIG: argument (prefix in any case, name cut to 255 characters) replaces the ini name,
  // so the last one wins; a named file that does not exist halts with exit code 2 before created_
  // is set.
  for (const std::string& arg : host_.args) {
    if (platform::UpperText(arg.substr(0, 8)) != "/CONFIG:") continue;
    const std::string named = arg.substr(8, 255);
    // Every later read and write opens this name, so it is kept in the file system's form.
    constants.MonitorIniName = shared::NativePath(named);
    if (!platform::FileExists(constants.MonitorIniName)) {
      shared::WriteEventLog(shared::AppExeName(), 2,
                            "Arquivo de configuração informado não existe: " + named,
                            shared::AppExeName());
      halt_exit_code_ = 2;
      return CreateOutcome::kHalt;
    }
  }
  // Set only once the arguments passed; the destructor writes its end lines and resets the handle
  // only when this is true.
  created_ = true;
  const std::string ini = constants.MonitorIniName;
  // The log's name is known before the first line is written.
  p_ReadMonitorConfig(ini, cfg_);
  if (const platform::Status st = platform::IniCheckReadable(ini); !st.ok()) {
    return HaltOnUnreadableIni(st);
  }

  // Encerrar is reset to "Nao" on every start; a failure is logged only at 457, after the start
  // line has gone to the log.
  const platform::Status encerrar = shared::WriteIniString(ini, "JanelaMonitor", "Encerrar", "Nao");

  const std::string app_dir = shared::AppDir();
  // NomeExec defaults to the current server name; a bare name is taken in the application folder.
  constants.ServerExeName = InFolderUnlessQualified(
      shared::ReadIniString(ini, "APLICACAO", "NomeExec", constants.ServerExeName), app_dir);
  // The default server ini is the exe's base name with ".INI", looked up in the exe's folder: an
  // exe srv.exe gives srv.INI beside it.
  constants.ServerIniName = InFolderUnlessQualified(
      shared::ReadIniString(
          ini, "APLICACAO", "NomeCfg",
          shared::FileNameOnly(shared::DirAndNameNoExt(constants.ServerExeName)) + ".INI"),
      shared::AddTrailingBackslash(shared::FolderOf(constants.ServerExeName)));
  // The server's ini must be readable too, with the same halt as the monitor's.
  if (const platform::Status st =
          platform::IniCheckReadable(shared::NativePath(constants.ServerIniName));
      !st.ok()) {
    return HaltOnUnreadableIni(st);
  }
  shared::ServiceNames().ServerServiceName =
      shared::ReadIniString(shared::NativePath(constants.ServerIniName), "Servico", "ServiceName",
                            shared::ServiceNames().ServerServiceName);
  // Only the file-name part of these names is kept, so they are always taken in the application
  // folder.
  constants.PanelIniName =
      InFolderUnlessQualified(shared::FileNameOnly(constants.PanelIniName), app_dir);
  constants.MailerExeName =
      InFolderUnlessQualified(shared::FileNameOnly(constants.MailerExeName), app_dir);

  p_LogEvent("*** INICIO MONITOR ***");
  if (!encerrar.ok()) p_LogError("Gravando [JanelaMonitor] Encerrar: " + encerrar.message());

  exe_base_name_ = shared::NameNoExt(shared::AppExeName());
  platform::SetWindowMessageLog([this](const std::string& text) { p_LogError(text); });
  // Registered under the exe's base name; 0 means it failed, and the start ends without listening.
  message_number_ = platform::RegisterWindowMessage(exe_base_name_);
  if (message_number_ == 0) {
    const int code = platform::WinErrorFromErrno(errno);
    const std::string why = platform::WindowMessageError();
    p_LogError(std::to_string(code) +
               " - Registrando a mensagem para comunicação com Painel de Controle" +
               (why.empty() ? "" : " (" + why + ")"));
    return CreateOutcome::kEndApplication;
  }

  // The port comes from the listen settings and overrides whatever the config read put in
  // PortaTcp.
  const ListenSettings listen = ReadListenSettings(ini);
  cfg_.PortaTcp = listen.PortaTcp;
  listen_address_ = listen.Endereco;
  // A list that does not parse is logged and the start goes on.
  if (const platform::Status st = peers_.Parse(listen.ClientesPermitidos); !st.ok()) {
    p_LogError("[TCPMonitor] ClientesPermitidos: " + st.message() + "; nenhum cliente atendido");
  }
  if (const platform::Status st = users_.Parse(listen.UsuariosPermitidos); !st.ok()) {
    p_LogError("[TCPMonitor] UsuariosPermitidos: " + st.message() + "; nenhum usuário atendido");
  }

  // Interactive only when the first argument is /RUN, in any case.
  interactive_ = !host_.args.empty() && platform::UpperText(host_.args.front()) == "/RUN";

  while (!listening_) {
    try {
      // An exception from the listen counts as a failed attempt, the same as a false return.
      listening_ = f_IniciaServidor(cfg_.PortaTcp);
    } catch (const std::exception& e) {
      listening_ = false;
      p_LogError(std::string("** Chamando f_IniciaServidor ***") + e.what());
    }
    if (listening_) {
      if (host_.handler != nullptr) host_.handler->ListeningStarted(*this);
      break;
    }
    if (interactive_) {
      shared::ShowInfo(Handle(), "Erro na inicialização do Monitor Parvenkom", true);
      // Marked as listening although the listen failed, so the close path still asks and ends
      // normally; tmEncerrar closes the window 500 ms later, and with no server the destructor
      // skips ListeningStopped.
      listening_ = true;
      tmEncerrar.SetEnabled(true);
      break;
    }
    shared::BeepDefault();
    // Not interactive: beep, wait, try again; a stop request during the wait ends the application.
    if (!WaitBeforeListenRetry()) return CreateOutcome::kEndApplication;
  }

  // One second later tmIniciarTimer publishes the window handle and writes the instance file.
  tmIniciar.SetEnabled(true);
  return CreateOutcome::kRunning;
}

// An ini that is there but cannot be read is no missing one: the monitor does not run on the
// defaults instead. The reason goes to the log when it can be written, to the event log always.
CreateOutcome tfrCoordenaMonitoracao::HaltOnUnreadableIni(const platform::Status& st) {
  const std::string text = "Arquivo de configuração não pode ser lido: " + st.message();
  p_LogError(text);
  shared::WriteEventLog(shared::AppExeName(), 2, text, shared::AppExeName());
  halt_exit_code_ = 2;
  return CreateOutcome::kHalt;
}

// Waits for the next listen while looking for a stop request; false when one came.
bool tfrCoordenaMonitoracao::WaitBeforeListenRetry() {
  platform::Clock& clock = platform::CurrentClock();
  // Measured on the monotonic clock, so changes of the wall clock do not stretch or cut the wait.
  const std::uint64_t until = clock.MonotonicMs() + kListenRetryMs;
  for (;;) {
    if (host_.stop_requested && host_.stop_requested()) return false;
    const std::uint64_t now = clock.MonotonicMs();
    if (now >= until) return true;
    // The last slice is cut to what remains: 30 ms left gives Delay(30).
    platform::Delay(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kRetrySliceMs, until - now)));
  }
}

// ---- Timers ----

void tfrCoordenaMonitoracao::tmIniciarTimer() {
  // Disabled first, so the start-up work runs once.
  tmIniciar.SetEnabled(false);
  const std::string& ini = shared::ProductConstants().MonitorIniName;
  try {
    // The destructor and WriteAbandonedEnd put 65535 back in this key.
    if (const platform::Status st =
            shared::WriteIniString(ini, "JanelaMonitor", "Handle", std::to_string(Handle()));
        !st.ok()) {
      p_LogError("tmMonitorTimer:" + st.message());
    }
  } catch (const std::exception& e) {
    p_LogError(std::string("tmMonitorTimer:") + e.what());
  }
  (void)p_WriteInstanceFile();
  if (host_.start_instance_watch) host_.start_instance_watch();
}

bool tfrCoordenaMonitoracao::p_WriteInstanceFile() {
  // Failures are logged only while instance_failure_told_ is false, so repeated failing attempts
  // add one set of lines.
  const bool tell = !instance_failure_told_;
  bool written = true;
  const std::string folder = shared::AppDir() + kInstanceFolderName;
  // A folder that cannot be created is only logged; the writes below then fail and are reported.
  if (const platform::Status st = platform::CreateFolders(folder, 0750); !st.ok()) {
    if (tell) p_LogError("Criando " + folder + ": " + st.message());
  }
  const std::string instance = InstanceFileName();
  const auto& constants = shared::ProductConstants();
  // Both keys are tried even when the first write fails.
  for (const auto& [key, value] :
       {std::pair<const char*, const std::string&>{"Config", constants.ServerIniName},
        {"Exec", constants.ServerExeName}}) {
    if (const platform::Status st = shared::WriteIniString(instance, "Instancia", key, value);
        !st.ok()) {
      written = false;
      if (tell) p_LogError("Gravando " + instance + ": " + st.message());
    }
  }
  if (!written) {
    if (tell) {
      p_LogError("O servidor não é monitorado enquanto " + instance +
                 " não puder ser gravado; nova tentativa a cada ciclo");
    }
    instance_failure_told_ = true;
    return false;
  }
  // A success after a reported failure logs that monitoring starts.
  if (instance_failure_told_) p_LogEvent(instance + " gravado: o servidor passa a ser monitorado");
  instance_written_ = true;
  return true;
}

void tfrCoordenaMonitoracao::tmEncerrarTimer() {
  try {
    tmEncerrar.SetEnabled(false);
    // FormCloseQuery may refuse the close; the timer stays disabled either way.
    Close();
  } catch (const std::exception& e) {
    p_LogError(std::string("tmEncerrarTimer:") + e.what());
  }
}

std::string tfrCoordenaMonitoracao::InstanceFileName() const {
  // With a server ini SRV.INI this is the application folder, the instance folder, then
  // "/SRV.INI.#i#".
  return shared::AppDir() + kInstanceFolderName + "/" +
         shared::FileNameOnly(shared::ProductConstants().ServerIniName) + ".#i#";
}

// ---- Messages ----

void tfrCoordenaMonitoracao::WndProc(platform::Message& m) {
  // A close asked for on another thread arrives here with the connection id in wParam.
  if (m.msg == kCloseConnectionMessage) {
    ForgetConnection(static_cast<ConnectionId>(m.wParam), true);
    return;
  }
  // A zero message number means the registration failed, so no application message is matched.
  if (message_number_ != 0 && m.msg == message_number_) AppMessage(m);
}

void tfrCoordenaMonitoracao::AppMessage(const platform::Message& m) {
  switch (m.wParam) {
    case kMessageStop:
      // The stop message ends the application only when interactive; otherwise it is ignored.
      if (interactive_ && host_.end_application) host_.end_application();
      return;
    case kMessagePing:
      (void)platform::PostMessage(f_ControlPanelHandle(), message_number_, kMessagePingAnswer, 0);
      return;
    default:
      return;
  }
}

platform::HWND tfrCoordenaMonitoracao::f_ControlPanelHandle() const {
  const std::string text =
      shared::ReadIniString(shared::NativePath(shared::ProductConstants().PanelIniName),
                            "JanelaPainelControle", "Handle", "65535");
  std::int32_t handle = 0;
  // Text that is not a number, or is 0 or negative, gives the closed-window handle; a missing key
  // reads "65535" and passes as that number.
  if (!ParseDecimal32(text, &handle) || handle <= 0) return platform::kClosedWindowHandle;
  return static_cast<platform::HWND>(handle);
}

// ---- Close ----

bool tfrCoordenaMonitoracao::FormCloseQuery() {
  // A service, or a start that never got to listen, closes without asking.
  if (!interactive_) return true;
  if (!listening_) return true;
  if (!shared::AskYesNo(Handle(), "Deseja Encerrar o Monitor Parvenkom?", "Atenção")) return false;
  // Set before the one-second pause that comes ahead of ending the application.
  closing_ = true;
  platform::Delay(1000);
  return true;
}

bool tfrCoordenaMonitoracao::Close() {
  if (!FormCloseQuery()) return false;
  if (host_.end_application) host_.end_application();
  return true;
}

// ---- Destruction ----

tfrCoordenaMonitoracao::~tfrCoordenaMonitoracao() {
  // Both timers are stopped first so neither fires during destruction.
  tmIniciar.SetEnabled(false);
  tmEncerrar.SetEnabled(false);
  // A start that halted on its arguments has nothing to undo and writes no end line.
  if (!created_) return;
  if (host_.free_watchdogs) host_.free_watchdogs();
  p_LogEvent("*** FINAL MONITOR ***");
  if (const platform::Status st = shared::WriteIniString(shared::ProductConstants().MonitorIniName,
                                                         "JanelaMonitor", "Handle", "65535");
      !st.ok()) {
    p_LogError("Gravando [JanelaMonitor] Handle: " + st.message());
  }
  if (listening_) {
    // Set before ListeningStopped so no DataArrived or ReadyToSend reaches the handler from then
    // on.
    stop_drain_ = true;
    // The handler hears of the end only when a server exists; the interactive failed start has
    // none.
    if (tcp_server_ && host_.handler != nullptr) host_.handler->ListeningStopped();
    p_StopListening();
  }
  // The message log callback captures this window, so it is cleared before the window goes.
  platform::SetWindowMessageLog({});
}

// Writes the end lines (one per watched name, then the monitor's) and resets the handle, without
// any other teardown.
void tfrCoordenaMonitoracao::WriteAbandonedEnd(const std::vector<std::string>& watched) {
  for (const std::string& name : watched) p_LogEvent("*** FINAL MONITOR " + name + " ***");
  p_LogEvent("*** FINAL MONITOR ***");
  if (const platform::Status st = shared::WriteIniString(shared::ProductConstants().MonitorIniName,
                                                         "JanelaMonitor", "Handle", "65535");
      !st.ok()) {
    p_LogError("Gravando [JanelaMonitor] Handle: " + st.message());
  }
}

// ---- The listening socket ----

bool tfrCoordenaMonitoracao::f_IniciaServidor(const std::string& Port) {
  auto server = std::make_unique<transport::TSocketLink>(this);
  server->MaximumReceiveLength = kReceiveChunk;
  server->Port = Port;
  server->ListenAddress = listen_address_;
  server->SListen();  // throws when it fails, as no error handler is set yet
  // A listen that leaves no socket returns false, and FormCreate tries again or gives up.
  if (server->ListenSocket() == -1) return false;
  server->OnSessionAvailable = [this](transport::TComponent&, int s) { AcceptPending(s); };
  server->OnDataAvailable = [this](transport::TComponent&, int s) { OnDataAvailable(s); };
  server->OnDataNeeded = [this](transport::TComponent&, int s) { OnDataNeeded(s); };
  server->OnSessionClosed = [this](transport::TComponent&, int s) { OnSessionClosed(s); };
  server->OnErrorOccurred = [this](transport::TComponent&, int s, int error,
                                   const std::string& msg) {
    // Would-block is the normal state of a non-blocking socket, not an error.
    if (error == transport::kWsaEwouldblock) return;
    // Descriptor or buffer shortage counts only while AcceptPending runs; the same error elsewhere
    // is logged as usual.
    if (accepting_ && IsAcceptShortage(error)) {
      // Accepting rests and retries on its own; one line says so until it works again.
      accept_failed_ = true;
      if (!accept_short_) {
        accept_short_ = true;
        shortage_line_ = "Erro >>> Socket " + std::to_string(s) + ": erro " +
                         std::to_string(error) + " - " + msg;
      }
      WriteShortageLine();
      return;
    }
    p_LogError("Socket " + std::to_string(s) + ": erro " + std::to_string(error) + " - " + msg);
    // A failed send names no connection reliably; its connection's own event reports the end.
    if (t_in_send) return;
    bool known = false;
    {
      // The error can come while another thread's Send holds the set, so it is read under the
      // lock.
      std::lock_guard<std::recursive_mutex> lock(connections_mutex_);
      known = connections_.count(s) != 0;
    }
    if (known) ForgetConnection(s, true);
  };
  // The reserve is filled once listening works; AcceptPending releases it around each accept.
  reserve_.Refill();
  // Published under the lock, so Send and ListenPort on other threads see either no server or the
  // whole one.
  std::lock_guard<std::recursive_mutex> lock(connections_mutex_);
  tcp_server_ = std::move(server);
  return true;
}

void tfrCoordenaMonitoracao::p_StopListening() {
  std::unique_ptr<transport::TSocketLink> server;
  std::set<int> open;
  {
    std::lock_guard<std::recursive_mutex> lock(connections_mutex_);
    // Moved out under the lock, then disconnected outside it; ConnectionClosed is not reported for
    // these connections.
    server = std::move(tcp_server_);
    open.swap(connections_);
  }
  if (!server) return;
  // Replaced with a no-op so errors of these disconnects neither log nor reach ForgetConnection.
  server->OnErrorOccurred = [](transport::TComponent&, int, int, const std::string&) {};
  for (int s : open) {
    server->CurrentSocket = s;
    server->Disconnect();
  }
  server->CancelListen();
}

int tfrCoordenaMonitoracao::ListenPort() const {
  std::lock_guard<std::recursive_mutex> lock(connections_mutex_);
  // 0 while not listening.
  return tcp_server_ ? tcp_server_->LocalPort() : 0;
}

std::size_t tfrCoordenaMonitoracao::OpenConnections() const {
  std::lock_guard<std::recursive_mutex> lock(connections_mutex_);
  return connections_.size();
}

bool tfrCoordenaMonitoracao::IsAcceptShortage(int error) {
  // Running out of descriptors or of buffers.
  return error == transport::kWsaEmfile || error == transport::kWsaEnobufs;
}

void tfrCoordenaMonitoracao::AcceptPending(int listen_socket) {
  // accepting_ tells the error handler that errors now come from the accept; accept_failed_
  // records whether one did.
  accepting_ = true;
  accept_failed_ = false;
  reserve_.Release();
  OnSessionAvailable(listen_socket);
  accepting_ = false;
  if (!accept_failed_) {
    // A clean accept ends the shortage, so the next shortage logs a fresh line.
    accept_short_ = false;
    WriteShortageLine();
  }
  reserve_.Refill();
}

// Without descriptors the log itself may not open: the line waits for the next try.
void tfrCoordenaMonitoracao::WriteShortageLine() {
  // The line is kept until an append succeeds; nothing pending means nothing to do.
  if (shortage_line_.empty()) return;
  if (AppendLogLine(MonitorLogTarget(cfg_.ArqErros), shortage_line_)) {
    shortage_line_.clear();
  }
}

void tfrCoordenaMonitoracao::OnSessionAvailable(int /*listen_socket*/) {
  if (!tcp_server_) return;
  const int s = tcp_server_->Accept();
  // A failed accept leaves nothing to refuse or record.
  if (s < 0) return;
  const std::string peer = transport::TSocketLink::PeerAddress(s);
  std::string refusal;
  if (!peers_.Allows(peer)) {
    refusal = "Conexão recusada de " + (peer.empty() ? std::string("?") : peer) +
              ": fora de [TCPMonitor] ClientesPermitidos";
  } else {
    // Before any byte is read: every local user shares the loopback address.
    refusal = users_.Refusal(s, peer);
  }
  // A refused socket is disconnected without entering connections_, so the handler never hears of
  // it.
  if (!refusal.empty()) {
    // A port probe (a health check, a client giving up) has gone before it is seen: no peer to
    // report, and its line would bury the real refusals.
    if (!platform::PeerEndedUnheard(s)) p_LogError(refusal);
    tcp_server_->CurrentSocket = s;
    tcp_server_->Disconnect();
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(connections_mutex_);
    // Recorded before ConnectionOpened, so a Send from the handler during that call finds the
    // connection.
    connections_.insert(s);
  }
  if (host_.handler != nullptr) host_.handler->ConnectionOpened(s);
}

// Window thread: the set changes only here, so a look here needs no lock. The lock is for the
// other threads' looks; taking it here would wait for a reply being sent from the main thread.
bool tfrCoordenaMonitoracao::KnownConnection(int socket) const {
  return connections_.count(socket) != 0;
}

void tfrCoordenaMonitoracao::OnDataAvailable(int socket) {
  // Sockets that were refused or already forgotten are ignored.
  if (!tcp_server_ || !KnownConnection(socket)) return;
  std::uint8_t buffer[kReceiveChunk];
  const int n = tcp_server_->SReceive(socket, buffer, kReceiveChunk);
  if (n <= 0) return;  // the close or the error is reported by its own event
  // The bytes are read even after stop_drain_ is set, so the socket empties, but they are dropped.
  if (host_.handler != nullptr && !stop_drain_) {
    host_.handler->DataArrived(socket, std::span<const std::uint8_t>(buffer, n));
  }
}

void tfrCoordenaMonitoracao::OnDataNeeded(int socket) {
  if (!KnownConnection(socket)) return;
  if (host_.handler != nullptr && !stop_drain_) host_.handler->ReadyToSend(socket);
}

void tfrCoordenaMonitoracao::OnSessionClosed(int socket) { ForgetConnection(socket, true); }

void tfrCoordenaMonitoracao::ForgetConnection(int socket, bool notify) {
  {
    std::lock_guard<std::recursive_mutex> lock(connections_mutex_);
    // Erasing under the lock makes only the first of several reports of one end pass, so
    // ConnectionClosed is told once per connection.
    if (connections_.erase(socket) == 0) return;
  }
  // Told before the disconnect, so the handler drops the partial packet before the socket number
  // can be reused.
  if (notify && host_.handler != nullptr) host_.handler->ConnectionClosed(socket);
  if (tcp_server_) {
    tcp_server_->CurrentSocket = socket;
    tcp_server_->Disconnect();
  }
}

int tfrCoordenaMonitoracao::Send(ConnectionId connection, std::span<const std::uint8_t> bytes) {
  // The lock is held for the whole send so p_StopListening cannot take the server mid-send; it is
  // recursive so callbacks running on this thread during SSend can take it again.
  std::lock_guard<std::recursive_mutex> lock(connections_mutex_);
  if (!tcp_server_ || connections_.count(connection) == 0) return -1;
  int len = static_cast<int>(bytes.size());
  // Marks errors raised inside SSend, which the error handler then only logs instead of forgetting
  // a connection by that socket number.
  t_in_send = true;
  const int sent = tcp_server_->SSend(connection, bytes.data(), len);
  t_in_send = false;
  return sent;
}

void tfrCoordenaMonitoracao::CloseConnection(ConnectionId connection) {
  // Another thread's request is posted to the window's thread, where ForgetConnection runs.
  if (!Loop().OnOwnerThread()) {
    // Through the window's own queue: dropped if the window is gone by then.
    (void)platform::PostMessage(Handle(), kCloseConnectionMessage,
                                static_cast<std::uintptr_t>(connection), 0);
    return;
  }
  ForgetConnection(connection, true);
}

// ---- Logs ----

void tfrCoordenaMonitoracao::p_LogError(const std::string& Text) {
  (void)AppendLogLine(MonitorLogTarget(cfg_.ArqErros), "Erro >>> " + Text,
                      shared::LogPriority::kError);
}

// Events go to the same file as errors, without the "Erro >>> " prefix.
void tfrCoordenaMonitoracao::p_LogEvent(const std::string& Text) {
  (void)AppendLogLine(MonitorLogTarget(cfg_.ArqErros), Text);
}

// The audit target is a file of its own, derived from the same setting as the log.
void tfrCoordenaMonitoracao::LogAudit(const std::string& text) {
  (void)AppendLogLine(AuditLogTarget(cfg_.ArqErros), text);
}

void tfrCoordenaMonitoracao::SetConfig(const shared::T_RegCfgMonitor& cfg) {
  // The copy is made on the window's thread later; if the window is gone by then alive_ has
  // expired and the record is dropped.
  std::weak_ptr<bool> alive = alive_;
  Loop().Post([this, alive, cfg] {
    if (!alive.expired()) cfg_ = cfg;
  });
}

}  // namespace monitor
