// A PostgreSQL server that never answers: one that accepts and says nothing, and one that logs
// the session in and then falls silent, its cancel requests unanswered too (a frozen server).
// Every wait here is run on a thread of its own and awaited with a bound, so that a wait that
// never ends fails the case; closing the server then ends it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/connection.h"
#include "platform/db/connection_string.h"
#include "platform/db/error.h"
#include "platform/db/query.h"
#include "platform/testing/testing.h"

namespace platform::db {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Logs every session in (no password asked), then reads what comes and never answers; a cancel
// request is read and its connection left open, as a server that has stopped would leave it.
class MuteAfterLoginServer {
 public:
  MuteAfterLoginServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~MuteAfterLoginServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (int fd : sessions_) ::close(fd);
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  int cancels() const { return cancels_.load(); }

 private:
  static bool ReadFull(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static void Put32(std::string& s, std::uint32_t v) {
    v = htonl(v);
    s.append(reinterpret_cast<const char*>(&v), 4);
  }
  void Serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      sessions_.push_back(fd);
      for (;;) {
        std::uint32_t head[2];
        if (!ReadFull(fd, head, sizeof head)) break;
        const std::uint32_t length = ntohl(head[0]);
        const std::uint32_t code = ntohl(head[1]);
        if (code == 80877103 || code == 80877104) {  // SSL or GSS encryption: refused
          if (::write(fd, "N", 1) != 1) break;
          continue;
        }
        std::vector<char> rest(length > 8 ? length - 8 : 0);
        if (!ReadFull(fd, rest.data(), rest.size())) break;
        if (code == 80877102) {  // a cancel request: never acted on, never closed
          ++cancels_;
          break;
        }
        std::string reply = "R";
        Put32(reply, 8);
        Put32(reply, 0);  // authentication done
        reply += "K";
        Put32(reply, 12);
        Put32(reply, 4242);
        Put32(reply, 1234);
        reply += "Z";
        Put32(reply, 5);
        reply += "I";
        if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
        break;  // logged in: from now on nothing is answered
      }
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> sessions_;
  std::atomic<int> cancels_{0};
};

std::string PostgresAt(int port, const std::string& more = "") {
  return "Provider=PostgreSQL;Host=127.0.0.1;Port=" + std::to_string(port) +
         ";Initial Catalog=parvenkom;User ID=pavrix;SSL Mode=disable" + more;
}

// The outcome of work run on a thread of its own: the text of the DbError it raised ("" when it
// raised none) and how long it took; nullopt when it had not ended within the bound.
struct Outcome {
  std::string error;
  Clock::duration took{};
};
std::optional<Outcome> RunBounded(std::function<void()> work, seconds bound, std::thread& thread) {
  auto done = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> result = done->get_future();
  thread = std::thread([work = std::move(work), done] {
    const Clock::time_point start = Clock::now();
    Outcome o;
    try {
      work();
    } catch (const DbError& e) {
      o.error = e.what();
    }
    o.took = Clock::now() - start;
    done->set_value(o);
  });
  if (result.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// A check that says "stop" once `after` has passed since its first call.
std::function<bool()> StopAfter(milliseconds after) {
  auto first = std::make_shared<std::optional<Clock::time_point>>();
  return [first, after] {
    if (!*first) *first = Clock::now();
    return Clock::now() - **first >= after;
  };
}

TEST(PostgresUnanswered, TheConnectTimeoutDefaultsToABoundAndTheStringSetsIt) {
  const struct {
    const char* more;
    int seconds;
  } cases[] = {{"", 15}, {";Connect Timeout=3", 3}, {";Timeout=0", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.more);
    const ConnectionSettings s = ReadConnectionSettings(PostgresAt(5432, c.more), "", "", false);
    EXPECT_EQ(s.connect_timeout_s, c.seconds);
  }
}

// A server that accepts and never answers: the attempt ends at its Connect Timeout and says so,
// naming the server; with no bound (0) the abandon check ends it.
TEST(PostgresUnanswered, AConnectionAttemptEndsAtItsBoundOrOnTheAbandonCheck) {
  const struct {
    const char* more;
    bool stop;
    const char* error;
    seconds at_least, at_most;
  } cases[] = {
      {";Connect Timeout=1", false,
       "cannot connect to PostgreSQL: the server (127.0.0.1, port @) did not answer within 1 s "
       "(Connect Timeout)",
       seconds(1), seconds(4)},
      {";Connect Timeout=0", true,
       "PostgreSQL: the connection attempt was abandoned because the program is stopping",
       seconds(0), seconds(3)},
      {";Connect Timeout=600", true,
       "PostgreSQL: the connection attempt was abandoned because the program is stopping",
       seconds(0), seconds(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.more);
    std::thread worker;
    std::optional<Outcome> o;
    std::string expected = c.error;
    {
      pavrix_testing::SilentLoopbackListener server;
      if (const auto at = expected.find('@'); at != std::string::npos) {
        expected.replace(at, 1, std::to_string(server.port()));
      }
      const std::string cs = PostgresAt(server.port(), c.more);
      const bool stop = c.stop;
      o = RunBounded(
          [cs, stop] {
            Connection conn(cs);
            if (stop) conn.SetAbandonCheck(StopAfter(milliseconds(300)));
            conn.Open();
          },
          seconds(20), worker);
    }  // the listener closed: an attempt still under way ends
    worker.join();
    ASSERT_TRUE(o.has_value()) << "the attempt did not end";
    EXPECT_EQ(o->error, expected);
    EXPECT_GE(o->took, c.at_least);
    EXPECT_LE(o->took, c.at_most);
  }
}

// A session whose server stops answering in the middle of a statement, cancel requests and all:
// the abandon check still ends the statement, within the bound of a cancelled statement's wait,
// and the session is dropped.
TEST(PostgresUnanswered, AStatementOnAServerThatStoppedAnsweringEndsOnTheAbandonCheck) {
  std::thread worker;
  std::optional<Outcome> o;
  std::atomic<bool> connected{false};
  int cancels = 0;
  {
    MuteAfterLoginServer server;
    const std::string cs = PostgresAt(server.port());
    o = RunBounded(
        [cs, &connected] {
          Connection conn(cs);
          conn.SetAbandonCheck(StopAfter(milliseconds(300)));
          conn.Open();
          connected = true;
          try {
            Query q(conn);
            q.SetSql("select 1");
            q.Open();
          } catch (...) {
            EXPECT_FALSE(conn.Connected());
            throw;
          }
        },
        seconds(30), worker);
    cancels = server.cancels();
  }
  worker.join();
  ASSERT_TRUE(o.has_value()) << "the statement did not end";
  EXPECT_TRUE(connected.load());
  EXPECT_EQ(o->error, "PostgreSQL: the statement was abandoned because the program is stopping");
  EXPECT_LE(o->took, seconds(10));
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace platform::db
