/*
 * Tests monitor::PeerFilter, which parses a semicolon-separated list of addresses, CIDR ranges or
 * "*" and says whether a peer address is allowed. The table covers exact IPv4 and IPv6 entries, an
 * IPv4-mapped peer, prefix bounds, spaces around entries, an empty list and unparsable peers.
 */
#include "monitor/peer_filter.h"

#include <gtest/gtest.h>

namespace monitor_test {
namespace {

TEST(PeerFilter, EntriesAndRanges) {
  struct Case {
    const char* list;
    const char* peer;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1;::1", "127.0.0.1", true},
      {"127.0.0.1;::1", "::1", true},
      {"127.0.0.1;::1", "::ffff:127.0.0.1", true},
      {"127.0.0.1;::1", "127.0.0.2", false},
      {"127.0.0.1;::1", "10.1.2.3", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {" 10.0.0.5 ; 10.0.0.6 ", "10.0.0.6", true},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"*", "203.0.113.9", true},
      {"", "127.0.0.1", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1", "not-an-address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.peer);
    monitor::PeerFilter f;
    ASSERT_TRUE(f.Parse(c.list).ok());
    EXPECT_EQ(f.Allows(c.peer), c.allowed);
  }
}

TEST(PeerFilter, DefaultServesOnlyThisMachine) {
  monitor::PeerFilter f;
  EXPECT_TRUE(f.Allows("127.0.0.1"));
  EXPECT_TRUE(f.Allows("::1"));
  EXPECT_FALSE(f.Allows("192.0.2.1"));
}

TEST(PeerFilter, BadEntryServesNobody) {
  for (const char* list : {"127.0.0.1;banana", "10.0.0.0/33", "10.0.0.0/x", "::/129"}) {
    SCOPED_TRACE(list);
    monitor::PeerFilter f;
    // One bad entry fails the whole parse and leaves the filter refusing even loopback.
    EXPECT_FALSE(f.Parse(list).ok());
    EXPECT_FALSE(f.Allows("127.0.0.1"));
  }
}

}  // namespace
}  // namespace monitor_test
