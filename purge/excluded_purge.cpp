// The grace-period passes over the excluded files of a context, and the clean-up of stale link
// files in EXCLUIDOS.
#include "purge/excluded_purge.h"

#include <cmath>
#include <cstdio>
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
    const std::string w =
        " from " + excluded + " where (CONTEXTO = :Contexto)" +
        " and (ARX_DATAEXCLUSAO <= :DataMenor) and (ARX_DATAEXCLUSAO >= :DataMenorAnterior)";
    auto bind = [&]() {
      work.SetParam("DataMenor", Value::DateTime(data_menor));
      work.SetParam("DataMenorAnterior", Value::DateTime(data_menor_anterior));
      work.SetParam("Contexto", Value(context));
    };
    try {
      work.CloseQuiet();
      work.ClearSql();
      work.ClearParams();
      work.SetLockType(LockType::kOptimistic);
      work.SetSql("Select * " + w);
      bind();
    } catch (const std::exception& e) {
      throw platform::Exception("(Exception loc1:" + std::string(e.what()) + ")");
    }
    bool found = false;
    std::int64_t freed = 0;
    try {
      panel.lbTrace = "Seleciona registros tabela arquivos em expurgo (CArqExcl)";
      env_.LetRun();
      work.Open();
      found = !work.Eof();
    } catch (const std::exception& e) {
      throw platform::Exception("(Exception loc2:" + std::string(e.what()) + ")");
    }
    panel.lbTrace = "Apaga arquivos de dados e relacionamentos associados...";
    panel.lbQtds.clear();
    env_.LetRun();
    OpenDataArea();
    // The area freed reaches the statistics on every way out of the record pass: its data files
    // are gone, and a later run does not find them to count again.
    const auto record_freed = [&] {
      if (!RecordPass || freed <= 0) return;
      ExecutorDatabase::KeepStatementsOnStop keep(env_.Db);
      // A statement abandoned on the stop may have cost the session.
      if (!env_.Db.Connected() && !env_.Db.EnsureConnected("GravaEstatisticas")) return;
      GravaEstatisticas({"CONTEXTO", "EST_AREADADOSEXPURGO"},
                        {Value(context), Value(static_cast<long long>(-freed))});
      freed = 0;
    };
    // A step that fails while the program stops is taken for a statement abandoned on the stop.
    const auto abandoned = [&](bool ok) { return !ok && env_.StopRequested(); };
    bool stopped = false;
    try {
      for (int k = 1; !work.Eof(); ++k) {
        // Stopped inside a context: its cut-off is not advanced, so the next run takes the rows
        // left here up again.
        if (env_.StopRequested()) {
          stopped = true;
          break;
        }
        const std::int64_t isn = work.FieldByName("ISN").AsInteger();
        const std::string date =
            ExcludedDateFolder(work.FieldByName("ARX_DATAENTRADA").AsDateTime());
        const std::string x = Hex8(isn < 0 ? -isn : isn);
        const bool deleted = DeleteExcludedFile(date, x + ".dat");
        if (deleted) freed += work.FieldByName("ARX_TAMCOMPACTADO").AsInteger();
        // The row's relations and the row itself go together or stay together.
        std::optional<RowTransaction> row;
        if (RecordPass) {
          row.emplace(env_.Db);
          if (!row->Started() ||
              abandoned(env_.Db.f_delete(TableName(c, kTbUsrArqExc), {"PAR_ISNARQ"},
                                         {Value(static_cast<long long>(isn))})) ||
              abandoned(env_.Db.f_delete(TableName(c, kTbProtDad), {"PTD_ISNARQ"},
                                         {Value(static_cast<long long>(-isn))}))) {
            stopped = env_.StopRequested();
            if (stopped) break;
            if (!row->Started()) throw platform::Exception("a transação do registro não começou");
          }
        }
        panel.lbQtds = std::to_string(k) + " registros...";
        env_.LetRun();
        if (RecordPass && c.Individual && c.DeleteNoDataSet) {
          try {
            work.Delete();
          } catch (const std::exception&) {
            stopped = env_.StopRequested();
            if (stopped) break;
            throw;
          }
        } else if (RecordPass && c.Individual) {
          if (!env_.Db.f_delete(excluded, {"ISN"}, {Value(static_cast<long long>(isn))})) {
            stopped = env_.StopRequested();
            if (stopped) break;
            env_.Log.LogError("Problema ExpurgoArquivoIndividual, f_delete.",
                              "p_ExcluiArquivosEmExpurgo");
          }
          work.Next();
        } else {
          work.Next();
        }
        if (row && !row->Commit()) {
          stopped = env_.StopRequested();
          if (stopped) break;
          throw platform::Exception("a transação do registro não foi gravada");
        }
      }
    } catch (const std::exception& e) {
      record_freed();
      throw platform::Exception("(Exception loc3, expurgo individual=" +
                                shared::SimNao(c.Individual) + ":" + e.what() + ")");
    }
    if (stopped) {
      record_freed();
      panel.pnMsg.clear();
      return;
    }
    panel.lbTrace =
        "Concluiu exclusão arquivo de dados - excluídos (atendeu=" + shared::SimNao(found) + ")...";
    env_.LetRun();
    if (RecordPass && found) {
      record_freed();
      work.CloseQuiet();
      work.ClearSql();
      work.ClearParams();
      if (!c.Individual) {
        work.SetLockType(LockType::kReadOnly);
        panel.lbTrace = "Removendo os registros da tabela de arquivos excluídos...";
        env_.LetRun();
        try {
          work.SetSql("Delete " + w);
          bind();
        } catch (const std::exception& e) {
          throw platform::Exception("(Exception loc4:" + std::string(e.what()) + ")");
        }
        try {
          (void)work.ExecSql();
        } catch (const std::exception& e) {
          throw platform::Exception("(Exception loc5:" + std::string(e.what()) + ")");
        }
        panel.lbTrace.clear();
        env_.LetRun();
      }
    }
    StoreCutOff(key, CutOffText(data_menor));
  } catch (const std::exception& e) {
    env_.Log.LogError("Problema apagamento de registros de arq.expurgados", e.what());
  }
  panel.pnMsg.clear();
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

}  // namespace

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
    if (e.name.empty() || e.name[0] == '.' || depth >= kMaxLinkFolderDepth) continue;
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
