// The local users the coordination port serves: ";"-separated user names or numeric ids, or "*"
// for every user. A local peer is known by the owner of its socket; a peer of another machine
// cannot be known that way and is left to the peer list.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/status.h"

namespace monitor {

class UserFilter {
 public:
  // Serves root and the user this process runs as.
  UserFilter();
  // An empty list keeps the default. A list that holds an entry that is no known user name or
  // id is refused (and nobody is served).
  [[nodiscard]] platform::Status Parse(std::string_view list);
  bool Allows(uid_t uid) const;

  // Empty when the connection `socket` from `peer` (its address as text) may go on; otherwise
  // the log line of its refusal. Looks the owner up unless every user is served.
  std::string Refusal(int socket, const std::string& peer) const;
  // The decision on a look-up's outcome (`uid` valid when `lookup` is Ok).
  std::string Refusal(const std::string& peer, const platform::Status& lookup, uid_t uid) const;

 private:
  bool any_ = false;
  std::vector<uid_t> users_;
};

}  // namespace monitor
