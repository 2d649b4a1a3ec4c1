// f_IncluiTabArqExcl: the excluded record of a marked file and the move of its data file into
// EXCLUIDOS (or, when other rows still name the data file, a placeholder and a link file).
#include <sys/file.h>
#include <sys/stat.h>

#include <exception>
#include <optional>

#include "platform/os/beneath.h"
#include "platform/os/file_io.h"
#include "platform/os/ini.h"
#include "platform/os/locale_format.h"
#include "purge/excluded_area.h"
#include "purge/executor_database.h"
#include "purge/executor_log.h"
#include "purge/executor_settings.h"
#include "purge/file_purge.h"
#include "purge/query_helpers.h"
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
bool WriteCaminho(const ExecutorLog& log, const platform::CheckedFolder& folder,
                  const std::string& file, std::string_view section, std::string_view value) {
  return Logged(log, platform::IniWriteStringsAt(folder, file, {{section, "Caminho", value}},
                                                 platform::kSmallFileReadBound));
}

// A placeholder's two keys in one write: a placeholder is whole or absent. It is made durable by
// the flush of its folder that the write of its link file (in the same folder) ends with, so it
// does not wait for a flush of its own.
bool WritePlaceholder(const ExecutorLog& log, const platform::CheckedFolder& folder,
                      const std::string& file, std::string_view data_file,
                      std::string_view link_file) {
  return Logged(log,
                platform::IniWriteStringsAt(
                    folder, file,
                    {{"LinkArquivo", "Caminho", data_file}, {"LinkExcluido", "Caminho", link_file}},
                    platform::kSmallFileReadBound, platform::IniFlush::kAtomic));
}

// Whether the data file `nome` is there: false when it is gone; nullopt (logged) when the data
// folder's rules refuse to look.
std::optional<bool> DataFileThere(const ExecutorLog& log, const platform::CheckedFolder& data,
                                  const std::string& nome) {
  struct stat st {};
  const platform::Status s = data.Stat(nome, &st);
  if (s.ok()) return true;
  if (s.code() == platform::kErrorFileNotFound || s.code() == platform::kErrorPathNotFound)
    return false;
  log.LogError("(EXPURGO) Arquivo de dados recusado; registro não tratado", s.message());
  return std::nullopt;
}

// The "file in use" probe beneath the data folder: another process holds a lock on it, or it
// cannot be opened under the folder's rules (that refusal logged). Its name is only moved or
// removed after: anyone's file, however many names it has.
bool InUse(const ExecutorLog& log, const platform::CheckedFolder& data, const std::string& nome) {
  platform::Descriptor fd;
  const platform::Status s = data.OpenForRead(nome, &fd, nullptr, platform::ReadOwner::kAny);
  if (!s.ok()) {
    if (s.code() == platform::kErrorAccessDenied)
      log.LogError("(EXPURGO) Arquivo de dados recusado; registro não tratado", s.message());
    return s.code() != platform::kErrorFileNotFound && s.code() != platform::kErrorPathNotFound;
  }
  return platform::LockFile(fd.get(), LOCK_EX | LOCK_NB) != 0;  // the lock goes with fd
}

// The excluded record's columns and the columns of the marked row they are copied from.
struct ColumnPair {
  const char* excluded;
  const char* marked;
};
constexpr ColumnPair kCopiedColumns[] = {
    {"ISN", "ISN"},
    {"CONTEXTO", "CONTEXTO"},
    {"Arx_User", "Arq_User"},
    {"Arx_DataEntrada", "Arq_DataEntrada"},
    {"Arx_DataRecup", "Arq_DataRecup"},
    {"Arx_NomeOriginal", "Arq_NomeOriginal"},
    {"Arx_Descricao", "Arq_Descricao"},
    {"Arx_Tamanho", "Arq_Tamanho"},
    {"Arx_DataArquivo", "Arq_DataArquivo"},
    {"Arx_Destinatario", "Arq_Destinatario"},
    {"Arx_NumControle", "Arq_NumControle"},
    {"Arx_TemProtocolo", "Arq_TemProtocolo"},
    {"Arx_VersaoMaior", "Arq_VersaoMaior"},
    {"Arx_VersaoMenor", "Arq_VersaoMenor"},
    {"Arx_VersaoRelease", "Arq_VersaoRelease"},
    {"Arx_VersaoBuild", "Arq_VersaoBuild"},
    {"Arx_DirDnload", "Arq_DirDnload"},
    {"Arx_TamCompactado", "Arq_TamCompactado"},
    {"Arx_ConfirmaRecepcao", "Arq_ConfirmaRecepcao"},
    {"Arx_ReciboDeEntrega", "Arq_ReciboDeEntrega"},
    {"Arx_ForcaDirDnload", "Arq_ForcaDirDnload"},
    {"Arx_TipoCompac", "Arq_TipoCompac"},
    {"Arx_TipoCript", "Arq_TipoCript"},
    {"Arx_CheckSum", "Arq_CheckSum"},
};
// Copied too when the server has no ICA table.
constexpr ColumnPair kStationColumns[] = {
    {"Arx_Estacao", "Arq_Estacao"},
    {"Arx_Operador", "Arq_Operador"},
};

// The marked row as the logs name it: " Contexto:... Origem:... NumCTrl:...". The failed insert's
// form pads its labels ("Origem  :", "Entrada :") and names the row's ISN as well.
std::string RowSummary(platform::db::Query& q, bool padded) {
  // Built by appending: GCC's -Wrestrict misreads the same text built with operator+.
  const auto label = [padded](std::string_view name, std::size_t blanks) {
    std::string out(" ");
    out.append(name).append(padded ? blanks : 0, ' ').push_back(':');
    return out;
  };
  std::string text = " Contexto:" + q.FieldByName("CONTEXTO").AsString() + label("Origem", 2) +
                     q.FieldByName("Arq_User").AsString() + label("Entrada", 1) +
                     DateTimeText(q.FieldByName("ARQ_DATAENTRADA").AsDateTime()) +
                     label("NomeArq", 1) + q.FieldByName("Arq_NomeOriginal").AsString() +
                     label("Destino", 1) + q.FieldByName("Arq_Destinatario").AsString();
  if (padded) text += label("ISN", 5) + std::to_string(q.FieldByName("ISN").AsInteger());
  return text + label("NumCTrl", 1) + std::to_string(q.FieldByName("Arq_NumControle").AsInteger());
}

}  // namespace

// Steps: the row's data file must stay inside the data folder; without the excluded table the
// data file is only deleted; otherwise the excluded record is inserted (or found from an earlier
// run), then the data file is moved into EXCLUIDOS or linked there.
bool FilePurge::f_IncluiTabArqExcl(std::int64_t& ExcludedIsn) {
  platform::db::Query& q = *qy_query_arq_;
  const shared::T_RegCfgServidor& c = env_.Config;
  const ExecutorLog& log = env_.Log;
  env_.Panel.pnMsg = "Inclui registro tabela expurgados...";
  try {
    const std::string D = shared::AddTrailingBackslash(DataFolder(c));
    const std::string nome = q.FieldByName("ARQ_NOMEARQUIVO").AsString();
    // Opened once a run; a data folder missing at first is looked for again at the next row.
    if (!data_area_.is_open()) (void)data_area_.Open(D);
    std::string why;
    if (!IsInsideDataFolder(data_area_, nome, &why)) {
      log.LogError(
          "(EXPURGO) Arquivo de dados fora do diretório de dados; registro não tratado: " + why,
          nome);
      return false;
    }
    const platform::CheckedFolder& data = data_area_.data();

    if (!c.GravarTabelaArqExcluidos) {
      const std::int64_t others = CountSharingRows();
      if (others < 0) return false;
      if (others >= 1) return true;
      // A data file already gone counts as deleted.
      const std::optional<bool> there = DataFileThere(log, data, nome);
      if (!there) return false;
      if (!*there) return true;
      // A data file another process holds open is not deleted; the row waits for a later run.
      if (InUse(log, data, nome)) return false;
      return data.DeleteFile(nome).ok();
    }

    const std::int64_t checksum = q.FieldByName("Arq_CheckSum").AsInteger();
    std::string error_text;
    ExcludedIsn = InsertExcludedRecord(&error_text);
    if (ExcludedIsn < 0 && Abandoned()) return false;
    const std::int64_t row_isn = q.FieldByName("ISN").AsInteger();
    const std::string date = ExcludedDateFolder(q.FieldByName("ARQ_DATAENTRADA").AsDateTime());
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
        log.LogError("Erro inclusão tabela arquivo excluídos," + RowSummary(q, true), error_text);
      } catch (const std::exception& e) {
        log.LogError(
            "(EXPURGO) Erro Inclusão tabela arquivos excluídos. Outro erro ao tentar gravar log",
            e.what());
      }
      return false;
    }

    try {
      return MoveToExcludedArea(ExcludedIsn, D, nome, checksum, date);
    } catch (const std::exception& e) {
      log.LogError("(EXPURGO) Incluiu registro na Tab.Excl. mas deu exceção:", e.what());
      return false;
    }
  } catch (const std::exception& e) {
    log.LogError("(EXPURGO) Erro na rotina f_IncluiTabArqExcl:", e.what());
    return false;
  }
}

std::int64_t FilePurge::InsertExcludedRecord(std::string* error_text) {
  platform::db::Query& q = *qy_query_arq_;
  const shared::T_RegCfgServidor& c = env_.Config;
  try {
    ColumnList cols;
    ValueList vals;
    const auto copy = [&](const ColumnPair& pair) {
      cols.push_back(pair.excluded);
      vals.push_back(q.FieldByName(pair.marked).AsValue());
    };
    for (const ColumnPair& pair : kCopiedColumns) copy(pair);
    cols.insert(cols.end(),
                {"Arx_Crc32", "Arx_TipoExclusao", "Arx_OrigemExclusao", "Arx_DataExclusao"});
    vals.insert(vals.end(),
                {FieldValueOrNull(q, "Arq_Crc32"), IntValue(2), Value("[Expurgo externo]"),
                 Value::DateTime(platform::CurrentClock().Now())});
    if (!c.TemTabICA) {
      for (const ColumnPair& pair : kStationColumns) copy(pair);
    }
    return env_.Db.f_Insert(TableName(c, kTbArqExc), cols, vals, true, error_text);
  } catch (const std::exception& e) {
    env_.Log.LogError(c.TemTabICA ? "(EXPURGO) Erro ao chamar f_Insert (if tem tab.ica):"
                                  : "(EXPURGO) Erro ao chamar f_Insert (not tem tab.ica):",
                      e.what());
    return -1;
  }
}

// The data file goes to EXCLUIDOS\<date>\<H>.dat. While other rows still name it, it stays and a
// placeholder at that name leads to it through a link file. Any order of interruption is
// finished by a rerun: the link file is re-pointed once the data file is in its dated place.
bool FilePurge::MoveToExcludedArea(std::int64_t ExcludedIsn, const std::string& D,
                                   const std::string& nome, std::int64_t checksum,
                                   const std::string& date) {
  platform::db::Query& q = *qy_query_arq_;
  const ExecutorLog& log = env_.Log;
  const platform::CheckedFolder& data = data_area_.data();
  const std::string excl = "EXCLUIDOS\\";
  const std::string h = Hex8(ExcludedIsn);
  const std::string moved_leaf = h + ".dat";
  const std::string moved_rel = excl + date + moved_leaf;
  const std::string link_leaf = shared::FileNameOnly(nome) + "." + Hex8(checksum) + ".LK1";
  const std::string link_rel = excl + date + link_leaf;
  const platform::CheckedFolder* dated = nullptr;
  const platform::CheckedFolder* excluded = nullptr;
  platform::Status opened = data_area_.Dated(date, true, &dated);
  if (opened.ok()) opened = data_area_.Excluded(false, &excluded);
  if (!opened.ok()) {
    log.LogError("(EXPURGO) Área de excluídos recusada; registro não tratado", opened.message());
    return false;
  }

  const std::int64_t others = CountSharingRows();
  if (others < 0) return false;
  if (others >= 1) {
    // Both in the dated folder: the link file's write flushes the folder for the two.
    return WritePlaceholder(log, *dated, moved_leaf, nome, link_rel) &&
           WriteCaminho(log, *dated, link_leaf, "LinkArquivo", "*");
  }
  // Once the data file sits at its dated name, the link file (dated, else the old layout)
  // must lead there: every earlier placeholder reaches the data through it.
  const auto point_link_at_moved_file = [&] {
    if (dated->FileExists(link_leaf))
      return WriteCaminho(log, *dated, link_leaf, "LinkArquivo", moved_rel);
    if (excluded->FileExists(link_leaf))
      return WriteCaminho(log, *excluded, link_leaf, "LinkArquivo", moved_rel);
    return true;
  };
  // The row is marked done next, so the move must be on disk before that change is; a move
  // found done may come from a run that ended before it flushed.
  const auto settle_moved_file = [&] {
    const platform::Status flushed = dated->Sync();
    if (flushed.ok()) return point_link_at_moved_file();
    log.LogError("Exclusao de arquivo: mudança de \"" + D + nome +
                     "\" não gravada em disco; o registro fica para outra execução",
                 flushed.message());
    return false;
  };
  // The data file already sits in its excluded place (an earlier run moved it and may have
  // ended before the link file was rewritten): finish that, and delete nothing.
  const std::optional<bool> there = DataFileThere(log, data, nome);
  if (!there) return false;
  if (!*there) return dated->FileExists(moved_leaf) ? settle_moved_file() : true;
  // A data file another process holds open is not moved; the row waits for a later run.
  const bool in_use = InUse(log, data, nome);
  if (!in_use) {
    (void)dated->DeleteFile(moved_leaf);
    (void)excluded->DeleteFile(moved_leaf);
  }
  const platform::Status moved =
      in_use ? platform::Status(platform::kErrorSharingViolation, "file in use")
             : data.Move(nome, *dated, moved_leaf);
  const std::optional<bool> still =
      moved.ok() ? std::optional<bool>(false) : DataFileThere(log, data, nome);
  if (still && !*still) {
    return moved.ok() || dated->FileExists(moved_leaf) ? settle_moved_file() : true;
  }
  log.LogError("Exclusao de arquivo: Não consetuiu mover arquivo \"" + D + nome + "\" para \"" + D +
                   moved_rel + "\". " + (moved.ok() ? std::string() : moved.message()),
               RowSummary(q, false));
  return false;
}

}  // namespace purge
