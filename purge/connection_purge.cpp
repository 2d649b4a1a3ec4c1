// Per context: the purge of closed connections and the grace-period passes; the daily
// statistics row of a context.
#include <cmath>
#include <cstdio>
#include <exception>

#include "platform/core/text.h"
#include "platform/os/locale_format.h"
#include "purge/excluded_purge.h"
#include "purge/executor_log.h"
#include "purge/executor_settings.h"
#include "purge/query_helpers.h"

namespace purge {
namespace {

using platform::db::LockType;
using platform::db::Value;

// "YYYY-MM-DD": compared with EST_DATA, both back ends take it as the day itself, whatever time
// part a stored value carries (SQLite compares the texts, PostgreSQL reads a date).
Value DayText(platform::TDateTime t) {
  // Only the date part reaches the text, so a value such as day 12 at 18:00 becomes day 12's text,
  // and the time of `t` never narrows the match.
  return Value(platform::FormatDateTime("yyyy'-'mm'-'dd", t));
}

}  // namespace

void ExcludedPurge::p_ExclusaoAutomaticaConexoesArqExpurgados() {
  const shared::T_RegCfgServidor& c = env_.Config;
  // Without a connection the method returns before any query exists, so neither WriteCutOffs nor
  // CleanLinkFiles runs on this call.
  if (!env_.Db.EnsureConnected("p_ExclusaoAutomaticaConexoesArqExpurgados")) return;
  std::unique_ptr<TCustomSqlQuery> work = env_.Db.NewQuery();
  std::unique_ptr<TCustomSqlQuery> contexts = env_.Db.NewQuery();
  // Stays true unless the contexts table opened with no rows; an exception thrown before that
  // check leaves it true, so the link-file scan at the end still runs.
  bool scan_links = true;
  try {
    env_.Panel.pnMsg = "Seleciona contextos...";
    env_.LetRun();
    contexts->SetLockType(LockType::kReadOnly);
    contexts->SetSql("select * from " + TableName(c, kTbContextos));
    contexts->Open();
    env_.Panel.pnMsg.clear();
    if (contexts->Eof()) scan_links = false;
    // The loop also ends early when a stop is requested, leaving later contexts for a later call.
    for (; !contexts->Eof() && !env_.StopRequested(); contexts->Next()) {
      // The work query is reset for each context so the SQL, parameters and lock type of the
      // previous context or pass never carry over.
      work->CloseQuiet();
      work->ClearSql();
      work->ClearParams();
      work->SetLockType(LockType::kReadOnly);
      const std::string context = contexts->FieldByName("CONTEXTO").AsString();
      if (c.GravarTabelaConexoes) {
        try {
          env_.Panel.pnMsg = "Expurga registros de conexões...";
          env_.LetRun();
          // The connection retention is read per context; a null value skips only that context's
          // connection delete, and the two file passes below still run.
          platform::db::Field& days = contexts->FieldByName("CTX_DIASGUARDCONEXOES");
          if (days.IsNull()) {
            env_.Log.LogError(
                "Contexto sem período de guarda de conexões; expurgo de conexões ignorado: " +
                    context,
                "CTX_DIASGUARDCONEXOES");
          } else {
            // Only inactive connections of this context whose end time is at or before the cut-off
            // are deleted; active rows stay whatever their age.
            work->SetSql("DELETE from " + TableName(c, kTbConexoes) +
                         " where (CON_ATIVA = 0) and (CONTEXTO = :Contexto)" +
                         " and (CON_FIM <= :DataMenor)");
            work->SetParam("Contexto", Value(context));
            // Dates are day counts, so subtracting the retention in days gives the cut-off: with
            // 30 days and now on day 100 at 14:00, rows that ended at or before day 70 at 14:00
            // go.
            work->SetParam("DataMenor", Value::DateTime(platform::CurrentClock().Now() -
                                                        static_cast<double>(days.AsInteger())));
            (void)work->ExecSql();
          }
        } catch (const std::exception& e) {
          // A failed connection delete is logged and the loop goes on to the file passes of the
          // same context.
          env_.Log.LogError("Problema expurgo de conexoes", e.what());
        }
      }
      env_.Panel.pnMsg = "Exclui arquivos em expurgo, contexto:" + context;
      env_.LetRun();
      work->CloseQuiet();
      // Both passes read the context row the cursor stands on; they differ only in the retention
      // column named and the flag, and the work query is closed before each.
      p_ExcluiArquivosEmExpurgo(*contexts, *work, "CTX_DIASGUARDARQEXCL", false);
      work->CloseQuiet();
      p_ExcluiArquivosEmExpurgo(*contexts, *work, "CTX_DIASGUARDREGEXCL", true);
    }
    env_.Panel.pnMsg = "Fim exclui arquivos em expurgo.";
    env_.LetRun();
  } catch (const std::exception& e) {
    // Any other failure ends the loop, but the steps below still run.
    env_.Log.LogError("Problema execução expurgo automático conexoes e arquivos em expurgo",
                      e.what());
  }
  // Runs after the loop whether it finished, was stopped or threw.
  WriteCutOffs();
  work->CloseQuiet();
  contexts->CloseQuiet();
  // Both queries are released before the link-file scan, which therefore holds none of them open.
  work.reset();
  contexts.reset();
  env_.Panel.pnMsg.clear();
  if (scan_links && !env_.StopRequested()) CleanLinkFiles();
}

// Rebuilds a context-free total from the tables themselves: compressed size and row count of the
// files table, plus the history table when present, and the user, group and excluded-file counts.
ExcludedPurge::Totals ExcludedPurge::RecountTotals() {
  const shared::T_RegCfgServidor& c = env_.Config;
  Totals t;
  auto add_files = [&](const std::string& table) {
    std::unique_ptr<TCustomSqlQuery> q = env_.Db.NewQuery();
    // Size and count are added only when the lookup reports a row, so a missing history table or a
    // failed lookup adds nothing.
    if (env_.Db.f_locateAll(*q, "", "", false, {}, {}, table,
                            "SUM(ARQ_TAMCOMPACTADO) SOMA, COUNT(*) CONTADOR")) {
      t.Area += q->FieldByName("SOMA").AsInteger();
      t.Files += q->FieldByName("CONTADOR").AsInteger();
    }
    q->CloseQuiet();
  };
  auto count = [&](int slot) {
    return env_.Db.f_PesquisaAll(TableName(c, slot), {}, {}, "", "", "COUNT(*)").AsInteger();
  };
  try {
    add_files(TableName(c, kTbArquivos));
    if (env_.Db.HasArquivosHist) add_files(TableName(c, kTbArquivosHist));
    t.Users = count(kTbUsuarios);
    t.Groups = count(kTbGrupos);
    t.Excluded = count(kTbArqExc);
  } catch (const std::exception& e) {
    env_.Log.LogError("GravaEstatisticas", e.what());
  }
  return t;
}

// Reopens `q` editable on the statistics rows of the context whose EST_DATA lies within the
// calendar day of `day`, and returns true when the cursor stands on at least one such row.
bool ExcludedPurge::OpenDayRow(TCustomSqlQuery& q, const Value& context, platform::TDateTime day) {
  q.CloseQuiet();
  q.ClearSql();
  q.ClearParams();
  q.SetLockType(LockType::kOptimistic);
  q.SetSql("select * from " + TableName(env_.Config, kTbEstatisticas) +
           " where (CONTEXTO = :Contexto) and (EST_DATA >= :Dia) and (EST_DATA < :DiaSeguinte)");
  q.SetParam("Contexto", context);
  q.SetParam("Dia", DayText(day));
  // For day 45000.75 the range is from the text of day 45000 up to, but not including, that of day
  // 45001.
  q.SetParam("DiaSeguinte", DayText(std::floor(day) + 1));
  q.Open();
  return !q.Eof();
}

// Adds the given values to the context's statistics row for today, creating that row first from
// the most recent day's totals. Returns true when the row was posted, or when statistics are
// switched off.
bool ExcludedPurge::GravaEstatisticas(const ColumnList& Names, const ValueList& Values) {
  const shared::T_RegCfgServidor& c = env_.Config;
  if (!c.GravarTabelaEstatisticas) return true;
  const std::string& table = TableName(c, kTbEstatisticas);
  const platform::TDateTime now = platform::CurrentClock().Now();
  const platform::TDateTime today = std::floor(now);
  Value context("");
  // The context is matched without regard to case, and a later CONTEXTO entry wins over an earlier
  // one; both lists are read only up to the shorter length.
  for (std::size_t i = 0; i < Names.size() && i < Values.size(); ++i) {
    if (platform::UpperText(Names[i]) == "CONTEXTO") context = Values[i];
  }
  std::unique_ptr<TCustomSqlQuery> q = env_.Db.NewQuery();
  bool landed = false;
  try {
    const Value max_date =
        env_.Db.f_PesquisaAll(table, {"CONTEXTO"}, {context}, "", "", "MAX(EST_DATA)");
    // A null maximum becomes 0, which then means the context has no row yet.
    const platform::TDateTime m = max_date.IsNull() ? 0 : max_date.AsDateTime();
    Totals base;
    bool have_base = false;
    bool is_today = false;
    if (m != 0) {
      if (OpenDayRow(*q, context, m)) {
        try {
          base.Area = q->FieldByName("EST_AREADADOSFINAL").AsInteger();
          base.Files = q->FieldByName("EST_QTDARQUIVOSARMAZ").AsInteger();
          base.Users = q->FieldByName("EST_QTDUSUARIOS").AsInteger();
          base.Groups = q->FieldByName("EST_QTDGRUPOS").AsInteger();
          base.Excluded = q->FieldByName("EST_AREADADOSEXPURGO").AsInteger();
          have_base = true;
          // Set last, so a failed field read leaves both flags false and forces a recount.
          is_today = std::floor(q->FieldByName("EST_DATA").AsDateTime()) == today;
        } catch (const std::exception&) {
          have_base = false;
        }
      }
    } else if (OpenDayRow(*q, context, today)) {
      is_today = true;
    }
    // Totals are recounted only when no earlier row gave them and no row for today exists.
    if (!have_base && !is_today) base = RecountTotals();

    bool have_row = false;
    if (is_today) {
      q->Edit();
      have_row = true;
    } else if (env_.Db.f_InsertEmQuery(*q, 0, table) > 0) {
      have_row = true;
      q->FieldByName("CONTEXTO").SetValue(context);
      q->FieldByName("EST_DATA").SetValue(Value::DateTime(today));
      q->FieldByName("EST_AREADADOSFINAL").SetValue(IntValue(base.Area));
      q->FieldByName("EST_AREADADOSPICO").SetValue(IntValue(0));
      q->FieldByName("EST_QTDARQUIVOSARMAZ").SetValue(IntValue(base.Files));
      q->FieldByName("EST_QTDUSUARIOS").SetValue(IntValue(base.Users));
      q->FieldByName("EST_QTDGRUPOS").SetValue(IntValue(base.Groups));
      q->FieldByName("EST_AREADADOSEXPURGO").SetValue(IntValue(base.Excluded));
      q->FieldByName("EST_QTDLOGONDIA").SetValue(IntValue(0));
      q->FieldByName("EST_QTDUPLOADSDIA").SetValue(IntValue(0));
      q->FieldByName("EST_QTDDNLOADSDIA").SetValue(IntValue(0));
      // These two columns are zeroed only when the table has them.
      for (const char* optional : {"EST_TAMUPLOADSDIA", "EST_TAMDNLOADSDIA"}) {
        if (platform::db::Field* f = q->FindField(optional)) f->SetValue(IntValue(0));
      }
    }
    if (have_row) {
      try {
        // Values are deltas added to the current column: with EST_QTDLOGONDIA at 3 and a value of
        // 1 the column becomes 4. A column the table lacks is logged, and the remaining values are
        // still applied.
        for (std::size_t i = 0; i < Names.size() && i < Values.size(); ++i) {
          const std::string column = platform::UpperText(Names[i]);
          if (column == "CONTEXTO") continue;
          try {
            platform::db::Field& f = q->FieldByName(column);
            f.SetValue(IntValue(f.AsInteger() + Values[i].AsInteger()));
          } catch (const std::exception& e) {
            env_.Log.LogError("Estrutura da tabela de estatística ainda não atualizada. ",
                              e.what());
          }
        }
        platform::db::Field& pico = q->FieldByName("EST_AREADADOSPICO");
        platform::db::Field& final_area = q->FieldByName("EST_AREADADOSFINAL");
        // The peak follows the final area upward only: a new row has peak 0, so a final area of
        // 500 sets the peak to 500 and stamps the current time.
        if (pico.AsInteger() < final_area.AsInteger()) {
          pico.SetValue(IntValue(final_area.AsInteger()));
          q->FieldByName("EST_HORAPICODADOS").SetValue(Value::DateTime(now));
        }
        try {
          q->Post();
          landed = true;
        } catch (...) {
          q->Cancel();
          throw;
        }
      } catch (const std::exception& e) {
        env_.Log.LogError("Erro ao atualizar tabela de estatísticas", e.what());
      }
    } else {
      env_.Log.LogError("Não criou registro de estatística", "");
    }
  } catch (const std::exception& e) {
    env_.Log.LogError("GravaEstatisticas", e.what());
  }
  q->CloseQuiet();
  return landed;
}

}  // namespace purge
