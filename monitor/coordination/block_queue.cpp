/*
 * Buffers blocks read from connections in a deque behind one mutex, so any thread can append and
 * the drain takes them oldest first. The lock is held only for each single deque operation.
 */
#include "monitor/coordination/block_queue.h"

#include <algorithm>

#include "monitor/coordination/wire.h"

namespace monitor {

void BlockQueue::p_QueueReceivedBlock(ConnectionId socket, std::uint64_t generation,
                                      std::span<const std::uint8_t> bytes) {
  // The copy, cut to at most kMaxPayload bytes, is made before the lock is taken, so a large block
  // does not hold up other threads.
  ReceivedBlock block{socket, generation,
                      std::vector<std::uint8_t>(
                          bytes.begin(), bytes.begin() + std::min(bytes.size(), kMaxPayload))};
  std::lock_guard lock(mutex_);
  blocks_.push_back(std::move(block));
}

std::optional<ReceivedBlock> BlockQueue::p_TiraBlocoDaLista() {
  std::lock_guard lock(mutex_);
  if (blocks_.empty()) return std::nullopt;
  ReceivedBlock block = std::move(blocks_.front());
  blocks_.pop_front();
  return block;
}

bool BlockQueue::f_BlocksQueued() const {
  std::lock_guard lock(mutex_);
  return !blocks_.empty();
}

std::size_t BlockQueue::Size() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

void BlockQueue::Clear() {
  std::lock_guard lock(mutex_);
  blocks_.clear();
}

}  // namespace monitor
