/*
 * Translates POSIX errno values and getaddrinfo results into the kWsa error codes, and turns those
 * codes into message text. Both lookups are linear scans of fixed constexpr tables, so the first
 * matching entry wins. WsaErrorFromAddrInfo falls back to WsaErrorFromErrno for system errors, and
 * WSAErrorText answers with a generic message for codes it lacks.
 */
#include "transport/socket/wsa_errors.h"

#include <netdb.h>

#include <cerrno>
#include <utility>

namespace transport {
namespace {

// Pairs a numeric error code with its message. The table below is searched by code, and its texts
// are string literals with static lifetime.
struct CodeText {
  int code;
  const char* text;
};

constexpr CodeText kWsaErrorTexts[] = {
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

// The one errno table. EAGAIN and EWOULDBLOCK are the same value on Linux.
constexpr std::pair<int, int> kErrnoToWsa[] = {
    {EINTR, kWsaEintr},
    {EBADF, kWsaEbadf},
    {EACCES, kWsaEacces},
    {EPERM, kWsaEacces},
    {EFAULT, kWsaEfault},
    {EINVAL, kWsaEinval},
    {EMFILE, kWsaEmfile},
    {ENFILE, kWsaEmfile},
    {EAGAIN, kWsaEwouldblock},
    {EINPROGRESS, kWsaEinprogress},
    {EALREADY, kWsaEalready},
    {ENOTSOCK, kWsaEnotsock},
    {EDESTADDRREQ, kWsaEdestaddrreq},
    {EMSGSIZE, kWsaEmsgsize},
    {EPROTOTYPE, kWsaEprototype},
    {ENOPROTOOPT, kWsaEnoprotoopt},
    {EPROTONOSUPPORT, kWsaEprotonosupport},
    {ESOCKTNOSUPPORT, kWsaEsocktnosupport},
    {EOPNOTSUPP, kWsaEopnotsupp},
    {EPFNOSUPPORT, kWsaEpfnosupport},
    {EAFNOSUPPORT, kWsaEafnosupport},
    {EADDRINUSE, kWsaEaddrinuse},
    {EADDRNOTAVAIL, kWsaEaddrnotavail},
    {ENETDOWN, kWsaEnetdown},
    {ENETUNREACH, kWsaEnetunreach},
    {ENETRESET, kWsaEnetreset},
    {ECONNABORTED, kWsaEconnaborted},
    {ECONNRESET, kWsaEconnreset},
    {ENOBUFS, kWsaEnobufs},
    {ENOMEM, kWsaEnobufs},
    {EISCONN, kWsaEisconn},
    {ENOTCONN, kWsaEnotconn},
    {ESHUTDOWN, kWsaEshutdown},
    {EPIPE, kWsaEshutdown},
    {ETOOMANYREFS, kWsaEtoomanyrefs},
    {ETIMEDOUT, kWsaEtimedout},
    {ECONNREFUSED, kWsaEconnrefused},
    {ELOOP, kWsaEloop},
    {ENAMETOOLONG, kWsaEnametoolong},
    {EHOSTDOWN, kWsaEhostdown},
    {EHOSTUNREACH, kWsaEhostunreach},
    {ENOTEMPTY, kWsaEnotempty},
    {EUSERS, kWsaEusers},
    {EDQUOT, kWsaEdquot},
    {ESTALE, kWsaEstale},
    {EREMOTE, kWsaEremote},
};

}  // namespace

// Scans kWsaErrorTexts for the code and builds a std::string from the matching text. A code absent
// from the table yields the fixed unknown-error message instead.
std::string WSAErrorText(int code) {
  for (const CodeText& entry : kWsaErrorTexts) {
    if (entry.code == code) return entry.text;
  }
  return "Erro desconhecido";
}

// Maps an errno value by scanning kErrnoToWsa. Several errno values share one target, so EPERM
// reports the same code as EACCES, and ENOMEM the same as ENOBUFS.
int WsaErrorFromErrno(int err) {
  // Zero means no error and stays zero instead of falling into the unmapped range.
  if (err == 0) return 0;
  for (const auto& [from, to] : kErrnoToWsa) {
    if (from == err) return to;
  }
  // Unmapped values are offset rather than dropped, so distinct errno values stay distinct. For
  // example, errno 5, if absent from the table, returns kWsaUnmappedErrnoBase + 5.
  return kWsaUnmappedErrnoBase + err;
}

// Maps a getaddrinfo return value. Three results get their own codes, EAI_SYSTEM defers to errno,
// and every other nonzero value is reported as host not found.
int WsaErrorFromAddrInfo(int gai_error) {
  switch (gai_error) {
    case 0:
      return 0;
    case EAI_AGAIN:
      return kWsaTryAgain;
    case EAI_FAIL:
      return kWsaNoRecovery;
    case EAI_NODATA:
      return kWsaNoData;
    case EAI_SYSTEM:
      // EAI_SYSTEM means the cause is in errno, so this must run before any other call can
      // overwrite errno.
      return WsaErrorFromErrno(errno);
    default:
      // Covers EAI_NONAME and any other value the switch does not list.
      return kWsaHostNotFound;
  }
}

}  // namespace transport
