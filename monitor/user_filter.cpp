/*
 * Decides which local users the coordination port serves. Parse turns a list into uids and an
 * every-user flag, Allows checks one uid against them, and Refusal looks up a socket's owner and
 * turns the outcome into an empty text or a log line. The uid list and the flag are the only
 * state, set by the constructor to root plus the effective user and replaced by each Parse.
 */
#include "monitor/user_filter.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "monitor/peer_filter.h"
#include "platform/os/socket_owner.h"

namespace monitor {
namespace {

bool IsLoopback(const std::string& peer) {
  // Built once on first use; the fixed list is expected to parse, so its status is dropped.
  static const PeerFilter loopback = [] {
    PeerFilter f;
    (void)f.Parse("127.0.0.0/8;::1");
    return f;
  }();
  return loopback.Allows(peer);
}

bool ParseUserId(const std::string& text, uid_t* uid) {
  // Digits only, because strtoull would otherwise accept "-1" or " 12" and wrap or skip blanks.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  errno = 0;
  // errno catches overflow of unsigned long long; the bound below also refuses ids that do not fit
  // uid_t or equal (uid_t)-1.
  const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
  // (uid_t)-1 means "no user" to the system calls.
  if (errno != 0 || n >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return false;
  *uid = static_cast<uid_t>(n);
  return true;
}

bool LookUpUserName(const std::string& name, uid_t* uid) {
  // A record larger than this buffer makes getpwnam_r fail, and the name is then treated as
  // unknown.
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  *uid = found->pw_uid;
  return true;
}

std::string Shown(const std::string& peer) { return peer.empty() ? std::string("?") : peer; }

}  // namespace

UserFilter::UserFilter() : users_{0, ::geteuid()} {}

// The state is cleared first, so a failing entry leaves nobody served. Only a list with no entries
// and no "*" restores the default. The flag and uids are set only after every entry resolves.
platform::Status UserFilter::Parse(std::string_view list) {
  any_ = false;
  users_.clear();
  bool any = false;
  const std::vector<std::string> entries = AllowListEntries(list, &any);
  if (entries.empty() && !any) {
    users_ = {0, ::geteuid()};
    return platform::Status::Ok();
  }
  std::vector<uid_t> parsed;
  for (const std::string& item : entries) {
    uid_t uid = 0;
    // An all-digit entry is always taken as an id, so a user name made only of digits is never
    // looked up.
    if (!ParseUserId(item, &uid) && !LookUpUserName(item, &uid)) {
      return {platform::kErrorInvalidParameter, "unknown user \"" + item + "\""};
    }
    parsed.push_back(uid);
  }
  any_ = any;
  users_ = std::move(parsed);
  return platform::Status::Ok();
}

bool UserFilter::Allows(uid_t uid) const {
  return any_ || std::find(users_.begin(), users_.end(), uid) != users_.end();
}

// When every user is served, no owner look-up is made at all.
std::string UserFilter::Refusal(int socket, const std::string& peer) const {
  if (any_) return {};
  uid_t uid = 0;
  const platform::Status lookup = platform::FindPeerSocketOwner(socket, &uid);
  return Refusal(peer, lookup, uid);
}

std::string UserFilter::Refusal(const std::string& peer, const platform::Status& lookup,
                                uid_t uid) const {
  // With a known owner, only the list decides; the peer's address does not matter.
  if (lookup.ok()) {
    if (Allows(uid)) return {};
    return "Conexão recusada de " + Shown(peer) + " (usuário " + std::to_string(uid) +
           "): fora de [TCPMonitor] UsuariosPermitidos";
  }
  // No socket of this machine has the peer's ends: a peer of another machine.
  if (lookup.code() == platform::kErrorFileNotFound && !peer.empty() && !IsLoopback(peer))
    return {};
  // Every other failure is refused with the look-up's reason, including not-found for a loopback
  // or empty peer, which must be a local socket.
  return "Conexão recusada de " + Shown(peer) + ": usuário não identificado (" + lookup.message() +
         ")";
}

}  // namespace monitor
