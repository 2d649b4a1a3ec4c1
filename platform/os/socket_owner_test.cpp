// The owner of the far end of real connections on 127.0.0.1 and ::1, through each source and the
// chain; sockets of another user (a child running as nobody), closed ones, and absent ones.
#include "platform/os/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/os/descriptor.h"
#include "platform/testing/client_process.h"
#include "platform/testing/testing.h"

namespace platform {
namespace {

using Source = Status (*)(const TcpEndpoints&, uid_t*);

// Wraps the /proc source to fit the Source type. A default argument is not part of the function
// type, so the three-parameter function cannot be taken as a Source directly.
Status ProcSource(const TcpEndpoints& s, uid_t* uid) { return FindTcpSocketOwnerInProcNet(s, uid); }

struct NamedSource {
  const char* name;
  Source find;
};
// Every source is checked on the same connection, the chain included. The chain uses the real
// sources unless a ScopedSources is in force.
const NamedSource kSources[] = {{"netlink", &FindTcpSocketOwnerByNetlink},
                                {"/proc", &ProcSource},
                                {"chain", &FindTcpSocketOwner}};

using Fd = Descriptor;

// The loopback address of the family (or the any address) with the port; its length.
socklen_t Address(int family, bool any_address, int port, sockaddr_storage* a) {
  *a = {};
  // Port 0 lets bind choose a free port, which Listen then reads back.
  if (family == AF_INET) {
    auto& a4 = reinterpret_cast<sockaddr_in&>(*a);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
    a4.sin_port = htons(static_cast<std::uint16_t>(port));
    return sizeof a4;
  }
  auto& a6 = reinterpret_cast<sockaddr_in6&>(*a);
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = any_address ? in6addr_any : in6addr_loopback;
  a6.sin6_port = htons(static_cast<std::uint16_t>(port));
  return sizeof a6;
}

// A listener on the loopback address of the family (or on every address), on a free port.
int Listen(int family, bool any_address, int* port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a;
  socklen_t len = Address(family, any_address, 0, &a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                  : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
  return fd;
}

// Connects with a blocking connect. On loopback this completes once the listener's backlog takes
// the connection, before any accept.
int ConnectLoopback(int family, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a;
  const socklen_t len = Address(family, false, port, &a);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binding ::1 fails on a machine with no IPv6 loopback. The trial listener is closed when it goes
// out of scope.
bool HasIpv6Loopback() {
  int port = 0;
  const Fd listener(Listen(AF_INET6, false, &port));
  return listener.get() >= 0;
}

// Waits at most `ms` for a pending connection, then returns -1, so a test fails its assertion
// instead of hanging in accept.
int AcceptWithin(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A connection of this process on the loopback address of the family; `ends` are those of the
// client's socket, as the serving side finds them.
struct LoopbackConnection {
  // Each step runs only if the one before it succeeded. `ends` comes from the served side, so its
  // own end is the client's address and port and its peer is the served socket's.
  explicit LoopbackConnection(int family) {
    int port = 0;
    listener.reset(Listen(family, false, &port));
    if (listener.get() >= 0) client.reset(ConnectLoopback(family, port));
    if (client.get() >= 0) served.reset(AcceptWithin(listener.get(), 5000));
    ok = served.get() >= 0 && PeerSocketEndpoints(served.get(), &ends).ok();
  }
  Fd listener, client, served;
  TcpEndpoints ends;
  bool ok = false;
};

// Checks the condition every 2 ms for up to 5 seconds. Returns false on timeout.
bool WaitFor(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// IPv4 is always tested. IPv6 is tested only where ::1 can be bound.
std::vector<int> Families() {
  std::vector<int> families{AF_INET};
  if (HasIpv6Loopback()) families.push_back(AF_INET6);
  return families;
}

const char* FamilyName(int family) { return family == AF_INET ? "IPv4" : "IPv6"; }

TEST(SocketOwnerTest, OwnConnectionIsThisUsersOnEveryFamilyAndSource) {
  if (!HasIpv6Loopback()) std::fprintf(stderr, "no ::1 on this machine: IPv6 rows not run\n");
  for (int family : Families()) {
    LoopbackConnection c(family);
    ASSERT_TRUE(c.ok);
    for (const NamedSource& source : kSources) {
      SCOPED_TRACE(std::string(FamilyName(family)) + " " + source.name);
      // 12345 is a marker: a source that reports Ok without writing the uid fails the comparison
      // whenever the effective uid is not 12345.
      uid_t uid = 12345;
      const Status st = source.find(c.ends, &uid);
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(uid, ::geteuid());
    }
    uid_t uid = 12345;
    ASSERT_TRUE(FindPeerSocketOwner(c.served.get(), &uid).ok());
    EXPECT_EQ(uid, ::geteuid());
  }
}

TEST(SocketOwnerTest, ClientOfAnotherUserIsThatUsers) {
  std::string why;
  const std::optional<uid_t> nobody = pavrix_testing::NobodyUid(&why);
  if (!nobody) GTEST_SKIP() << why;
  for (int family : Families()) {
    SCOPED_TRACE(FamilyName(family));
    int port = 0;
    Fd listener(Listen(family, false, &port));
    ASSERT_GE(listener.get(), 0);
    pavrix_testing::ClientProcess client(nobody, family == AF_INET ? "127.0.0.1" : "::1", port);
    // The accept comes before waiting on the child, so the child's connect is taken from the
    // backlog first. The wait then lasts until the child reports either a connection or a failure.
    Fd served(AcceptWithin(listener.get(), 5000));
    ASSERT_GE(served.get(), 0);
    ASSERT_TRUE(WaitFor([&] {
      client.Poll();
      return client.connected() || !client.failure().empty();
    }));
    ASSERT_TRUE(client.connected()) << client.failure();
    TcpEndpoints ends;
    ASSERT_TRUE(PeerSocketEndpoints(served.get(), &ends).ok());
    for (const NamedSource& source : kSources) {
      SCOPED_TRACE(source.name);
      // Starting at 0 means a match with nobody's uid shows that the source wrote it.
      uid_t uid = 0;
      const Status st = source.find(ends, &uid);
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(uid, *nobody);
    }
  }
}

// A client that closed its socket leaves it to the kernel (FIN_WAIT, then TIME_WAIT), which
// reports such sockets as owned by uid 0: read as root, any user could pass for root by closing
// before the server looks.
TEST(SocketOwnerTest, ClosedClientHasNoOwnerNotRoot) {
  for (int family : Families()) {
    int port = 0;
    Fd listener(Listen(family, false, &port));
    ASSERT_GE(listener.get(), 0);
    Fd client(ConnectLoopback(family, port));
    ASSERT_GE(client.get(), 0);
    // The byte is queued at the served side before the close. The wait below first reads it, and
    // only then can recv return 0 for the FIN. After that, the client's socket is certainly left
    // to the kernel.
    ASSERT_EQ(::send(client.get(), "x", 1, 0), 1);
    client.reset();
    // The connection still waits in the backlog after the client closed, so accept still returns
    // it.
    Fd served(AcceptWithin(listener.get(), 5000));
    ASSERT_GE(served.get(), 0);
    ASSERT_TRUE(WaitFor([&] {
      char buf[4];
      return ::recv(served.get(), buf, sizeof buf, MSG_DONTWAIT) == 0;  // the client's FIN
    }));
    TcpEndpoints ends;
    ASSERT_TRUE(PeerSocketEndpoints(served.get(), &ends).ok());
    for (const NamedSource& source : kSources) {
      SCOPED_TRACE(std::string(FamilyName(family)) + " " + source.name);
      uid_t uid = 12345;
      const Status st = source.find(ends, &uid);
      EXPECT_EQ(st.code(), kErrorInvalidHandle) << st.message();
      // An ownerless socket must leave the uid untouched, never set it to 0.
      EXPECT_EQ(uid, 12345u);
    }
  }
}

TEST(SocketOwnerTest, EndsOfNoLocalSocketAreNotFound) {
  // A listener on every address of the port named as the far end's own: the kernel's look-up
  // falls back to listeners, which must not be taken for the peer.
  int port = 0;
  Fd listener(Listen(AF_INET, true, &port));
  ASSERT_GE(listener.get(), 0);
  TcpEndpoints ends;
  auto& self = reinterpret_cast<sockaddr_in&>(ends.self);
  self.sin_family = AF_INET;
  ::inet_pton(AF_INET, "192.0.2.7", &self.sin_addr);  // a documentation address: never local
  self.sin_port = htons(static_cast<std::uint16_t>(port));
  auto& peer = reinterpret_cast<sockaddr_in&>(ends.peer);
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(1);
  for (const NamedSource& source : kSources) {
    SCOPED_TRACE(source.name);
    uid_t uid = 12345;
    const Status st = source.find(ends, &uid);
    EXPECT_EQ(st.code(), kErrorFileNotFound) << st.message();
    // The message must name the far end in the form the not-found status gives an IPv4 end,
    // address:port.
    EXPECT_NE(st.message().find("192.0.2.7:" + std::to_string(port)), std::string::npos)
        << st.message();
  }
  // An AF_UNIX end is rejected by each source. Since the first answer is neither Ok, ownerless nor
  // not found, the chain returns the fallback's code, kErrorInvalidParameter.
  TcpEndpoints unix_ends;
  unix_ends.self.ss_family = AF_UNIX;
  uid_t uid = 0;
  EXPECT_EQ(FindTcpSocketOwner(unix_ends, &uid).code(), kErrorInvalidParameter);
}

TEST(SocketOwnerTest, MissingProcTablesAreAFailureNotAnAbsentSocket) {
  LoopbackConnection c(AF_INET);
  ASSERT_TRUE(c.ok);
  const TcpEndpoints& ends = c.ends;
  pavrix_testing::TempDir dir;
  uid_t uid = 0;
  // With an empty folder the tcp table cannot be opened. That must surface as a failure naming the
  // path, not as "not found" or "no owner".
  const Status none = FindTcpSocketOwnerInProcNet(ends, &uid, dir.path());
  EXPECT_FALSE(none.ok());
  EXPECT_NE(none.code(), kErrorFileNotFound);
  EXPECT_NE(none.code(), kErrorInvalidHandle);
  EXPECT_NE(none.message().find(dir.path() + "/tcp"), std::string::npos) << none.message();
  // A kernel without IPv6 has no tcp6: the IPv4 table alone answers.
  pavrix_testing::WriteFileBytes(dir.File("tcp"), pavrix_testing::ReadFileBytes("/proc/net/tcp"));
  // Here tcp6 is absent, and the access check's ENOENT skips it for an IPv4 connection.
  ASSERT_TRUE(FindTcpSocketOwnerInProcNet(ends, &uid, dir.path()).ok());
  EXPECT_EQ(uid, ::geteuid());
}

// Stub sources with fixed codes and messages, so the rows below check only how the chain routes
// and joins results.
Status Unavailable(const TcpEndpoints&, uid_t*) { return {kErrorNotSupported, "first: down"}; }
Status Gone(const TcpEndpoints&, uid_t*) { return {kErrorInvalidHandle, "first: held by none"}; }
Status Broken(const TcpEndpoints&, uid_t*) { return {kErrorAccessDenied, "fallback: denied"}; }
Status Absent(const TcpEndpoints&, uid_t*) { return {kErrorFileNotFound, "first: absent"}; }
Status Root(const TcpEndpoints&, uid_t* uid) {
  *uid = 0;
  return Status::Ok();
}

// Restores the previous sources at scope exit. Every swap also clears the chain's record that the
// first source has found a socket.
class ScopedSources {
 public:
  explicit ScopedSources(TcpSocketOwnerSources s) : old_(SetTcpSocketOwnerSourcesForTesting(s)) {}
  ~ScopedSources() { (void)SetTcpSocketOwnerSourcesForTesting(old_); }

 private:
  TcpSocketOwnerSources old_;
};

TEST(SocketOwnerTest, ChainFallsBackAndReportsBothFailures) {
  LoopbackConnection c(AF_INET);
  ASSERT_TRUE(c.ok);
  struct Row {
    const char* name;
    TcpSocketOwnerSources sources;
    int code;
    const char* message_part;
  };
  // Traces: Unavailable fails, so the real /proc source answers Ok with this user. Unavailable
  // then Broken gives the fallback's code and both messages joined by "; ". Gone is returned at
  // once, so Root never runs and the uid stays 12345. Absent is confirmed because the record was
  // cleared, so Broken's status is returned alone.
  const Row rows[] = {
      {"netlink down: /proc answers", {&Unavailable, nullptr}, kErrorSuccess, ""},
      {"both fail", {&Unavailable, &Broken}, kErrorAccessDenied, "first: down; fallback: denied"},
      {"no owner is final", {&Gone, &Root}, kErrorInvalidHandle, "first: held by none"},
      {"not found is confirmed", {&Absent, &Broken}, kErrorAccessDenied, "fallback: denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedSources scoped(row.sources);
    uid_t uid = 12345;
    const Status st = FindPeerSocketOwner(c.served.get(), &uid);
    EXPECT_EQ(st.code(), row.code) << st.message();
    EXPECT_NE(st.message().find(row.message_part), std::string::npos) << st.message();
    EXPECT_EQ(uid, st.ok() ? ::geteuid() : 12345u);
  }
  uid_t uid = 12345;
  // getpeername fails on a listening socket, so FindPeerSocketOwner fails before any source runs.
  EXPECT_FALSE(FindPeerSocketOwner(c.listener.get(), &uid).ok()) << "a listener has no peer";
}

TEST(SocketOwnerTest, NetlinkNotFoundIsFinalOnceNetlinkHasFoundASocket) {
  LoopbackConnection c(AF_INET);
  ASSERT_TRUE(c.ok);
  const TcpEndpoints& ends = c.ends;
  uid_t uid = 0;
  // This direct call goes around the chain, so it does not set the chain's record; the
  // ScopedSources below also clears it.
  if (!FindTcpSocketOwnerByNetlink(ends, &uid).ok()) GTEST_SKIP() << "no socket diagnostics here";
  TcpEndpoints nothing = ends;
  auto& self = reinterpret_cast<sockaddr_in&>(nothing.self);
  ::inet_pton(AF_INET, "192.0.2.7", &self.sin_addr);
  ScopedSources scoped({nullptr, &Broken});
  // Netlink has not yet found a socket through the chain, so its "not found" goes to Broken.
  EXPECT_EQ(FindTcpSocketOwner(nothing, &uid).code(), kErrorAccessDenied) << "confirmed first";
  ASSERT_TRUE(FindTcpSocketOwner(ends, &uid).ok());
  EXPECT_EQ(FindTcpSocketOwner(nothing, &uid).code(), kErrorFileNotFound);
}

}  // namespace
}  // namespace platform
