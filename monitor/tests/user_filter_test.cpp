/*
 * Tests UserFilter: parsing user lists, its default, the refusal of a list with a bad entry, and
 * the refusal text chosen from the outcome of a socket-owner look-up. Names are resolved through
 * the system's user database, so the "nobody" check runs only where that account exists. The
 * process's effective uid is read at run time because the default serves it.
 */
#include "monitor/user_filter.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace monitor_test {
namespace {

// Falls back to the given id when the account is missing; the name check below is then skipped
// anyway.
uid_t NobodyOr(uid_t fallback) {
  const passwd* pw = ::getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : fallback;
}

TEST(UserFilter, NamesIdsAndEveryone) {
  const uid_t me = ::geteuid();
  const uid_t nobody = NobodyOr(65534);
  struct Case {
    std::string list;
    uid_t uid;
    bool allowed;
  };
  // An empty list, or one of only separators and blanks, keeps root plus this user, so 4242 passes
  // only if it happens to be this process's uid. Any real entry replaces the default, so "4242"
  // refuses root. "*" admits every uid even beside names.
  const Case cases[] = {
      {"", 0, true},          {"", me, true},
      {"", 4242, me == 4242}, {" ; ", me, true},  // nothing listed keeps the default
      {"root", 0, true},      {"root", 4242, false},
      {"4242", 4242, true},   {" 4242 ; 77 ", 77, true},
      {"4242", 0, false},  // a list replaces the default, root included
      {"*", 4242, true},      {"root;*", 123456, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.list + "\" / " + std::to_string(c.uid));
    monitor::UserFilter f;
    ASSERT_TRUE(f.Parse(c.list).ok());
    EXPECT_EQ(f.Allows(c.uid), c.allowed);
  }
  // Runs only where "nobody" exists, so the name look-up path is checked against a real account.
  if (::getpwnam("nobody") != nullptr) {
    monitor::UserFilter f;
    ASSERT_TRUE(f.Parse("nobody").ok());
    EXPECT_TRUE(f.Allows(nobody));
    EXPECT_FALSE(f.Allows(0));
  }
}

TEST(UserFilter, DefaultServesRootAndThisUser) {
  monitor::UserFilter f;
  EXPECT_TRUE(f.Allows(0));
  EXPECT_TRUE(f.Allows(::geteuid()));
}

TEST(UserFilter, BadEntryServesNobody) {
  // Each list fails: an unknown name, 4294967295 (equal to (uid_t)-1 where uid_t has 32 bits), and
  // "-1" and "12x", which are neither digits only nor user names. After the failure even root and
  // this user are refused.
  for (const char* list : {"root;ninguem-aqui", "4294967295", "-1", "12x"}) {
    SCOPED_TRACE(list);
    monitor::UserFilter f;
    const platform::Status st = f.Parse(list);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find("unknown user"), std::string::npos) << st.message();
    EXPECT_FALSE(f.Allows(0));
    EXPECT_FALSE(f.Allows(::geteuid()));
  }
}

TEST(UserFilter, RefusalByTheLookupsOutcome) {
  monitor::UserFilter f;
  // Only uid 4242 is listed, so a successful look-up decides by that uid alone.
  ASSERT_TRUE(f.Parse("4242").ok());
  const platform::Status found = platform::Status::Ok();
  const platform::Status absent{platform::kErrorFileNotFound, "no socket here"};
  const platform::Status closed{platform::kErrorInvalidHandle, "held by no process"};
  const platform::Status failed{platform::kErrorAccessDenied, "lookup failed"};
  struct Case {
    const char* peer;
    const platform::Status* lookup;
    uid_t uid;
    const char* refusal;  // "" when served
  };
  // A found owner is served only if listed, whatever the address. A not-found look-up passes only
  // for a non-loopback address, which is left to the peer list. A loopback or empty peer (shown as
  // "?") is refused, and any other failure code is always refused with its message.
  const Case cases[] = {
      {"127.0.0.1", &found, 4242, ""},
      {"127.0.0.1", &found, 7,
       "Conexão recusada de 127.0.0.1 (usuário 7): fora de [TCPMonitor] UsuariosPermitidos"},
      // The address of this machine on a network: a local user, known by the socket's owner.
      {"192.0.2.7", &found, 7,
       "Conexão recusada de 192.0.2.7 (usuário 7): fora de [TCPMonitor] UsuariosPermitidos"},
      // No socket here: a peer of another machine, left to ClientesPermitidos.
      {"192.0.2.7", &absent, 0, ""},
      {"2001:db8::5", &absent, 0, ""},
      // Loopback is always this machine: not finding the socket is a failure.
      {"127.0.0.1", &absent, 0,
       "Conexão recusada de 127.0.0.1: usuário não identificado (no socket here)"},
      {"127.3.2.1", &absent, 0,
       "Conexão recusada de 127.3.2.1: usuário não identificado (no socket here)"},
      {"::1", &absent, 0, "Conexão recusada de ::1: usuário não identificado (no socket here)"},
      {"::ffff:127.0.0.1", &absent, 0,
       "Conexão recusada de ::ffff:127.0.0.1: usuário não identificado (no socket here)"},
      {"", &absent, 0, "Conexão recusada de ?: usuário não identificado (no socket here)"},
      {"192.0.2.7", &closed, 0,
       "Conexão recusada de 192.0.2.7: usuário não identificado (held by no process)"},
      {"192.0.2.7", &failed, 0,
       "Conexão recusada de 192.0.2.7: usuário não identificado (lookup failed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " / " + c.lookup->message());
    EXPECT_EQ(f.Refusal(c.peer, *c.lookup, c.uid), c.refusal);
  }
}

}  // namespace
}  // namespace monitor_test
