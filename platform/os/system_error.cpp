/*
 * Gives fixed Portuguese texts for Windows-style error codes and turns an errno from a path
 * operation into such a code and a Status. SystemErrorText looks a code up in a constant table by
 * linear search. WinErrorForPath passes every errno except ENOENT to WinErrorFromErrno; for ENOENT
 * it looks at the path's folder through the system-call table. PathError builds on it, adding the
 * failed action, the path and the system's errno text.
 */
#include "platform/os/system_error.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/os/os_util.h"
#include "platform/os/sys_calls.h"

namespace platform {
namespace {

// A code and its text; string_view over literals keeps the table constexpr with no allocation.
struct ErrorText {
  int code;
  std::string_view text;
};

// The texts the system shows for its codes; each ends with the line end the system puts after it.
constexpr ErrorText kErrorTexts[] = {
    {0, "A operação foi concluída com êxito."},
    {1, "Função incorreta."},
    {2, "O sistema não pode encontrar o arquivo especificado."},
    {3, "O sistema não pode encontrar o caminho especificado."},
    {4, "O sistema não pode abrir o arquivo."},
    {5, "Acesso negado."},
    {6, "O identificador é inválido."},
    {8, "Não há armazenamento suficiente disponível para processar este comando."},
    {11, "Foi feita uma tentativa de carregar um programa com um formato incorreto."},
    {13, "Os dados são inválidos."},
    {17, "O sistema não pode mover o arquivo para uma unidade de disco diferente."},
    {18, "Não há mais arquivos."},
    {19, "A mídia está protegida contra gravação."},
    {21, "O dispositivo não está pronto."},
    {31, "Um dispositivo conectado ao sistema não está funcionando."},
    {32, "O arquivo já está sendo usado por outro processo."},
    {33,
     "O processo não pode acessar o arquivo porque outro processo bloqueou uma parte do arquivo."},
    {38, "Fim do arquivo atingido."},
    {50, "Não há suporte para a solicitação."},
    {80, "O arquivo existe."},
    {87, "O parâmetro está incorreto."},
    {109, "O pipe foi finalizado."},
    {112, "Não há espaço suficiente no disco."},
    {123,
     "A sintaxe do nome do arquivo, do nome do diretório ou do rótulo do volume está incorreta."},
    {126, "Não foi possível encontrar o módulo especificado."},
    {127, "Não foi possível encontrar o procedimento especificado."},
    {132, "O ponteiro de arquivo não pode ser definido no dispositivo ou arquivo especificado."},
    {145, "O diretório não está vazio."},
    {170, "O recurso solicitado está em uso."},
    {183, "Não é possível criar um arquivo já existente."},
    {193, "%1 não é um aplicativo válido."},
    {206, "O nome do arquivo ou a extensão é muito longo."},
    {223, "O tamanho do arquivo excede o limite permitido e não pode ser salvo."},
    {259, "Não há mais dados disponíveis."},
    {267, "O nome do diretório é inválido."},
    {487, "Tentativa de acessar um endereço inválido."},
    {995,
     "A operação de E/S foi anulada devido à saída de um thread ou a uma solicitação de "
     "aplicativo."},
    {1051,
     "Um controle de parada foi enviado a um serviço do qual outros serviços em execução "
     "dependem."},
    {1052, "O controle solicitado não é válido para este serviço."},
    {1053, "O serviço não respondeu à solicitação de início ou controle em tempo hábil."},
    {1056, "Já existe uma instância do serviço em execução."},
    {1060, "O serviço especificado não existe como serviço instalado."},
    {1061, "O serviço não pode aceitar mensagens de controle no momento."},
    {1062, "O serviço não foi iniciado."},
    {1063, "O processo de serviço não pôde se conectar ao controlador de serviço."},
    {1072, "O serviço especificado foi marcado para exclusão."},
    {1073, "O serviço especificado já existe."},
    {1112, "Não há mídia na unidade."},
    {1117, "A solicitação não pôde ser executada por causa de um erro de dispositivo de E/S."},
    {1142,
     "Foi feita uma tentativa de criar mais links em um arquivo do que o sistema de arquivos "
     "suporta."},
    {1460, "Esta operação retornou porque o tempo limite expirou."},
};

}  // namespace

// Scans the table in order and returns the first entry with the code, with CR LF appended: 5 gives
// "Acesso negado." followed by "\r\n". A code with no entry, such as 7, gives "" with no line end.
std::string SystemErrorText(int code) {
  for (const ErrorText& e : kErrorTexts) {
    if (e.code == code) return std::string(e.text) + "\r\n";
  }
  return "";
}

// For ENOENT: "report.txt" (no slash) gives file not found; for "/data/in/report.txt", stat
// succeeding on the folder part with a folder gives file not found, and any failure of stat, or a
// folder part that is not a folder, gives path not found. The stat goes through Sys(), so a test
// table can fake it.
int WinErrorForPath(int err, const std::string& path) {
  if (err != ENOENT) return WinErrorFromErrno(err);
  if (path.find('/') == std::string::npos) return kErrorFileNotFound;
  struct stat st {};
  if (platform::Sys().stat(detail::FolderPart(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return kErrorFileNotFound;
  return kErrorPathNotFound;
}

// The code comes from WinErrorForPath; the text is what, the path, then strerror(err), as "open
// /x/y: " followed by the system's text for ENOENT.
Status PathError(const std::string& what, const std::string& path, int err) {
  return Status(WinErrorForPath(err, path), what + " " + path + ": " + std::strerror(err));
}

}  // namespace platform
