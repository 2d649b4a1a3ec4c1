// The watchdog's end-to-end test of its server through the product's client control, the
// failure count, the e-mail alert and the restart after too many failures.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "monitor/watchdog/email_alert.h"
#include "monitor/watchdog/instance_file.h"
#include "monitor/watchdog/watchdog_window.h"
#include "platform/core/clock.h"
#include "platform/core/exception.h"
#include "platform/core/loop.h"
#include "platform/os/file_io.h"
#include "platform/os/files.h"
#include "platform/os/locale_format.h"
#include "platform/os/process.h"
#include "shared/file_helpers.h"
#include "shared/file_version.h"
#include "shared/path_helpers.h"
#include "shared/product_constants.h"
#include "shared/system_helpers.h"
#include "shared/text_helpers.h"

namespace monitor {
namespace {

constexpr const char* kTestPrefix = "Testando rotinas com servidor Parvenkom: ";
constexpr const char* kTestDescription = "$$$Teste de transmissão - monitor do sistema$$$";
constexpr const char* kTestFilePattern = "$Teste??????????????$.TXT";
constexpr const char* kControlLeftoverPattern = "~cmp*$Teste??????????????$.TXT";

std::string SystemError(int err) { return std::strerror(err); }

// The folder, created 0700 when missing, must be a real folder (not a link) of this user.
void EnsurePrivateFolder(const std::string& path) {
  if (platform::MakeFolder(path, 0700) != 0 && errno != EEXIST) {
    throw platform::Exception(path + ": " + SystemError(errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw platform::Exception(path + ": " + SystemError(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    throw platform::Exception(path + ": não é uma pasta do monitor");
  }
  if ((st.st_mode & 077) != 0 && platform::ChangeMode(path, 0700) != 0) {
    throw platform::Exception(path + ": " + SystemError(errno));
  }
}

// Every file of the folder (hidden, read-only ones too; folders excluded) whose name matches.
void DeleteMatchingFiles(const std::string& folder, const char* pattern) {
  std::vector<std::string> names;
  const platform::Descriptor dir = platform::OpenFile(folder, O_RDONLY | O_DIRECTORY);
  if (!dir.valid() || !platform::ListFolder(folder, &names)) {
    throw platform::Exception(folder + ": " + SystemError(errno));
  }
  for (const std::string& name : names) {
    if (::fnmatch(pattern, name.c_str(), FNM_CASEFOLD | FNM_PERIOD) != 0) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
      continue;
    (void)platform::RemoveFileAt(dir.get(), name);  // a file that cannot be deleted is passed over
  }
}

std::string TestFileName() {
  return platform::FormatDateTime("'$Teste'yyyymmddhhnnss'$.TXT'", platform::CurrentClock().Now());
}

// Opens a folder without following a link in its last part; it must belong to this user.
platform::Descriptor OpenOwnFolder(int at, const std::string& name) {
  platform::Descriptor fd = platform::OpenFileAt(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd.valid()) throw platform::Exception(name + ": " + SystemError(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    throw platform::Exception(name + ": não é uma pasta do monitor");
  }
  return fd;
}

// Creates the file new in the test folder: never an existing file, never through a link (neither
// the folder of the monitor nor the window's folder may be one).
void WriteNewFile(const std::string& path, const std::string& content) {
  const std::string folder = shared::FolderOf(path);
  const platform::Descriptor inner = OpenOwnFolder(
      OpenOwnFolder(AT_FDCWD, shared::FolderOf(folder)).get(), shared::FileNameOnly(folder));
  const std::string name = shared::FileNameOnly(path);
  platform::Descriptor fd = platform::CreateExclusiveAt(inner.get(), name, 0600);
  if (!fd.valid()) throw platform::Exception(path + ": " + SystemError(errno));
  if (!platform::WriteAll(fd.get(), content)) {
    const int err = errno;
    (void)fd.reset();
    (void)platform::RemoveFileAt(inner.get(), name);
    throw platform::Exception(path + ": " + SystemError(err));
  }
  if (fd.reset() != 0) throw platform::Exception(path + ": " + SystemError(errno));
}

// The received file, read without following a link; nullopt when it cannot be read.
std::optional<std::string> ReadReceived(const std::string& path) {
  std::string data;
  if (!platform::ReadFile(path, &data, O_NOFOLLOW)) return std::nullopt;
  return data;
}

bool EntryThere(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string LocalHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// A server log named without a folder, or relative, lies in the folder of the server's ini.
std::string FullServerLog(const std::string& ArqErros, const std::string& ServerIni) {
  std::string path = shared::NativePath(ArqErros);
  if (!path.empty() && path.front() == '/') return path;
  if (path.rfind("./", 0) == 0) path.erase(0, 2);
  const std::string folder = shared::FolderOf(shared::NativePath(ServerIni));
  return (folder.empty() ? shared::AppDir() : shared::AddTrailingBackslash(folder)) + path;
}

std::string FullMonitorLog(const std::string& ArqErros) {
  std::string path = shared::NativePath(ArqErros);
  if (!path.empty() && path.front() == '/') return path;
  if (path.rfind("./", 0) == 0) path.erase(0, 2);
  return shared::AppDir() + path;
}

}  // namespace

// One folder per window, named after its instance file: windows whose servers share a service
// name still never clean up each other's files. The name stays the same from one run of the
// monitor to the next, so a file left by a crash goes at the next test.
std::string TfrMonitorParvenkom::TestFolder() const {
  const std::string& own = instance_file_name_;
  const std::string key =
      own.empty() ? shared::FileNameOnly(server_ini_) + kInstanceExtension : own;
  std::string folder;
  for (char c : key) folder += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
  if (folder.empty() || folder == "." || folder == "..") folder = "_" + folder;
  return shared::TempFolder() + "PavrixMt-" + std::to_string(::geteuid()) + "/" + folder;
}

std::string TfrMonitorParvenkom::MonitorExe() const {
  return services_.MonitorExe.empty() ? shared::AppExeName() : services_.MonitorExe;
}

// ---- One test with its consequences ----

void TfrMonitorParvenkom::p_TestServerAndRecover() {
  if (services_.ReadMonitorConfig) services_.ReadMonitorConfig(monitor_cfg_);
  int kind = 0;
  if (f_ExecutaRotinasComServidor(kind)) {
    failure_count_ = 0;
    return;
  }
  // Cut short by the stop: neither a failure of the server nor a reason to restart it.
  if (services_.StopRequested && services_.StopRequested()) return;
  ++failure_count_;
  services_.LogError("Tentativa nr." + std::to_string(failure_count_) +
                     ": Não concluiu execução de rotinas no servidor. ");
  const shared::T_RegCfgMonitor& c = monitor_cfg_;
  const bool restart =
      (kind == 1 && c.ReiniciarErroAbertura) || (kind == 2 && c.ReiniciarErroUpload) ||
      (kind == 3 && c.ReiniciarErroConsulta) || (kind == 4 && c.ReiniciarErroDownload) ||
      (kind == 5 && c.ReiniciarErroRemove);
  if (failure_count_ <= c.RetentativasAposErroExecRot) return;
  failure_count_ = 0;
  if (c.Ativar) SendAlert();
  if (!restart || !MayActOn(service_name_)) return;
  services_.StopService(service_name_, LogFile(), false);
  platform::Delay(kAlertRestartWaitMs);
  services_.StartService(service_name_, LogFile());
}

// ---- The test ----

bool TfrMonitorParvenkom::f_ExecutaRotinasComServidor(int& FailureKind) {
  FailureKind = 0;
  const std::int64_t wait_ms =
      static_cast<std::int64_t>(std::max(monitor_cfg_.TempoEsperaExecRot, 0)) * 60000;
  tmEsperaExecRot.SetInterval(static_cast<std::uint32_t>(
      std::min<std::int64_t>(wait_ms, std::numeric_limits<std::uint32_t>::max())));
  try {
    control_ = std::make_unique<TParvenkomAPIX>(services_.ControlFolder);
    control_->SetStopRequested(services_.StopRequested);
    control_->SetNomeModulo(shared::NameNoExt(MonitorExe()));
    control_->SetVersaoModuloCliente(shared::FileVersionText(MonitorExe()));
  } catch (...) {
    control_.reset();
    throw;
  }
  tmEsperaExecRot.SetEnabled(true);

  bool passed = false;
  try {
    bool opened = false;
    try {
      control_->SetRecarregaConfig(true);
      const std::int32_t code = control_->F_AbreSessao(
          monitor_cfg_.ContextoLogon, monitor_cfg_.UsuarioLogon, monitor_cfg_.SenhaLogon);
      if (code != 0) {
        FailureKind = 1;
        services_.LogError(std::string(kTestPrefix) + "abertura sessao: " + ErrorCodeText(code));
      } else {
        opened = true;
      }
    } catch (const std::exception& e) {
      services_.LogError(std::string(kTestPrefix) + "Erro ao chamar F_AbreSessao: " + e.what());
    }
    if (opened) {
      struct SessionCloser {
        TParvenkomAPIX* control;
        ~SessionCloser() {
          try {
            (void)control->F_FechaSessao();
          } catch (...) {
            // its result is ignored, and so is a failure of the call
          }
        }
      } closer{control_.get()};

      p_CleanTempFolder();
      const std::string path = TestFolder() + "/" + TestFileName();
      bool written = false;
      try {
        sent_content_ = shared::RepeatText("Texto exemplo. ", 500) + "\r\n";
        WriteNewFile(path, sent_content_);
        written = true;
      } catch (const std::exception& e) {
        services_.LogError(std::string(kTestPrefix) +
                           "ao criar arquivo temporário para teste de transmissão: " + e.what());
      }
      if (written) {
        if (f_SendTestFile(path)) {
          (void)platform::DeleteFile(path);
          passed = f_ObtemArquivoDoServidor(path, FailureKind);
        } else {
          FailureKind = 2;
        }
        if (EntryThere(path)) (void)platform::DeleteFile(path);
      }
    }
  } catch (const std::exception& e) {
    services_.LogError(std::string(kTestPrefix) +
                       "Exception em f_ExecutaRotinasComServidor: " + e.what());
    passed = false;
  }
  tmEsperaExecRot.SetEnabled(false);
  control_.reset();
  return passed;
}

bool TfrMonitorParvenkom::f_SendTestFile(const std::string& Path) {
  std::int32_t code = 0;
  try {
    code = control_->F_ADICIONAARQUIVO(Path, kTestDescription, monitor_cfg_.UsuarioOrigem,
                                       monitor_cfg_.UsuarioDestino, 0, 0, 0, 0, 0, 0, 0);
  } catch (const std::exception& e) {
    services_.LogError(std::string("Exceção ao chamar F_ADICIONAARQUIVO, ") + e.what());
    code = 999;
  }
  if (code == 0) return true;
  services_.LogError("Enviando arquivo de teste de transmissão: " + ErrorCodeText(code));
  return false;
}

bool TfrMonitorParvenkom::f_ObtemArquivoDoServidor(const std::string& Path, int& FailureKind) {
  bool result = false;
  FailureKind = 0;
  try {
    std::int32_t code = 0;
    try {
      control_->SetIdConsulta(0);
      code = control_->F_CONSULTAARQUIVOS(monitor_cfg_.UsuarioDestino, monitor_cfg_.UsuarioOrigem,
                                          shared::FileNameOnly(Path), 0, 0, 6, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 0, 0);
    } catch (const std::exception& e) {
      services_.LogError(std::string("Exception ao chamar F_CONSULTAARQUIVOS: ") + e.what());
      return false;
    }
    if (code == 20) {
      services_.LogError("Consulta arquivos não retornou resultado?? Estranho...");
      return true;
    }
    if (code != 0) {
      FailureKind = 3;
      services_.LogError("Consultando Arquivos: " + ErrorCodeText(code));
      return false;
    }
    const std::string folder = shared::FolderOf(Path);
    try {
      EnsurePrivateFolder(folder);
    } catch (const std::exception& e) {
      services_.LogError(
          std::string("Exception forceDirectories (antes de obter arquivo teste): ") + e.what());
      return false;
    }
    std::int32_t id = 0;
    try {
      id = control_->IdArquivo();
      code = control_->F_OBTEMARQUIVO(id, folder);
    } catch (const std::exception& e) {
      services_.LogError(std::string("Exception ao chamar F_OBTEMARQUIVO: ") + e.what());
      return false;
    }
    if (code != 0) {
      FailureKind = 4;
      services_.LogError("Ao tentar receber arquivo teste monitor: " + ErrorCodeText(code));
      return false;
    }
    // The server said it delivered the file: the test passes. A copy that differs from what was
    // sent is worth one line for whoever reads the log, not an alert or a restart.
    result = true;
    const std::optional<std::string> received = ReadReceived(Path);
    if (!received || *received != sent_content_) {
      services_.LogEvent("Arquivo teste recebido do servidor " +
                         std::string(received ? "difere do enviado" : "não encontrado") + ": " +
                         Path);
    }
    if (EntryThere(Path)) (void)platform::DeleteFile(Path);
    try {
      id = control_->IdArquivo();
      code = control_->F_REMOVEARQUIVO(id);
    } catch (const std::exception& e) {
      services_.LogError(std::string("Exceção ao chamar F_REMOVEARQUIVO, ") + e.what());
      code = 999;
    }
    if (code != 0) {
      services_.LogError("Removendo arquivo de teste do servidor: " + ErrorCodeText(code));
      FailureKind = 5;
    }
  } catch (const std::exception& e) {
    services_.LogError(std::string("Exception na função f_ObtemArquivoDoServidor: ") + e.what());
    return false;
  }
  return result;
}

void TfrMonitorParvenkom::p_CleanTempFolder() {
  const std::string folder = TestFolder();
  try {
    EnsurePrivateFolder(shared::FolderOf(folder));
    EnsurePrivateFolder(folder);
  } catch (const std::exception& e) {
    services_.LogError(std::string("forcedirectories dir.temp ") + e.what());
    return;
  }
  try {
    DeleteMatchingFiles(folder, kTestFilePattern);
    DeleteMatchingFiles(folder, kControlLeftoverPattern);
  } catch (const std::exception& e) {
    services_.LogError(std::string("limpando dir.temp") + e.what());
  }
}

// ---- The alert ----

void TfrMonitorParvenkom::SendAlert() {
  const shared::T_RegCfgMonitor& c = monitor_cfg_;
  AlertRequest r;
  r.Mailer = shared::ProductConstants().MailerExeName;
  r.De = c.De;
  r.Para = c.Para;
  r.Servidor = c.Servidor;
  r.ComputerName = shared::ComputerNameText();
  r.HostName = services_.HostName ? services_.HostName() : LocalHostName();
  r.ServerArqErros = FullServerLog(server_cfg_.ArqErros, server_ini_);
  r.MonitorArqErros = FullMonitorLog(c.ArqErros);
  r.GravarLog = c.GravarLog;
  r.ArqLogEmail = c.ArqLogEmail;
  r.Today = platform::CurrentClock().Now();
  // The ini files go out as copies whose secrets are masked; a missing file is named as it is. A
  // copy that cannot be made is logged and named in its place (the mail program reports it
  // missing): an unmasked file never goes out.
  const std::string attachments = TestFolder() + "-anexos";
  platform::Status folder = platform::Status::Ok();
  try {
    EnsurePrivateFolder(shared::FolderOf(TestFolder()));
    EnsurePrivateFolder(attachments);
  } catch (const std::exception& e) {
    folder = platform::Status(platform::kErrorAccessDenied, e.what());
  }
  for (auto [target, name] :
       {std::pair{&r.MonitorIni, "PavrixMt.INI"}, std::pair{&r.ServerIni, "PavrixSr.INI"}}) {
    const std::string original = shared::AppDir() + name;
    std::string copy = shared::AddTrailingBackslash(attachments) + name;
    const platform::Status s = folder.ok() ? WriteMaskedCopy(original, attachments, &copy) : folder;
    if (!s.ok() && s.code() == platform::kErrorFileNotFound) {
      *target = original;
      continue;
    }
    if (!s.ok()) services_.LogError("Não copiou " + original + " para anexar: " + s.message());
    *target = copy;
  }
  std::vector<platform::Status> failures;
  if (folder.ok()) r.DailyLogs = CopyDailyLogs(r, attachments, &failures);
  for (const platform::Status& f : failures) {
    services_.LogError("Não anexou um log do dia: " + f.message());
  }
  const std::vector<std::string> args = AlertArguments(r);
  const std::string line = AlertCommandLine(args);
  if (c.GravarLog && services_.AppendLogLine) {
    services_.AppendLogLine(c.ArqLogEmail, "Carregando Quirell...");
  }
  platform::SpawnRequest request;
  request.argv = args;
  const int code = platform::SpawnDetached(request);
  if (code != 0) {
    services_.LogError(std::to_string(code) + " - ao executar E-MAIL \"" + line + "\"");
  }
}

}  // namespace monitor
