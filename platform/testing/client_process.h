// A TCP client in a child process of its own, optionally running as another user: for tests of
// what a server does with a local peer that is not this process's user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace pavrix_testing {

// The uid of the account "nobody" when this process can become it (it runs as root and the
// account exists); otherwise nullopt, with the reason in *why_not (for GTEST_SKIP).
std::optional<uid_t> NobodyUid(std::string* why_not);

// The child connects to address:port (IPv4 or IPv6 text), sends `request`, then keeps the
// connection open and hands back whatever arrives, until the far end closes it or the object is
// destroyed (which ends and reaps the child). Nothing here blocks: call Poll() from a wait loop.
class ClientProcess {
 public:
  // uid nullopt: the child keeps this process's user.
  ClientProcess(std::optional<uid_t> uid, const std::string& address, int port,
                std::string request = {});
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  // Reads what the child reported so far.
  void Poll();
  bool connected() const { return connected_; }
  // The child could not start, switch user or connect: why.
  const std::string& failure() const { return failure_; }
  const std::string& received() const { return received_; }
  // The far end closed or reset the connection.
  bool closed_by_peer() const { return closed_; }

 private:
  pid_t pid_ = -1;
  int report_ = -1;  // the child writes "K" once connected, then the bytes it receives
  bool connected_ = false;
  bool closed_ = false;
  std::string failure_;
  std::string received_;
};

}  // namespace pavrix_testing
