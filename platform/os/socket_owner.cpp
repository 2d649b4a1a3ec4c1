// Sections: endpoints in one comparable form, the netlink source, the /proc source, the chain.
#include "platform/os/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "platform/os/descriptor.h"
#include "platform/os/sys_calls.h"

namespace platform {
namespace {

// An endpoint as 16 address bytes (IPv4 in its mapped form ::ffff:a.b.c.d) and a host-order port.
struct Endpoint {
  unsigned char address[16] = {};
  unsigned port = 0;
  bool operator==(const Endpoint& o) const {
    return port == o.port && std::memcmp(address, o.address, 16) == 0;
  }
};

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool IsMapped(const Endpoint& e) { return std::memcmp(e.address, kMappedPrefix, 12) == 0; }

void SetV4(Endpoint* e, const void* four_bytes) {
  std::memcpy(e->address, kMappedPrefix, 12);
  std::memcpy(e->address + 12, four_bytes, 4);
}

bool ToEndpoint(const sockaddr_storage& s, Endpoint* e) {
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    SetV4(e, &a.sin_addr);
    e->port = ntohs(a.sin_port);
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    std::memcpy(e->address, &a.sin6_addr, 16);
    e->port = ntohs(a.sin6_port);
    return true;
  }
  return false;
}

Status ToEndpoints(const TcpEndpoints& s, Endpoint* self, Endpoint* peer) {
  if (ToEndpoint(s.self, self) && ToEndpoint(s.peer, peer)) return Status::Ok();
  return {kErrorInvalidParameter, "socket owner: the endpoints are not IPv4 or IPv6 addresses"};
}

std::string Describe(const Endpoint& e) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (IsMapped(e)) {
    inet_ntop(AF_INET, e.address + 12, text, sizeof text);
    return std::string(text) + ":" + std::to_string(e.port);
  }
  inet_ntop(AF_INET6, e.address, text, sizeof text);
  std::string described = "[";
  described += text;
  described += "]:";
  described += std::to_string(e.port);
  return described;
}

Status NotFound(const Endpoint& self, const Endpoint& peer, const char* where) {
  return {kErrorFileNotFound, std::string("socket owner (") + where + "): no socket " +
                                  Describe(self) + " -> " + Describe(peer) + " on this machine"};
}

Status Ownerless(const Endpoint& self, const Endpoint& peer, const char* where) {
  return {kErrorInvalidHandle, std::string("socket owner (") + where + "): socket " +
                                   Describe(self) + " -> " + Describe(peer) +
                                   " is held by no process"};
}

// ---- Netlink: one exact look-up (no dump) of the socket whose own end is `self` ----

constexpr int kNetlinkAnswerMs = 250;

void FillId(inet_diag_sockid* id, const Endpoint& self, const Endpoint& peer, bool v4) {
  id->idiag_sport = htons(static_cast<std::uint16_t>(self.port));
  id->idiag_dport = htons(static_cast<std::uint16_t>(peer.port));
  if (v4) {
    std::memcpy(id->idiag_src, self.address + 12, 4);
    std::memcpy(id->idiag_dst, peer.address + 12, 4);
  } else {
    std::memcpy(id->idiag_src, self.address, 16);
    std::memcpy(id->idiag_dst, peer.address, 16);
  }
  id->idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id->idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

// The endpoints the kernel reports, in the comparable form.
void IdEndpoints(const inet_diag_msg& m, Endpoint* self, Endpoint* peer) {
  if (m.idiag_family == AF_INET) {
    SetV4(self, m.id.idiag_src);
    SetV4(peer, m.id.idiag_dst);
  } else {
    std::memcpy(self->address, m.id.idiag_src, 16);
    std::memcpy(peer->address, m.id.idiag_dst, 16);
  }
  self->port = ntohs(m.id.idiag_sport);
  peer->port = ntohs(m.id.idiag_dport);
}

Status NetlinkError(const std::string& what, int err) {
  return Status::FromErrno("socket owner (netlink): " + what, err);
}

// One netlink socket per thread, kept between look-ups; dropped after a failure.
struct NetlinkSocket {
  Descriptor fd;
  std::uint32_t sequence = 0;
  Status Fail(const std::string& what, int err) {
    fd.reset();
    return NetlinkError(what, err);
  }
};

NetlinkSocket& ThreadNetlinkSocket() {
  thread_local NetlinkSocket socket;
  return socket;
}

// The kernel's answer to request `sequence`, in `buffer`; nullopt when the datagram answers an
// earlier request (one that gave up waiting).
std::optional<Status> ReadAnswer(char* buffer, int left, std::uint32_t sequence,
                                 const Endpoint& self, const Endpoint& peer, uid_t* uid) {
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != sequence) return std::nullopt;
    if (h->nlmsg_type == NLMSG_DONE) break;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err == ENOENT) return NotFound(self, peer, "netlink");
      return NetlinkError("look-up", err);
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    Endpoint found_self, found_peer;
    IdEndpoints(*m, &found_self, &found_peer);
    // With no connection of these ends the kernel may answer with a listener on self's port.
    if (!(found_self == self) || !(found_peer == peer)) return NotFound(self, peer, "netlink");
    // TIME_WAIT and orphaned sockets come with inode 0 (and uid 0): nobody holds them.
    if (m->idiag_inode == 0) return Ownerless(self, peer, "netlink");
    *uid = static_cast<uid_t>(m->idiag_uid);
    return Status::Ok();
  }
  return Status(kErrorInvalidData, "socket owner (netlink): the kernel's answer holds no socket");
}

// ---- /proc/net/tcp and tcp6 ----

// An address column: 8 (IPv4) or 32 (IPv6) hex digits, each group of 8 the 32-bit word as the
// kernel holds it in memory, so the word's native bytes are the address's bytes.
bool ParseProcAddress(const char* hex, Endpoint* e) {
  const std::size_t digits = std::strlen(hex);
  if (digits != 8 && digits != 32) return false;
  unsigned char bytes[16];
  for (std::size_t w = 0; w < digits / 8; ++w) {
    char group[9];
    std::memcpy(group, hex + w * 8, 8);
    group[8] = '\0';
    char* end = nullptr;
    const std::uint32_t word = static_cast<std::uint32_t>(std::strtoul(group, &end, 16));
    if (end != group + 8) return false;
    std::memcpy(bytes + w * 4, &word, 4);
  }
  if (digits == 8) {
    SetV4(e, bytes);
  } else {
    std::memcpy(e->address, bytes, 16);
  }
  return true;
}

enum class ProcMatch { kNone, kOwned, kOwnerless };

// One table's line for the socket, if any.
Status SearchProcTable(const std::string& path, const Endpoint& self, const Endpoint& peer,
                       ProcMatch* match, uid_t* uid) {
  std::ifstream in(path);
  // Never "not found": an unreadable table says nothing about where the peer is.
  if (!in)
    return {kErrorNotSupported,
            Status::FromErrno("socket owner (/proc): open " + path, errno).message()};
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    char local_hex[33], remote_hex[33];
    unsigned local_port = 0, remote_port = 0, line_uid = 0;
    unsigned long inode = 0;
    // sl: local:port remote:port st tx:rx tr:when retrnsmt uid timeout inode
    const int fields =
        std::sscanf(line.c_str(),
                    " %*u: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %*x %*x:%*x %*x:%*x %*x %u %*d %lu",
                    local_hex, &local_port, remote_hex, &remote_port, &line_uid, &inode);
    if (fields != 6) continue;
    Endpoint local, remote;
    if (!ParseProcAddress(local_hex, &local) || !ParseProcAddress(remote_hex, &remote)) continue;
    local.port = local_port;
    remote.port = remote_port;
    if (!(local == self) || !(remote == peer)) continue;
    // TIME_WAIT and orphaned sockets show inode 0 (and uid 0): nobody holds them.
    if (inode == 0) {
      *match = ProcMatch::kOwnerless;
      continue;
    }
    *match = ProcMatch::kOwned;
    *uid = static_cast<uid_t>(line_uid);
    return Status::Ok();
  }
  if (in.bad()) return Status::FromErrno("socket owner (/proc): read " + path, errno);
  return Status::Ok();
}

// ---- The chain ----

Status RealProcSource(const TcpEndpoints& socket, uid_t* uid) {
  return FindTcpSocketOwnerInProcNet(socket, uid);
}

std::atomic<TcpSocketOwnerSource> g_first{&FindTcpSocketOwnerByNetlink};
std::atomic<TcpSocketOwnerSource> g_fallback{&RealProcSource};
// The first source has found a socket once: it works, so its "not found" is the answer (a /proc
// scan costs milliseconds on a busy machine).
std::atomic<bool> g_first_has_answered{false};

}  // namespace

Status PeerSocketEndpoints(int fd, TcpEndpoints* out) {
  socklen_t len = sizeof out->self;
  // The peer's own end is fd's peer address; its peer is fd's own address.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&out->self), &len) != 0) {
    return Status::FromErrno("socket owner: getpeername of socket " + std::to_string(fd), errno);
  }
  len = sizeof out->peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&out->peer), &len) != 0) {
    return Status::FromErrno("socket owner: getsockname of socket " + std::to_string(fd), errno);
  }
  return Status::Ok();
}

Status FindTcpSocketOwnerByNetlink(const TcpEndpoints& socket, uid_t* uid) {
  Endpoint self, peer;
  if (Status st = ToEndpoints(socket, &self, &peer); !st.ok()) return st;
  // Both ends IPv4 (or mapped): the IPv4 look-up, which also finds an IPv6 socket of mapped ends.
  const bool v4 = IsMapped(self) && IsMapped(peer);

  NetlinkSocket& nl = ThreadNetlinkSocket();
  if (nl.fd.get() < 0) {
    nl.fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.fd.get() < 0) return NetlinkError("socket", errno);
  }
  const std::uint32_t sequence = ++nl.sequence;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = v4 ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  FillId(&message.request.id, self, peer, v4);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return nl.Fail("send", errno);

  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    // The kernel answers while it takes the request, so the answer is usually there already.
    const ssize_t got = ::recv(nl.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{nl.fd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, kNetlinkAnswerMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return nl.Fail("poll", errno);
      if (ready == 0) {
        nl.fd.reset();  // a late answer must not meet the next request
        return {kErrorTimeout, "socket owner (netlink): the kernel did not answer"};
      }
      continue;
    }
    if (got < 0) return nl.Fail("receive", errno);
    const std::optional<Status> answer =
        ReadAnswer(buffer, static_cast<int>(got), sequence, self, peer, uid);
    if (answer) return *answer;
  }
}

Status FindTcpSocketOwnerInProcNet(const TcpEndpoints& socket, uid_t* uid,
                                   const std::string& proc_net) {
  Endpoint self, peer;
  if (Status st = ToEndpoints(socket, &self, &peer); !st.ok()) return st;
  ProcMatch match = ProcMatch::kNone;
  // An IPv4 connection may belong to an IPv6 socket of mapped ends, listed in tcp6.
  const bool v4 = IsMapped(self) && IsMapped(peer);
  for (const char* table : {"tcp", "tcp6"}) {
    if (!v4 && std::strcmp(table, "tcp") == 0) continue;
    const std::string path = proc_net + "/" + table;
    // A kernel without IPv6 has no tcp6 table.
    if (v4 && std::strcmp(table, "tcp6") == 0 && platform::Sys().access(path.c_str(), F_OK) != 0 &&
        errno == ENOENT) {
      continue;
    }
    if (Status st = SearchProcTable(path, self, peer, &match, uid); !st.ok()) return st;
    if (match == ProcMatch::kOwned) return Status::Ok();
  }
  if (match == ProcMatch::kOwnerless) return Ownerless(self, peer, "/proc");
  return NotFound(self, peer, "/proc");
}

Status FindTcpSocketOwner(const TcpEndpoints& socket, uid_t* uid) {
  const Status first = g_first.load()(socket, uid);
  if (first.ok() || first.code() == kErrorInvalidHandle) {
    g_first_has_answered = true;
    return first;
  }
  if (first.code() == kErrorFileNotFound && g_first_has_answered) return first;
  const Status fallback = g_fallback.load()(socket, uid);
  if (fallback.ok() || first.code() == kErrorFileNotFound) return fallback;
  // Both failed: say why each did.
  return {fallback.code(), first.message() + "; " + fallback.message()};
}

Status FindPeerSocketOwner(int fd, uid_t* uid) {
  TcpEndpoints endpoints;
  if (Status st = PeerSocketEndpoints(fd, &endpoints); !st.ok()) return st;
  return FindTcpSocketOwner(endpoints, uid);
}

bool PeerEndedUnheard(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
}

TcpSocketOwnerSources SetTcpSocketOwnerSourcesForTesting(TcpSocketOwnerSources sources) {
  TcpSocketOwnerSources old;
  old.first =
      g_first.exchange(sources.first != nullptr ? sources.first : &FindTcpSocketOwnerByNetlink);
  old.fallback =
      g_fallback.exchange(sources.fallback != nullptr ? sources.fallback : &RealProcSource);
  g_first_has_answered = false;
  return old;
}

}  // namespace platform
