#include "transport/http/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace transport::testing {
namespace {

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A listening socket on 127.0.0.1 on a free port; its port goes to port. Accepted sockets inherit
// the receive buffer size when one is given.
int ListenOnLoopback(int& port, int receive_buffer = 0) {
  // addr's port stays 0, so bind picks a free port, and getsockname reads back which one it chose.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The buffer size is set before listen so that accepted sockets start with it.
  if (fd >= 0 && receive_buffer > 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 5) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits for fd to be readable, up to 50 ms at a time, until stop is set.
bool WaitReadable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms slices let a set stop end the wait within about 50 ms; EINTR just polls again.
    const int r = ::poll(&p, 1, 50);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

void SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // An error or a zero-byte send ends the loop silently, so the caller never learns how much
    // went out.
    if (n <= 0) return;
    sent += std::size_t(n);
  }
}

}  // namespace

std::string HttpRequest::Header(const std::string& name) const {
  const std::string wanted = Lower(name) + ":";
  for (const std::string& h : headers) {
    // The colon is part of the match, so "Host" cannot match a "Hostname:" line; a shorter line's
    // substr never equals wanted.
    if (Lower(h.substr(0, wanted.size())) != wanted) continue;
    std::string value = h.substr(wanted.size());
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    return value;
  }
  return {};
}

bool HttpRequest::HasHeader(const std::string& name) const {
  const std::string wanted = Lower(name) + ":";
  for (const std::string& h : headers) {
    if (Lower(h.substr(0, wanted.size())) == wanted) return true;
  }
  return false;
}

TestHttpServer::TestHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ListenOnLoopback(port_);
  // The thread starts after listen_fd_ and port_ are set, so Serve sees both.
  thread_ = std::thread([this] { Serve(); });
}

TestHttpServer::~TestHttpServer() {
  // Setting stop_ first makes every WaitReadable in Serve and ReadRequest return false, so the
  // join can finish.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<HttpRequest> TestHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string TestHttpServer::Reply(const std::string& status,
                                  const std::vector<std::string>& headers, const std::string& body,
                                  bool with_length) {
  std::string out = "HTTP/1.1 " + status + "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  if (with_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Example: Reply("200 OK", {"A: b"}, "hi") gives "HTTP/1.1 200 OK\r\nA: b\r\nContent-Length:
  // 2\r\n\r\nhi".
  return out + "\r\n" + body;
}

bool TestHttpServer::ReadRequest(int fd, std::string& pending, HttpRequest& request) {
  char buf[4096];
  auto fill = [&]() {
    if (!WaitReadable(fd, stop_)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, std::size_t(n));
    return true;
  };
  std::size_t end;
  // pending may already hold the next pipelined request from an earlier recv, so it is searched
  // before any new read.
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  const std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  std::size_t at = 0;
  for (bool first = true;; first = false) {
    const std::size_t eol = head.find("\r\n", at);
    // The last header line has no CRLF of its own, because head stops before "\r\n\r\n"; npos
    // takes the rest.
    const std::string line = head.substr(at, eol == std::string::npos ? eol : eol - at);
    (first ? request.request_line : request.headers.emplace_back()) = line;
    if (eol == std::string::npos) break;
    at = eol + 2;
  }
  const std::string length = request.Header("Content-Length");
  // Without Content-Length the body is empty, and any bytes left in pending become the start of
  // the next request.
  const std::size_t body_size = length.empty() ? 0 : std::stoul(length);
  while (pending.size() < body_size) {
    if (!fill()) return false;
  }
  request.body = pending.substr(0, body_size);
  pending.erase(0, body_size);
  return true;
}

void TestHttpServer::Serve() {
  // index keeps counting across connections, so the handler sees 0, 1, 2… over the server's whole
  // life.
  int index = 0;
  while (WaitReadable(listen_fd_, stop_)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int connection = ++connections_;
    std::string pending;
    bool sent_later = false;
    for (;;) {
      HttpRequest request;
      request.connection = connection;
      if (!ReadRequest(fd, pending, request)) break;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      const HttpReply reply = handler_(request, index++);
      SendAll(fd, reply.bytes);
      if (!reply.later.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SendAll(fd, reply.later);
        // With the connection kept open, the count rises at once; with close_after it waits until
        // after the close.
        if (!reply.close_after) ++later_sent_;
        sent_later = reply.close_after;
      }
      if (reply.close_after) break;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    // Counting only after close lets a test that sees LaterSent rise assume the connection has
    // already ended.
    if (sent_later) ++later_sent_;
  }
}

SilentPeer::SilentPeer() {
  // The small receive buffer makes a sender's writes stall soon.
  listen_fd_ = ListenOnLoopback(port_, 4096);
  thread_ = std::thread([this] { Serve(); });
}

SilentPeer::~SilentPeer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A peer that was never told how to end resets its connection.
    if (!ending_) ending_ = Ending::kReset;
    // finished_ releases Serve from its wait in the kShutdown branch.
    finished_ = true;
    told_.notify_all();
  }
  thread_.join();
  ::close(listen_fd_);
}

void SilentPeer::End(Ending how) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ending_) ending_ = how;
  told_.notify_all();
}

void SilentPeer::Serve() {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGiveUpMs);
  std::unique_lock<std::mutex> lock(mutex_);
  int fd = -1;
  // The lock is released around each 10 ms poll so End can set ending_; an End that comes before
  // any connection stops the accepting.
  while (fd < 0 && !ending_ && std::chrono::steady_clock::now() < give_up) {
    lock.unlock();
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    lock.lock();
  }
  // Without a connection there is nothing to end.
  if (fd < 0) return;
  // wait_until returns false only when give_up passed with ending_ still empty.
  if (!told_.wait_until(lock, give_up, [this] { return ending_.has_value(); })) {
    gave_up_ = true;
    ending_ = Ending::kReset;
  }
  // A shutdown only ends this side's sending; the bytes stay unread until the test ends. Closing
  // with unread bytes resets the connection.
  if (*ending_ == Ending::kShutdown) {
    ::shutdown(fd, SHUT_WR);
    // The socket stays open until the destructor, so the client sees a FIN while its unread bytes
    // stay in place.
    told_.wait(lock, [this] { return finished_; });
  }
  ::close(fd);
}

EndlessReplyPeer::EndlessReplyPeer(std::string head, std::string unit)
    : head_(std::move(head)), unit_(std::move(unit)) {
  listen_fd_ = ListenOnLoopback(port_);
  thread_ = std::thread([this] { Serve(); });
}

EndlessReplyPeer::~EndlessReplyPeer() {
  // Sent or ClientLeft may already have joined the thread.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::int64_t EndlessReplyPeer::Sent() {
  // This blocks until Serve ends, which can take up to the 5 s poll limits.
  if (thread_.joinable()) thread_.join();
  return sent_;
}

bool EndlessReplyPeer::ClientLeft() {
  if (thread_.joinable()) thread_.join();
  return client_left_;
}

void EndlessReplyPeer::Serve() {
  pollfd p{listen_fd_, POLLIN, 0};
  // With no client within 5 s, the thread ends with sent_ at 0.
  if (::poll(&p, 1, 5000) <= 0) return;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string request;
  char buf[4096];
  // Reading the head is best effort; a timeout or close still leads on to sending.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd r{fd, POLLIN, 0};
    if (::poll(&r, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, std::size_t(n));
  }
  std::string pending = head_;
  // Each round first tops pending up to at least 65536 bytes, so sent_ can pass kCapBytes by at
  // most one send.
  while (sent_ < kCapBytes) {
    while (pending.size() < (std::size_t(1) << 16)) pending += unit_;
    // The client's end of the connection (its close sends it even with bytes in flight) shows as
    // the end of what it sends.
    pollfd w{fd, POLLIN | POLLOUT, 0};
    // A client that neither reads nor leaves for that long is as bad as one that reads it all.
    if (::poll(&w, 1, 5000) <= 0) break;
    // Readable with a recv of 0 or an error means the client closed; bytes it does send are read
    // and dropped.
    if ((w.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) {
      client_left_ = true;
      break;
    }
    // Readable with data but not writable: poll again.
    if ((w.revents & POLLOUT) == 0) continue;
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      client_left_ = true;
      break;
    }
    // Only bytes the kernel took are counted and removed from pending.
    sent_ += n;
    pending.erase(0, std::size_t(n));
  }
  ::close(fd);
}

}  // namespace transport::testing
