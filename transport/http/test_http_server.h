// A small HTTP server for the client's tests: it listens on 127.0.0.1 on a free port and serves
// one connection at a time in its own thread, answering each request with what the test's handler
// returns. It records every request and the connection it came on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace transport::testing {

struct HttpRequest {
  std::string request_line;
  std::vector<std::string> headers;  // "Name: value", as received
  std::string body;
  int connection = 0;  // 1 for the first connection accepted

  // The value of the first header with that name (any case); "" when missing.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct HttpReply {
  std::string bytes;         // sent as they are
  bool close_after = false;  // close the connection once sent
  std::string later{};       // sent about 100 ms after bytes (before a close_after)
};

class TestHttpServer {
 public:
  // index: 0 for the first request served.
  using Handler = std::function<HttpReply(const HttpRequest& request, int index)>;

  explicit TestHttpServer(Handler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpRequest> Requests() const;
  int Connections() const { return connections_.load(); }
  // Replies whose `later` bytes were sent (and, with close_after, whose connection was closed).
  int LaterSent() const { return later_sent_.load(); }

  // A reply with a status line, the given header lines and a body with its Content-Length.
  static std::string Reply(const std::string& status, const std::vector<std::string>& headers,
                           const std::string& body, bool with_length = true);

 private:
  void Serve();
  // False when the connection ended before a whole request came.
  bool ReadRequest(int fd, std::string& pending, HttpRequest& request);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> later_sent_{0};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

// A peer that accepts one connection on 127.0.0.1 and never reads from it, with a receive buffer
// kept small so that a sender soon finds no room. It ends the connection when told to, or on its
// own after kGiveUpMs so that a client that cannot be stopped does not hold the test forever.
class SilentPeer {
 public:
  enum class Ending { kShutdown, kReset };  // an orderly close of its side, or a reset
  static constexpr int kGiveUpMs = 5000;

  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Any thread.
  void End(Ending how);
  // True when it ended the connection on its own, because nobody told it to.
  bool GaveUp() const { return gave_up_.load(); }

 private:
  void Serve();

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable told_;
  std::optional<Ending> ending_;
  bool finished_ = false;  // the destructor runs
  std::atomic<bool> gave_up_{false};
  std::thread thread_;
};

// A server that accepts one connection on 127.0.0.1, reads the request's head, sends `head` and
// then `unit` over and over (a filler that never ends the line it is in, or a line or reply that
// comes again and again) until the client goes away or kCapBytes are out; then it closes.
class EndlessReplyPeer {
 public:
  static constexpr std::int64_t kCapBytes = 16 << 20;

  EndlessReplyPeer(std::string head, std::string unit);
  ~EndlessReplyPeer();
  EndlessReplyPeer(const EndlessReplyPeer&) = delete;
  EndlessReplyPeer& operator=(const EndlessReplyPeer&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Once the client is done: the bytes sent, and whether the client ended the connection first.
  std::int64_t Sent();
  bool ClientLeft();

 private:
  void Serve();

  std::string head_;
  std::string unit_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::int64_t sent_ = 0;
  bool client_left_ = false;
  std::thread thread_;
};

}  // namespace transport::testing
