/*
 * Packs and unpacks the seven status words carried in a control reply, decides whether a service
 * in a given state takes a control, and sends one control over the service's Unix seqpacket
 * socket. SendControl connects, reads the peer's credentials and refuses unless the peer's process
 * id equals the expected one. Only then does it send a single ControlRequest and wait up to the
 * timeout for a single ControlReply. The reply's status and code become the caller's output and
 * result. ControlsRefused words the error for callers the socket's permissions turn away, naming
 * the socket's owner.
 */
#include "platform/service/control_channel.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/descriptor.h"
#include "platform/os/sys_calls.h"
#include "platform/service/state_files.h"
#include "platform/service/unix_address.h"

namespace platform::service_internal {
// The word order here must match StatusFromFields index by index, since the words are all the
// reply carries.
void StatusToFields(const ServiceStatus& s, std::uint32_t (&f)[7]) {
  f[0] = s.service_type;
  f[1] = static_cast<std::uint32_t>(s.current_state);
  f[2] = s.controls_accepted;
  f[3] = s.win32_exit_code;
  f[4] = s.service_specific_exit_code;
  f[5] = s.check_point;
  f[6] = s.wait_hint;
}

ServiceStatus StatusFromFields(const std::uint32_t (&f)[7]) {
  ServiceStatus s;
  s.service_type = f[0];
  s.current_state =
      (f[1] >= 1 && f[1] <= 7) ? static_cast<ServiceState>(f[1]) : ServiceState::kStopped;
  s.controls_accepted = f[2];
  s.win32_exit_code = f[3];
  s.service_specific_exit_code = f[4];
  s.check_point = f[5];
  s.wait_hint = f[6];
  return s;
}

Status CheckControl(const std::string& name, std::uint32_t control, const ServiceStatus& now) {
  const std::string what =
      "service " + name + " does not accept control " + std::to_string(control);
  // Interrogate is checked first, so it passes even while the service is start or stop pending.
  if (control == kServiceControlInterrogate) return Status::Ok();
  // Codes 128 through 255 pass the range check. Like any allowed code other than stop, pause,
  // continue and shutdown, they need no accepted-controls bit, so only a pending state refuses
  // them.
  bool user_defined = control >= 128 && control <= 255;
  if (!user_defined && (control < kServiceControlStop || control > kServiceControlShutdown)) {
    return Status(kErrorInvalidServiceControl, what);
  }
  if (now.current_state == ServiceState::kStartPending ||
      now.current_state == ServiceState::kStopPending) {
    return Status(kErrorServiceCannotAcceptCtrl, "service " + name + " takes no control while " +
                                                     ServiceStateName(now.current_state));
  }
  std::uint32_t needed = 0;
  if (control == kServiceControlStop) needed = kServiceAcceptStop;
  if (control == kServiceControlPause || control == kServiceControlContinue) {
    needed = kServiceAcceptPauseContinue;
  }
  if (control == kServiceControlShutdown) needed = kServiceAcceptShutdown;
  // Example: a stop sent to a service whose controls_accepted lacks kServiceAcceptStop gives
  // kErrorInvalidServiceControl.
  if ((now.controls_accepted & needed) != needed) return Status(kErrorInvalidServiceControl, what);
  return Status::Ok();
}

namespace {

// The channel is the service's account's alone (and root's): say so to whoever else tried.
Status ControlsRefused(const std::string& what, const std::string& socket_path, int err) {
  struct stat st {};
  std::string who = "root";
  // Root is always named; the socket's owner is added only when the stat succeeds and the owner is
  // not root, as a name or, when getpwuid finds none, as a number.
  if (platform::Sys().stat(socket_path.c_str(), &st) == 0 && st.st_uid != 0) {
    const passwd* owner = ::getpwuid(st.st_uid);
    who += std::string(" and the account the service runs as (\"") +
           (owner ? owner->pw_name : std::to_string(st.st_uid)) + "\")";
  }
  return Status(kErrorAccessDenied,
                what + ": only " + who + " may send the service controls (" + strerror(err) + ")");
}

}  // namespace

Status SendControl(const std::string& socket_path, const std::string& service, pid_t expected,
                   std::uint32_t control, int timeout_ms, ServiceStatus* out) {
  const std::string what = "control " + std::to_string(control) + " to service " + service;
  // A seqpacket socket keeps message boundaries, so one recv returns one whole reply or nothing.
  Descriptor fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Status::FromErrno(what, errno);
  UnixAddress addr;
  if (Status s = addr.Set(socket_path); !s.ok()) return s;
  int rc;
  // connect is retried only when a signal interrupted it.
  do {
    rc = ::connect(fd.get(), addr.addr(), addr.size());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    // A permission error means a socket exists that this caller may not use; any other connect
    // error is reported as a service that does not take controls.
    if (err == EACCES || err == EPERM) return ControlsRefused(what, socket_path, err);
    return Status(kErrorServiceRequestTimeout, what + ": the service does not take controls (" +
                                                   std::string(strerror(err)) + ")");
  }
  // Whoever listens there is known before anything is sent.
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0) {
    return Status::FromErrno(what + ": the credentials of " + socket_path, errno);
  }
  // An expected id of zero or less refuses as well, so nothing is ever sent to a socket whose
  // owning process is unknown.
  if (expected <= 0 || peer.pid != expected) {
    return Status(kErrorAccessDenied,
                  what + " refused: the control socket " + socket_path + " is held by process " +
                      std::to_string(peer.pid) + " (user " + std::to_string(peer.uid) +
                      "), not by the service's own process " +
                      (expected > 0 ? std::to_string(expected) : std::string("(none known)")));
  }
  ControlRequest req;
  req.control = control;
  // MSG_NOSIGNAL makes a closed peer fail the send instead of raising SIGPIPE in the manager, and
  // a partial send also counts as a failure.
  if (::send(fd.get(), &req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) {
    return Status(kErrorServiceRequestTimeout, what + ": send failed (" + strerror(errno) + ")");
  }
  pollfd p{fd.get(), POLLIN, 0};
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  // Zero from poll means the timeout passed with nothing to read.
  if (rc == 0) return Status(kErrorServiceRequestTimeout, what + ": no answer in time");
  ControlReply reply;
  // A peer that closed without replying gives recv 0 bytes, which fails the size check the same
  // way a reply with the wrong magic does.
  ssize_t n = ::recv(fd.get(), &reply, sizeof reply, 0);
  if (n != static_cast<ssize_t>(sizeof reply) || reply.magic != kControlMagic) {
    return Status(kErrorServiceRequestTimeout, what + ": the service closed without an answer");
  }
  // The status is passed out even when the service refused, so the caller sees the state after the
  // handler ran.
  if (out) *out = StatusFromFields(reply.fields);
  if (reply.code != 0) {
    return Status(reply.code,
                  what + ": refused by the service (code " + std::to_string(reply.code) + ")");
  }
  return Status::Ok();
}

}  // namespace platform::service_internal
