#include "envmenu/client_command_line.h"

#include "platform/os/command_line.h"

namespace envmenu {
namespace {

// Arg in one pair of double quotes, read back unchanged by the command-line splitter.
std::string Enclosed(std::string_view arg) {
  std::string quoted = platform::QuoteArgument(arg);
  if (quoted.starts_with('"')) return quoted;
  std::size_t trailing = 0;
  while (trailing < arg.size() && arg[arg.size() - 1 - trailing] == '\\') ++trailing;
  return "\"" + quoted + std::string(trailing, '\\') + "\"";
}

}  // namespace

std::optional<std::string> BuildClientCommandLine(std::string_view ClientExe,
                                                  const std::vector<std::string>& MenuArgs,
                                                  const std::optional<std::string>& ConfigPath) {
  if (ClientExe.find('"') != std::string_view::npos) return std::nullopt;
  std::string line(1, '"');
  line += ClientExe;
  line += "\" ";
  // Each argument reaches the client as the menu got it, blanks and quotes included.
  for (const auto& arg : MenuArgs) line += platform::QuoteArgument(arg) + " ";
  if (ConfigPath) {
    line += ' ';
    line += Enclosed("/CFG:" + *ConfigPath);
  }
  return line;
}

std::string StartFailureText(int Result, std::string_view ClientExe, bool Waiting) {
  switch (Result) {
    case 2:
      return std::string(ClientExe) + " não encontrado";
    case 3:
      return "Caminho não encontrado";
    case 11:
      return std::string(ClientExe) + " inválido";
    case 8:  // not enough memory: the start that does not wait has its own text for it
      if (!Waiting) return "O Sistema está sem memória para executar este programa";
      break;
    default:
      break;
  }
  return std::to_string(Result) + " - Erro ao executar comando";
}

}  // namespace envmenu
