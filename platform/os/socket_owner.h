// The local user behind a TCP connection: the owner of the socket at its other end, when that
// socket lives on this machine (in this network namespace).
//
// Two sources, tried in this order: the kernel's socket diagnostics over netlink (one exact
// look-up of the four addresses and ports), then /proc/net/tcp and tcp6. A socket that no process
// holds any more (closed, or in TIME_WAIT, which the kernel reports as owned by uid 0) has no
// owner: it is never reported as root's. The netlink source keeps one socket open per thread that
// uses it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include "platform/core/status.h"

namespace platform {

// One end of a TCP connection: its own address and port, and those of its peer. IPv4 or IPv6
// (an IPv4-mapped IPv6 address matches the same IPv4 socket).
struct TcpEndpoints {
  sockaddr_storage self{};
  sockaddr_storage peer{};
};

// The endpoints of the socket at the other end of the connected socket `fd`: fd's peer address as
// its own, fd's own address as its peer.
[[nodiscard]] Status PeerSocketEndpoints(int fd, TcpEndpoints* out);

// Results of the look-ups besides success (Ok, *uid set):
// - kErrorFileNotFound: no socket of this machine has these endpoints (the peer is elsewhere);
// - kErrorInvalidHandle: the socket is here but no process holds it any more;
// - any other code: the look-up itself failed (the message says where).
[[nodiscard]] Status FindTcpSocketOwner(const TcpEndpoints& socket, uid_t* uid);
// The owner of the socket at the other end of the connected socket `fd`.
[[nodiscard]] Status FindPeerSocketOwner(int fd, uid_t* uid);

// True when the peer of the connected socket fd has already ended the connection (closed or
// reset it) and nothing it sent waits to be read. Reads nothing.
bool PeerEndedUnheard(int fd);

// The sources alone. `proc_net` is the folder of the tcp and tcp6 tables.
[[nodiscard]] Status FindTcpSocketOwnerByNetlink(const TcpEndpoints& socket, uid_t* uid);
[[nodiscard]] Status FindTcpSocketOwnerInProcNet(const TcpEndpoints& socket, uid_t* uid,
                                                 const std::string& proc_net = "/proc/net");

// Test hook: the sources FindTcpSocketOwner tries, in order. The fallback runs unless the first
// answered Ok or kErrorInvalidHandle: netlink's "not found" is also its answer when the kernel
// has no TCP diagnostics, so it is confirmed in /proc until netlink has once found a socket. A
// nullptr field restores the real source. Returns the sources in force before.
using TcpSocketOwnerSource = Status (*)(const TcpEndpoints& socket, uid_t* uid);
struct TcpSocketOwnerSources {
  TcpSocketOwnerSource first = nullptr;
  TcpSocketOwnerSource fallback = nullptr;
};
TcpSocketOwnerSources SetTcpSocketOwnerSourcesForTesting(TcpSocketOwnerSources sources);

}  // namespace platform
