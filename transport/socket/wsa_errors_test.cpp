#include "transport/socket/wsa_errors.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

namespace transport {
namespace {

TEST(WsaErrorText, KnownCodesHaveTheirTextsAndOthersAreUnknown) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {10004, "Chamada ao sistema interrompida"},
      {10024, "Muitos arquivos aberto"},  // as the peers have always shown it
      {10048, "Endereço já está em uso"},
      {10054, "Conexão desfeita pela outra ponta da comunicação"},
      {10060, "Desconexão por longa inatividade"},
      {10070, "Stale NFS file handle"},
      {11004, "Não há dados"},
      {10000, "Erro desconhecido"},
      {10001, "Erro desconhecido"},
      {12345, "Erro desconhecido"},
      {0, "Erro desconhecido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(WSAErrorText(c.code), c.text);
  }
}

TEST(WsaErrorText, ExactlyTheFiftyListedCodesAreKnown) {
  int known = 0;
  for (int code = 9000; code < 12000; ++code) {
    if (WSAErrorText(code) != "Erro desconhecido") ++known;
  }
  EXPECT_EQ(known, 50);
}

TEST(WsaErrorFromErrno, MapsSocketErrnosToTheirCodes) {
  const std::pair<int, int> cases[] = {
      {0, 0},
      {EINTR, kWsaEintr},
      {EAGAIN, kWsaEwouldblock},
      {EINPROGRESS, kWsaEinprogress},
      {EADDRINUSE, kWsaEaddrinuse},
      {ECONNREFUSED, kWsaEconnrefused},
      {ECONNRESET, kWsaEconnreset},
      {EPIPE, kWsaEshutdown},
      {ETIMEDOUT, kWsaEtimedout},
      {EMFILE, kWsaEmfile},
      {EBADF, kWsaEbadf},
      {ENOTSOCK, kWsaEnotsock},
      {EACCES, kWsaEacces},
      {ENOENT, kWsaUnmappedErrnoBase + ENOENT},  // keeps the cause visible
  };
  for (const auto& [err, code] : cases) {
    SCOPED_TRACE(err);
    EXPECT_EQ(WsaErrorFromErrno(err), code);
  }
}

TEST(WsaErrorFromAddrInfo, NameLookupFailuresAreHostErrors) {
  EXPECT_EQ(WsaErrorFromAddrInfo(0), 0);
  EXPECT_EQ(WsaErrorFromAddrInfo(EAI_NONAME), kWsaHostNotFound);
  EXPECT_EQ(WsaErrorFromAddrInfo(EAI_AGAIN), kWsaTryAgain);
  EXPECT_EQ(WsaErrorFromAddrInfo(EAI_FAIL), kWsaNoRecovery);
}

}  // namespace
}  // namespace transport
