// The e-mail alert: the mail program's arguments, and the copies of the ini files it attaches,
// with their secret values masked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/status.h"

namespace monitor {

inline constexpr const char* kAlertSubject = "Reinicio do servidor Parvenkom solicitado";
inline constexpr const char* kMaskedValue = "****";

struct AlertRequest {
  std::string Mailer;  // the mail program's path
  std::string De, Para, Servidor;
  std::string ComputerName, HostName;
  std::string MonitorIni;       // the first attachment (always)
  std::string ServerIni;        // the second attachment (always)
  std::string ServerArqErros;   // the server's [LOGS] ArqErros, as a full path
  std::string MonitorArqErros;  // the monitor's [LogsMonitor] ArqErros, as a full path
  bool GravarLog = false;
  std::string ArqLogEmail;
  platform::TDateTime Today = 0;
  // The daily logs attached after the ini files, in their order (see CopyDailyLogs).
  std::vector<std::string> DailyLogs;
};

// How much of one daily log is mailed at most; a longer one is left out, named in the log.
inline constexpr std::size_t kAttachedLogBound = 64u << 20;

// "Nome do servidor=... HostName=... . Os arquivos de logs anexos ..."
std::string AlertMessage(const std::string& ComputerName, const std::string& HostName);

// The daily logs attached when they exist: the dated-folder form and the "yyyy_mm_dd_" form.
std::string DatedFolderLog(const std::string& ArqErros, platform::TDateTime Today);
std::string DatedNameLog(const std::string& ArqErros, platform::TDateTime Today);

// The daily logs of the request that exist, copied into `Folder` (a folder of the monitor's own)
// in the order they are attached: the server's and then the monitor's dated-folder form, then
// their dated-name form. Each is opened beneath the folder of its ArqErros, as for any folder
// another account can write: a link, a FIFO, another account's file or a log past
// kAttachedLogBound is left out, and why is put in *Failures; a missing one is just not there.
std::vector<std::string> CopyDailyLogs(const AlertRequest& Request, const std::string& Folder,
                                       std::vector<platform::Status>* Failures);

// The argument vector: the program, then one argument per switch ("/DE:" + value ...).
std::vector<std::string> AlertArguments(const AlertRequest& Request);

// The command line as the log shows it: the program in quotation marks, then each switch with its
// value in quotation marks, a blank before and after it.
std::string AlertCommandLine(const std::vector<std::string>& Args);

// The ini text with the values of secret keys (passwords, the decoder's keys, the password part
// of a connection string) replaced by "****"; every other byte is kept.
std::string MaskIniSecrets(std::string_view Text);

// Writes a masked copy of File into Folder (a folder of the monitor's own), under File's name,
// mode 0600, never through a link, and sets *copy to its path. Otherwise the failure: code 2
// when File does not exist, another code when it cannot be read or the copy cannot be written.
[[nodiscard]] platform::Status WriteMaskedCopy(const std::string& File, const std::string& Folder,
                                               std::string* copy);

}  // namespace monitor
