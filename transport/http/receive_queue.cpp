// The receive side of the HTTP client: the socket's data notification fills a queue of blocks
// that the reply reader consumes.
#include <algorithm>

#include "shared/dialogs.h"
#include "shared/system_helpers.h"
#include "transport/http/qel_http.h"

namespace transport {
namespace {

// A node's bookkeeping beside its data, counted against the free memory.
constexpr std::int64_t kNodeOverhead = 34;

std::int64_t (*g_memory_probe)() = nullptr;

std::int64_t FreeMemory() {
  return g_memory_probe ? g_memory_probe() : shared::AvailVirtualMemory();
}

}  // namespace

void TQelHTTP::SetMemoryProbe(std::int64_t (*probe)()) { g_memory_probe = probe; }

void TQelHTTP::SocketDataAvailable(TSocketLink& Sender, int Socket) {
  try {
    ReceiveAvailable(Sender, Socket);
  } catch (...) {
    shared::BeepDefault();
  }
}

void TQelHTTP::ReceiveAvailable(TSocketLink& link, int socket) {
  link.CurrentSocket = socket;
  const int size = std::clamp(link.MaximumReceiveLength, 1, kReceiveBufferSize);
  read_held_back_ = false;
  for (;;) {
    // A peer that sends faster than the reader takes must not grow the queue: what lies beyond the
    // bound stays in the socket, and the reader fetches it once the queue has run dry.
    if (queued_bytes_ + size > kMaxReadAheadBytes) {
      read_held_back_ = true;
      break;
    }
    const int n = link.SReceive(link.CurrentSocket, receive_buffer_.data(), size);
    QueueBlock(receive_buffer_.data(), n);
    if (n < size || !link.DataPending() || Abort) break;
  }
}

void TQelHTTP::QueueBlock(const std::uint8_t* data, int count) {
  if (count <= 0) return;
  if (count + kNodeOverhead >= FreeMemory()) {
    receive_lost_ = true;  // the reply would lack these bytes: the request fails
    return;
  }
  count = std::min(count, kReceiveBufferSize);
  try {
    receive_queue_.emplace_back(reinterpret_cast<const char*>(data), std::size_t(count));
    queued_bytes_ += count;
  } catch (const std::bad_alloc&) {
    receive_lost_ = true;
  }
}

void TQelHTTP::DropBlock() {
  if (receive_queue_.empty()) return;
  queued_bytes_ -= std::int64_t(receive_queue_.front().size());
  receive_queue_.pop_front();
}

void TQelHTTP::TakeBlock(std::uint8_t* destination, int& count) {
  if (receive_queue_.empty()) {
    count = -1;
    return;
  }
  const std::string& head = receive_queue_.front();
  std::copy(head.begin(), head.end(), destination);
  count = int(head.size());
  DropBlock();
}

int TQelHTTP::NextBlockLength() const {
  if (!receive_queue_.empty()) return int(receive_queue_.front().size());
  return comp_socket_link_ != nullptr && comp_socket_link_->Connected() ? 0 : -1;
}

void TQelHTTP::ClearQueue() {
  receive_queue_.clear();
  queued_bytes_ = 0;
}

}  // namespace transport
