/*
 * Checks the socket error table in three ways: the exact text of every listed code and the unknown
 * text for every other code from -1 to 11999, the errno mapping for common socket errnos and the
 * fallback for an unmapped one, and the mapping of three getaddrinfo failures.
 */
#include "transport/socket/wsa_errors.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <iterator>
#include <map>
#include <string_view>

namespace transport {
namespace {

// The check runs both ways: looping over every integer catches a code that was added or dropped as
// well as a changed text, so gap codes such as 10005 or 11000 must give the unknown text.
TEST(WsaErrorText, TheFiftyCodesHaveTheirTextsAndEveryOtherCodeIsUnknown) {
  // Byte for byte as the peers show them, accents and slips included ("Muitos arquivos aberto").
  struct Case {
    int code;
    const char* text;
  };
  // The fifty entries pair one for one with the fifty WsaError enumerators, from 10004 up to
  // 11004.
  const Case cases[] = {
      {10004, "Chamada ao sistema interrompida"},
      {10009, "Número de socket incorreto"},
      {10013, "Não há permissão"},
      {10014, "Endereço inválido"},
      {10022, "Argumento inválido"},
      {10024, "Muitos arquivos aberto"},
      {10035, "Operação irá bloquear"},
      {10036, "Operação agora em progresso"},
      {10037, "Operação já em progresso"},
      {10038, "Operação de Socket em não-socket"},
      {10039, "Endereço destinatário requerido"},
      {10040, "Mensagem muito longa"},
      {10041, "Tipo de protocolo inválido para socket"},
      {10042, "Protocolo não disponível"},
      {10043, "Protocolo não suportado"},
      {10044, "Tipo de Socket não suportado"},
      {10045, "Operação não suportada no socket"},
      {10046, "Família de protocolo não suportada"},
      {10047, "Família de endereço não suportada pela família do protocolo"},
      {10048, "Endereço já está em uso"},
      {10049, "Não pode assinalar endereço requerido"},
      {10050, "Rede está inativa"},
      {10051, "Rede está inacessível"},
      {10052, "Conexão com rede caiu ao desfazer ligação"},
      {10053, "Conexão abortada pelo remoto"},
      {10054, "Conexão desfeita pela outra ponta da comunicação"},
      {10055, "Não há espaço disponível para buffer"},
      {10056, "Socket já está conectado"},
      {10057, "Socket não está conectado"},
      {10058, "Não pode transmitir após desconexão do socket"},
      {10059, "Muitas referências: Não conseguiu resolver"},
      {10060, "Desconexão por longa inatividade"},
      {10061, "Conexão recusada"},
      {10062, "Muitos níveis de ligações simbólicas"},
      {10063, "Nome de arquivo muito longo"},
      {10064, "Computador servidor está inativo"},
      {10065, "Não há rota para o computador servidor"},
      {10066, "Diretório não está vazio"},
      {10067, "Há muitos processos"},
      {10068, "Há muitos usuários"},
      {10069, "Cota do disco excedida"},
      {10070, "Stale NFS file handle"},
      {10071, "Muitos níveis remotos no caminho"},
      {10091, "Sub-sistema de rede não está pronto"},
      {10092, "WinSock DLL não suporta esta aplicação"},
      {10093, "WinSock não inicializada"},
      {11001, "Servidor não encontrado"},
      {11002, "Non-authoritative host não encontrado"},
      {11003, "Erro não recuperável"},
      {11004, "Não há dados"},
  };
  // A compile-time count makes an entry added to or dropped from the table fail the build rather
  // than the run.
  static_assert(std::size(cases) == 50);
  std::map<int, std::string_view> listed;
  // The map gives the expected text for each code inside the loop; codes missing from it expect
  // the unknown text.
  for (const Case& c : cases) listed.emplace(c.code, c.text);
  // Starting at -1 checks that a negative code and 0 are unknown, and stopping below 12000 covers
  // everything past the highest listed code, 11004.
  for (int code = -1; code < 12000; ++code) {
    const auto it = listed.find(code);
    // The streamed code identifies which of the twelve thousand checks failed.
    EXPECT_EQ(WSAErrorText(code), it == listed.end() ? "Erro desconhecido" : it->second)
        << "code " << code;
  }
}

// errno numbers differ between systems, so the cases use the macros; EAGAIN maps to the
// would-block code and EPIPE to the shutdown code.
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
    // The errno under test is printed with any failure in this iteration.
    SCOPED_TRACE(err);
    EXPECT_EQ(WsaErrorFromErrno(err), code);
  }
}

TEST(WsaErrorFromAddrInfo, NameLookupFailuresAreHostErrors) {
  // 0 means success in this mapping too and stays 0; only three lookup failures are pinned to host
  // codes.
  EXPECT_EQ(WsaErrorFromAddrInfo(0), 0);
  EXPECT_EQ(WsaErrorFromAddrInfo(EAI_NONAME), kWsaHostNotFound);
  EXPECT_EQ(WsaErrorFromAddrInfo(EAI_AGAIN), kWsaTryAgain);
  EXPECT_EQ(WsaErrorFromAddrInfo(EAI_FAIL), kWsaNoRecovery);
}

}  // namespace
}  // namespace transport
