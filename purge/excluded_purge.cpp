// The grace-period passes over the excluded files of a context, and the clean-up of stale link
// files in EXCLUIDOS.
#include "purge/excluded_purge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/core/exception.h"
#include "platform/core/text.h"
#include "platform/os/files.h"
#include "platform/os/ini.h"
#include "platform/os/locale_format.h"
#include "purge/excluded_area.h"
#include "purge/executor_log.h"
#include "purge/executor_settings.h"
#include "shared/ini_helpers.h"
#include "shared/path_helpers.h"
#include "shared/text_helpers.h"

namespace purge {
namespace {

using platform::db::LockType;
using platform::db::Value;

constexpr int kMaxLinkFolderDepth = 32;

std::string CutOffText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string s(buf);
  for (char& c : s) {
    if (c == '.') c = platform::kDecimalSeparator;
  }
  return s;
}

double CutOffValue(const std::string& text) {
  const std::optional<double> v = platform::ParseDecimal(text);
  return v ? *v : 0.0;
}

}  // namespace

std::string CutOffKey(std::string_view pass_word, std::string_view context) {
  return "DataMenorExpurgada" + std::string(pass_word) + "_" + std::string(context);
}

namespace {

// The data file of the excluded row isn in its folder of EXCLUIDOS.
std::string ExcludedDataLeaf(std::int64_t isn) { return Hex8(isn < 0 ? -isn : isn) + ".dat"; }

// A cut-off written as text may come back a little later than the time it was made from; one
// this much earlier still takes the row at that time up again.
constexpr double kCutOffMargin = 1e-6;

}  // namespace

void ExcludedPurge::p_ExcluiArquivosEmExpurgo(TCustomSqlQuery& contexts, TCustomSqlQuery& work,
                                              std::string_view GraceColumn, bool RecordPass) {
  const shared::T_RegCfgServidor& c = env_.Config;
  PurgePanel& panel = env_.Panel;
  panel.pnMsg = RecordPass ? "Exclui registros (arquivos em expurgo)..."
                           : "Exclui área de dados (arquivos em expurgo)...";
  env_.LetRun();
  const std::string pass_word = RecordPass ? "Registros" : "Dados";
  try {
    const std::string context = contexts.FieldByName("CONTEXTO").AsString();
    platform::db::Field& grace = contexts.FieldByName(GraceColumn);
    if (grace.IsNull()) {
      // An empty grace period read as 0 would delete every excluded file of the context at once.
      env_.Log.LogError(
          "Contexto sem período de guarda; exclusão de arquivos em expurgo ignorada: " + context,
          GraceColumn);
      panel.pnMsg.clear();
      return;
    }
    const platform::TDateTime data_menor =
        platform::CurrentClock().Now() - static_cast<double>(grace.AsInteger());
    const std::string key = CutOffKey(pass_word, context);
    const double data_menor_anterior = CutOffValue(ReadCutOff(key));
    const std::string& excluded = TableName(c, kTbArqExc);
    const std::string select =
        "Select ISN, ARX_DATAENTRADA, ARX_DATAEXCLUSAO, ARX_TAMCOMPACTADO from " + excluded +
        " where (CONTEXTO = :Contexto)";
    // The window in batches in the order of the index on the context and the exclusion time
    // (then the key), each read from where the last one ended; a batch is read whole and the
    // query closed before its rows are worked on.
    std::optional<std::pair<Value, std::int64_t>> after;  // the last row read: its time, its key
    std::vector<ExcludedRow> batch;
    const auto read = [&](const std::string& sql, int limit, bool from_last) {
      work.CloseQuiet();
      work.ClearSql();
      work.ClearParams();
      work.SetLockType(LockType::kReadOnly);
      work.SetMaxRecords(limit);
      work.SetSql(sql);
      work.SetParam("Contexto", Value(context));
      if (from_last) {
        work.SetParam("Desde", after->first);
        if (work.HasParam("Depois"))
          work.SetParam("Depois", Value(static_cast<long long>(after->second)));
      } else {
        work.SetParam("DataMenorAnterior", Value::DateTime(data_menor_anterior));
      }
      if (work.HasParam("DataMenor")) work.SetParam("DataMenor", Value::DateTime(data_menor));
      work.Open();
      for (; !work.Eof(); work.Next()) {
        ExcludedRow r;
        r.isn = work.FieldByName("ISN").AsInteger();
        r.entered = work.FieldByName("ARX_DATAENTRADA").AsDateTime();
        platform::db::Field& at = work.FieldByName("ARX_DATAEXCLUSAO");
        r.excluded_at = at.AsDateTime();
        r.size = work.FieldByName("ARX_TAMCOMPACTADO").AsInteger();
        batch.push_back(r);
        after.emplace(at.AsValue(), r.isn);
      }
      work.CloseQuiet();
      work.SetMaxRecords(0);
    };
    const auto read_batch = [&] {
      batch.clear();
      if (!after) {
        read(select +
                 " and (ARX_DATAEXCLUSAO <= :DataMenor) and (ARX_DATAEXCLUSAO >= "
                 ":DataMenorAnterior) order by ARX_DATAEXCLUSAO, ISN",
             kBatchRows, false);
        return;
      }
      // The rows of the last row's time not read yet, then those of later times.
      read(select + " and (ARX_DATAEXCLUSAO = :Desde) and (ISN > :Depois) order by ISN", kBatchRows,
           true);
      const int left = kBatchRows - static_cast<int>(batch.size());
      if (left > 0 && after) {
        read(select +
                 " and (ARX_DATAEXCLUSAO <= :DataMenor) and (ARX_DATAEXCLUSAO > :Desde) "
                 "order by ARX_DATAEXCLUSAO, ISN",
             left, true);
      }
    };
    try {
      panel.lbTrace = "Seleciona registros tabela arquivos em expurgo (CArqExcl)";
      env_.LetRun();
      read_batch();
    } catch (const std::exception& e) {
      throw platform::Exception("(Exception loc2:" + std::string(e.what()) + ")");
    }
    const bool found = !batch.empty();
    panel.lbTrace = "Apaga arquivos de dados e relacionamentos associados...";
    panel.lbQtds.clear();
    env_.LetRun();
    OpenDataArea();
    PassProgress progress{context, 0, std::nullopt, false};
    try {
      while (!batch.empty() && !progress.stopped) {
        if (RecordPass) {
          RecordBatch(batch, progress);
        } else {
          for (const ExcludedRow& r : batch) {
            // Stopped inside a context: its cut-off is not advanced, so the next run takes the
            // rows left here up again.
            if (env_.StopRequested()) {
              progress.stopped = true;
              break;
            }
            (void)DeleteExcludedFile(ExcludedDateFolder(r.entered), ExcludedDataLeaf(r.isn));
            panel.lbQtds = std::to_string(++progress.k) + " registros...";
            env_.LetRun();
          }
        }
        if (!progress.stopped) read_batch();
      }
    } catch (const std::exception& e) {
      throw platform::Exception("(Exception loc3, expurgo individual=" +
                                shared::SimNao(c.Individual) + ":" + e.what() + ")");
    }
    if (progress.stopped) {
      panel.pnMsg.clear();
      return;
    }
    panel.lbTrace =
        "Concluiu exclusão arquivo de dados - excluídos (atendeu=" + shared::SimNao(found) + ")...";
    env_.LetRun();
    panel.lbTrace.clear();
    // A row left in place (its removal failed) stays in the next run's window.
    StoreCutOff(key, CutOffText(progress.kept_from
                                    ? std::min(data_menor, *progress.kept_from - kCutOffMargin)
                                    : data_menor));
  } catch (const std::exception& e) {
    env_.Log.LogError("Problema apagamento de registros de arq.expurgados", e.what());
  }
  panel.pnMsg.clear();
}

void ExcludedPurge::RecordBatch(const std::vector<ExcludedRow>& batch, PassProgress& progress) {
  const shared::T_RegCfgServidor& c = env_.Config;
  platform::db::Connection& db = env_.Db.Connection();
  // A step that fails while the program stops is taken for a statement abandoned on the stop:
  // the batch is rolled back and the next run does it again.
  const auto stopping = [&](bool ok) {
    if (!ok && env_.StopRequested()) progress.stopped = true;
    return progress.stopped;
  };
  // The batch's rows, their relations and the area their files free land together; each row's
  // removal is undone alone when one of its statements fails.
  RowTransaction tx(env_.Db);
  if (!tx.Started()) {
    if (stopping(false)) return;
    throw platform::Exception("a transação do registro não começou");
  }
  // The files of the removed rows take their deletion names before the commit: what a crash
  // leaves under such a name is deleted by a later run, and counted when its row is still there.
  PendingDeletions pending(*this);
  std::int64_t freed = 0;
  for (const ExcludedRow& r : batch) {
    if (env_.StopRequested()) {
      progress.stopped = true;
      return;
    }
    const long long isn = static_cast<long long>(r.isn);
    db.Savepoint();
    const bool relations_ok =
        env_.Db.f_delete(TableName(c, kTbUsrArqExc), {"PAR_ISNARQ"}, {Value(isn)}) &&
        env_.Db.f_delete(TableName(c, kTbProtDad), {"PTD_ISNARQ"}, {Value(-isn)});
    const bool ok =
        relations_ok && env_.Db.f_delete(TableName(c, kTbArqExc), {"ISN"}, {Value(isn)});
    if (stopping(ok)) return;
    if (!ok && relations_ok) {
      env_.Log.LogError("Problema ExpurgoArquivoIndividual, f_delete.",
                        "p_ExcluiArquivosEmExpurgo");
    }
    // A data file that cannot be deleted keeps its row too.
    const PendingDeletions::Found file =
        ok ? pending.Add(ExcludedDateFolder(r.entered), ExcludedDataLeaf(r.isn))
           : PendingDeletions::Found::kRefused;
    if (file == PendingDeletions::Found::kRefused) {
      db.RollbackToSavepoint();
      if (!progress.kept_from || r.excluded_at < *progress.kept_from)
        progress.kept_from = r.excluded_at;
      continue;
    }
    db.ReleaseSavepoint();
    if (file == PendingDeletions::Found::kThere) freed += r.size;
    env_.Panel.lbQtds = std::to_string(++progress.k) + " registros...";
    env_.LetRun();
  }
  if (freed > 0 &&
      !GravaEstatisticas({"CONTEXTO", "EST_AREADADOSEXPURGO"},
                         {Value(progress.context), Value(static_cast<long long>(-freed))})) {
    if (stopping(false)) return;
    throw platform::Exception("a área liberada não foi gravada nas estatísticas");
  }
  if (!tx.Commit()) {
    if (stopping(false)) return;
    throw platform::Exception("a transação do registro não foi gravada");
  }
  pending.Delete();
}

ExcludedPurge::PendingDeletions::~PendingDeletions() {
  // Not committed: the files get their names back.
  for (const Entry& e : entries_) {
    const platform::Status s = e.folder->Move(e.leaf + kDeletionSuffix, *e.folder, e.leaf);
    if (!s.ok()) owner_.env_.Log.LogError("Exclui área de dados: nome não restaurado", s.message());
  }
}

ExcludedPurge::PendingDeletions::Found ExcludedPurge::PendingDeletions::Add(
    const std::string& date, const std::string& leaf) {
  const platform::CheckedFolder* folder = owner_.FindExcludedFile(date, leaf);
  if (folder == nullptr) return Found::kMissing;
  const std::string pending = leaf + kDeletionSuffix;
  if (folder->EntryExists(pending)) {
    // Named so by an earlier run that did not commit: it counts now. A file of the same name
    // made since goes too, once committed.
    if (folder->EntryExists(leaf)) deleted_.push_back({folder, leaf});
    deleted_.push_back({folder, pending});
    return Found::kThere;
  }
  const platform::Status s = folder->Move(leaf, *folder, pending);
  if (!s.ok()) {
    owner_.env_.Log.LogError("Exclui área de dados: arquivo não apagado", s.message());
    return Found::kRefused;
  }
  entries_.push_back({folder, leaf});
  return Found::kThere;
}

void ExcludedPurge::PendingDeletions::Delete() {
  for (const Entry& e : entries_) deleted_.push_back({e.folder, e.leaf + kDeletionSuffix});
  entries_.clear();
  for (const Entry& e : deleted_) {
    const platform::Status s = e.folder->DeleteFile(e.leaf);
    if (!s.ok()) owner_.env_.Log.LogError("Exclui área de dados: arquivo não apagado", s.message());
  }
  deleted_.clear();
}

const platform::CheckedFolder* ExcludedPurge::FindExcludedFile(const std::string& date,
                                                               const std::string& leaf) {
  if (!data_area_.is_open()) return nullptr;
  constexpr std::string_view kWhat = "Exclui área de dados: pasta ou arquivo recusado";
  const std::string pending = leaf + kDeletionSuffix;
  const platform::CheckedFolder* folder = nullptr;
  platform::Status s = data_area_.Dated(date, false, &folder);
  if (s.ok() && (folder->EntryExists(leaf) || folder->EntryExists(pending))) return folder;
  LogRefused(kWhat, s);
  // The old layout, directly in EXCLUIDOS.
  s = data_area_.Excluded(false, &folder);
  if (s.ok() && (folder->EntryExists(leaf) || folder->EntryExists(pending))) return folder;
  LogRefused(kWhat, s);
  return nullptr;
}

ExcludedPurge::~ExcludedPurge() {
  try {
    WriteCutOffs();
  } catch (const std::exception& e) {
    env_.Log.LogError("Não gravou [Expurgo] DataMenorExpurgada", e.what());
  }
}

std::string ExcludedPurge::ReadCutOff(const std::string& key) const {
  for (auto it = cut_offs_.rbegin(); it != cut_offs_.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return shared::ReadIniString(env_.ServerIni, "Expurgo", key, "0");
}

void ExcludedPurge::StoreCutOff(const std::string& key, std::string value) {
  const auto now = std::chrono::steady_clock::now();
  if (cut_offs_.empty()) cut_offs_since_ = now;
  cut_offs_.emplace_back(key, std::move(value));
  if (now - cut_offs_since_ >= std::chrono::seconds(1)) WriteCutOffs();
}

void ExcludedPurge::WriteCutOffs() {
  if (cut_offs_.empty()) return;
  env_.WriteExpurgo(cut_offs_);
  cut_offs_.clear();
}

void ExcludedPurge::OpenDataArea() {
  if (!data_area_.is_open())
    (void)data_area_.Open(shared::AddTrailingBackslash(DataFolder(env_.Config)));
}

void ExcludedPurge::LogRefused(std::string_view what, const platform::Status& s) {
  if (s.code() != platform::kErrorAccessDenied) return;
  // Once a run for each refused name: a planted folder would otherwise fill the log.
  if (!refused_.insert(s.message()).second) return;
  env_.Log.LogError(what, s.message());
}

bool ExcludedPurge::DeleteExcludedFile(const std::string& date, const std::string& leaf) {
  if (!data_area_.is_open()) return false;
  constexpr std::string_view kWhat = "Exclui área de dados: pasta ou arquivo recusado";
  const platform::CheckedFolder* folder = nullptr;
  platform::Status s = data_area_.Dated(date, false, &folder);
  if (s.ok()) s = folder->DeleteFile(leaf);
  if (s.ok()) return true;
  LogRefused(kWhat, s);
  // The old layout, directly in EXCLUIDOS.
  s = data_area_.Excluded(false, &folder);
  if (s.ok()) s = folder->DeleteFile(leaf);
  if (s.ok()) return true;
  LogRefused(kWhat, s);
  return false;
}

void ExcludedPurge::CleanLinkFiles() {
  env_.Panel.lbTrace = "Exclui Arquivos Lk1...";
  env_.LetRun();
  OpenDataArea();
  const platform::CheckedFolder* excluded = nullptr;
  if (data_area_.is_open()) {
    const platform::Status s = data_area_.Excluded(false, &excluded);
    if (s.ok()) {
      ScanLinkFiles(*excluded, 0);
    } else {
      LogRefused("Exclui Arquivos Lk1: pasta recusada", s);
    }
  }
  env_.Panel.lbTrace.clear();
  env_.LetRun();
}

namespace {

bool IsLinkFileName(const std::string& name) {
  return name.size() >= 4 && platform::UpperText(name.substr(name.size() - 4)) == ".LK1";
}

// "XXXXXXXX.dat" + kDeletionSuffix.
bool IsDeletionName(const std::string& name) {
  const std::string tail = std::string(".dat") + kDeletionSuffix;
  return name.size() > tail.size() &&
         platform::UpperText(name.substr(name.size() - tail.size())) == platform::UpperText(tail);
}

}  // namespace

void ExcludedPurge::DeleteLeftoverPending(const platform::CheckedFolder& folder,
                                          const std::string& name) {
  const std::string hex = name.substr(0, name.size() - std::strlen(kDeletionSuffix) - 4);
  long long isn = 0;
  try {
    std::size_t used = 0;
    isn = std::stoll(hex, &used, 16);
    if (used != hex.size()) return;
  } catch (const std::exception&) {
    return;
  }
  // Its row still there, the record pass counts it and deletes it; unread, it waits.
  try {
    std::unique_ptr<TCustomSqlQuery> q = env_.Db.NewQuery();
    q->SetSql("select count(*) QTDE from " + TableName(env_.Config, kTbArqExc) +
              " where ISN = :Isn or ISN = :Negativo");
    q->SetParam("Isn", Value(isn));
    q->SetParam("Negativo", Value(-isn));
    q->Open();
    if (q->FieldByName("QTDE").AsInteger() != 0) return;
  } catch (const std::exception& e) {
    env_.Log.LogError("Exclui área de dados: registro do arquivo não lido", e.what());
    return;
  }
  const platform::Status s = folder.DeleteFile(name);
  if (!s.ok()) env_.Log.LogError("Exclui área de dados: arquivo não apagado", s.message());
}

void ExcludedPurge::ScanLinkFiles(const platform::CheckedFolder& scanned, int depth) {
  // The names below come from the folder itself: taken as they are.
  platform::CheckedFolder folder;
  if (!scanned.OpenFolder("", &folder).ok()) return;
  folder.set_literal_names(true);
  std::vector<platform::BeneathEntry> entries;
  if (!folder.List("", &entries).ok()) return;
  using Kind = platform::BeneathEntry::Kind;
  for (const platform::BeneathEntry& e : entries) {
    // Hidden folders are not entered, nor links to folders (they may lead out or loop); a link
    // another account could have put there is said.
    if (e.name.empty() || e.name[0] == '.') continue;
    if (depth >= kMaxLinkFolderDepth) {
      if (e.kind == Kind::kFolder) {
        env_.Log.LogError("Exclui Arquivos Lk1: pasta abaixo de " +
                              std::to_string(kMaxLinkFolderDepth) + " níveis não examinada",
                          folder.PathOf(e.name));
      }
      continue;
    }
    if (e.kind == Kind::kLink && folder.open_to_others() && !IsLinkFileName(e.name)) {
      LogRefused("Exclui Arquivos Lk1: pasta recusada",
                 platform::Status(platform::kErrorAccessDenied,
                                  folder.PathOf(e.name) +
                                      ": a link in a folder another account can write is not "
                                      "followed"));
      continue;
    }
    if (e.kind != Kind::kFolder) continue;
    platform::CheckedFolder sub;
    const platform::Status s = folder.OpenFolder(e.name, &sub);
    if (s.ok()) {
      ScanLinkFiles(sub, depth + 1);
    } else {
      LogRefused("Exclui Arquivos Lk1: pasta recusada", s);
    }
  }
  // The temporaries that a killed run's moves and link-file writes left beside their targets;
  // a live writer's are locked and stay.
  platform::RemoveLeftoverTempFiles(folder);
  const platform::CheckedFolder& data = data_area_.data();
  for (const platform::BeneathEntry& e : entries) {
    if (e.kind == Kind::kFile && IsDeletionName(e.name)) DeleteLeftoverPending(folder, e.name);
    if ((e.kind != Kind::kFile && e.kind != Kind::kLink) || !IsLinkFileName(e.name)) continue;
    std::optional<std::string> caminho;
    // Read to a bound: a link file is a few lines, and the account may have put anything there.
    platform::Status s = platform::IniFindAt(folder, e.name, "LinkArquivo", "Caminho",
                                             platform::kSmallFileReadBound, &caminho);
    if (!s.ok()) {
      if (s.code() != platform::kErrorFileNotFound)
        env_.Log.LogError("Exclui Arquivos Lk1: arquivo de ligação não lido", s.message());
      continue;
    }
    const std::string value = caminho.value_or("");
    if (value == "*") continue;
    if (!value.empty() && data.FileExists(value)) continue;
    s = folder.DeleteFile(e.name);
    if (!s.ok()) throw platform::Exception("Exclui Arquivos Lk1: " + s.message());
  }
}

}  // namespace purge
