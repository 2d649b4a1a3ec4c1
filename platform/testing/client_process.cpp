/*
 * Forks a child that can take another user's uid and gid, connects over TCP, sends a request and
 * relays every byte it receives to the parent through a pipe. The pipe starts with one status
 * byte: "F" followed by a message when a step fails, or "K" once connected and the request is
 * sent, and then the received bytes. The child exits when the connection ends, and the pipe's
 * end-of-file tells the parent. Poll drains the non-blocking read end into failure_, connected_,
 * received_ and closed_, and the destructor kills and reaps the child.
 */
#include "platform/testing/client_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pavrix_testing {
namespace {

// Child side. Only system calls from here on: the parent may have other threads.
void WriteAll(int fd, const char* data, std::size_t n) {
  // A pipe write can be partial, so this loops. EINTR retries, and any other error or a zero write
  // drops the rest, so the parent sees a shorter report.
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The "F" byte comes before the message so that Poll can tell it from the "K" of a connection.
// _exit skips the destructors and atexit handlers of the forked copy of the parent.
[[noreturn]] void Fail(int report, const char* what) {
  WriteAll(report, "F", 1);
  WriteAll(report, what, std::strlen(what));
  ::_exit(1);
}

[[noreturn]] void RunChild(int report, std::optional<uid_t> uid, gid_t gid, const sockaddr* to,
                           socklen_t to_len, const std::string& request) {
  if (uid) {
    // The order matters: groups and gid are changed while still root, because once setuid drops
    // the uid the process can no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(*uid) != 0) {
      Fail(report, "cannot switch user");
    }
  }
  const int fd = ::socket(to->sa_family, SOCK_STREAM, 0);
  if (fd < 0) Fail(report, "socket failed");
  if (::connect(fd, to, to_len) != 0) Fail(report, "connect failed");
  // An empty request sends nothing. MSG_NOSIGNAL makes a peer that closed early give an error here
  // instead of a SIGPIPE that would kill the child without a report.
  if (!request.empty() && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(request.size())) {
    Fail(report, "send failed");
  }
  // "K" is written only after both connect and send succeed, so a failed send is still reported as
  // "F".
  WriteAll(report, "K", 1);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(0);  // closing the report pipe tells the parent
    WriteAll(report, buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<uid_t> NobodyUid(std::string* why_not) {
  if (::geteuid() != 0) {
    *why_not = "needs root to run a client as another user";
    return std::nullopt;
  }
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) {
    *why_not = "the account \"nobody\" does not exist";
    return std::nullopt;
  }
  return pw->pw_uid;
}

ClientProcess::ClientProcess(std::optional<uid_t> uid, const std::string& address, int port,
                             std::string request) {
  // The address is tried as IPv4 first and then as IPv6. For example "::1" fails the IPv4 parse
  // and fills sin6_addr. sockaddr_storage is large enough for either form.
  sockaddr_storage to{};
  socklen_t to_len = 0;
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&to);
      ::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    to_len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&to);
             ::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    to_len = sizeof(sockaddr_in6);
  } else {
    failure_ = "not an address: " + address;
    return;
  }
  gid_t gid = 0;
  if (uid) {
    const passwd* pw = ::getpwuid(*uid);
    // With no passwd entry for the uid, the uid's own number is used as the gid.
    gid = pw != nullptr ? pw->pw_gid : static_cast<gid_t>(*uid);
  }
  int fds[2];
  // O_CLOEXEC keeps the pipe out of programs that other threads exec. The child never execs, so it
  // keeps its end.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  pid_ = ::fork();
  // RunChild never returns, so only the parent reaches the code below.
  if (pid_ == 0) {
    ::close(fds[0]);
    RunChild(fds[1], uid, gid, reinterpret_cast<const sockaddr*>(&to), to_len, request);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    failure_ = "fork failed";
    return;
  }
  // The read end is made non-blocking, so Poll returns on EAGAIN instead of waiting for the child.
  report_ = fds[0];
  ::fcntl(report_, F_SETFL, ::fcntl(report_, F_GETFL) | O_NONBLOCK);
}

ClientProcess::~ClientProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (report_ >= 0) ::close(report_);
}

void ClientProcess::Poll() {
  // Once a failure is recorded or the peer has closed, Poll reads nothing more.
  if (report_ < 0 || closed_ || !failure_.empty()) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(report_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // nothing more for now
    // End-of-file with no "K" seen means the child died before it could report.
    if (n == 0) {
      if (connected_) {
        closed_ = true;
      } else if (failure_.empty()) {
        failure_ = "the client ended before it connected";
      }
      return;
    }
    std::string got(buffer, static_cast<std::size_t>(n));
    // Only the first chunk carries the status byte. For example "Khello" sets connected_ and
    // leaves "hello" for received_. got[0] exists because n > 0 here.
    if (!connected_ && failure_.empty()) {
      if (got[0] == 'F') {
        failure_ = got.substr(1);
        continue;
      }
      connected_ = true;  // "K"
      got.erase(0, 1);
    }
    // A failure message split across reads keeps being appended until end-of-file.
    if (!failure_.empty()) {
      failure_ += got;
      continue;
    }
    received_ += got;
  }
}

}  // namespace pavrix_testing
