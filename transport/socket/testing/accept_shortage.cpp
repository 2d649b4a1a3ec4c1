/*
 * Swaps in a counting accept call for one object's lifetime. While the flag is set, the call fails
 * with EMFILE; otherwise it passes through to accept4.
 */
#include "transport/socket/testing/accept_shortage.h"

#include <atomic>
#include <cerrno>

#include "transport/socket/socket_link.h"

namespace transport_testing {
namespace {

std::atomic<bool> g_short{false};
std::atomic<int> g_calls{0};

int ShortAccept(int fd, sockaddr* address, socklen_t* length, int flags) {
  ++g_calls;
  // Failing before accept4 leaves the pending connection queued for a later call.
  if (g_short) {
    errno = EMFILE;
    return -1;
  }
  return accept4(fd, address, length, flags);
}

}  // namespace

AcceptShortage::AcceptShortage() {
  g_calls = 0;
  g_short = true;
  transport::SetAcceptCallForTesting(ShortAccept);
}

AcceptShortage::~AcceptShortage() {
  transport::SetAcceptCallForTesting(nullptr);
  g_short = false;
}

int AcceptShortage::Calls() const { return g_calls.load(); }

void AcceptShortage::Release() { g_short = false; }

}  // namespace transport_testing
