#include "monitor/coordination/packet_assembler.h"

#include "monitor/coordination/wire.h"

namespace monitor {

std::vector<AssembledPacket> PacketAssembler::f_AssemblePacket(
    ConnectionKey key, std::span<const std::uint8_t> block) {
  std::vector<AssembledPacket> done;
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[key];
  if (entry.refused) return done;
  entry.bytes.insert(entry.bytes.end(), block.begin(), block.end());
  std::size_t start = 0;
  while (entry.bytes.size() - start >= kPacketHeaderSize) {
    const std::span<const std::uint8_t> rest(entry.bytes.data() + start,
                                             entry.bytes.size() - start);
    const PacketHeader header = ReadHeader(rest);
    if (header.length < 0 || static_cast<std::size_t>(header.length) > kMaxPayload) {
      done.push_back({header.code, false, {rest.begin(), rest.begin() + kPacketHeaderSize}});
      entry.refused = true;
      entry.bytes.clear();
      return done;
    }
    const std::size_t total = kPacketHeaderSize + static_cast<std::size_t>(header.length);
    if (rest.size() < total) break;
    done.push_back({header.code, true, {rest.begin(), rest.begin() + total}});
    start += total;
  }
  entry.bytes.erase(entry.bytes.begin(), entry.bytes.begin() + start);
  if (entry.bytes.empty()) entries_.erase(key);
  return done;
}

void PacketAssembler::p_DropPartialPacket(ConnectionKey key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

std::size_t PacketAssembler::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace monitor
