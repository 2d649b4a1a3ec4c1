// The treatment of one marked file: excluded record and data file, protocol links, user-file
// relations, additional information, then the disposal of the row; and phase 3, the deletion of
// the rows left at "3".
#include <exception>

#include "platform/db/error.h"
#include "purge/executor_database.h"
#include "purge/executor_log.h"
#include "purge/executor_settings.h"
#include "purge/file_purge.h"
#include "purge/query_helpers.h"
#include "shared/text_helpers.h"

namespace purge {
namespace {

using platform::db::LockType;
using platform::db::Value;

}  // namespace

// Counts rows that have the current row's file name but a different ISN. The "is null" test is
// needed because "ARQ_STATUS <> '3'" alone is not true for a null status in SQL. Example: the
// current row plus rows at null, "2" and "3" naming the same file gives 2. An empty result counts
// as 0. Any exception closes the query and gives -1.
std::int64_t FilePurge::CountSharingRows() {
  platform::db::Query& row = *qy_query_arq_;
  std::unique_ptr<platform::db::Query> q = env_.Db.NewQuery();
  try {
    q->SetSql("Select Count(*) QTDE from " + files_table_ +
              " where (ARQ_NOMEARQUIVO = :Nome) and (ISN <> :Isn)"
              " and ((ARQ_STATUS is null) or (ARQ_STATUS <> '3'))");
    q->SetParam("Nome", row.FieldByName("ARQ_NOMEARQUIVO").AsValue());
    q->SetParam("Isn", IntValue(row.FieldByName("ISN").AsInteger()));
    q->Open();
    const std::int64_t n = q->Eof() ? 0 : q->FieldByName("QTDE").AsInteger();
    q->CloseQuiet();
    return n;
  } catch (const std::exception& e) {
    q->CloseQuiet();
    env_.Log.LogError("Expurgo: falhou a contagem de registros que compartilham o arquivo de dados",
                      e.what());
    return -1;
  }
}

// A failure with no stop requested leaves the flag false, so the caller treats it as an ordinary
// failed step. Once set, the flag stays set until TreatCurrentRow clears it for the next row.
bool FilePurge::Abandoned() {
  if (env_.StopRequested()) row_abandoned_ = true;
  return row_abandoned_;
}

// A row not at status "2" is only advanced and never marked "3". For a candidate, the excluded
// record and the file move run outside the row transaction. Links, relations and additional
// information then run inside it, each only after the previous one succeeded, and the row is
// disposed of with the combined result before the commit.
bool FilePurge::TreatCurrentRow() {
  platform::db::Query& q = *qy_query_arq_;
  row_abandoned_ = false;
  ResetQuery(*aux_, LockType::kReadOnly);
  if (q.FieldByName("ARQ_STATUS").AsString() != "2") return DisposeMarkedRow(false);
  // The excluded record lands before the data file moves, so that a moved file is always named
  // by a row; a later run finds both and goes on.
  bool ok = f_IncluiTabArqExcl(excluded_isn_);
  // Without a stop, a failed excluded record still goes on: the later steps are skipped and the
  // row is advanced with Ok false, so it stays for a later run.
  if (!ok && Abandoned()) return false;
  RowTransaction row(env_.Db);
  // When the transaction cannot start, the row is left unmarked, and unless the program is
  // stopping the loop goes on to the next row.
  if (!row.Started()) return !Abandoned() && DisposeMarkedRow(false);
  if (ok) {
    env_.Panel.pnMsg = "Altera relacionamentos...";
    ok = UpdateProtocolLinks(excluded_isn_);
  }
  if (ok) ok = f_ExcluiRelacionamentoUsuarioArquivo(excluded_isn_);
  if (ok) ok = DeleteInfArq();
  if (!ok && Abandoned()) return false;
  const bool go_on = DisposeMarkedRow(ok);
  // A stop noticed during the disposal also ends the loop, even when the row itself was disposed
  // of.
  if (row_abandoned_ || !row.Commit()) return false;
  return go_on;
}

// There are three cases. With the excluded-files table recorded, protocol rows are re-pointed to
// the negated excluded ISN, so 57 is stored as -57. Otherwise, when no other row names the same
// data file, their CONTEXTO becomes "*". When other rows still name it, PTD_ISNARQ becomes 0. A
// failed count returns false before any update runs.
bool FilePurge::UpdateProtocolLinks(std::int64_t ExcludedIsn) {
  platform::db::Query& aux = *aux_;
  const std::string& protocol = TableName(env_.Config, kTbProtDad);
  ResetQuery(aux, LockType::kReadOnly);
  try {
    if (env_.Config.GravarTabelaArqExcluidos) {
      aux.SetSql("Update " + protocol +
                 " set PTD_ISNARQ = :IsnArqExcl where (PTD_ISNARQ = :IsnArq)");
      aux.SetParam("IsnArqExcl", IntValue(-ExcludedIsn));
    } else {
      const std::int64_t others = CountSharingRows();
      if (others < 0) return false;
      if (others < 1) {
        aux.SetSql("Update " + protocol + " set CONTEXTO =:VAZIO " +
                   " where (PTD_ISNARQ = :IsnArq)");
        aux.SetParam("VAZIO", Value("*"));
      } else {
        aux.SetSql("Update " + protocol + " set PTD_ISNARQ = 0 where (PTD_ISNARQ = :IsnArq)");
      }
    }
    aux.SetParam("IsnArq", IntValue(qy_query_arq_->FieldByName("ISN").AsInteger()));
    (void)aux.ExecSql();
    return true;
  } catch (const std::exception& e) {
    env_.Log.LogError("Problema execução atualiza contexto para expurgo automático.", e.what());
    return false;
  }
}

// Each user-file relation of the current row is copied into the excluded relations table, keeping
// its ISN and pointing PAR_ISNARQ at the excluded ISN, and is then deleted. Without that table, k
// keeps the relation's own ISN and the relation is deleted uncopied. passo records the last step
// reached, for the error log.
bool FilePurge::f_ExcluiRelacionamentoUsuarioArquivo(std::int64_t ExcludedIsn) {
  platform::db::Query& aux = *aux_;
  const std::string& copies = TableName(env_.Config, kTbUsrArqExc);
  int passo = 1;
  int iteracao = 0;
  try {
    passo = 3;
    ResetQuery(aux, LockType::kOptimistic);
    passo = 4;
    aux.SetSql("Select * from " + user_files_table_ + " where PAR_ISNARQ = :ISN");
    passo = 5;
    aux.SetParam("ISN", IntValue(qy_query_arq_->FieldByName("ISN").AsInteger()));
    passo = 8;
    aux.Open();
    passo = 9;
    // Every relation must be copied before the file's treatment may go on.
    bool all_copied = true;
    passo = 10;
    while (!aux.Eof()) {
      ++iteracao;
      passo = 11;
      const std::int64_t rel_isn = aux.FieldByName("ISN").AsInteger();
      std::int64_t k = rel_isn;
      std::string error_text;
      if (env_.Db.HasUsrArqExcl) {
        passo = 12;
        k = env_.Db.f_Insert(
            copies,
            {"ISN", "CONTEXTO", "PAR_PROJUSER", "PAR_ARQUSER", "PAR_ARQDATA", "PAR_DATARECUP",
             "PAR_LIBERADO", "PAR_ISNARQ"},
            {IntValue(rel_isn), aux.FieldByName("CONTEXTO").AsValue(),
             aux.FieldByName("PAR_PROJUSER").AsValue(), aux.FieldByName("PAR_ARQUSER").AsValue(),
             aux.FieldByName("PAR_ARQDATA").AsValue(), aux.FieldByName("PAR_DATARECUP").AsValue(),
             aux.FieldByName("PAR_LIBERADO").AsValue(), IntValue(ExcludedIsn)},
            true, &error_text);
        passo = 13;
        if (k == -1 && Abandoned()) {
          aux.CloseQuiet();
          return false;
        }
        // When the insert fails, a copy already holding this relation's ISN, context and project
        // user for the same excluded ISN counts as copied, so the relation can still be deleted.
        if (k == -1) {
          const Value found = env_.Db.f_PesquisaAll(
              copies, {"ISN", "CONTEXTO", "PAR_PROJUSER", "PAR_ISNARQ"},
              {IntValue(rel_isn), aux.FieldByName("CONTEXTO").AsValue(),
               aux.FieldByName("PAR_PROJUSER").AsValue(), IntValue(ExcludedIsn)},
              "", "", "ISN");
          if (!found.IsNull()) k = rel_isn;
        }
      } else {
        passo = 14;
      }
      passo = 15;
      // An uncopied relation stays in place and makes the result false, so the row is not marked
      // "3". The loop moves on to the next relation.
      if (k < 1) {
        passo = 20;
        all_copied = false;
        passo = 21;
        env_.Log.LogError(
            "f_ExcluiRelacionamentoUsuarioArquivo, Erro ao incluir registro na tabela CUsrArqX:",
            error_text);
        passo = 33;
        aux.Next();
        continue;
      }
      passo = 17;
      try {
        // The loop advances only through Delete here, so it relies on Delete leaving the cursor on
        // the following relation.
        aux.Delete();
        passo = 18;
      } catch (const std::exception& e) {
        env_.Log.LogError(
            "Não conseguiu deletar o registro co usr.arq após incluir este relacionamento na "
            "tabela usr.arq.expurgados",
            e.what());
        if (Abandoned()) {
          aux.CloseQuiet();
          return false;
        }
        passo = 33;
        aux.Next();
      }
      passo = 19;
    }
    passo = 35;
    aux.CloseQuiet();
    return all_copied;
  } catch (const std::exception& e) {
    env_.Log.LogError("Expurgo usuário arquivo, Passo=" + std::to_string(passo) +
                          ", Iteração=" + std::to_string(iteracao) +
                          ", ExisteTabUsrArqExcl=" + shared::SimNao(env_.Db.HasUsrArqExcl),
                      e.what());
    aux.CloseQuiet();
    return false;
  }
}

// Does nothing without the additional-information table. A set-based delete is tried first. If it
// throws and no stop is requested, the rows are selected and deleted one by one. Either success
// returns true.
bool FilePurge::DeleteInfArq() {
  if (!env_.Config.TemTabICA) return true;
  platform::db::Query& aux = *aux_;
  const std::string& table = TableName(env_.Config, kTbInfComplArq);
  const std::int64_t isn = qy_query_arq_->FieldByName("ISN").AsInteger();
  ResetQuery(aux, LockType::kReadOnly);
  try {
    aux.SetSql("Delete from " + table + " where " + "(ARQ_ISN =:ISNARQ)");
    aux.SetParam("ISNARQ", IntValue(isn));
    (void)aux.ExecSql();
    return true;
  } catch (const std::exception& e) {
    env_.Log.LogError("Problema execução expurgo automático: rel.DeleteInfArq", e.what());
    if (Abandoned()) return false;
  }
  try {
    ResetQuery(aux, LockType::kOptimistic);
    aux.SetSql("Select * from " + table + " where " + "(ARQ_ISN =:ISNARQ)");
    aux.SetParam("ISNARQ", IntValue(isn));
    aux.Open();
    while (!aux.Eof()) aux.Delete();
    aux.CloseQuiet();
    return true;
  } catch (const std::exception& e) {
    env_.Log.LogError("Tentou delete individual (rel.DeleteInfArq), deu pau", e.what());
    aux.CloseQuiet();
    return false;
  }
}

// With Ok, the row's status becomes "3" for deletion in phase 3. Either way the cursor moves to
// the next row. On failure the pending edit is cancelled and a stop, if requested, is recorded for
// the row.
bool FilePurge::f_MarcaParaApagarDepois(bool Ok) {
  platform::db::Query& q = *qy_query_arq_;
  try {
    if (Ok) {
      q.Edit();
      q.FieldByName("ARQ_STATUS").SetValue(Value("3"));
      q.Post();
    }
    q.Next();
    return true;
  } catch (const std::exception& e) {
    q.Cancel();
    env_.Log.LogError("f_MarcaParaApagarDepois: ", e.what());
    (void)Abandoned();
    return false;
  }
}

// Ok false or Individual unset always goes to f_MarcaParaApagarDepois. Example: with Ok true,
// Individual set and DeleteNoDataSet unset, the keyed delete by ISN runs. If it fails without a
// stop, the dataset Delete is tried, and if that throws the row is marked "3".
bool FilePurge::DisposeMarkedRow(bool Ok) {
  platform::db::Query& q = *qy_query_arq_;
  const shared::T_RegCfgServidor& c = env_.Config;
  bool result = false;
  if (!Ok || !c.Individual) {
    result = f_MarcaParaApagarDepois(Ok);
  } else if (c.DeleteNoDataSet) {
    try {
      q.Delete();
      result = true;
    } catch (const std::exception& e) {
      env_.Log.LogError("Erro QyQueryArq.Delete. Marcará para apagar depois.", e.what());
      if (Abandoned()) return false;
      result = f_MarcaParaApagarDepois(Ok);
    }
  } else if (env_.Db.f_delete(files_table_, {"ISN"},
                              {IntValue(q.FieldByName("ISN").AsInteger())})) {
    try {
      q.Next();
      result = true;
    } catch (const std::exception& e) {
      env_.Log.LogError("Erro next expurgo, após f_delete", e.what());
      result = false;
    }
  } else if (Abandoned()) {
    return false;
  } else {
    try {
      q.Delete();
      result = true;
    } catch (const std::exception& e) {
      env_.Log.LogError(
          "Erro ao re-tentar deletar (agora pelo dataset) expurgo. Marcará para apagar depois.",
          e.what());
      if (Abandoned()) return false;
      result = f_MarcaParaApagarDepois(Ok);
    }
  }
  // Skipping rows not at "2" leaves the cursor on the next candidate or at the end. A failure here
  // is only logged and the result stands.
  try {
    while (!q.Eof() && q.FieldByName("ARQ_STATUS").AsString() != "2") q.Next();
  } catch (const std::exception& e) {
    env_.Log.LogError("(expurgo) Problema avanço extra", e.what());
  }
  return result;
}

// Phase 3 resets and reuses qy_query_arq_, so it belongs after the treatment loop. Without
// Individual, one set-based DELETE removes all rows at "3", falling back to one-by-one deletion if
// it throws. Errors of that path are logged and shown on the panel, not passed on.
void FilePurge::p_SuprimeRegistrosStatus3() {
  const shared::T_RegCfgServidor& c = env_.Config;
  env_.Panel.lbTrace = "Regs.marc.nesta sessão:" + std::to_string(marked_count_);
  env_.WriteExpurgo("Fase", "Verifica para suprimir registros marcados (st=3)...");
  env_.Panel.pnMsg = "Verifica para suprimir registros marcados (st=3) da tabela de arquivos...";
  env_.LetRun();
  platform::db::Query& q = *qy_query_arq_;
  ResetQuery(q, LockType::kReadOnly);
  const std::string text = " from " + files_table_ + " where ARQ_STATUS = :Status";
  try {
    if (c.Individual) {
      p_DeletaRegistrosIndividualmente(text);
    } else {
      try {
        statement_text_ = "Delete " + text;
        q.SetSql(statement_text_);
        p_atribui("Status", Value("3"));
        (void)q.ExecSql();
      } catch (const std::exception& e) {
        env_.Log.LogError(
            "p_SuprimeRegistrosStatus3: Problema expurgo registros (expurgo coletivo). "
            "Refazendo individualmente...",
            e.what());
        p_DeletaRegistrosIndividualmente(text);
      }
    }
  } catch (const std::exception& e) {
    env_.Log.LogError("p_SuprimeRegistrosStatus3: Erro Suprime reg.st=3.", e.what());
    env_.Panel.lbTrace =
        "p_SuprimeRegistrosStatus3: Erro Suprime reg.st=3. " + std::string(e.what());
  }
}

// StatementText is the " from ... where" tail, completed here as a SELECT. A stop ends the loop
// and leaves the remaining rows at "3". The message loop runs after every tenth row. Any exception
// is rethrown as a DbError naming DeleteNoDataSet.
void FilePurge::p_DeletaRegistrosIndividualmente(const std::string& StatementText) {
  const shared::T_RegCfgServidor& c = env_.Config;
  platform::db::Query& q = *qy_query_arq_;
  try {
    env_.Panel.lbQtds = "Seleciona registros (tab.arquivos) marcados para exclusão...";
    env_.Panel.lbQtdsVisible = true;
    env_.LetRun();
    ResetQuery(q, LockType::kOptimistic);
    statement_text_ = "Select * " + StatementText;
    q.SetSql(statement_text_);
    p_atribui("Status", Value("3"));
    q.SetActiveQuiet(true);
    int counter = 0;
    while (!q.Eof() && !env_.StopRequested()) {
      if (c.DeleteNoDataSet) {
        q.Delete();
      } else {
        // A row whose keyed deletion failed stays at "3" for a later run; the loop moves on.
        (void)env_.Db.f_delete(files_table_, {"ISN"}, {IntValue(q.FieldByName("ISN").AsInteger())});
        q.Next();
      }
      ++counter;
      env_.Panel.lbQtds = std::to_string(counter);
      if (counter % 10 == 0) env_.LetRun();
    }
    q.CloseQuiet();
    env_.Panel.lbQtds = "Concluiu exclusão registros marcados (st=3).";
  } catch (const std::exception& e) {
    throw platform::db::DbError("p_DeletaRegistrosIndividualmente, DeleteNoDataSet=" +
                                shared::SimNao(c.DeleteNoDataSet) + ", " + e.what());
  }
}

}  // namespace purge
