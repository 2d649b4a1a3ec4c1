// TSocketLink: the system's TCP component (IPv4). One instance can connect as a client (SConnect),
// listen and accept as a server (SListen, Accept), send and receive on any socket handle it is
// given, and close the connection it holds (Disconnect).
//
// Threads: the component belongs to the message loop of its owner window (or, without an owner,
// of the thread that created it). Its events and notifications run on that loop's thread, during
// that thread's message processing. SSend, SReceive, Disconnect and DataPending may be called from
// any thread on a socket handle; CurrentSocket and Connected are shared by all callers, so callers
// in several threads must not rely on them.
//
// Modes: NonBlocking true (the default) is the asynchronous mode, where socket events arrive as
// notifications: read and accept are notified once and notified again only after the next receive
// or accept; a connect is notified with its result, then one write notification follows; a write
// notification also follows a send that would have blocked; a close is notified once. NonBlocking
// false is the blocking mode: every call waits at most Timeout seconds (0 or less: no limit).
//
// Errors: every failure goes through ReportError, which tells, in this order, the linked HTTP
// client, OnErrorOccurred, or else throws transport::Exception. A failure of a call made on
// another thread is reported on that thread; one found by a notification, on the owner thread
// (where, with nobody to tell, its text goes to standard error rather than through the loop).
//
// A connection reset arrives as an error report of the close notification (10054), not as
// OnSessionClosed. After either, the socket stays open until its user closes it.
//
// Sockets are closed through Disconnect and CancelListen (or by destroying the component), never
// behind the component's back: it keeps per-socket notification state by handle. To close an
// accepted connection: CurrentSocket = socket, then Disconnect.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/loop.h"
#include "platform/core/window.h"
#include "transport/exception.h"
#include "transport/socket/component.h"
#include "transport/socket/wsa_errors.h"

namespace transport {

class TSocketLink;

// The system call that accepts a connection (accept4's signature). Tests put another in its
// place to make accepting fail as the system would; nullptr puts the system's back.
using AcceptCall = int (*)(int fd, sockaddr* address, socklen_t* length, int flags);
void SetAcceptCallForTesting(AcceptCall call);

// Events of the component. Sender is the component that raises it; Socket the handle concerned.
using TDataAvailable = std::function<void(TComponent& Sender, int Socket)>;
using TDataNeeded = std::function<void(TComponent& Sender, int Socket)>;
using TSessionClosed = std::function<void(TComponent& Sender, int Socket)>;
using TSessionAvailable = std::function<void(TComponent& Sender, int Socket)>;
using TSessionConnected = std::function<void(TComponent& Sender, int Socket)>;
// Error is the socket error code (WsaError), Msg its text. Shared with the HTTP client.
using TErrorOccurred =
    std::function<void(TComponent& Sender, int Socket, int Error, const std::string& Msg)>;

// Notification events: the low word of the notification message's second parameter.
enum SocketEvent : int {
  kFdRead = 1,
  kFdWrite = 2,
  kFdOob = 4,
  kFdAccept = 8,
  kFdConnect = 16,
  kFdClose = 32,
};
// Events a client socket is notified of (read, write, connect, close) and a server's listening
// socket and its accepted sockets (read, write, accept, close).
inline constexpr int kClientEventMask = kFdRead | kFdWrite | kFdConnect | kFdClose;  // 0x33
inline constexpr int kServerEventMask = kFdRead | kFdWrite | kFdAccept | kFdClose;   // 0x2B

// Window messages the component answers through Dispatch().
inline constexpr std::uint32_t kWmPaint = 15;
inline constexpr std::uint32_t kWmTimer = 275;
inline constexpr std::uint32_t kWmSocketNotify = 0x400;  // WM_USER

// The linked HTTP client's side of the two-way link. While linked, the component calls these in
// place of its own events (FD_ACCEPT excepted) and of OnErrorOccurred, on the component's thread.
class SocketLinkClient {
 public:
  virtual ~SocketLinkClient() = default;

  virtual void SocketConnected(TSocketLink& Sender, int Socket) = 0;
  virtual void SocketDataNeeded(TSocketLink& Sender, int Socket) = 0;
  virtual void SocketDataAvailable(TSocketLink& Sender, int Socket) = 0;
  virtual void SocketError(TSocketLink& Sender, int Socket, int Error, const std::string& Msg) = 0;
  virtual void SocketClosed(TSocketLink& Sender, int Socket) = 0;

  // The client's CompSocketLink as stored (never throws, nullptr when none).
  virtual TSocketLink* LinkedSocketLink() const = 0;
  // The client's CompSocketLink setter. Expected to mirror TSocketLink::SetCompQELHTTP: the same
  // value does nothing; nullptr clears the field first, then unlinks the component when it still
  // names this client; a component is stored and then told SetCompQELHTTP(this).
  virtual void SetCompSocketLink(TSocketLink* link) = 0;
};

class TSocketLink : public TComponent {
 public:
  // owner: the window whose thread runs the component (its loop); nullptr: the calling thread.
  explicit TSocketLink(platform::Window* owner = nullptr);
  // Unlinks the HTTP client and closes every socket this component still holds (a socket the
  // owner loop watches is closed on the owner thread).
  ~TSocketLink() override;

  // ---- Published properties ----
  // What a user asks SReceive for at a time; the component itself does not use it.
  int MaximumReceiveLength = 8192;
  // Host name or dotted IPv4 address that SConnect connects to.
  std::string IPAddr;
  // TCP service name or port number, for SConnect and SListen ("0" listens on a free port).
  std::string Port;
  // Limit of one blocking call in blocking mode, in seconds; 0 or less: no limit.
  std::atomic<int> Timeout{30};

  // True: asynchronous mode; false: blocking mode. Takes effect on the next socket created or
  // accepted.
  bool NonBlocking() const { return blocking_mode_.load() == 1; }
  void SetNonBlocking(bool on) { blocking_mode_ = on ? 1 : 0; }

  SocketLinkClient* CompQELHTTP() const { return comp_qel_http_; }
  void SetCompQELHTTP(SocketLinkClient* client);

  TDataAvailable OnDataAvailable;
  TDataNeeded OnDataNeeded;
  TSessionClosed OnSessionClosed;
  TSessionAvailable OnSessionAvailable;
  TSessionConnected OnSessionConnected;
  // When unassigned (and no client is linked), errors throw instead.
  TErrorOccurred OnErrorOccurred;

  // ---- Public state ----
  // The socket the component works on; -1: none. Users set it to an event's socket before they
  // call SReceive.
  std::atomic<int> CurrentSocket{-1};
  int ListenSocket() const { return listen_socket_.load(); }
  bool Connected() const { return connected_.load(); }

  // ---- Operations ----
  // Connects to IPAddr:Port on a new CurrentSocket. Throws transport::Exception after reporting
  // when Port or IPAddr is empty or the host cannot be resolved. In asynchronous mode the result
  // arrives as the connect notification.
  void SConnect();
  // Listens on Port on every local address, with the longest listen queue the system allows.
  void SListen();
  void CancelListen();
  // Accepts one pending connection into CurrentSocket and returns it (-1 on failure). When the
  // system is out of descriptors or buffers, the next accept notification comes after a pause
  // (the connection waits in the queue), not at once.
  int Accept();
  // Receives at most Len bytes; the count from the system (0: the peer closed, negative: failure),
  // or -1 without any call when Socket is -1.
  int SReceive(int Socket, void* Buffer, int Len);
  // Sends Len bytes; Len becomes, and the result is, the count from the system (negative:
  // failure). Socket -1 sends nothing and returns 0 with Len unchanged. Never raises SIGPIPE.
  int SSend(int Socket, const void* Buffer, int& Len);
  // Closes CurrentSocket gracefully (queued bytes are still sent); nothing when it is -1.
  void Disconnect();
  // True when at least one byte can be read on CurrentSocket.
  bool DataPending();
  std::string GetLocalHostName() const;

  // The one error path: the linked client, else OnErrorOccurred (with the code's text), else
  // throws transport::Exception "ERRO: Erro <code> na função <Function>\r\n<text>".
  void ReportError(int Socket, const std::string& Function, int Code);
  static std::string WSAErrorText(int Code) { return transport::WSAErrorText(Code); }

  // The socket notification: wParam the socket, low word of lParam the event, high word the error.
  void WMAsyncSelect(const platform::Message& m);
  // Window messages: the notification and the paint message (nothing to draw at run time).
  void Dispatch(platform::Message& m);

  // Local address SListen binds to: empty for every local address, else a dotted IPv4 address or
  // a host name.
  std::string ListenAddress;
  // The port ListenSocket is bound to, in host order; 0 when not listening.
  int LocalPort() const;
  // The dotted IPv4 address of the peer of a connected socket; empty when it has none.
  static std::string PeerAddress(int socket);
  platform::MessageLoop& Loop() const { return loop_; }

 private:
  struct SocketState;
  struct Shared;

  void FireEvent(int socket, int event, int error);
  void ReportTimeout();
  // Tells the linked client or OnErrorOccurred; false when there is neither.
  bool TellError(int socket, int code, const std::string& text);
  [[nodiscard]] int ResolvePort(std::uint16_t& port_net) const;
  // Creates a TCP socket into slot; a failure is reported under `function` and gives -1.
  int OpenSocket(std::atomic<int>& slot, const std::string& function);
  void Track(int fd, int event_mask, bool client, bool connecting);
  [[nodiscard]] int ApplyUpdate(int fd);
  void RequestUpdate(int fd);
  // Starts the notifications of a new socket: at once on the owner thread (a failure is
  // returned), else through the owner's loop.
  [[nodiscard]] int StartNotifications(int fd);
  void OnFdEvents(int fd, std::uint64_t generation, std::uint32_t events);
  void Rearm(int fd, bool read, bool write, bool accept);
  static bool IsResourceShortage(int err);
  void RearmAcceptAfterPause(int fd);
  [[nodiscard]] bool IsAsynchronous(int fd) const;
  [[nodiscard]] int CloseSocket(int fd, const char* function_for_deferred);
  void FinishDeferredClose(int fd, std::uint64_t generation, const std::string& function);
  void ReleaseFailedClient();
  void FailAndClose(std::atomic<int>& slot, int fd, int report_socket, const std::string& function,
                    int code);

  platform::MessageLoop& loop_;
  std::atomic<int> blocking_mode_{1};
  std::atomic<int> listen_socket_{-1};
  std::atomic<bool> connected_{false};
  std::atomic<SocketLinkClient*> comp_qel_http_{nullptr};
  std::shared_ptr<Shared> shared_;
};

}  // namespace transport
