// f_IncluiTabArqExcl: the excluded record of a marked file and the move of its data file into
// EXCLUIDOS (or, when other rows still name the data file, a placeholder and a link file).
#include <exception>

#include "platform/core/ini.h"
#include "platform/os/files.h"
#include "platform/os/locale_format.h"
#include "purge/excluded_area.h"
#include "purge/executor_database.h"
#include "purge/executor_log.h"
#include "purge/executor_settings.h"
#include "purge/file_purge.h"
#include "purge/query_helpers.h"
#include "shared/file_helpers.h"
#include "shared/ini_helpers.h"
#include "shared/path_helpers.h"

namespace purge {
namespace {

using platform::db::Value;

std::string DateTimeText(platform::TDateTime t) {
  return platform::FormatDateTime("dd/mm/yyyy hh:nn:ss", t);
}

bool Logged(const ExecutorLog& log, const platform::Status& s) {
  if (s.ok()) return true;
  log.LogError("(EXPURGO) Não gravou o arquivo de ligação", s.message());
  return false;
}

// Writes [Section] Caminho of an ini file of the excluded area; false (logged) when it fails.
bool WriteCaminho(const ExecutorLog& log, const std::string& file, std::string_view section,
                  std::string_view value) {
  return Logged(log, shared::WriteIniString(file, section, "Caminho", value));
}

// A placeholder's two keys in one write: a placeholder is whole or absent. It is made durable by
// the flush of its folder that the write of its link file (in the same folder) ends with, so it
// does not wait for a flush of its own.
bool WritePlaceholder(const ExecutorLog& log, const std::string& file, std::string_view data_file,
                      std::string_view link_file) {
  return Logged(log, platform::IniWriteStrings(file,
                                               {{"LinkArquivo", "Caminho", data_file},
                                                {"LinkExcluido", "Caminho", link_file}},
                                               platform::IniFlush::kAtomic));
}

}  // namespace

bool FilePurge::f_IncluiTabArqExcl(std::int64_t& ExcludedIsn) {
  platform::db::Query& q = *qy_query_arq_;
  const shared::T_RegCfgServidor& c = env_.Config;
  const ExecutorLog& log = env_.Log;
  env_.Panel.pnMsg = "Inclui registro tabela expurgados...";
  try {
    const std::string D = shared::AddTrailingBackslash(DataFolder(c));
    const std::string nome = q.FieldByName("ARQ_NOMEARQUIVO").AsString();
    std::string why;
    if (!IsInsideDataFolder(D, nome, &why)) {
      log.LogError(
          "(EXPURGO) Arquivo de dados fora do diretório de dados; registro não tratado: " + why,
          nome);
      return false;
    }
    const std::string source = DataPath(D, nome);

    if (!c.GravarTabelaArqExcluidos) {
      const std::int64_t others = CountSharingRows();
      if (others < 0) return false;
      if (others >= 1) return true;
      // A data file already gone counts as deleted.
      if (!platform::EntryExists(source)) return true;
      // A data file another process holds open is not deleted; the row waits for a later run.
      if (platform::FileInUse(source)) return false;
      return platform::DeleteFile(source).ok();
    }

    const std::int64_t checksum = q.FieldByName("Arq_CheckSum").AsInteger();
    std::string error_text;
    try {
      ColumnList cols = {"ISN",
                         "CONTEXTO",
                         "Arx_User",
                         "Arx_DataEntrada",
                         "Arx_DataRecup",
                         "Arx_NomeOriginal",
                         "Arx_Descricao",
                         "Arx_Tamanho",
                         "Arx_DataArquivo",
                         "Arx_Destinatario",
                         "Arx_NumControle",
                         "Arx_TemProtocolo",
                         "Arx_VersaoMaior",
                         "Arx_VersaoMenor",
                         "Arx_VersaoRelease",
                         "Arx_VersaoBuild",
                         "Arx_DirDnload",
                         "Arx_TamCompactado",
                         "Arx_ConfirmaRecepcao",
                         "Arx_ReciboDeEntrega",
                         "Arx_ForcaDirDnload",
                         "Arx_TipoCompac",
                         "Arx_TipoCript",
                         "Arx_CheckSum"};
      ValueList vals;
      for (const char* source_column : {"ISN",
                                        "CONTEXTO",
                                        "Arq_User",
                                        "Arq_DataEntrada",
                                        "Arq_DataRecup",
                                        "Arq_NomeOriginal",
                                        "Arq_Descricao",
                                        "Arq_Tamanho",
                                        "Arq_DataArquivo",
                                        "Arq_Destinatario",
                                        "Arq_NumControle",
                                        "Arq_TemProtocolo",
                                        "Arq_VersaoMaior",
                                        "Arq_VersaoMenor",
                                        "Arq_VersaoRelease",
                                        "Arq_VersaoBuild",
                                        "Arq_DirDnload",
                                        "Arq_TamCompactado",
                                        "Arq_ConfirmaRecepcao",
                                        "Arq_ReciboDeEntrega",
                                        "Arq_ForcaDirDnload",
                                        "Arq_TipoCompac",
                                        "Arq_TipoCript",
                                        "Arq_CheckSum"}) {
        vals.push_back(q.FieldByName(source_column).AsValue());
      }
      cols.insert(cols.end(),
                  {"Arx_Crc32", "Arx_TipoExclusao", "Arx_OrigemExclusao", "Arx_DataExclusao"});
      vals.insert(vals.end(),
                  {FieldValueOrNull(q, "Arq_Crc32"), IntValue(2), Value("[Expurgo externo]"),
                   Value::DateTime(platform::CurrentClock().Now())});
      if (!c.TemTabICA) {
        cols.insert(cols.end(), {"Arx_Estacao", "Arx_Operador"});
        vals.push_back(q.FieldByName("Arq_Estacao").AsValue());
        vals.push_back(q.FieldByName("Arq_Operador").AsValue());
      }
      ExcludedIsn = env_.Db.f_Insert(TableName(c, kTbArqExc), cols, vals, true, &error_text);
    } catch (const std::exception& e) {
      ExcludedIsn = -1;
      log.LogError(c.TemTabICA ? "(EXPURGO) Erro ao chamar f_Insert (if tem tab.ica):"
                               : "(EXPURGO) Erro ao chamar f_Insert (not tem tab.ica):",
                   e.what());
    }
    const std::int64_t row_isn = q.FieldByName("ISN").AsInteger();
    const platform::TDateTime entrada = q.FieldByName("ARQ_DATAENTRADA").AsDateTime();
    const std::string date = ExcludedDateFolder(entrada);
    if (ExcludedIsn < 0) {
      const Value found = env_.Db.f_PesquisaAll(
          TableName(c, kTbArqExc), {"ISN", "CONTEXTO", "Arx_User", "Arx_DataEntrada"},
          {IntValue(row_isn), q.FieldByName("CONTEXTO").AsValue(),
           q.FieldByName("Arq_User").AsValue(), q.FieldByName("Arq_DataEntrada").AsValue()},
          "", "", "ISN");
      if (!found.IsNull()) ExcludedIsn = row_isn;
    }
    if (ExcludedIsn <= 0) {
      try {
        log.LogError("Erro inclusão tabela arquivo excluídos, Contexto:" +
                         q.FieldByName("CONTEXTO").AsString() +
                         " Origem  :" + q.FieldByName("Arq_User").AsString() +
                         " Entrada :" + DateTimeText(entrada) +
                         " NomeArq :" + q.FieldByName("Arq_NomeOriginal").AsString() +
                         " Destino :" + q.FieldByName("Arq_Destinatario").AsString() +
                         " ISN     :" + std::to_string(row_isn) + " NumCTrl :" +
                         std::to_string(q.FieldByName("Arq_NumControle").AsInteger()),
                     error_text);
      } catch (const std::exception& e) {
        log.LogError(
            "(EXPURGO) Erro Inclusão tabela arquivos excluídos. Outro erro ao tentar gravar log",
            e.what());
      }
      return false;
    }

    try {
      const std::string excl = "EXCLUIDOS\\";
      const std::string h = Hex8(ExcludedIsn);
      const std::string moved_rel = excl + date + h + ".dat";
      const std::string link_rel =
          excl + date + shared::FileNameOnly(nome) + "." + Hex8(checksum) + ".LK1";
      (void)shared::ForceDirs(shared::StripTrailingBackslash(DataPath(D, excl + date)));

      const std::int64_t others = CountSharingRows();
      if (others < 0) return false;
      if (others >= 1) {
        // Both in the dated folder: the link file's write flushes the folder for the two.
        const std::string placeholder = DataPath(D, moved_rel);
        return WritePlaceholder(log, placeholder, nome, link_rel) &&
               WriteCaminho(log, DataPath(D, link_rel), "LinkArquivo", "*");
      }
      const std::string target = DataPath(D, moved_rel);
      // Once the data file sits at its dated name, the link file (dated, else the old layout)
      // must lead there: every earlier placeholder reaches the data through it.
      const auto point_link_at_moved_file = [&] {
        const std::string link = DataPath(D, link_rel);
        const std::string old_link =
            DataPath(D, excl + shared::FileNameOnly(nome) + "." + Hex8(checksum) + ".LK1");
        if (platform::FileExists(link)) return WriteCaminho(log, link, "LinkArquivo", moved_rel);
        if (platform::FileExists(old_link))
          return WriteCaminho(log, old_link, "LinkArquivo", moved_rel);
        return true;
      };
      // The data file already sits in its excluded place (an earlier run moved it and may have
      // ended before the link file was rewritten): finish that, and delete nothing.
      if (!platform::EntryExists(source)) {
        return platform::FileExists(target) ? point_link_at_moved_file() : true;
      }
      // A data file another process holds open is not moved; the row waits for a later run.
      const bool in_use = platform::FileInUse(source);
      if (!in_use) {
        (void)platform::DeleteFile(target);
        (void)platform::DeleteFile(DataPath(D, excl + h + ".dat"));
      }
      const platform::Status moved =
          in_use ? platform::Status(platform::kErrorSharingViolation, "file in use")
                 : platform::MoveFileNoReplace(source, target);
      if (moved.ok()) return point_link_at_moved_file();
      if (!platform::EntryExists(source)) {
        return platform::FileExists(target) ? point_link_at_moved_file() : true;
      }
      log.LogError("Exclusao de arquivo: Não consetuiu mover arquivo \"" + D + nome + "\" para \"" +
                       D + moved_rel + "\". ",
                   " Contexto:" + q.FieldByName("CONTEXTO").AsString() + " Origem:" +
                       q.FieldByName("Arq_User").AsString() + " Entrada:" + DateTimeText(entrada) +
                       " NomeArq:" + q.FieldByName("Arq_NomeOriginal").AsString() +
                       " Destino:" + q.FieldByName("Arq_Destinatario").AsString() +
                       " NumCTrl:" + std::to_string(q.FieldByName("Arq_NumControle").AsInteger()));
      return false;
    } catch (const std::exception& e) {
      log.LogError("(EXPURGO) Incluiu registro na Tab.Excl. mas deu exceção:", e.what());
      return false;
    }
  } catch (const std::exception& e) {
    log.LogError("(EXPURGO) Erro na rotina f_IncluiTabArqExcl:", e.what());
    return false;
  }
}

}  // namespace purge
