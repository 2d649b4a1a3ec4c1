// A stand-in for the product's client control, for the monitor's tests and the demo. It speaks to
// the stand-in server (standin_server.cpp) on 127.0.0.1 and can be told to misbehave.
//
//   PAVRIX_STANDIN_SERVER_PORT_FILE  file holding the server's port (default: standin_server.port
//                                    beside this library); read again at every session opening
//   PAVRIX_STANDIN_CONTROL           faults, "step=mode[:code]" separated by ",": steps create,
//                                    property, open, add, query, get, remove, close, cancel;
//                                    modes code (return the code), throw (the call itself fails),
//                                    hang (wait, pumping messages, until CancelaOperacao; then
//                                    return the code, default 99), stall (block the thread without
//                                    running its messages, as a control stuck in a system call
//                                    does; then return the code), corrupt (get: one byte changed;
//                                    query: a wrong file id), leave (get: also leave a "~cmp"
//                                    file), lose (get: answer 0 without writing the file)
//   PAVRIX_STANDIN_CONTROL_LOG       file that gets one line per call (the password is not written)
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "monitor/watchdog/control_abi.h"
#include "platform/os/registry.h"

namespace {

// PvxCreateControl compares the class and interface ids with strcmp; the class key is the registry
// path that DllRegisterServer writes and DllUnregisterServer deletes.
constexpr const char* kClassId = "{26832664-F5C5-11D6-9FA2-0040332DD3CE}";
constexpr const char* kInterfaceId = "{26832662-F5C5-11D6-9FA2-0040332DD3CE}";
constexpr const char* kClassKey = "CLSID\\{26832664-F5C5-11D6-9FA2-0040332DD3CE}";
constexpr const char* kClassName = "Parvenkom ApiX Control";
// Bounds each poll in SendAll and ReadExact, so a server that stays silent for 10 s makes the call
// fail rather than block.
constexpr int kIoTimeoutMs = 10000;
constexpr int kHangLimitPumps = 72000;  // two hours of 100 ms pumps

// Path of the loaded library that holds this function, found through dladdr. It is empty when
// unresolved, which DllRegisterServer reports as 1 and PortFile turns into a bare file name
// relative to the working directory.
std::string OwnPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnPath), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

struct Fault {
  std::string mode;
  int code = 0;
};

// Reads the environment on every call, so faults can change between calls. The first item whose
// step matches exactly wins, and items without '=' are skipped. For step "get",
// "get=hang:7,get=code:3" gives mode hang with code 7, and "get=throw" gives code 0. No match
// gives an empty mode, which Faulted ignores.
Fault FaultFor(const std::string& step) {
  const char* env = std::getenv("PAVRIX_STANDIN_CONTROL");
  if (env == nullptr) return {};
  std::stringstream all(env);
  std::string item;
  while (std::getline(all, item, ',')) {
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos || item.substr(0, eq) != step) continue;
    Fault f;
    std::string mode = item.substr(eq + 1);
    const std::size_t colon = mode.find(':');
    if (colon != std::string::npos) {
      f.code = std::atoi(mode.substr(colon + 1).c_str());
      mode = mode.substr(0, colon);
    }
    f.mode = mode;
    return f;
  }
  return {};
}

// Reopens the log for append on every call, so lines from several controls keep their call order;
// without the variable nothing is written.
void Record(const std::string& line) {
  const char* file = std::getenv("PAVRIX_STANDIN_CONTROL_LOG");
  if (file == nullptr) return;
  std::ofstream out(file, std::ios::app);
  out << line << "\n";
}

// An empty variable counts as unset; the default keeps the library's directory up to and including
// its last '/'.
std::string PortFile() {
  const char* env = std::getenv("PAVRIX_STANDIN_SERVER_PORT_FILE");
  if (env != nullptr && *env != '\0') return env;
  std::string own = OwnPath();
  return own.substr(0, own.find_last_of('/') + 1) + "standin_server.port";
}

// base comes first: Self casts the PvxControl pointer handed out by PvxCreateControl back to the
// Control that holds it.
struct Control {
  PvxControl base;
  PvxHost host;
  // Returned by LastErrorText; only Fail sets it and nothing clears it, so it may describe an
  // earlier call.
  std::string last_error = "";
  // Atomic because CancelaOperacao may come from another thread while Stall blocks. Hang and Stall
  // clear it on entry, so only a cancel that arrives during the wait ends it.
  std::atomic<bool> cancelled{false};
  // -1 while no session is open; Connect opens it and CloseSocket puts it back to -1.
  int fd = -1;
  std::int32_t id_consulta = 0;
  std::int32_t id_arquivo = 0;
  std::string nome_modulo, versao;
  bool recarrega = false;
};

Control* Self(PvxControl* p) { return reinterpret_cast<Control*>(p); }

// Saves the reason for LastErrorText and gives the call the status PVX_E_FAIL; *result is left
// untouched.
std::int32_t Fail(Control* c, const std::string& why) {
  c->last_error = why;
  return PVX_E_FAIL;
}

// Waits, keeping the caller's messages running, until CancelaOperacao comes.
std::int32_t Hang(Control* c, const Fault& f, std::int32_t* result) {
  // Each pump gives the host's loop up to 100 ms, so a cancel handled there ends the wait within
  // about one pump. A fault code of 0 yields 99, and the status is success either way.
  c->cancelled = false;
  for (int i = 0; i < kHangLimitPumps && !c->cancelled.load(); ++i)
    c->host.pump(c->host.context, 100);
  *result = f.code != 0 ? f.code : 99;
  return PVX_S_OK;
}

// Blocks the calling thread without running its messages; only another thread could cancel.
std::int32_t Stall(Control* c, const Fault& f, std::int32_t* result) {
  c->cancelled = false;
  // Sleeps in 100 ms steps, so the host's loop makes no progress meanwhile; the result follows
  // Hang's rule.
  for (int i = 0; i < kHangLimitPumps && !c->cancelled.load(); ++i) ::usleep(100000);
  *result = f.code != 0 ? f.code : 99;
  return PVX_S_OK;
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE. On timeout or error, part of the data may already have been
// sent.
bool SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads at most what is still missing, so bytes past n stay in the socket for the next read: n of
// 10000 takes 8192, then 1808. A peer that closes early gives false.
bool ReadExact(int fd, std::string* out, std::size_t n) {
  out->clear();
  while (out->size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    char buf[8192];
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out->size()), 0);
    if (got <= 0) return false;
    out->append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

// Reads one byte per ReadExact, so nothing past the newline is consumed; ObtemArquivo relies on
// this to read the file's bytes next. The newline is dropped. A close before it, or a line over
// 4096 bytes, gives false.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  for (;;) {
    std::string c;
    if (!ReadExact(fd, &c, 1)) return false;
    if (c[0] == '\n') return true;
    *line += c;
    if (line->size() > 4096) return false;
  }
}

// One request, one reply line "code [value]".
bool Exchange(Control* c, const std::string& request, std::string* reply) {
  // Without an open session nothing is sent and the exchange fails.
  if (c->fd < 0) return false;
  return SendAll(c->fd, request) && ReadLine(c->fd, reply);
}

std::int32_t CloseSocket(Control* c) {
  if (c->fd >= 0) ::close(c->fd);
  c->fd = -1;
  return 0;
}

// Closes any earlier socket first, so each session opening starts fresh and rereads the port file.
// A missing or out-of-range port is a Fail; a refused connection returns -1 with no error text.
std::int32_t Connect(Control* c) {
  CloseSocket(c);
  std::ifstream in(PortFile());
  int port = 0;
  if (!(in >> port) || port <= 0 || port > 65535) return Fail(c, "no server port in " + PortFile());
  c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd < 0) return Fail(c, std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    CloseSocket(c);
    return -1;
  }
  return 0;
}

// The code is the text before the first blank and rest the text after it. "0 42" gives 0 and "42",
// and "3" gives 3 and "". A non-numeric code reads as 0 through atoi.
int ReplyCode(const std::string& reply, std::string* rest) {
  const std::size_t blank = reply.find(' ');
  if (rest != nullptr) *rest = blank == std::string::npos ? "" : reply.substr(blank + 1);
  return std::atoi(reply.substr(0, blank).c_str());
}

// Applies the step's fault. True when the fault decided the call (status and *result are set).
bool Faulted(Control* c, const char* step, std::int32_t* status, std::int32_t* result) {
  // The modes corrupt, leave, lose and unknown ones return false here; the step itself applies
  // them after its exchange.
  const Fault f = FaultFor(step);
  if (f.mode == "code") {
    *result = f.code;
    *status = PVX_S_OK;
    return true;
  }
  if (f.mode == "throw") {
    *status = Fail(c, std::string("stand-in: ") + step + " failed");
    return true;
  }
  if (f.mode == "hang") {
    *status = Hang(c, f, result);
    return true;
  }
  if (f.mode == "stall") {
    *status = Stall(c, f, result);
    return true;
  }
  return false;
}

void Release(PvxControl* self) {
  Control* c = Self(self);
  CloseSocket(c);
  Record("Release");
  delete c;
}

std::int32_t SetProperty(PvxControl* self, std::int32_t dispid, const PvxValue* v) {
  Control* c = Self(self);
  // Only the throw mode applies to properties. Each case checks the value's type tag first and
  // returns PVX_E_TYPE on a mismatch, leaving the field unchanged.
  if (FaultFor("property").mode == "throw") return Fail(c, "stand-in: property failed");
  switch (dispid) {
    case PVX_DISPID_NOMEMODULO:
    case PVX_DISPID_VERSAOMODULOCLIENTE:
      if (v->type != PVX_TEXT || v->text == nullptr) return PVX_E_TYPE;
      (dispid == PVX_DISPID_NOMEMODULO ? c->nome_modulo : c->versao) = v->text;
      Record(std::string(dispid == PVX_DISPID_NOMEMODULO ? "NomeModulo=" : "VersaoModuloCliente=") +
             v->text);
      return PVX_S_OK;
    case PVX_DISPID_RECARREGACONFIG:
      if (v->type != PVX_BOOL) return PVX_E_TYPE;
      c->recarrega = v->number != 0;
      Record(std::string("RecarregaConfig=") + (c->recarrega ? "true" : "false"));
      return PVX_S_OK;
    case PVX_DISPID_IDCONSULTA:
      if (v->type != PVX_INT32) return PVX_E_TYPE;
      c->id_consulta = v->number;
      Record("IdConsulta=" + std::to_string(v->number));
      return PVX_S_OK;
    default:
      return Fail(c, "no property " + std::to_string(dispid));
  }
}

std::int32_t GetProperty(PvxControl* self, std::int32_t dispid, PvxValue* v) {
  Control* c = Self(self);
  // Only IdArquivo is readable; it stays 0 until a query answers with code 0.
  if (dispid != PVX_DISPID_IDARQUIVO)
    return Fail(c, "no readable property " + std::to_string(dispid));
  v->type = PVX_INT32;
  v->number = c->id_arquivo;
  v->text = nullptr;
  return PVX_S_OK;
}

std::int32_t AbreSessao(PvxControl* self, const char* contexto, const char* usuario,
                        const char* senha, std::int32_t* result) {
  Control* c = Self(self);
  Record(std::string("F_AbreSessao ") + contexto + " " + usuario +
         " len=" + std::to_string(std::strlen(senha)));
  std::int32_t status = PVX_S_OK;
  if (Faulted(c, "open", &status, result)) return status;
  const std::int32_t connected = Connect(c);
  // Connect's PVX_E_FAIL is passed on as the call's status; any other non-zero result becomes
  // result 2.
  if (connected == PVX_E_FAIL) return connected;
  if (connected != 0) {
    *result = 2;  // the server cannot be reached
    return PVX_S_OK;
  }
  std::string reply;
  // Fields are joined by tabs and the request ends with a newline. A non-zero reply code closes
  // the socket, so later steps find no session and fail.
  if (!Exchange(c, std::string("OPEN ") + contexto + "\t" + usuario + "\t" + senha + "\n",
                &reply)) {
    CloseSocket(c);
    *result = 2;
    return PVX_S_OK;
  }
  *result = ReplyCode(reply, nullptr);
  if (*result != 0) CloseSocket(c);
  return PVX_S_OK;
}

std::int32_t AdicionaArquivo(PvxControl* self, const char* arquivo, const char* descricao,
                             const char* origem, const char* destino, std::int32_t p5,
                             std::int32_t p6, std::int32_t p7, std::int16_t p8, std::int16_t p9,
                             std::int32_t p10, std::int32_t p11, std::int32_t* result) {
  Control* c = Self(self);
  std::ostringstream line;
  line << "F_ADICIONAARQUIVO " << arquivo << " " << descricao << " " << origem << " " << destino
       << " " << p5 << " " << p6 << " " << p7 << " " << p8 << " " << p9 << " " << p10 << " " << p11;
  Record(line.str());
  std::int32_t status = PVX_S_OK;
  if (Faulted(c, "add", &status, result)) return status;
  std::ifstream in(arquivo, std::ios::binary);
  // The whole file is read into memory; an unreadable file gives result 5 without contacting the
  // server.
  if (!in) {
    *result = 5;
    return PVX_S_OK;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string name = arquivo;
  // Only the part after the last '/' is sent; a name without '/' stays whole, since npos + 1 is 0.
  name = name.substr(name.find_last_of('/') + 1);
  std::string reply;
  // The header line carries the byte count, and the bytes follow directly after its newline.
  if (!Exchange(c,
                "ADD " + name + "\t" + origem + "\t" + destino + "\t" +
                    std::to_string(data.size()) + "\n" + data,
                &reply)) {
    return Fail(c, "stand-in: the server did not answer ADD");
  }
  *result = ReplyCode(reply, nullptr);
  return PVX_S_OK;
}

std::int32_t ConsultaArquivos(PvxControl* self, const char* destino, const char* origem,
                              const char* nome, std::int32_t p4, std::int32_t p5, std::int32_t p6,
                              double p7, double p8, std::int16_t p9, std::int32_t p10,
                              std::int16_t p11, std::int32_t p12, std::int32_t p13, double p14,
                              double p15, std::int32_t p16, std::int16_t p17, std::int32_t p18,
                              std::int16_t p19, std::int32_t p20, std::int32_t p21,
                              std::int32_t* result) {
  Control* c = Self(self);
  std::ostringstream line;
  line << "F_CONSULTAARQUIVOS " << destino << " " << origem << " " << nome << " " << p4 << " " << p5
       << " " << p6 << " " << p7 << " " << p8 << " " << p9 << " " << p10 << " " << p11 << " " << p12
       << " " << p13 << " " << p14 << " " << p15 << " " << p16 << " " << p17 << " " << p18 << " "
       << p19 << " " << p20 << " " << p21;
  Record(line.str());
  std::int32_t status = PVX_S_OK;
  if (Faulted(c, "query", &status, result)) return status;
  std::string reply, rest;
  if (!Exchange(c, std::string("QUERY ") + destino + "\t" + origem + "\t" + nome + "\n", &reply)) {
    return Fail(c, "stand-in: the server did not answer QUERY");
  }
  *result = ReplyCode(reply, &rest);
  // The id is kept for GetProperty only on code 0. With the corrupt mode it is shifted by 1000, so
  // a later get asks for another id.
  if (*result == 0) c->id_arquivo = std::atoi(rest.c_str());
  if (*result == 0 && FaultFor("query").mode == "corrupt") c->id_arquivo += 1000;
  return PVX_S_OK;
}

std::int32_t ObtemArquivo(PvxControl* self, std::int32_t id, const char* pasta,
                          std::int32_t* result) {
  Control* c = Self(self);
  Record("F_OBTEMARQUIVO " + std::to_string(id) + " " + pasta);
  std::int32_t status = PVX_S_OK;
  if (Faulted(c, "get", &status, result)) return status;
  std::string reply, rest, data;
  if (!Exchange(c, "GET " + std::to_string(id) + "\n", &reply)) {
    return Fail(c, "stand-in: the server did not answer GET");
  }
  *result = ReplyCode(reply, &rest);
  // A non-zero code means no file bytes follow; it is returned as the result.
  if (*result != 0) return PVX_S_OK;
  // The rest of the reply is the name, a tab, then the byte count of the data that follows the
  // line.
  const std::size_t tab = rest.find('\t');
  const std::string name = rest.substr(0, tab);
  if (!ReadExact(c->fd, &data,
                 static_cast<std::size_t>(std::atoll(rest.substr(tab + 1).c_str())))) {
    return Fail(c, "stand-in: short GET");
  }
  const Fault f = FaultFor("get");
  // Corrupt flips bit 0x20 of the middle byte: byte 5 of a 10-byte file.
  if (f.mode == "corrupt" && !data.empty()) data[data.size() / 2] ^= 0x20;
  const std::string target = std::string(pasta) + "/" + name;
  // Leave writes a copy named "~cmp" plus the name beside the target, and the target is still
  // written after it.
  if (f.mode == "leave") std::ofstream(std::string(pasta) + "/~cmp" + name) << data;
  // Lose keeps the server's result 0 but writes no target.
  if (f.mode == "lose") return PVX_S_OK;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << data;
  // A failed open or write of the target turns the server's 0 into 5.
  if (!out) *result = 5;
  return PVX_S_OK;
}

std::int32_t RemoveArquivo(PvxControl* self, std::int32_t id, std::int32_t* result) {
  Control* c = Self(self);
  Record("F_REMOVEARQUIVO " + std::to_string(id));
  std::int32_t status = PVX_S_OK;
  if (Faulted(c, "remove", &status, result)) return status;
  std::string reply;
  if (!Exchange(c, "REMOVE " + std::to_string(id) + "\n", &reply)) {
    return Fail(c, "stand-in: the server did not answer REMOVE");
  }
  *result = ReplyCode(reply, nullptr);
  return PVX_S_OK;
}

std::int32_t FechaSessao(PvxControl* self, std::int32_t* result) {
  Control* c = Self(self);
  Record("F_FechaSessao");
  std::int32_t status = PVX_S_OK;
  if (Faulted(c, "close", &status, result)) return status;
  std::string reply;
  *result = Exchange(c, "CLOSE\n", &reply) ? ReplyCode(reply, nullptr) : 2;
  CloseSocket(c);
  return PVX_S_OK;
}

std::int32_t CancelaOperacao(PvxControl* self) {
  Control* c = Self(self);
  Record("CancelaOperacao");
  if (FaultFor("cancel").mode == "throw") return Fail(c, "stand-in: cancel failed");
  // Only sets the flag; Hang and Stall see it at their next step.
  c->cancelled = true;
  return PVX_S_OK;
}

const char* LastErrorText(PvxControl* self) { return Self(self)->last_error.c_str(); }

// The method table, in the order of the ABI struct and led by its version; every Control shares
// this one table.
const PvxControlMethods kMethods = {
    PVX_ABI_VERSION,  Release,      SetProperty,   GetProperty, AbreSessao,      AdicionaArquivo,
    ConsultaArquivos, ObtemArquivo, RemoveArquivo, FechaSessao, CancelaOperacao, LastErrorText};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t PvxCreateControl(const char* class_id,
                                                                     const char* interface_id,
                                                                     const PvxHost* host,
                                                                     PvxControl** out) {
  *out = nullptr;
  // *out is cleared first, so every failure leaves no pointer; a create throw mode reports the
  // class as not registered.
  if (FaultFor("create").mode == "throw") return PVX_E_CLASSNOTREG;
  if (std::strcmp(class_id, kClassId) != 0) return PVX_E_CLASSNOTREG;
  if (std::strcmp(interface_id, kInterfaceId) != 0) return PVX_E_NOINTERFACE;
  auto* c = new Control;
  c->base.methods = &kMethods;
  // The host struct is copied into the control; Hang calls its pump with its context.
  c->host = *host;
  Record("Create");
  *out = &c->base;
  return PVX_S_OK;
}

// Writes the class name as the class key's default value, then the library's path under
// InprocServer32. It returns 1, 2 or 3 for the step that failed and 0 when both writes succeed.
__attribute__((visibility("default"))) std::int32_t DllRegisterServer() {
  using platform::RegistryRoot;
  const std::string path = OwnPath();
  if (path.empty()) return 1;
  if (!platform::RegistryWriteString(RegistryRoot::kClassesRoot, kClassKey, "", kClassName).ok()) {
    return 2;
  }
  const std::string server = std::string(kClassKey) + "\\InprocServer32";
  if (!platform::RegistryWriteString(RegistryRoot::kClassesRoot, server, "", path).ok()) return 3;
  return 0;
}

__attribute__((visibility("default"))) std::int32_t DllUnregisterServer() {
  const platform::Status st =
      platform::RegistryDeleteKey(platform::RegistryRoot::kClassesRoot, kClassKey);
  // A key that is already absent counts as success, so unregistering twice returns 0 both times.
  return st.ok() || st.code() == platform::kErrorFileNotFound ? 0 : 1;
}

}  // extern "C"
