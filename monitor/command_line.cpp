/*
 * Scans the switches in order, matching each one without regard to case, and acts on the first of
 * /?, /START, /STOP or /REMOVE, returning 0 at once. /ACCOUNT: and /PASSWORD: only store their
 * value in ServiceAccount() and the scan goes on, so they count only when they come before an
 * acting switch. Unknown arguments are skipped. Usage text and messages go to ConsoleOut(), and
 * the help waits on ConsoleIn().
 */
#include "monitor/command_line.h"

#include <istream>
#include <ostream>

#include "monitor/console.h"
#include "monitor/service_control.h"
#include "monitor/service_shell.h"
#include "platform/core/text.h"
#include "platform/os/command_line.h"
#include "shared/path_helpers.h"

namespace monitor {

void p_ShowUsage(const std::string& Extra) {
  // The program's file name without its extension heads every usage line.
  const std::string e = shared::NameNoExt(shared::AppExeName());
  std::ostream& out = ConsoleOut();
  out << e << " sintaxe:\n"
      << "\n"
      << e << " /install [/Account:dominio\\usuario] [/Password:senha] (instalar o servico)\n"
      << e << " /remove ou /uninstall  (desinstalar o servico)\n"
      << e << " /start    (ativar/executar o servico)\n"
      << e << " /stop     (desativar o servico)\n"
      << e << " /run      (executar como aplicacao)\n"
      << e << " /?        (esta Ajuda)\n";
  if (!Extra.empty()) out << Extra << "\n";
  out << "Tecle Enter..." << std::endl;
  std::string line;
  // Blocks until a line is read or input ends.
  std::getline(ConsoleIn(), line);
}

std::optional<int> p_ProcessCommandLine(const std::vector<std::string>& args,
                                        const std::string& ServiceName,
                                        const std::string& RemoveSuffix,
                                        const std::string& UsageExtra) {
  for (const std::string& arg : args) {
    const std::string u = platform::UpperText(arg);
    if (arg == "/?") {
      p_ShowUsage(UsageExtra);
      return 0;
    }
    if (u == "/START") {
      ConsoleOut() << "Startando service " << ServiceName << "..." << std::endl;
      p_StartService(ServiceName, "");
      return 0;
    }
    if (u == "/STOP") {
      ConsoleOut() << "Parando service " << ServiceName << "..." << std::endl;
      p_StopService(ServiceName, "", true);
      return 0;
    }
    if (u == "/REMOVE") {
      // Quoted only when the path needs it, so that a folder with blanks still names this program.
      const std::string exe = shared::AppExeName();
      const std::string program = platform::QuoteProgram(exe).value_or(exe);
      p_execprog(program + " /UNINSTALL /SILENT " + RemoveSuffix, "");
      return 0;
    }
    if (u.starts_with("/ACCOUNT:")) {
      // Skips the 9 characters of "/ACCOUNT:" and keeps at most 255 of the rest, in the case
      // typed: "/account:Dom\User" stores "Dom\User".
      ServiceAccount().ServiceAccount = arg.substr(9, 255);
      continue;
    }
    if (u.starts_with("/PASSWORD:")) {
      // Same for the 10-character "/PASSWORD:" prefix.
      ServiceAccount().ServicePassword = arg.substr(10, 255);
      continue;
    }
  }
  // No switch acted, possibly after storing an account or a password.
  return std::nullopt;
}

}  // namespace monitor
