// TSocketLink over POSIX sockets.
//
// Map: construction and the HTTP client link; error reporting; the notification machinery
// (per-socket state, epoll interest, events); connect, listen, accept; send, receive, close.
//
// Every socket is non-blocking underneath. In the asynchronous mode the owner loop watches it and
// the notification rules are applied here; in the blocking mode each call waits with poll() for
// at most Timeout seconds before it gives up, as a cancelled blocking call would.
#include "transport/socket/socket_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "platform/core/exception.h"
#include "platform/core/text.h"
#include "platform/os/descriptor.h"
#include "transport/socket/blocking_wait.h"

namespace transport {
namespace {

// As many pending connections as the system allows: the kernel cuts this to net.core.somaxconn.
// A small queue makes a burst of connections wait a whole SYN retry.
constexpr int kListenBacklog = std::numeric_limits<int>::max();
// How long accepting rests after the system ran out of descriptors or buffers.
constexpr std::uint32_t kAcceptPauseMs = 100;
constexpr std::size_t kMessageLimit = 256;
constexpr std::size_t kHostNameBuffer = 128;
constexpr char kTimeoutText[] = "Blocking call timed out";

const char* EventName(int event) {
  switch (event) {
    case kFdRead:
      return "FD_READ";
    case kFdWrite:
      return "FD_WRITE";
    case kFdAccept:
      return "FD_ACCEPT";
    case kFdConnect:
      return "FD_CONNECT";
    case kFdClose:
      return "FD_CLOSE";
    default:
      return "";
  }
}

// Sockets are closed as every descriptor of the process is, through the platform's calls: 0, or
// -1 with errno set.
int CloseFd(int fd) { return platform::Descriptor(fd).reset(); }

int SocketErrorOf(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

bool IsAllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An IPv4 address for a dotted address or a host name; false when the name cannot be resolved.
bool ResolveIPv4(const std::string& host, in_addr& out) {
  if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

// Reads what is left unread so that close() ends the connection with a FIN, not a reset.
void DrainUnread(int fd) {
  char sink[16384];
  for (int round = 0; round < 64; ++round) {
    if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return;
  }
}

// Runs fn when the scope ends, also when a report throws.
template <typename Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

std::atomic<AcceptCall> g_accept_call{nullptr};

int AcceptConnection(int fd, sockaddr* address, socklen_t* length, int flags) {
  const AcceptCall call = g_accept_call.load();
  return call != nullptr ? call(fd, address, length, flags) : accept4(fd, address, length, flags);
}

}  // namespace

void SetAcceptCallForTesting(AcceptCall call) { g_accept_call = call; }

// Notification state of one socket this component created or accepted. Guarded by
// Shared::mutex; watched_events is changed on the owner thread only.
struct TSocketLink::SocketState {
  std::uint64_t generation = 0;
  int event_mask = 0;   // FD_* events the socket is notified of; 0 in blocking mode
  bool client = false;  // made by SConnect
  bool listening = false;
  bool connecting = false;
  bool read_armed = true;
  bool write_armed = false;
  bool accept_armed = true;
  bool finished = false;  // close notified or connect failed: nothing more to notify
  bool closing = false;   // closed from another thread; the owner thread finishes the close
  std::uint32_t watched_events = 0;

  std::uint32_t WantedEvents() const {
    if (event_mask == 0 || finished || closing) return 0;
    if (listening) return accept_armed ? std::uint32_t{EPOLLIN} : 0u;
    if (connecting) return std::uint32_t{EPOLLOUT};
    std::uint32_t wanted = 0;
    if (read_armed) wanted |= EPOLLIN | EPOLLRDHUP;
    if (write_armed) wanted |= EPOLLOUT;
    return wanted;
  }
};

// What posted work and descriptor handlers reach the component through; `self` is cleared when
// the component goes, so late work finds nothing to do.
struct TSocketLink::Shared {
  std::mutex mutex;
  std::map<int, SocketState> sockets;
  std::uint64_t next_generation = 1;
  TSocketLink* self = nullptr;
};

// ---- Construction and the HTTP client link ----

TSocketLink::TSocketLink(platform::Window* owner)
    : loop_(owner != nullptr ? owner->Loop() : platform::MessageLoop::Current()),
      shared_(std::make_shared<Shared>()) {
  shared_->self = this;
}

TSocketLink::~TSocketLink() {
  SetCompQELHTTP(nullptr);
  std::map<int, SocketState> left;
  {
    std::lock_guard lock(shared_->mutex);
    left.swap(shared_->sockets);
    shared_->self = nullptr;
  }
  std::vector<int> watched;
  for (const auto& [fd, state] : left) {
    if (state.watched_events != 0) {
      watched.push_back(fd);
    } else {
      (void)CloseFd(fd);
    }
  }
  if (watched.empty()) return;
  // Only the owner thread may take them out of its loop, and they stay open until it has.
  platform::MessageLoop& loop = loop_;
  auto release = [&loop, watched] {
    for (int fd : watched) {
      loop.UnwatchFd(fd);
      (void)CloseFd(fd);
    }
  };
  if (loop_.OnOwnerThread()) {
    release();
  } else {
    loop_.Post(release);
  }
}

void TSocketLink::SetCompQELHTTP(SocketLinkClient* client) {
  SocketLinkClient* current = comp_qel_http_.load();
  if (client == current) return;
  if (client == nullptr) {
    comp_qel_http_ = nullptr;
    if (current->LinkedSocketLink() == this) current->SetCompSocketLink(nullptr);
    return;
  }
  // A client linked before would keep calling a component that no longer calls it back.
  if (current != nullptr) SetCompQELHTTP(nullptr);
  comp_qel_http_ = client;
  client->SetCompSocketLink(this);
}

// ---- Error reporting ----

bool TSocketLink::TellError(int socket, int code, const std::string& text) {
  if (SocketLinkClient* client = comp_qel_http_.load()) {
    client->SocketError(*this, socket, code, text);
    return true;
  }
  if (OnErrorOccurred) {
    OnErrorOccurred(*this, socket, code, text);
    return true;
  }
  return false;
}

void TSocketLink::ReportError(int Socket, const std::string& Function, int Code) {
  const std::string text = transport::WSAErrorText(Code);
  if (TellError(Socket, Code, text)) return;
  const std::string message =
      "Erro " + std::to_string(Code) + " na função " + Function + "\r\n" + text;
  throw Exception("ERRO: " + std::string(platform::Utf8Prefix(message, kMessageLimit)));
}

void TSocketLink::ReportTimeout() {
  if (TellError(CurrentSocket, kWsaEtimedout, kTimeoutText)) return;
  const std::string text =
      "Erro " + std::to_string(kWsaEtimedout) + "\r\nTempo de espera longo para chamada blocante";
  throw Exception(std::string(platform::Utf8Prefix(text, kMessageLimit)) +
                  " - WINSOCK - CHAMADA CANCELADA");
}

// ---- Notifications ----

void TSocketLink::Dispatch(platform::Message& m) {
  switch (m.msg) {
    case kWmSocketNotify:
      WMAsyncSelect(m);
      return;
    case kWmPaint:  // nothing is drawn at run time
    case kWmTimer:  // blocking calls bound themselves; no timer is started
    default:
      return;
  }
}

void TSocketLink::WMAsyncSelect(const platform::Message& m) {
  const int socket = static_cast<int>(m.wParam);
  const int event = static_cast<int>(m.lParam & 0xFFFF);
  const int error = static_cast<int>((m.lParam >> 16) & 0xFFFF);
  FireEvent(socket, event, error);
}

void TSocketLink::FireEvent(int socket, int event, int error) {
  if (error > 10000) {
    ReportError(socket, EventName(event), error);
    return;
  }
  SocketLinkClient* client = comp_qel_http_.load();
  switch (event) {
    case kFdRead:
      if (client != nullptr) return client->SocketDataAvailable(*this, socket);
      if (OnDataAvailable) OnDataAvailable(*this, socket);
      return;
    case kFdWrite:
      if (client != nullptr) return client->SocketDataNeeded(*this, socket);
      if (OnDataNeeded) OnDataNeeded(*this, socket);
      return;
    case kFdAccept:
      if (OnSessionAvailable) OnSessionAvailable(*this, socket);
      return;
    case kFdConnect:
      connected_ = true;
      if (client != nullptr) return client->SocketConnected(*this, socket);
      if (OnSessionConnected) OnSessionConnected(*this, socket);
      return;
    case kFdClose:
      connected_ = false;
      if (client != nullptr) return client->SocketClosed(*this, socket);
      if (OnSessionClosed) OnSessionClosed(*this, socket);
      return;
    default:
      return;
  }
}

void TSocketLink::Track(int fd, int event_mask, bool client, bool connecting) {
  std::lock_guard lock(shared_->mutex);
  SocketState state;
  state.generation = shared_->next_generation++;
  state.event_mask = event_mask;
  state.client = client;
  state.connecting = connecting;
  // An accepted socket is writable at once, and told so once.
  state.write_armed = !client && event_mask != 0;
  shared_->sockets[fd] = state;
}

int TSocketLink::ApplyUpdate(int fd) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->sockets.find(fd);
  if (it == shared_->sockets.end()) return 0;
  SocketState& state = it->second;
  const std::uint32_t wanted = state.WantedEvents();
  if (wanted == state.watched_events) return 0;
  try {
    if (wanted == 0) {
      loop_.UnwatchFd(fd);
    } else if (state.watched_events == 0) {
      std::weak_ptr<Shared> weak = shared_;
      const std::uint64_t generation = state.generation;
      loop_.WatchFd(fd, wanted, [weak, fd, generation](std::uint32_t events) {
        std::shared_ptr<Shared> shared = weak.lock();
        if (shared == nullptr) return;
        TSocketLink* self = nullptr;
        {
          // The component may be ending on another thread: it clears `self` under the lock.
          std::lock_guard lock(shared->mutex);
          self = shared->self;
        }
        if (self != nullptr) self->OnFdEvents(fd, generation, events);
      });
    } else {
      loop_.ModifyFd(fd, wanted);
    }
  } catch (const platform::SystemError& e) {
    return WsaErrorFromErrno(e.Errno());
  }
  state.watched_events = wanted;
  return 0;
}

int TSocketLink::StartNotifications(int fd) {
  if (loop_.OnOwnerThread()) return ApplyUpdate(fd);
  RequestUpdate(fd);
  return 0;
}

void TSocketLink::RequestUpdate(int fd) {
  if (loop_.OnOwnerThread()) {
    (void)ApplyUpdate(fd);
    return;
  }
  std::weak_ptr<Shared> weak = shared_;
  loop_.Post([weak, fd] {
    std::shared_ptr<Shared> shared = weak.lock();
    if (shared != nullptr && shared->self != nullptr) (void)shared->self->ApplyUpdate(fd);
  });
}

void TSocketLink::Rearm(int fd, bool read, bool write, bool accept) {
  bool changed = false;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->sockets.find(fd);
    if (it == shared_->sockets.end() || it->second.event_mask == 0) return;
    SocketState& state = it->second;
    if (read && !state.read_armed) changed = state.read_armed = true;
    if (write && !state.write_armed) changed = state.write_armed = true;
    if (accept && !state.accept_armed) changed = state.accept_armed = true;
  }
  if (changed) RequestUpdate(fd);
}

void TSocketLink::OnFdEvents(int fd, std::uint64_t generation, std::uint32_t events) {
  std::vector<std::pair<int, int>> fire;  // (event, error), in order
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->sockets.find(fd);
    if (it == shared_->sockets.end() || it->second.generation != generation) return;
    SocketState& state = it->second;
    if (state.closing || state.finished) {
      // Nothing more to tell; stop the loop from waking for it (the close is on its way).
    } else if (state.listening) {
      if (state.accept_armed) {
        state.accept_armed = false;
        fire.emplace_back(kFdAccept, 0);
      }
    } else if (state.connecting) {
      const int err = SocketErrorOf(fd);
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const bool established =
          err == 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
      if (err != 0 || established) {
        state.connecting = false;
        state.finished = err != 0;
        // After a connect, one write notification follows.
        state.write_armed = err == 0;
        fire.emplace_back(kFdConnect, WsaErrorFromErrno(err));
      }
    } else {
      if ((events & EPOLLOUT) != 0 && state.write_armed) {
        state.write_armed = false;
        fire.emplace_back(kFdWrite, 0);
      }
      if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) {
        char probe;
        const ssize_t n = recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        const int err = n < 0 ? errno : 0;
        if (n > 0) {
          // Unread data comes before the close: the close is told once it has been read.
          if (state.read_armed) {
            state.read_armed = false;
            fire.emplace_back(kFdRead, 0);
          }
        } else if (n == 0 || (err != EAGAIN && err != EINTR)) {
          state.finished = true;
          fire.emplace_back(kFdClose, WsaErrorFromErrno(err));
        }
      }
    }
    for (auto& [event, error] : fire) {
      if ((state.event_mask & event) == 0) event = 0;
    }
  }
  (void)ApplyUpdate(fd);
  for (const auto& [event, error] : fire) {
    if (event == 0) continue;
    {
      // A handler may have closed the socket meanwhile.
      std::lock_guard lock(shared_->mutex);
      auto it = shared_->sockets.find(fd);
      if (it == shared_->sockets.end() || it->second.generation != generation) return;
    }
    try {
      FireEvent(fd, event, error);
    } catch (const std::exception& e) {
      // Nobody above the message loop can take it: say so instead of unwinding the loop.
      std::fprintf(stderr, "TSocketLink %s: %s\n", Name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "TSocketLink %s: unknown exception in an event handler\n", Name.c_str());
    }
  }
}

// ---- Closing ----

int TSocketLink::CloseSocket(int fd, const char* function_for_deferred) {
  bool deferred = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->sockets.find(fd);
    if (it != shared_->sockets.end()) {
      if (it->second.watched_events == 0) {
        shared_->sockets.erase(it);
      } else if (loop_.OnOwnerThread()) {
        loop_.UnwatchFd(fd);
        shared_->sockets.erase(it);
      } else {
        // Only the owner thread may take it out of the loop; until then the number must not be
        // reused, so the close itself waits for the owner.
        it->second.closing = true;
        generation = it->second.generation;
        deferred = true;
      }
    }
  }
  shutdown(fd, SHUT_RDWR);
  DrainUnread(fd);
  if (deferred) {
    std::weak_ptr<Shared> weak = shared_;
    std::string function = function_for_deferred;
    loop_.Post([weak, fd, generation, function] {
      std::shared_ptr<Shared> shared = weak.lock();
      if (shared != nullptr && shared->self != nullptr) {
        shared->self->FinishDeferredClose(fd, generation, function);
      }
    });
    return 0;
  }
  return CloseFd(fd) == 0 ? 0 : WsaErrorFromErrno(errno);
}

void TSocketLink::FinishDeferredClose(int fd, std::uint64_t generation,
                                      const std::string& function) {
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->sockets.find(fd);
    if (it == shared_->sockets.end() || it->second.generation != generation) return;
    if (it->second.watched_events != 0) loop_.UnwatchFd(fd);
    shared_->sockets.erase(it);
  }
  if (CloseFd(fd) == 0) return;
  const int code = WsaErrorFromErrno(errno);
  try {
    ReportError(fd, function, code);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "TSocketLink %s: %s\n", Name.c_str(), e.what());
  }
}

void TSocketLink::FailAndClose(std::atomic<int>& slot, int fd, int report_socket,
                               const std::string& function, int code) {
  ScopeExit release([&] {
    (void)CloseSocket(fd, "");
    int expected = fd;
    slot.compare_exchange_strong(expected, -1);
  });
  ReportError(report_socket, function, code);
}

void TSocketLink::ReleaseFailedClient() {
  const int fd = CurrentSocket;
  if (fd == -1) return;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->sockets.find(fd);
    if (it == shared_->sockets.end()) return;
    const SocketState& state = it->second;
    if (!state.client || !(state.finished || state.connecting)) return;
  }
  (void)CloseSocket(fd, "");
  CurrentSocket = -1;
}

void TSocketLink::Disconnect() {
  const int fd = CurrentSocket.exchange(-1);
  connected_ = false;
  if (fd == -1) return;
  const int code = CloseSocket(fd, "Disconnect (closesocket)");
  if (code != 0) ReportError(fd, "Disconnect (closesocket)", code);
}

void TSocketLink::CancelListen() {
  const int fd = listen_socket_.exchange(-1);
  if (fd == -1) return;
  const int code = CloseSocket(fd, "CancelListen (closesocket)");
  if (code != 0) ReportError(fd, "CancelListen (closesocket)", code);
}

// ---- Connect, listen, accept ----

int TSocketLink::ResolvePort(std::uint16_t& port_net) const {
  if (IsAllDigits(Port)) {
    if (Port.size() > 5 || std::stoi(Port) > 65535) return kWsaEinval;
    port_net = htons(static_cast<std::uint16_t>(std::stoi(Port)));
    return 0;
  }
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyname_r(Port.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr) {
    return kWsaEinval;
  }
  port_net = static_cast<std::uint16_t>(found->s_port);
  return 0;
}

int TSocketLink::OpenSocket(std::atomic<int>& slot, const std::string& function) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  const int err = errno;
  slot = fd;
  if (fd < 0) ReportError(-1, function, WsaErrorFromErrno(err));
  return fd;
}

void TSocketLink::SConnect() {
  if (Port.empty()) {
    ReportError(-1, "SConnect", kWsaEinval);
    throw Exception("ERRO: porta TCP não especificada");
  }
  if (IPAddr.empty()) {
    ReportError(-1, "SConnect", kWsaEdestaddrreq);
    throw Exception("ERRO: Servidor/Endereço IP não informado");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (ResolvePort(address.sin_port) != 0) {
    ReportError(-1, "SConnect", kWsaEinval);
    return;
  }
  if (!ResolveIPv4(IPAddr, address.sin_addr)) {
    ReportError(-1, "SConnect", kWsaHostNotFound);
    throw Exception("ERRO: Não encontrou servidor " + IPAddr);
  }
  ReleaseFailedClient();

  const bool asynchronous = NonBlocking();
  const int fd = OpenSocket(CurrentSocket, "SConnect (socket)");
  if (fd < 0) return;
  connected_ = false;
  Track(fd, asynchronous ? kClientEventMask : 0, true, asynchronous);

  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int connect_errno = rc == 0 ? 0 : errno;
  if (asynchronous) {
    if (connect_errno != 0 && connect_errno != EINPROGRESS) {
      FailAndClose(CurrentSocket, fd, fd, "SConnect", WsaErrorFromErrno(connect_errno));
      return;
    }
    // The connect notification follows, with its result.
    if (const int code = StartNotifications(fd); code != 0) {
      FailAndClose(CurrentSocket, fd, fd, "WSAAsyncSelect", code);
    }
    return;
  }

  int err = connect_errno;
  if (err == EINPROGRESS) {
    const int ready = WaitFor(fd, POLLOUT, Deadline(Timeout));
    if (ready == 0) {
      bool reported = false;
      ScopeExit close_if_raised([&] {
        if (reported) return;
        (void)CloseSocket(fd, "");
        int expected = fd;
        CurrentSocket.compare_exchange_strong(expected, -1);
      });
      ReportTimeout();
      reported = true;
      err = EINTR;  // the call was cancelled
    } else {
      err = ready < 0 ? errno : SocketErrorOf(fd);
    }
  }
  if (err != 0) {
    FailAndClose(CurrentSocket, fd, fd, "SConnect", WsaErrorFromErrno(err));
    return;
  }
  connected_ = true;
}

void TSocketLink::SListen() {
  if (Port.empty()) {
    ReportError(-1, "SListen", kWsaEinval);
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (ResolvePort(address.sin_port) != 0) {
    ReportError(-1, "SListen", kWsaEinval);
    return;
  }
  if (!ListenAddress.empty() && !ResolveIPv4(ListenAddress, address.sin_addr)) {
    ReportError(-1, "SListen", kWsaHostNotFound);
    return;
  }
  // A second listen replaces the first instead of leaving it open and unreachable.
  CancelListen();

  const bool asynchronous = NonBlocking();
  const int fd = OpenSocket(listen_socket_, "socket");
  if (fd < 0) return;
  // Lets a restarted server listen again while old connections wait out TIME_WAIT; on Linux it
  // still refuses a port that another socket listens on.
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  Track(fd, asynchronous ? kServerEventMask : 0, false, false);
  {
    std::lock_guard lock(shared_->mutex);
    SocketState& state = shared_->sockets[fd];
    state.listening = true;
    state.write_armed = false;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    FailAndClose(listen_socket_, fd, fd, "Bind", WsaErrorFromErrno(errno));
    return;
  }
  if (listen(fd, kListenBacklog) != 0) {
    FailAndClose(listen_socket_, fd, fd, "Listen", WsaErrorFromErrno(errno));
    return;
  }
  if (!asynchronous) return;
  if (const int code = StartNotifications(fd); code != 0) {
    FailAndClose(listen_socket_, fd, fd, "WSAASyncSelect", code);
  }
}

int TSocketLink::Accept() {
  const int listen_fd = listen_socket_;
  int event_mask = 0;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->sockets.find(listen_fd);
    if (it != shared_->sockets.end()) event_mask = it->second.event_mask;
  }
  const bool asynchronous = NonBlocking();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  auto accept_once = [&]() -> ssize_t {
    len = sizeof peer;
    return AcceptConnection(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                            SOCK_NONBLOCK | SOCK_CLOEXEC);
  };
  int fd = static_cast<int>(
      asynchronous ? accept_once() : WaitAndRun(listen_fd, POLLIN, Deadline(Timeout), accept_once));
  int err = fd < 0 ? errno : 0;
  CurrentSocket = fd;
  // Accepting, or failing to, lets the next pending connection be told; when the system is out
  // of descriptors, only after a pause.
  if (fd < 0 && IsResourceShortage(err)) {
    RearmAcceptAfterPause(listen_fd);
  } else {
    Rearm(listen_fd, false, false, true);
  }
  if (fd < 0) {
    if (err == ETIMEDOUT) {
      ReportTimeout();
      err = EINTR;  // the call was cancelled
    }
    ReportError(-1, "Accept", WsaErrorFromErrno(err));
    return -1;
  }
  // The accepted socket is notified of the listening socket's events.
  Track(fd, asynchronous ? event_mask : 0, false, false);
  if (asynchronous && event_mask != 0) {
    if (const int code = StartNotifications(fd); code != 0) ReportError(fd, "WSAAsyncSelect", code);
  }
  return fd;
}

bool TSocketLink::IsResourceShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The pending connection stays queued, so an accept notification at once would fail again at
// once and keep the loop spinning until descriptors are freed. A one-shot timer of the owner loop
// brings it back instead.
void TSocketLink::RearmAcceptAfterPause(int fd) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->sockets.find(fd);
    if (it == shared_->sockets.end()) return;
    generation = it->second.generation;
  }
  std::weak_ptr<Shared> weak = shared_;
  platform::MessageLoop* loop = &loop_;
  auto start = [weak, fd, generation, loop] {
    auto id = std::make_shared<platform::MessageLoop::TimerId>(0);
    *id = loop->StartTimer(kAcceptPauseMs, [weak, fd, generation, loop, id] {
      loop->StopTimer(*id);
      std::shared_ptr<Shared> shared = weak.lock();
      if (shared == nullptr || shared->self == nullptr) return;
      {
        std::lock_guard lock(shared->mutex);
        auto it = shared->sockets.find(fd);
        if (it == shared->sockets.end() || it->second.generation != generation) return;
      }
      shared->self->Rearm(fd, false, false, true);
    });
  };
  if (loop_.OnOwnerThread()) {
    start();
  } else {
    loop_.Post(start);
  }
}

// ---- Send and receive ----

bool TSocketLink::IsAsynchronous(int fd) const {
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->sockets.find(fd);
    if (it != shared_->sockets.end()) return it->second.event_mask != 0;
  }
  return NonBlocking();
}

int TSocketLink::SReceive(int Socket, void* Buffer, int Len) {
  if (Socket == -1) return -1;
  const std::size_t size = Len > 0 ? static_cast<std::size_t>(Len) : 0;
  auto receive = [&]() -> ssize_t { return recv(Socket, Buffer, size, MSG_DONTWAIT); };
  const bool asynchronous = IsAsynchronous(Socket);
  const ssize_t n =
      asynchronous ? receive() : WaitAndRun(Socket, POLLIN, Deadline(Timeout), receive);
  int err = n < 0 ? errno : 0;
  // Any receive lets the next data be told.
  if (asynchronous) Rearm(Socket, true, false, false);
  if (n >= 0) return static_cast<int>(n);
  if (err == ETIMEDOUT) {
    ReportTimeout();
    err = EINTR;  // the call was cancelled
  }
  ReportError(CurrentSocket, "SReceive", WsaErrorFromErrno(err));
  return -1;
}

int TSocketLink::SSend(int Socket, const void* Buffer, int& Len) {
  if (Socket == -1) return 0;
  const auto* bytes = static_cast<const char*>(Buffer);
  const std::size_t size = Len > 0 ? static_cast<std::size_t>(Len) : 0;
  std::size_t sent = 0;
  int err = 0;
  auto send_rest = [&]() -> ssize_t {
    return send(Socket, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  if (IsAsynchronous(Socket)) {
    const ssize_t n = send_rest();
    if (n >= 0) sent = static_cast<std::size_t>(n);
    err = n < 0 ? errno : 0;
    // A send that would block is followed by a write notification once there is room.
    if (err == EAGAIN) Rearm(Socket, false, true, false);
  } else {
    // A blocking send takes every byte, or stops when the time runs out.
    const Deadline deadline(Timeout);
    do {
      const ssize_t n = WaitAndRun(Socket, POLLOUT, deadline, send_rest);
      if (n < 0) {
        err = errno;
        break;
      }
      sent += static_cast<std::size_t>(n);
    } while (sent < size);
    if (err == ETIMEDOUT) {
      ReportTimeout();
      err = EINTR;  // the call was cancelled
    }
  }
  // Bytes already handed to the system count as sent, even when the rest failed.
  const int result = (err != 0 && sent == 0) ? -1 : static_cast<int>(sent);
  Len = result;
  if (result >= 0) return result;
  const int code = WsaErrorFromErrno(err);
  if (code == kWsaEwouldblock && Connected()) return result;
  ReportError(CurrentSocket, "SSend", code);
  return result;
}

bool TSocketLink::DataPending() {
  const int fd = CurrentSocket;
  if (fd == -1) return false;
  try {
    char probe;
    auto peek = [&]() -> ssize_t { return recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT); };
    const bool asynchronous = IsAsynchronous(fd);
    // A one-second limit of its own; Timeout itself is left alone.
    const ssize_t n = asynchronous ? peek() : WaitAndRun(fd, POLLIN, Deadline(1), peek);
    const int err = n < 0 ? errno : 0;
    if (asynchronous) Rearm(fd, true, false, false);
    if (err == ETIMEDOUT) ReportTimeout();
    return n > 0;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- Names and addresses ----

std::string TSocketLink::GetLocalHostName() const {
  char buffer[kHostNameBuffer] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

int TSocketLink::LocalPort() const {
  const int fd = listen_socket_;
  if (fd == -1) return 0;
  sockaddr_in address{};
  socklen_t len = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) return 0;
  return ntohs(address.sin_port);
}

std::string TSocketLink::PeerAddress(int socket) {
  sockaddr_in address{};
  socklen_t len = sizeof address;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &len) != 0) return {};
  if (address.sin_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace transport
