/*
 * Holds the definitions behind the shared constants header: the two writable records, each
 * returned from a function-local static, and the fatal-error, template-tag and comment-line
 * tables. It also holds the bounds-checked lookup into the service state names. Every call of
 * ProductConstants() or ServiceNames() returns the same object, so a value written at start is
 * what later readers see.
 */
#include "shared/product_constants.h"

namespace shared {

ProductConstantsData& ProductConstants() {
  // Built on the first call, which also makes it usable from other files' static initialisers; the
  // language makes that first construction thread-safe.
  static ProductConstantsData data;
  return data;
}

ServiceNamesData& ServiceNames() {
  static ServiceNamesData data;
  return data;
}

// The initialiser lists all 20 elements the header declares; a shorter list would still compile
// and would leave the remaining elements as empty views.
const std::array<std::string_view, 20> FatalErrorTexts = {
    "Access violation at",
    "Out of memory",
    "Erro obtendo buffers de I/O",
    "Invalid pointer operation",
    "Falha ao obter memória para buffers de I/O !",
    "There is insufficient system memory to run this query",
    "Insufficient memory for this operation",
    "Invalid use of keyword",
    "||||",
    "External exception",
    "General SQL Error",
    " not found",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
};

std::optional<std::string_view> ServiceStateName(int state) {
  // The sign is checked before the cast because -1 cast to size_t would become a huge index; for
  // example 4 gives "Ativo" and 8 gives nullopt.
  if (state < 0 || state >= static_cast<int>(ServiceStateNames.size())) return std::nullopt;
  return ServiceStateNames[static_cast<std::size_t>(state)];
}

const std::array<std::string_view, 52> TemplateTags = {
    "[Titulo]",
    "[NumeroControle]",
    "[NumContr]",
    "[ISN]",
    "[Contexto]",
    "[DataEntrada]",
    "[DataHoraEntrada]",
    "[Remetente]",
    "[Destinatario]",
    "[CodRemetente]",
    "[IdNumRemetente]",
    "[CodDestinatario]",
    "[IdNumDestinatario]",
    "[NomeArquivo]",
    "[NomeArquivoEnviado]",
    "[CaminhoSaida]",
    "[CaminhoArquivo]",
    "[DescricaoArquivo]",
    "[TamanhoArquivo]",
    "[TamArq]",
    "[DataArquivo]",
    "[DataHoraArquivo]",
    "[Recebedor]",
    "[DataRecepcao]",
    "[DataHoraRecepcao]",
    "[DataHoraProcessamento]",
    "[VrsServ]",
    "[VrsClient]",
    "[VrsClientOrigem]",
    "[VrsClientRecepcao]",
    "[VMServ]",
    "[VMClient]",
    "[VMClientOrigem]",
    "[VMClientRecepcao]",
    "[NomeServidor]",
    "[NomeEstacao]",
    "[NomeEstacaoOrigem]",
    "[NomeEstacaoRecepcao]",
    "[Servidor]",
    "[Estacao]",
    "[EstacaoOrigem]",
    "[EstacaoRecepcao]",
    "[Operador]",
    "[OperadorOrigem]",
    "[OperadorRecepcao]",
    "[TempoProcessamento]",
    "[IdConexao]",
    "[DataAtual]",
    "[HoraAtual]",
    "[Protocolo]",
    "[NumProtocolo]",
    "[CabComentarios]",
};

// Tag N sits at index N - 1, so "[LinhaComentario10]" is element [9].
const std::array<std::string_view, 20> CommentLineTags = {
    "[LinhaComentario1]",  "[LinhaComentario2]",  "[LinhaComentario3]",  "[LinhaComentario4]",
    "[LinhaComentario5]",  "[LinhaComentario6]",  "[LinhaComentario7]",  "[LinhaComentario8]",
    "[LinhaComentario9]",  "[LinhaComentario10]", "[LinhaComentario11]", "[LinhaComentario12]",
    "[LinhaComentario13]", "[LinhaComentario14]", "[LinhaComentario15]", "[LinhaComentario16]",
    "[LinhaComentario17]", "[LinhaComentario18]", "[LinhaComentario19]", "[LinhaComentario20]",
};

}  // namespace shared
