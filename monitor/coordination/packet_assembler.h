// PacketEntries: the packet under reassembly of each connection. The header is read once its 8
// bytes are in; bytes after a complete packet start the next one; a declared length outside
// 0..16384 ends the connection's reassembly (its later bytes are ignored until it is dropped).
// One lock, held for a whole reassembly step and for a drop. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

namespace monitor {

// One connection, never reused (a socket number is reused after its connection closed).
using ConnectionKey = std::uint64_t;

struct AssembledPacket {
  std::uint16_t code = 0;
  // False: the declared length was outside 0..16384; bytes holds the header only.
  bool length_valid = true;
  std::vector<std::uint8_t> bytes;  // header and payload
};

class PacketAssembler {
 public:
  // Appends a block of the connection; the packets it completes, in order.
  std::vector<AssembledPacket> f_AssemblePacket(ConnectionKey key,
                                                std::span<const std::uint8_t> block);
  // The connection closed: its partial packet goes.
  void p_DropPartialPacket(ConnectionKey key);
  std::size_t Entries() const;

 private:
  struct Entry {
    std::vector<std::uint8_t> bytes;
    bool refused = false;
  };
  mutable std::mutex mutex_;
  std::map<ConnectionKey, Entry> entries_;
};

}  // namespace monitor
