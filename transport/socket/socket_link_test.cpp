// TSocketLink over real sockets on 127.0.0.1, driven by the calling thread's message loop.
#include "transport/socket/socket_link.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/loop.h"
#include "platform/testing/testing.h"
#include "transport/socket/testing/accept_shortage.h"

namespace transport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One error report as OnErrorOccurred delivers it. The defaulted equality lets a test compare a
// whole vector of reports, in order, with one EXPECT_EQ.
struct ErrorReport {
  int socket;
  int error;
  std::string msg;
  bool operator==(const ErrorReport&) const = default;
};

// A component with every event recorded.
struct Recorded {
  // Kept in arrival order, so tests can check the order of events as well as their counts.
  std::vector<std::string> events;  // "read 7", "accept 5", ...
  std::vector<ErrorReport> errors;
  // Each counter goes up before the hook runs, so a hook already sees its own event counted.
  int reads = 0;
  int writes = 0;
  int accepts = 0;
  int connects = 0;
  int closes = 0;
  // An empty hook means count and log only. Record passes the address of these members, and
  // Counting reads the hook at each call, so a test may assign a hook after Record and it still
  // takes effect.
  std::function<void(int)> on_read;
  std::function<void(int)> on_write;
  std::function<void(int)> on_accept;
};

// A handler that counts, logs "<name> <socket>" and runs the hook when there is one.
std::function<void(TComponent&, int)> Counting(Recorded& r, const char* name, int& counter,
                                               const std::function<void(int)>* hook) {
  // Captures the record, counter and hook by reference or pointer. The Recorded object must
  // therefore outlive every handler the component holds.
  return [&r, name, &counter, hook](TComponent&, int s) {
    ++counter;
    r.events.push_back(std::string(name) + " " + std::to_string(s));
    if (hook != nullptr && *hook) (*hook)(s);
  };
}

// Replaces all five event handlers. With with_error_handler false, OnErrorOccurred is left as it
// is, so on a fresh component reports raise. Calling it again reassigns the handlers but keeps the
// earlier log.
void Record(TSocketLink& link, Recorded& r, bool with_error_handler = true) {
  link.OnDataAvailable = Counting(r, "read", r.reads, &r.on_read);
  link.OnDataNeeded = Counting(r, "write", r.writes, &r.on_write);
  link.OnSessionAvailable = Counting(r, "accept", r.accepts, &r.on_accept);
  link.OnSessionConnected = Counting(r, "connect", r.connects, nullptr);
  link.OnSessionClosed = Counting(r, "close", r.closes, nullptr);
  if (with_error_handler) {
    link.OnErrorOccurred = [&r](TComponent&, int s, int e, const std::string& m) {
      r.errors.push_back({s, e, m});
    };
  }
}

// Sizes a buffer of max bytes and returns only the received part. A closed peer (0) and a failure
// (negative) both give an empty string.
std::string Receive(TSocketLink& link, int socket, int max = 65536) {
  std::string buffer(static_cast<std::size_t>(max), '\0');
  const int n = link.SReceive(socket, buffer.data(), max);
  return n > 0 ? buffer.substr(0, static_cast<std::size_t>(n)) : std::string();
}

// SSend overwrites len with the system's count. The result is that count, e.g. 4 for "ping".
int Send(TSocketLink& link, int socket, const std::string& bytes) {
  int len = static_cast<int>(bytes.size());
  return link.SSend(socket, bytes.data(), len);
}

// A plain client socket connected to 127.0.0.1:port (blocking).
int RawConnect(int port) {
  // Connects without the component, so the peer side has no notification state of its own. On
  // failure it closes the socket and returns -1, e.g. for a port that no longer listens.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A socket whose non-blocking connect to 127.0.0.1:port has been started.
int StartConnect(int port) {
  // SOCK_NONBLOCK makes connect return at once while the connection is still in progress, so its
  // result is ignored here. ConnectDone checks the outcome later.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// True when the connect of fd has completed (the system queued it on the server's side).
bool ConnectDone(int fd) {
  // A zero timeout polls without waiting. A failed connect also reports writable, so SO_ERROR must
  // also be 0 for the connect to count as done.
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Both components are created without an owner window. Their events therefore run on the test
// thread, only inside Pump or PumpUntil.
class SocketLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)platform::MessageLoop::Current();  // its descriptors are not the component's
    // The baseline is taken after the loop exists, so the loop's own descriptors never count as a
    // leak.
    fds_before_ = pavrix_testing::OpenFdCount();
  }
  void TearDown() override {
    // The components go first: what they still hold is closed with them.
    server_owner_.reset();
    client_owner_.reset();
    // Gives the loop time to run whatever the destroyed components handed to it before the
    // descriptors are counted.
    Pump(50);
    EXPECT_EQ(pavrix_testing::OpenFdCount(), fds_before_) << "a descriptor was leaked";
  }

  // Runs the loop until done() holds, for at most 5 seconds.
  // The limit only ends a hang: a slow machine or an instrumented build may take long.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // done() is checked before each round, so a condition that already holds returns true without
    // running the loop.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      platform::MessageLoop::Current().RunOnce(10);
    }
    return true;
  }
  // Runs for the whole time even when nothing happens. Tests use it to show that an event does not
  // come.
  void Pump(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) platform::MessageLoop::Current().RunOnce(5);
  }

  // Server listening on a free port of every local address.
  void StartServer() {
    // Port "0" lets the system choose a free port. LocalPort then reads back the one actually
    // bound.
    Record(server_, srv_);
    server_.Port = "0";
    server_.SListen();
    ASSERT_NE(server_.ListenSocket(), -1);
    ASSERT_TRUE(srv_.errors.empty());
    port_ = server_.LocalPort();
    ASSERT_GT(port_, 0);
  }
  // Client connected to the server, and the server's accepted socket.
  void ConnectClient() {
    Record(client_, cli_);
    client_.IPAddr = "127.0.0.1";
    client_.Port = std::to_string(port_);
    // The hook is set before SConnect, so the accept notification that arrives while pumping is
    // accepted at once. accepted_ stays -1 until then.
    srv_.on_accept = [this](int) { accepted_ = server_.Accept(); };
    client_.SConnect();
    ASSERT_NE(client_.CurrentSocket.load(), -1);
    // The client's connect event and the server's Accept can happen in either order, so both are
    // awaited together.
    ASSERT_TRUE(PumpUntil([&] { return cli_.connects == 1 && accepted_ != -1; }));
    ASSERT_TRUE(client_.Connected());
    ASSERT_TRUE(srv_.errors.empty());
    ASSERT_TRUE(cli_.errors.empty());
  }

  int fds_before_ = 0;
  // The components are owned through unique_ptr so TearDown can destroy them before counting
  // descriptors. The references below bind to them only because the owners are declared first.
  std::unique_ptr<TSocketLink> server_owner_ = std::make_unique<TSocketLink>();
  std::unique_ptr<TSocketLink> client_owner_ = std::make_unique<TSocketLink>();
  TSocketLink& server_ = *server_owner_;
  TSocketLink& client_ = *client_owner_;
  Recorded srv_;
  Recorded cli_;
  // Set by StartServer from LocalPort.
  int port_ = 0;
  int accepted_ = -1;
};

TEST_F(SocketLinkTest, CreatedWithNoSocketInAsynchronousMode) {
  TSocketLink link;
  EXPECT_EQ(link.CurrentSocket.load(), -1);
  EXPECT_EQ(link.ListenSocket(), -1);
  EXPECT_FALSE(link.Connected());
  EXPECT_TRUE(link.NonBlocking());
  EXPECT_EQ(link.Timeout.load(), 30);
  EXPECT_EQ(link.MaximumReceiveLength, 8192);
  EXPECT_EQ(link.CompQELHTTP(), nullptr);
}

TEST_F(SocketLinkTest, ConnectAcceptAndExchangeBothWays) {
  StartServer();
  ConnectClient();
  // A connect is followed by one write notification; an accepted socket is told it can write too.
  ASSERT_TRUE(PumpUntil([&] { return cli_.writes == 1 && srv_.writes == 1; }));
  // No read event yet: nothing has been sent, so the client saw exactly these two events.
  EXPECT_EQ(cli_.events,
            (std::vector<std::string>{"connect " + std::to_string(client_.CurrentSocket.load()),
                                      "write " + std::to_string(client_.CurrentSocket.load())}));
  // Accept put the accepted socket into CurrentSocket.
  EXPECT_EQ(server_.CurrentSocket.load(), accepted_);
  EXPECT_EQ(TSocketLink::PeerAddress(accepted_), "127.0.0.1");

  std::string got_by_server;
  // The server answers from inside its read event. CurrentSocket is set first, as the header asks
  // before SReceive.
  srv_.on_read = [&](int s) {
    server_.CurrentSocket = s;
    got_by_server += Receive(server_, s);
    EXPECT_EQ(Send(server_, s, "pong"), 4);
  };
  EXPECT_EQ(Send(client_, client_.CurrentSocket.load(), "ping"), 4);
  std::string got_by_client;
  cli_.on_read = [&](int s) { got_by_client += Receive(client_, s); };
  ASSERT_TRUE(PumpUntil([&] { return got_by_client == "pong"; }));
  EXPECT_EQ(got_by_server, "ping");
  // The handler received everything available, so no second read notification followed.
  EXPECT_EQ(srv_.reads, 1);
  EXPECT_TRUE(srv_.errors.empty());
  EXPECT_TRUE(cli_.errors.empty());

  // Disconnect clears both CurrentSocket and Connected at once, without waiting for the loop.
  client_.Disconnect();
  EXPECT_EQ(client_.CurrentSocket.load(), -1);
  EXPECT_FALSE(client_.Connected());
  // server_.CurrentSocket is still the accepted socket, so this closes the accepted connection.
  server_.Disconnect();
  server_.CancelListen();
  EXPECT_EQ(server_.ListenSocket(), -1);
}

TEST_F(SocketLinkTest, ReadIsToldOnceUntilTheNextReceive) {
  StartServer();
  ConnectClient();
  ASSERT_EQ(Send(client_, client_.CurrentSocket.load(), "abc"), 3);
  ASSERT_TRUE(PumpUntil([&] { return srv_.reads == 1; }));
  ASSERT_EQ(Send(client_, client_.CurrentSocket.load(), "def"), 3);
  // "def" has arrived, but no receive has happened since the first notification, so none follows.
  Pump(100);
  EXPECT_EQ(srv_.reads, 1) << "no second notification before a receive";

  // A receive that leaves data behind is followed by another notification.
  EXPECT_EQ(Receive(server_, accepted_, 2), "ab");
  // Worked case: with "abcdef" pending, a 2-byte receive takes "ab" and leaves "cdef". The receive
  // re-arms the read notification, so a second one comes.
  ASSERT_TRUE(PumpUntil([&] { return srv_.reads == 2; }));
  // DataPending works on CurrentSocket rather than a parameter, so it is set first.
  server_.CurrentSocket = accepted_;
  EXPECT_TRUE(server_.DataPending());
  EXPECT_EQ(Receive(server_, accepted_), "cdef");
  EXPECT_FALSE(server_.DataPending());
  Pump(100);
  // Everything has been read, so no further notification comes.
  EXPECT_EQ(srv_.reads, 2);
  server_.Disconnect();
  client_.Disconnect();
}

TEST_F(SocketLinkTest, PeerCloseIsToldOnceAfterTheDataBeforeIt) {
  StartServer();
  ConnectClient();
  std::string got;
  srv_.on_read = [&](int s) { got += Receive(server_, s); };
  // The close is graceful: bytes queued just before it still arrive.
  ASSERT_EQ(Send(client_, client_.CurrentSocket.load(), "last words"), 10);
  client_.Disconnect();
  // Disconnect came right after the send. The data still arrives first and the close is told once.
  ASSERT_TRUE(PumpUntil([&] { return srv_.closes == 1; }));
  EXPECT_EQ(got, "last words");
  EXPECT_EQ(srv_.events.back(), "close " + std::to_string(accepted_));
  // The close notification clears Connected on the server component as well.
  EXPECT_FALSE(server_.Connected());
  Pump(100);
  EXPECT_EQ(srv_.closes, 1);
  EXPECT_TRUE(srv_.errors.empty());
  // The server side is closed by its user, as always.
  server_.Disconnect();
}

TEST_F(SocketLinkTest, PeerResetIsAnErrorReportNotAClose) {
  StartServer();
  // ConnectClient is not used here because the peer is a raw socket.
  srv_.on_accept = [this](int) { accepted_ = server_.Accept(); };
  const int raw = RawConnect(port_);
  ASSERT_NE(raw, -1);
  ASSERT_TRUE(PumpUntil([&] { return accepted_ != -1; }));
  // Lingering on with a zero time makes close() send a reset instead of an orderly shutdown.
  linger hard{1, 0};
  ASSERT_EQ(setsockopt(raw, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  close(raw);  // a reset, not a close
  ASSERT_TRUE(PumpUntil([&] { return !srv_.errors.empty(); }));
  // The reset is reported with the accepted socket and the 10054 code, and no close event is
  // raised.
  EXPECT_EQ(srv_.errors,
            (std::vector<ErrorReport>{
                {accepted_, 10054, "Conexão desfeita pela outra ponta da comunicação"}}));
  EXPECT_EQ(srv_.closes, 0);
  Pump(50);
  // The extra pumping shows the reset does not produce a second report.
  EXPECT_EQ(srv_.errors.size(), 1u) << "told once";
  server_.Disconnect();
}

TEST_F(SocketLinkTest, NotificationErrorNamesTheEvent) {
  TSocketLink link;
  Recorded r;
  // No error handler is assigned, so the error carried by the notification raises.
  Record(link, r, false);
  // The message is built by hand. Handle 42 was never opened; only the decoding of the message is
  // checked.
  platform::Message m;
  m.msg = kWmSocketNotify;
  m.wParam = 42;
  // Worked value: the high word 10054 and the low word kFdClose (32) give lParam = 10054 * 65536 +
  // 32 = 658898976.
  m.lParam = (10054 << 16) | kFdClose;
  try {
    link.Dispatch(m);
    FAIL() << "no handler: the report raises";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(),
                 "ERRO: Erro 10054 na função FD_CLOSE\r\n"
                 "Conexão desfeita pela outra ponta da comunicação");
  }
  // The failed close never reached OnSessionClosed.
  EXPECT_EQ(r.closes, 0);

  // Without an error: the events by value; FD_CONNECT and FD_CLOSE set and clear Connected.
  m.lParam = kFdConnect;
  link.WMAsyncSelect(m);
  EXPECT_TRUE(link.Connected());
  m.lParam = (10054 << 16) | kFdClose;
  // The handlers are reassigned, now with an error handler. r.events keeps accumulating from the
  // earlier calls.
  Record(link, r, true);
  link.WMAsyncSelect(m);
  EXPECT_TRUE(link.Connected()) << "a reset leaves Connected as it was";
  m.lParam = kFdClose;
  link.WMAsyncSelect(m);
  EXPECT_FALSE(link.Connected());
  // 64 is not one of the six event bits, so it produces neither an event nor a report.
  m.lParam = 64;  // no such event
  link.WMAsyncSelect(m);
  EXPECT_EQ(r.events, (std::vector<std::string>{"connect 42", "close 42"}));
  EXPECT_EQ(
      r.errors,
      (std::vector<ErrorReport>{{42, 10054, "Conexão desfeita pela outra ponta da comunicação"}}));
}

TEST_F(SocketLinkTest, SecondListenOnAPortInUseIsReportedThroughEachRoute) {
  StartServer();
  {
    TSocketLink second;
    Recorded r;
    Record(second, r);
    second.Port = std::to_string(port_);
    // -2 is neither a handle nor -1, so the check below proves the handler ran and saw an open
    // socket.
    int listen_at_report = -2;
    second.OnErrorOccurred = [&](TComponent& sender, int s, int e, const std::string& m) {
      EXPECT_EQ(&sender, &second);
      // Read inside the handler: the listening socket still exists at report time and is closed
      // only afterwards.
      listen_at_report = second.ListenSocket();
      r.errors.push_back({s, e, m});
    };
    second.SListen();
    ASSERT_EQ(r.errors.size(), 1u);
    // The first server holds the port, so bind fails with 10048.
    EXPECT_EQ(r.errors[0].error, 10048);
    EXPECT_EQ(r.errors[0].msg, "Endereço já está em uso");
    EXPECT_EQ(r.errors[0].socket, listen_at_report) << "reported with ListenSocket";
    EXPECT_NE(listen_at_report, -1);
    // It stops there: the socket of the failed listen is closed.
    EXPECT_EQ(second.ListenSocket(), -1);
  }
  {
    TSocketLink second;
    second.Port = std::to_string(port_);
    try {
      second.SListen();
      FAIL() << "no handler: the report raises";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "ERRO: Erro 10048 na função Bind\r\nEndereço já está em uso");
    }
    // The socket of the failed listen is closed here too, even though the report raised.
    EXPECT_EQ(second.ListenSocket(), -1);
  }
}

TEST_F(SocketLinkTest, ListenReportsABadPortWithoutOpeningASocket) {
  struct Case {
    const char* port;
    int error;
  };
  // The cases are an empty port, one above 65535, an unknown service name, a negative number, and
  // a number too large for an int. Each is refused with 10022.
  const Case cases[] = {{"", 10022},
                        {"70000", 10022},
                        {"no-such-service", 10022},
                        {"-1", 10022},
                        {"123456789012", 10022}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    TSocketLink link;
    Recorded r;
    Record(link, r);
    link.Port = c.port;
    // The count must not change: the port is refused before any socket is created, so the report
    // carries socket -1.
    const int before = pavrix_testing::OpenFdCount();
    link.SListen();
    EXPECT_EQ(r.errors, (std::vector<ErrorReport>{{-1, c.error, "Argumento inválido"}}));
    EXPECT_EQ(link.ListenSocket(), -1);
    EXPECT_EQ(pavrix_testing::OpenFdCount(), before);
  }
  // Port is left empty and no handler is assigned, so the raise names SListen.
  TSocketLink link;
  try {
    link.SListen();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "ERRO: Erro 10022 na função SListen\r\nArgumento inválido");
  }
}

TEST_F(SocketLinkTest, ServiceNamePortIsLookedUp) {
  // The lookup reads the system's service table. Without an http entry there, the test cannot run.
  servent* http = getservbyname("http", "tcp");
  if (http == nullptr) GTEST_SKIP() << "no service table entry for http";
  TSocketLink link;
  Recorded r;
  Record(link, r);
  link.Port = "http";
  link.SListen();
  // Port 80 is taken as a port, not as a failed lookup: either it listens there or the bind
  // itself is refused (no privilege, or already in use).
  if (r.errors.empty()) {
    // 80 shows the service name was translated to its port.
    EXPECT_EQ(link.LocalPort(), 80);
    link.CancelListen();
  } else {
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_THAT(r.errors[0].error, ::testing::AnyOf(10013, 10048));
  }
}

TEST_F(SocketLinkTest, ConnectPreChecksReportThenRaise) {
  struct Case {
    const char* addr;
    const char* port;
    int error;
    const char* raised;
  };
  // Each case reports first, with socket -1, and then SConnect raises its own message, which
  // differs from ReportError's format.
  const Case cases[] = {
      {"127.0.0.1", "", 10022, "ERRO: porta TCP não especificada"},
      {"", "80", 10039, "ERRO: Servidor/Endereço IP não informado"},
      // A name the resolver refuses by itself, so no name server is asked.
      {"no..such..host", "80", 11001, "ERRO: Não encontrou servidor no..such..host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raised);
    TSocketLink link;
    Recorded r;
    Record(link, r);
    link.IPAddr = c.addr;
    link.Port = c.port;
    try {
      link.SConnect();
      FAIL() << "expected a raise";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.raised);
    }
    // Exactly one report precedes each raise.
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].socket, -1);
    EXPECT_EQ(r.errors[0].error, c.error);
    EXPECT_EQ(link.CurrentSocket.load(), -1);
  }
  // Without a handler the report raises first.
  TSocketLink link;
  link.IPAddr = "127.0.0.1";
  try {
    link.SConnect();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "ERRO: Erro 10022 na função SConnect\r\nArgumento inválido");
  }
  // A port that is not a number or a service is refused, never taken as port 0.
  Recorded r;
  Record(link, r);
  // 99999 is above 65535. Unlike the empty-port case, no raise follows with a handler assigned, so
  // the call sits outside any try.
  link.Port = "99999";
  link.SConnect();
  EXPECT_EQ(r.errors, (std::vector<ErrorReport>{{-1, 10022, "Argumento inválido"}}));
  EXPECT_EQ(link.CurrentSocket.load(), -1);
}

TEST_F(SocketLinkTest, RefusedConnectIsToldWithItsError) {
  // A port nobody listens on: take a free one and close it again.
  int free_port = 0;
  {
    // Listening on "0" and cancelling again leaves a port that nothing listens on.
    TSocketLink probe;
    probe.Port = "0";
    probe.SListen();
    free_port = probe.LocalPort();
    probe.CancelListen();
  }
  Record(client_, cli_);
  // A host name rather than a dotted address, so SConnect resolves it first.
  client_.IPAddr = "localhost";
  client_.Port = std::to_string(free_port);
  const int fds_before_connect = pavrix_testing::OpenFdCount();
  client_.SConnect();
  const int socket = client_.CurrentSocket.load();
  // In asynchronous mode the refusal arrives as an error report of the connect notification. It
  // carries the socket SConnect created and code 10061.
  ASSERT_TRUE(PumpUntil([&] { return !cli_.errors.empty(); }));
  EXPECT_EQ(cli_.errors[0], (ErrorReport{socket, 10061, "Conexão recusada"}));
  EXPECT_EQ(cli_.connects, 0);
  EXPECT_FALSE(client_.Connected());
  // A new connect releases the failed socket.
  client_.SConnect();
  ASSERT_TRUE(PumpUntil([&] { return cli_.errors.size() == 2; }));
  EXPECT_EQ(pavrix_testing::OpenFdCount(), fds_before_connect + 1);
  // Closing the second socket brings the count back to the baseline.
  client_.Disconnect();
  EXPECT_EQ(pavrix_testing::OpenFdCount(), fds_before_connect);
}

TEST_F(SocketLinkTest, ListenAgainReplacesTheFormerListeningSocket) {
  StartServer();
  const int first_port = port_;
  const int fds_listening = pavrix_testing::OpenFdCount();
  // Listening again opens a new socket and closes the former one, so the descriptor count is
  // unchanged.
  server_.SListen();
  EXPECT_TRUE(srv_.errors.empty());
  EXPECT_EQ(pavrix_testing::OpenFdCount(), fds_listening);
  EXPECT_NE(server_.LocalPort(), first_port);
  // Connecting to the former port is refused, which proves that socket was closed.
  EXPECT_EQ(RawConnect(first_port), -1) << "the former port no longer listens";
}

TEST_F(SocketLinkTest, SocketMinusOneSendsAndReceivesNothing) {
  TSocketLink link;
  char buffer[100] = {};
  int len = 100;
  EXPECT_EQ(link.SSend(-1, buffer, len), 0);
  // Socket -1 leaves Len untouched.
  EXPECT_EQ(len, 100);
  EXPECT_EQ(link.SReceive(-1, buffer, len), -1);
  // CurrentSocket is -1, so there is nothing to read.
  EXPECT_FALSE(link.DataPending());
  // Nothing to close: no report, no raise.
  link.Disconnect();
  link.CancelListen();
}

TEST_F(SocketLinkTest, WouldBlockIsReportedOnAcceptedSocketsOnly) {
  StartServer();
  ConnectClient();
  // Fill both directions until the system takes no more.
  const std::string chunk(65536, 'x');
  // Each try offers 64 KiB, and the loop stops at the first negative SSend. len then holds that
  // negative count.
  int len = 0;
  for (int i = 0; i < 2000; ++i) {
    len = static_cast<int>(chunk.size());
    if (client_.SSend(client_.CurrentSocket.load(), chunk.data(), len) < 0) break;
  }
  EXPECT_EQ(len, -1);
  // A would-block on the connected client is not reported; a write notification follows later
  // instead. The accepted socket below does get a 10035 report.
  EXPECT_TRUE(cli_.errors.empty()) << "a connected client is not told of 10035";
  for (int i = 0; i < 2000; ++i) {
    len = static_cast<int>(chunk.size());
    if (server_.SSend(accepted_, chunk.data(), len) < 0) break;
  }
  // Only one report, because the loop stops at the first failure.
  ASSERT_EQ(srv_.errors.size(), 1u);
  EXPECT_EQ(srv_.errors[0].error, 10035);
  EXPECT_EQ(srv_.errors[0].msg, "Operação irá bloquear");

  // Once the peer reads, the blocked sender is told it can write again.
  const int writes_before = cli_.writes;
  // Each receive re-arms the read notification, so the server keeps draining until the client can
  // write again.
  srv_.on_read = [&](int s) { (void)Receive(server_, s); };
  ASSERT_TRUE(PumpUntil([&] { return cli_.writes == writes_before + 1; }));
  server_.Disconnect();
  client_.Disconnect();
}

TEST_F(SocketLinkTest, LargeTransferArrivesWholeAndInOrder) {
  StartServer();
  ConnectClient();
  // Worked size: 6 * 1024 * 1024 = 6291456 bytes.
  std::string payload(6 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // Period 251 against the byte's 256 makes a shifted or repeated block differ. For example, i =
    // 251 gives (1757 + 1) & 0xFF = 222, not 0.
    payload[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  }
  std::size_t offset = 0;
  // Sends at most 1 MiB per call and advances by the count SSend wrote back into len, so partial
  // sends are handled. On a would-block it returns, and the write notification that follows calls
  // it again. Once everything is sent it disconnects gracefully.
  auto push = [&] {
    while (offset < payload.size()) {
      int len = static_cast<int>(std::min<std::size_t>(payload.size() - offset, 1 << 20));
      if (client_.SSend(client_.CurrentSocket.load(), payload.data() + offset, len) < 0) return;
      offset += static_cast<std::size_t>(len);
    }
    client_.Disconnect();
  };
  cli_.on_write = [&](int) { push(); };
  push();
  std::string got;
  srv_.on_read = [&](int s) {
    // 16 KiB per read event. Each receive re-arms the read notification for the rest.
    char buffer[16384];
    const int n = server_.SReceive(s, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  };
  ASSERT_TRUE(PumpUntil([&] { return srv_.closes == 1; }));
  EXPECT_EQ(got.size(), payload.size());
  // EXPECT_TRUE on the comparison keeps a failure from printing two 6 MiB strings.
  EXPECT_TRUE(got == payload) << "bytes out of order or changed";
  EXPECT_TRUE(cli_.errors.empty());
  EXPECT_TRUE(srv_.errors.empty());
  server_.Disconnect();
}

TEST_F(SocketLinkTest, ManyConnectionsAcceptedAndClosedLeaveNoDescriptor) {
  StartServer();
  std::vector<int> accepted;
  srv_.on_accept = [&](int) { accepted.push_back(server_.Accept()); };
  // Forty separate client components, one socket each.
  std::vector<std::unique_ptr<TSocketLink>> clients;
  int connected = 0;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<TSocketLink>();
    c->IPAddr = "127.0.0.1";
    c->Port = std::to_string(port_);
    c->OnSessionConnected = [&](TComponent&, int) { ++connected; };
    c->SConnect();
    clients.push_back(std::move(c));
    // One at a time, so the small backlog never drops a connection attempt.
    ASSERT_TRUE(PumpUntil([&] { return connected == i + 1 && accepted.size() == clients.size(); }));
  }
  // Each client's graceful close reaches the server as one close event per accepted socket.
  for (auto& c : clients) c->Disconnect();
  ASSERT_TRUE(PumpUntil([&] { return srv_.closes == 40; }));
  // The component's own accepted sockets are closed the way the header requires: CurrentSocket
  // first, then Disconnect.
  for (int s : accepted) {
    server_.CurrentSocket = s;
    server_.Disconnect();
  }
  clients.clear();
  server_.CancelListen();
  EXPECT_TRUE(srv_.errors.empty());
}

TEST_F(SocketLinkTest, ABurstOfConnectionsIsQueuedWhileTheServerIsBusy) {
  StartServer();
  // The loop does not run: nothing is accepted, so every connection must wait in the queue.
  std::vector<int> clients;
  // SListen asks for the longest listen queue, so all 50 attempts complete even though nothing is
  // accepted.
  for (int i = 0; i < 50; ++i) clients.push_back(StartConnect(port_));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t done = 0;
  // Polls every 5 ms for up to 5 seconds, counting the connects that have completed.
  while (done < clients.size() && std::chrono::steady_clock::now() < end) {
    done = static_cast<std::size_t>(std::count_if(clients.begin(), clients.end(), ConnectDone));
    if (done < clients.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(done, clients.size());
  // The test closes its own raw sockets. The server never accepted them.
  for (int fd : clients) close(fd);
  server_.CancelListen();
}

// Out of descriptors, a pending connection cannot be accepted; accepting again at once would
// only fail again. The accept notification rests a while between tries, and accepting resumes
// once descriptors are freed.
TEST_F(SocketLinkTest, OutOfDescriptorsAcceptingRestsInsteadOfSpinningAndResumes) {
  StartServer();
  std::vector<int> accepted;
  // Under the shortage Accept returns -1, so only successful accepts are kept.
  srv_.on_accept = [&](int) {
    const int s = server_.Accept();
    if (s >= 0) accepted.push_back(s);
  };
  // While it lasts, accepts fail as out of descriptors (10024 in the expected report). Calls
  // counts the tries.
  transport_testing::AcceptShortage shortage;
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(RawConnect(port_));
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < end) platform::MessageLoop::Current().RunOnce(5);
  // A try every 100 ms, give or take, where a spinning loop makes thousands.
  EXPECT_GE(shortage.Calls(), 1);
  // About 5 tries fit into 500 ms at one per pause. 20 leaves room while staying far below a
  // spinning loop.
  EXPECT_LE(shortage.Calls(), 20);
  // Each accept event makes exactly one Accept call, so the two counts match.
  EXPECT_EQ(srv_.accepts, shortage.Calls());
  EXPECT_TRUE(accepted.empty());
  ASSERT_FALSE(srv_.errors.empty());
  // The failed Accept is reported with socket -1.
  EXPECT_EQ(srv_.errors.front(), (ErrorReport{-1, 10024, "Muitos arquivos aberto"}));

  // Ending the shortage lets the paused notification come back and accept all three queued
  // connections.
  shortage.Release();
  ASSERT_TRUE(PumpUntil([&] { return accepted.size() == clients.size(); }));
  for (int fd : clients) close(fd);
  for (int s : accepted) {
    server_.CurrentSocket = s;
    server_.Disconnect();
  }
  server_.CancelListen();
}

TEST_F(SocketLinkTest, DestroyingTheComponentClosesWhatItHolds) {
  {
    // Neither Disconnect nor CancelListen is called. The destructors must close the listening,
    // accepted and client sockets.
    TSocketLink server;
    TSocketLink client;
    server.Port = "0";
    server.SListen();
    int accepted = -1;
    server.OnSessionAvailable = [&](TComponent&, int) { accepted = server.Accept(); };
    client.IPAddr = "127.0.0.1";
    client.Port = std::to_string(server.LocalPort());
    client.SConnect();
    ASSERT_TRUE(PumpUntil([&] { return client.Connected() && accepted != -1; }));
  }
  // TearDown counts the descriptors.
}

TEST_F(SocketLinkTest, SendAndDisconnectFromAnotherThread) {
  StartServer();
  ConnectClient();
  std::string got;
  cli_.on_read = [&](int s) { got += Receive(client_, s); };
  // Set before the worker starts; starting the thread orders this write before the worker's reads.
  server_.CurrentSocket = accepted_;
  std::thread worker([&] {
    EXPECT_EQ(Send(server_, accepted_, "from a worker"), 13);
    server_.Disconnect();
  });
  // The loop is not pumped while the worker runs, so no event runs until after the join.
  worker.join();
  // The Disconnect made on the worker cleared the shared CurrentSocket.
  EXPECT_EQ(server_.CurrentSocket.load(), -1);
  ASSERT_TRUE(PumpUntil([&] { return cli_.closes == 1; }));
  EXPECT_EQ(got, "from a worker");
  EXPECT_TRUE(srv_.errors.empty());
  client_.Disconnect();
}

TEST_F(SocketLinkTest, ReceiveFromAnotherThreadRearmsTheReadNotification) {
  StartServer();
  ConnectClient();
  ASSERT_EQ(Send(client_, client_.CurrentSocket.load(), "one"), 3);
  ASSERT_TRUE(PumpUntil([&] { return srv_.reads == 1; }));
  std::string got;
  // The receive made on the worker re-arms the read notification, which later runs on the test
  // thread's loop.
  std::thread worker([&] { got = Receive(server_, accepted_); });
  worker.join();
  EXPECT_EQ(got, "one");
  ASSERT_EQ(Send(client_, client_.CurrentSocket.load(), "two"), 3);
  // This second notification comes only because of that receive.
  ASSERT_TRUE(PumpUntil([&] { return srv_.reads == 2; }));
  server_.Disconnect();
  client_.Disconnect();
}

TEST_F(SocketLinkTest, BlockingModeConnectsAcceptsAndExchanges) {
  // Set before any socket is created, since the mode applies to the next socket created or
  // accepted.
  server_.SetNonBlocking(false);
  client_.SetNonBlocking(false);
  Record(server_, srv_);
  Record(client_, cli_);
  server_.Port = "0";
  server_.SListen();
  client_.IPAddr = "127.0.0.1";
  client_.Port = std::to_string(server_.LocalPort());
  // The system completes the connect from the listen queue, so Connected holds before the server
  // accepts.
  client_.SConnect();
  EXPECT_TRUE(client_.Connected());
  const int accepted = server_.Accept();
  ASSERT_NE(accepted, -1);
  EXPECT_EQ(Send(client_, client_.CurrentSocket.load(), "hello"), 5);
  // Accept set server_.CurrentSocket to the accepted socket, which is what DataPending checks.
  EXPECT_TRUE(server_.DataPending());
  EXPECT_EQ(Receive(server_, accepted), "hello");
  EXPECT_TRUE(srv_.events.empty()) << "no notifications in blocking mode";
  EXPECT_TRUE(cli_.events.empty());
  client_.Disconnect();
  // After the peer's close, SReceive returns 0, which Receive turns into an empty string.
  EXPECT_EQ(Receive(server_, accepted), "");
  server_.Disconnect();
  server_.CancelListen();
  EXPECT_TRUE(srv_.errors.empty());
  EXPECT_TRUE(cli_.errors.empty());
}

TEST_F(SocketLinkTest, BlockingCallTimesOut) {
  server_.SetNonBlocking(false);
  server_.Timeout = 1;
  Record(server_, srv_);
  server_.Port = "0";
  server_.SListen();
  // The raw client never sends, so the receive waits out the one-second limit.
  const int raw = RawConnect(server_.LocalPort());
  ASSERT_NE(raw, -1);
  const int accepted = server_.Accept();
  ASSERT_NE(accepted, -1);

  const auto start = std::chrono::steady_clock::now();
  char buffer[16];
  // 900 ms rather than 1000 allows for timer granularity.
  EXPECT_EQ(server_.SReceive(accepted, buffer, sizeof buffer), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // The time-out first, then the cancelled call's own failure.
  EXPECT_EQ(srv_.errors,
            (std::vector<ErrorReport>{{accepted, 10060, "Blocking call timed out"},
                                      {accepted, 10004, "Chamada ao sistema interrompida"}}));

  // DataPending waits one second of its own and leaves Timeout alone.
  server_.Timeout = 7;
  server_.OnErrorOccurred = nullptr;
  EXPECT_FALSE(server_.DataPending());
  EXPECT_EQ(server_.Timeout.load(), 7);

  // The raised time-out has no "ERRO:" prefix and no function name, unlike ReportError's format.
  server_.Timeout = 1;
  try {
    (void)server_.SReceive(accepted, buffer, sizeof buffer);
    FAIL() << "no handler: the time-out raises";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(),
                 "Erro 10060\r\nTempo de espera longo para chamada blocante"
                 " - WINSOCK - CHAMADA CANCELADA");
  }
  close(raw);
  server_.Disconnect();
  server_.CancelListen();
}

TEST_F(SocketLinkTest, BlockingSendStopsWhenTheTimeRunsOut) {
  server_.SetNonBlocking(false);
  server_.Timeout = 1;
  Record(server_, srv_);
  server_.Port = "0";
  server_.SListen();
  const int raw = RawConnect(server_.LocalPort());  // never reads
  ASSERT_NE(raw, -1);
  const int accepted = server_.Accept();
  ASSERT_NE(accepted, -1);
  // Worked size: 64 * 1024 * 1024 = 67108864 bytes, more than a peer that never reads can take
  // into its buffers.
  const std::string big(64 * 1024 * 1024, 'b');
  int len = static_cast<int>(big.size());
  const int sent = server_.SSend(accepted, big.data(), len);
  // What the system took counts as sent; the rest is left to the caller.
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(big.size()));
  EXPECT_EQ(len, sent);
  // Only the time-out is reported. Unlike the timed-out receive, no 10004 follows.
  EXPECT_EQ(srv_.errors, (std::vector<ErrorReport>{{accepted, 10060, "Blocking call timed out"}}));
  close(raw);
}

TEST_F(SocketLinkTest, BlockingConnectTimesOutAndReleasesItsSocket) {
  // A listener whose queue is full: the system leaves further connection attempts unanswered.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // a has a zero port, so bind lets the system choose one, and getsockname reads it back.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // This connection fills the zero-length queue and is never accepted.
  const int filler = RawConnect(ntohs(a.sin_port));
  ASSERT_NE(filler, -1);

  client_.SetNonBlocking(false);
  client_.Timeout = 1;
  Record(client_, cli_);
  client_.IPAddr = "127.0.0.1";
  client_.Port = std::to_string(ntohs(a.sin_port));
  const int fds_before_connect = pavrix_testing::OpenFdCount();
  client_.SConnect();
  // Like the receive, the connect reports 10060 and then 10004 with the same socket. The socket is
  // then closed, as the count check below shows.
  ASSERT_EQ(cli_.errors.size(), 2u);
  EXPECT_EQ(cli_.errors[0].error, 10060);
  EXPECT_EQ(cli_.errors[0].msg, "Blocking call timed out");
  EXPECT_EQ(cli_.errors[1].error, 10004);
  EXPECT_EQ(cli_.errors[1].socket, cli_.errors[0].socket);
  EXPECT_FALSE(client_.Connected());
  EXPECT_EQ(client_.CurrentSocket.load(), -1);
  EXPECT_EQ(pavrix_testing::OpenFdCount(), fds_before_connect);
  close(filler);
  close(listener);
}

TEST_F(SocketLinkTest, EventsRunOnTheOwnerWindowsThread) {
  // Hands the window pointer over once it exists on the owner thread. The window lives there until
  // that thread ends.
  std::promise<platform::Window*> ready;
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    platform::Window window("SocketLinkOwner");
    ready.set_value(&window);
    while (!stop) platform::MessageLoop::Current().RunOnce(5);
    // What the component handed over on its way out.
    platform::MessageLoop::Current().ProcessMessages();
  });
  platform::Window* window = ready.get_future().get();
  {
    TSocketLink link(window);
    // Atomic because it is written on the owner thread and read on the test thread.
    std::atomic<int> accepted{-1};
    std::thread::id event_thread;
    link.OnSessionAvailable = [&](TComponent&, int) {
      // Written before the atomic store to accepted, so the test thread may read it once it sees
      // accepted set.
      event_thread = std::this_thread::get_id();
      accepted = link.Accept();
    };
    link.Port = "0";
    link.SListen();
    ASSERT_GT(link.LocalPort(), 0);
    const int raw = RawConnect(link.LocalPort());
    ASSERT_NE(raw, -1);
    // The test thread never pumps; it only waits up to about 5 seconds for the owner thread's
    // accept.
    for (int i = 0; i < 5000 && accepted == -1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(accepted.load(), -1);
    EXPECT_EQ(event_thread, owner.get_id());
    // Closing the raw socket here lets the link's destruction at the end of the block hand the
    // closing of its watched socket to the owner thread.
    close(raw);
  }
  // Set only after the link is gone, so the owner loop is still running while the destructor hands
  // work to it.
  stop = true;
  owner.join();
}

// A stand-in for the HTTP client's side of the link.
class FakeHttpClient : public TComponent, public SocketLinkClient {
 public:
  void SocketConnected(TSocketLink&, int s) override { calls.push_back("connected " + Id(s)); }
  void SocketDataNeeded(TSocketLink&, int s) override { calls.push_back("needed " + Id(s)); }
  // Receiving inside the event consumes the bytes and re-arms the read notification.
  void SocketDataAvailable(TSocketLink& link, int s) override {
    calls.push_back("available " + Id(s));
    char buffer[64];
    (void)link.SReceive(s, buffer, sizeof buffer);
  }
  void SocketError(TSocketLink&, int s, int e, const std::string& m) override {
    calls.push_back("error " + Id(s) + " " + std::to_string(e) + " " + m);
  }
  void SocketClosed(TSocketLink&, int s) override { calls.push_back("closed " + Id(s)); }
  TSocketLink* LinkedSocketLink() const override { return link_; }
  // The same value returns at once. If the component calls this setter back with the link just
  // stored, that early return ends the exchange.
  void SetCompSocketLink(TSocketLink* link) override {
    if (link == link_) return;
    if (link == nullptr) {
      // old is non-null here: null with null already returned above. Clearing link_ first makes a
      // call back with nullptr return at the equality check.
      TSocketLink* old = link_;
      link_ = nullptr;
      if (old->CompQELHTTP() == this) old->SetCompQELHTTP(nullptr);
      return;
    }
    link_ = link;
    link->SetCompQELHTTP(this);
  }
  // Maps the socket under test to "S", so expected strings do not depend on the handle number.
  std::string Id(int s) const { return s == socket ? "S" : std::to_string(s); }

  std::vector<std::string> calls;
  // -2 matches no handle, not even -1, until the test sets it.
  int socket = -2;

 private:
  TSocketLink* link_ = nullptr;
};

TEST_F(SocketLinkTest, LinkedHttpClientGetsTheEventsInsteadOfTheComponent) {
  StartServer();
  FakeHttpClient http;
  Record(client_, cli_);
  // Linking from the component's side must also set the client's field, as checked next.
  client_.SetCompQELHTTP(&http);
  EXPECT_EQ(http.LinkedSocketLink(), &client_) << "both sides name each other";
  client_.IPAddr = "127.0.0.1";
  client_.Port = std::to_string(port_);
  srv_.on_accept = [this](int) { accepted_ = server_.Accept(); };
  client_.SConnect();
  // No events run before pumping, so setting the socket after SConnect misses none.
  http.socket = client_.CurrentSocket.load();
  // "connected" and then "needed": a connect is followed by one write notification.
  ASSERT_TRUE(PumpUntil([&] { return http.calls.size() >= 2 && accepted_ != -1; }));
  EXPECT_TRUE(client_.Connected());
  ASSERT_EQ(Send(server_, accepted_, "reply"), 5);
  ASSERT_TRUE(PumpUntil([&] { return http.calls.size() >= 3; }));
  // With a client linked, the report goes to SocketError instead of OnErrorOccurred, and nothing
  // raises.
  client_.ReportError(http.socket, "SReceive", 10054);
  // server_.CurrentSocket is the accepted socket, so the client's loop sees a close, which reaches
  // SocketClosed.
  server_.Disconnect();
  ASSERT_TRUE(PumpUntil([&] { return http.calls.size() >= 5; }));
  EXPECT_THAT(
      http.calls,
      ElementsAre("connected S", "needed S", "available S",
                  "error S 10054 Conexão desfeita pela outra ponta da comunicação", "closed S"));
  // While linked, the component's own handlers saw nothing.
  EXPECT_TRUE(cli_.events.empty());
  EXPECT_TRUE(cli_.errors.empty());

  // Unlinking from either side clears both.
  http.SetCompSocketLink(nullptr);
  // Unlinking from the client's side cleared the component's pointer too.
  EXPECT_EQ(client_.CompQELHTTP(), nullptr);
  client_.SetCompQELHTTP(&http);
  // Unlinking from the component's side clears the client's field.
  client_.SetCompQELHTTP(nullptr);
  EXPECT_EQ(http.LinkedSocketLink(), nullptr);
  client_.Disconnect();
}

TEST_F(SocketLinkTest, ErrorTextIsCutTo256Characters) {
  TSocketLink link;
  // 300 characters push the text past the 256-character cut.
  const std::string function(300, 'f');
  try {
    link.ReportError(-1, function, 10061);
    FAIL();
  } catch (const Exception& e) {
    // The remaining f's and the error text fall past the cut. The "ERRO: " prefix stays outside
    // the 256.
    const std::string what = e.what();
    // rfind from position 0 tests only for the prefix.
    EXPECT_EQ(what.rfind("ERRO: Erro 10061 na função fff", 0), 0u);
    // 256 characters; "ç" and "ã" take two bytes each.
    EXPECT_EQ(what.size(), std::string("ERRO: ").size() + 256 + 2);
  }
}

TEST_F(SocketLinkTest, LocalHostNameIsTheSystemsName) {
  TSocketLink link;
  char expected[256] = {};
  ASSERT_EQ(gethostname(expected, sizeof expected), 0);
  // GetLocalHostName gives at most 127 characters. A 200-character host name would come back as
  // its first 127.
  EXPECT_EQ(link.GetLocalHostName(), std::string(expected).substr(0, 127));
}

}  // namespace
}  // namespace transport
