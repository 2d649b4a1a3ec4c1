/*
 * Turns a ";"-separated allow list into byte prefixes and checks peer addresses against them.
 * Every address is held as 16 bytes, with IPv4 in its mapped form. IPv4 prefixes are therefore
 * widened by 96 bits, so one prefix compare serves both families. Parse replaces the whole list,
 * or on any bad entry leaves nothing served.
 */
#include "monitor/peer_filter.h"

#include <arpa/inet.h>

#include <cstring>

#include "shared/number_helpers.h"
#include "shared/text_helpers.h"

namespace monitor {
namespace {

// The 16 bytes of an IPv6 address, or of an IPv4 one in its mapped form (::ffff:a.b.c.d), so that
// a peer reported either way matches the same entry.
bool ToBytes(const std::string& text, unsigned char out[16], bool* v6) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memset(out, 0, 16);
    out[10] = out[11] = 0xFF;
    std::memcpy(out + 12, &a4, 4);
    *v6 = false;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
  std::memcpy(out, &a6, 16);
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  *v6 = std::memcmp(out, kMapped, 12) != 0;
  return true;
}

bool PrefixMatches(const unsigned char* a, const unsigned char* b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  // For example, at 116 bits the first 14 whole bytes are compared, then the top 4 bits of byte 14
  // under mask 0xF0. At 128 bits rest is 0, so byte 16 is never read.
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::vector<std::string> AllowListEntries(std::string_view list, bool* every) {
  *every = false;
  std::vector<std::string> entries;
  const std::string text(list);
  for (int i = 1; i <= shared::FieldCount(text, ';'); ++i) {
    std::string item = shared::TrimSpaces(shared::ExtractField(text, i, ';'));
    if (item.empty()) continue;
    if (item == "*") {
      *every = true;
      continue;
    }
    entries.push_back(std::move(item));
  }
  return entries;
}

PeerFilter::PeerFilter() { (void)Parse(kDefaultAllowedPeers); }

platform::Status PeerFilter::Parse(std::string_view list) {
  // Cleared before parsing, so a refused list serves no peer rather than keeping the old ones.
  any_ = false;
  ranges_.clear();
  std::vector<Range> parsed;
  bool any = false;
  // A "*" does not excuse the other entries: each must still parse, or the whole list is refused.
  for (const std::string& item : AllowListEntries(list, &any)) {
    Range r;
    std::string address = item;
    int prefix = -1;
    if (auto slash = item.find('/'); slash != std::string::npos) {
      address = item.substr(0, slash);
      std::int32_t n = 0;
      if (!shared::TryParseInt32(item.substr(slash + 1), &n) || n < 0) {
        return {platform::kErrorInvalidParameter, "bad peer range \"" + item + "\""};
      }
      prefix = n;
    }
    if (!ToBytes(address, r.bytes, &r.v6)) {
      return {platform::kErrorInvalidParameter, "bad peer address \"" + item + "\""};
    }
    const int max_bits = r.v6 ? 128 : 32;
    if (prefix > max_bits) {
      return {platform::kErrorInvalidParameter, "bad peer range \"" + item + "\""};
    }
    r.prefix = (prefix < 0 ? max_bits : prefix) + (r.v6 ? 0 : 96);
    parsed.push_back(r);
  }
  any_ = any;
  ranges_ = std::move(parsed);
  return platform::Status::Ok();
}

bool PeerFilter::Allows(std::string_view address) const {
  if (any_) return true;
  unsigned char bytes[16];
  bool v6 = false;
  if (!ToBytes(std::string(address), bytes, &v6)) return false;
  for (const Range& r : ranges_) {
    if (PrefixMatches(r.bytes, bytes, r.prefix)) return true;
  }
  return false;
}

}  // namespace monitor
