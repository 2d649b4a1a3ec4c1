// ReceivedBlocks: the blocks read from the connections, oldest first. One lock, held only while a
// block is appended, the oldest taken or the list tested. Any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "monitor/coordination_hook.h"

namespace monitor {

struct ReceivedBlock {
  ConnectionId socket = -1;
  std::uint64_t generation = 0;  // which connection of that socket number sent it
  std::vector<std::uint8_t> bytes;
};

class BlockQueue {
 public:
  // At most kMaxPayload bytes of a block are kept.
  void p_QueueReceivedBlock(ConnectionId socket, std::uint64_t generation,
                            std::span<const std::uint8_t> bytes);
  std::optional<ReceivedBlock> p_TiraBlocoDaLista();
  bool f_BlocksQueued() const;
  std::size_t Size() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::deque<ReceivedBlock> blocks_;
};

}  // namespace monitor
