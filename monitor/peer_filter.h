// The peers the coordination port serves: ";"-separated addresses or address/prefix ranges
// (IPv4 or IPv6), or "*" for every peer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/status.h"

namespace monitor {

inline constexpr std::string_view kDefaultAllowedPeers = "127.0.0.1;::1";

// The entries of a ";"-separated allow list, trimmed, without the empty ones; an entry "*" is not
// returned but sets *every.
std::vector<std::string> AllowListEntries(std::string_view list, bool* every);

class PeerFilter {
 public:
  // Serves only the default peers.
  PeerFilter();
  // A list that holds an entry that is no address or range is refused (and nothing is served).
  [[nodiscard]] platform::Status Parse(std::string_view list);
  // True when the textual address (as the socket reports it) may be served.
  bool Allows(std::string_view address) const;

 private:
  struct Range {
    bool v6 = false;
    unsigned char bytes[16] = {};
    int prefix = 0;
  };
  bool any_ = false;
  std::vector<Range> ranges_;
};

}  // namespace monitor
