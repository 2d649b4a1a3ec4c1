// The file purge: marking by rules, the treatment loop over at most 100 marked rows, the deletion
// of rows left at "3", and the clean-up of relations that point nowhere.
#include "purge/file_purge.h"

#include <algorithm>
#include <exception>

#include "platform/core/text.h"
#include "purge/executor_database.h"
#include "purge/executor_log.h"
#include "purge/executor_settings.h"
#include "purge/query_helpers.h"

namespace purge {
namespace {

using platform::db::LockType;
using platform::db::Value;

// Caps the rows TreatMarkedFiles reads in one run through SetMaxRecords; the rest stay marked.
constexpr int kMaxTreatedPerRun = 100;

}  // namespace

// A field the query does not have yields a null Value instead of raising.
platform::db::Value FieldValueOrNull(platform::db::Query& Query, std::string_view FieldName) {
  platform::db::Field* f = Query.FindField(FieldName);
  return f ? f->AsValue() : Value();
}

FilePurge::FilePurge(PurgeEnv& env) : env_(env) {}
FilePurge::~FilePurge() = default;

// Turns a rule's wildcards into a LIKE pattern for the ESCAPE '\' clauses: literal % and _ get a
// backslash, * becomes % and ? becomes _. For example, "a_b*.txt" gives "a\_b%.txt". The result is
// then trimmed.
std::string FilePurge::LikePattern(std::string_view Pattern) {
  std::string out;
  for (char c : Pattern) {
    if (c == '%' || c == '_') {
      out += '\\';
      out += c;
    } else if (c == '*') {
      out += '%';
    } else if (c == '?') {
      out += '_';
    } else {
      out += c;
    }
  }
  return TrimBlanksAndControls(out);
}

// Binds a value only when ":NAME" occurs in statement_text_, compared in upper case. A parameter a
// statement lacks is skipped, and a failure is logged rather than raised.
void FilePurge::p_atribui(std::string_view ParamName, const Value& V) {
  try {
    std::string needle(1, ':');
    needle += platform::UpperText(ParamName);
    if (platform::UpperText(statement_text_).find(needle) == std::string::npos) return;
    qy_query_arq_->SetParam(ParamName, V);
  } catch (const std::exception& e) {
    env_.Log.LogError("Erro p_atribui preenche params qy query.expurgo", e.what());
  }
}

std::string RuleDateCondition() {
  // The last term follows from the two branches. Written out, it lets the index on (CONTEXTO,
  // ARQ_STATUS, ARQ_DATAENTRADA) bound the entry date even when the two cut-offs are two
  // different parameters, which the planner cannot merge: else every active row is read.
  return std::string(" and (") +
         "((Arq_DataRecup is not null)and((Arq_DataEntrada <= "
         ":DataMenorEntradaRx)and(Arq_DataRecup <= :DataMenorRxDono)))" +
         " or " + "((Arq_DataRecup is null)and(Arq_DataEntrada <= :DataMenorEntradaNaoRx))" +
         ") and (Arq_DataEntrada <= :DataMenorEntrada)";
}

// DataMenorEntrada is the later of the two entry cut-offs. With 10 and 30 days it is now - 10,
// which no row admitted by either branch of RuleDateCondition can exceed.
void FilePurge::FillPurgeParams(const std::string& Contexto) {
  try {
    p_atribui("NomeArquivo", Value(LikePattern(nome_arquivo_)));
    p_atribui("Remetente", Value(LikePattern(remetente_)));
    p_atribui("Destinatario", Value(LikePattern(destinatario_)));
    p_atribui("DataMenorEntradaRx", Value::DateTime(data_menor_entrada_rx_));
    p_atribui("DataMenorEntradaNaoRx", Value::DateTime(data_menor_entrada_nao_rx_));
    p_atribui("DataMenorRxDono", Value::DateTime(data_menor_rx_dono_));
    p_atribui("DataMenorEntrada",
              Value::DateTime(std::max(data_menor_entrada_rx_, data_menor_entrada_nao_rx_)));
    if (!Contexto.empty()) p_atribui("Contexto", Value(Contexto));
  } catch (const std::exception& e) {
    env_.Log.LogError("Erro preenche params qy query.expurgo", e.what());
  }
}

// The run connects, marks rows by the rules, reconnects, treats the marked rows, then suppresses
// status-3 rows. Relation clean-up runs afterwards whatever the inner steps threw. The "Fase"
// entry is deleted on both the normal and the raising path.
void FilePurge::p_ExpurgoAutomaticoArquivos(const std::string& FilesTable,
                                            const std::string& UserFilesTable) {
  if (!env_.Db.EnsureConnected("p_ExpurgoAutomaticoArquivos")) return;
  files_table_ = FilesTable;
  user_files_table_ = UserFilesTable;
  excluded_isn_ = 0;
  // Fresh queries are made each run; CleanUpRelations releases all three.
  rules_ = env_.Db.NewQuery();
  qy_query_arq_ = env_.Db.NewQuery();
  aux_ = env_.Db.NewQuery();
  env_.Log.LogEvent(0, ">>> iniciando rotina de expurgo arquivos (" + FilesTable + ") <<<");
  env_.LetRun();
  env_.Panel.pnMsg = "Expurgo de arquivos iniciando...";
  marked_count_ = 0;

  try {
    try {
      // A stop asked while the rules were marking leaves the marked rows to the next run.
      if (MarkByRules() && !env_.StopRequested()) {
        env_.WriteExpurgo("Fase", "");
        env_.Db.Close();
        env_.LetRun();
        if (env_.Db.EnsureConnected("p_ExpurgoAutomaticoArquivos(2)")) {
          TreatMarkedFiles();
          if (!env_.StopRequested()) p_SuprimeRegistrosStatus3();
        }
      }
    } catch (const std::exception& e) {
      env_.Log.LogError("Problema execução expurgo automático", e.what());
    }
    // Runs even when no rules exist or the inner block raised, but not when the first connection
    // failed, since that returns before any query is made.
    CleanUpRelations();
  } catch (...) {
    env_.DeleteExpurgo("Fase");
    throw;
  }
  env_.DeleteExpurgo("Fase");
}

// Returns false only when the rules table has no rows. Rules that are skipped or whose update
// fails still yield true.
bool FilePurge::MarkByRules() {
  const shared::T_RegCfgServidor& c = env_.Config;
  env_.WriteExpurgo("Fase", "Seleção regras...");
  env_.Panel.pnMsg = "Seleciona regras...";
  ResetQuery(*rules_, LockType::kReadOnly);
  rules_->SetSql("select * from " + TableName(c, kTbExpurgo));
  rules_->SetActiveQuiet(true);
  if (rules_->Eof()) return false;

  for (; !rules_->Eof() && !env_.StopRequested(); rules_->Next()) {
    ResetQuery(*qy_query_arq_, LockType::kReadOnly);
    const std::string contexto = rules_->FieldByName("CONTEXTO").AsString();
    const std::string regra = rules_->FieldByName("ISN").AsString() + ":" +
                              rules_->FieldByName("EXP_DESCRICAO").AsString();
    nome_arquivo_ = TrimBlanksAndControls(rules_->FieldByName("EXP_NOMEARQUIVO").AsString());
    remetente_ = TrimBlanksAndControls(rules_->FieldByName("EXP_REMETENTE").AsString());
    destinatario_ = TrimBlanksAndControls(rules_->FieldByName("EXP_DESTINATARIO").AsString());
    const std::int64_t tipo = rules_->FieldByName("EXP_TIPODESTINATARIO").AsInteger();

    // A day count left empty would read as 0 and purge every file of the context.
    const char* null_column = nullptr;
    for (const char* column :
         {"EXP_DIASAPOSENTRADASERX", "EXP_DIASAPOSENTRADANAORX", "EXP_DIASAPOSRECEBIDODONO"}) {
      if (!null_column && rules_->FieldByName(column).IsNull()) null_column = column;
    }
    if (null_column) {
      env_.Log.LogError("Expurgo arquivos: regra sem número de dias ignorada, contexto=" +
                            contexto + ", Regra#" + regra,
                        null_column);
      continue;
    }

    // Every rule is confined to its own context.
    std::string where = " where (CONTEXTO = :Contexto)";
    if (!nome_arquivo_.empty()) {
      where += " and (" + env_.Db.Connection().dialect().UpperExpression("ARQ_NOMEORIGINAL") +
               " like :NomeArquivo ESCAPE '\\')";
      // The pattern is upper-cased so it matches the upper-cased column expression.
      nome_arquivo_ = platform::UpperText(nome_arquivo_);
    }
    if (!remetente_.empty()) where += " and (Arq_User like :Remetente ESCAPE '\\')";
    if (!destinatario_.empty()) {
      where += " and (Arq_Destinatario like :Destinatario ESCAPE '\\')";
    } else {
      const std::string& users = TableName(c, kTbUsuarios);
      const std::string& groups = TableName(c, kTbGrupos);
      // With no recipient pattern, the type picks a subselect. Type 1 means any user. Types 2 to 4
      // mean groups with GRU_PUBLICO equal to type - 2 (2→0, 3→1, 4→2). Type 5 means any group.
      // Any other type adds no recipient filter.
      switch (tipo) {
        case 1:
          where += " and (Arq_Destinatario in (select Pro_User from " + users + "))";
          break;
        case 2:
        case 3:
        case 4:
          where += " and (Arq_Destinatario in (select Gru_Nome from " + groups +
                   " Where GRU_PUBLICO = " + std::to_string(tipo - 2) + " ))";
          break;
        case 5:
          where += " and (Arq_Destinatario in (select Gru_Nome from " + groups + "))";
          break;
        default:
          break;
      }
    }
    // The day counts are subtracted from a TDateTime whose unit is one day, so 30 gives the moment
    // 30 days before now.
    const platform::TDateTime now = platform::CurrentClock().Now();
    data_menor_entrada_rx_ = now - rules_->FieldByName("EXP_DIASAPOSENTRADASERX").AsInteger();
    data_menor_entrada_nao_rx_ = now - rules_->FieldByName("EXP_DIASAPOSENTRADANAORX").AsInteger();
    data_menor_rx_dono_ = now - rules_->FieldByName("EXP_DIASAPOSRECEBIDODONO").AsInteger();
    where += RuleDateCondition();

    qy_query_arq_->SetLockType(LockType::kReadOnly);
    env_.Panel.pnMsg = "Marca arquivos para expurgo...";
    env_.WriteExpurgo("Fase", "Marca para expurgo contexto: " + contexto);
    // Only rows at status "1" are set to "2", so rows already marked or further along are
    // untouched. The text is kept in statement_text_ so p_atribui can see which parameters it
    // names.
    statement_text_ = "update " + files_table_ + " set ARQ_STATUS = :Status " + where +
                      " and ARQ_STATUS = :StAtivo";
    qy_query_arq_->SetSql(statement_text_);
    FillPurgeParams(contexto);
    p_atribui("Status", Value("2"));
    p_atribui("StAtivo", Value("1"));
    // A failing update is logged, and the next rule still runs.
    try {
      (void)qy_query_arq_->ExecSql();
    } catch (const std::exception& e) {
      env_.Log.LogError("Expurgo arquivos: Exceção no ExecSql do Update Status, contexto=" +
                            contexto + ", Regra#" + regra,
                        e.what());
    }
    env_.Panel.pnMsg.clear();
  }
  return true;
}

// Opens at most 100 rows at status "2" with an optimistic lock and hands each to TreatCurrentRow.
// The loop ends at the end of the rows, on a stop, or when TreatCurrentRow returns false.
void FilePurge::TreatMarkedFiles() {
  platform::db::Query& q = *qy_query_arq_;
  q.SetMaxRecords(kMaxTreatedPerRun);
  ResetQuery(q, LockType::kOptimistic);
  statement_text_ = " from " + files_table_ + " where ARQ_STATUS = :Status";
  q.SetSql("select * " + statement_text_);
  q.SetParam("Status", Value("2"));
  env_.Panel.pnMsg = "Seleção de arquivos marcados para expurgo...";
  env_.WriteExpurgo("Fase", "Seleção de arquivos marcados...");
  env_.LetRun();

  bool empty = true;
  try {
    q.Open();
    empty = q.Eof();
    env_.Panel.lbTrace.clear();
    env_.Panel.lbTraceVisible = true;
    env_.LetRun();
  } catch (const std::exception& e) {
    env_.Log.LogError("Expurgo arquivos: Exceção no \"select * " + statement_text_ + "\"",
                      e.what());
    empty = true;
  }
  env_.WriteExpurgo("Fase", "Trata cada arquivo selecionado (st=2)...");
  if (empty) return;
  try {
    while (!q.Eof()) {
      // Rows not taken up stay marked for the next run.
      if (env_.StopRequested()) break;
      // Reset to 0 at the start of each purge run, so the trace counts this run only.
      ++marked_count_;
      env_.Panel.lbTrace = "Trata reg.marcado:" + std::to_string(marked_count_);
      env_.LetRun();
      if (!TreatCurrentRow()) break;
    }
  } catch (const std::exception& e) {
    env_.Log.LogError("Problema no processo de tratamento dos registros filtrados para expurgo",
                      e.what());
  }
}

void FilePurge::CleanUpRelations() {
  const shared::T_RegCfgServidor& c = env_.Config;
  env_.WriteExpurgo("Fase", "Expurgo relacionamentos desvinculados...");
  env_.Log.LogEvent(0, ">>> Expurgo relacionamentos... <<<");
  if (qy_query_arq_) qy_query_arq_->CloseQuiet();
  if (rules_) rules_->CloseQuiet();
  qy_query_arq_.reset();
  rules_.reset();
  env_.Panel.pnMsg = "Verificando relacionamentos perdidos...";
  env_.LetRun();

  // aux_ is still held here, because only the other two queries were released above.
  platform::db::Query& aux = *aux_;
  const std::string& protocol = TableName(c, kTbProtDad);
  // Each statement in its own guard: a failing one does not keep the next from running.
  // After a stop none of them starts: the next run does them.
  auto run = [&](const std::string& sql, bool vazio, const char* failure) {
    if (env_.StopRequested()) return;
    try {
      ResetQuery(aux, LockType::kReadOnly);
      aux.SetSql(sql);
      // Removes relation rows whose CONTEXTO is "*".
      if (vazio) aux.SetParam("VAZIO", Value("*"));
      (void)aux.ExecSql();
    } catch (const std::exception& e) {
      env_.Log.LogError(failure, e.what());
    }
  };
  run("Delete from " + user_files_table_ + " where CONTEXTO =:VAZIO ", true,
      "Problema execução DELETE para expurgo automático: rel.usrxarq");
  run("Delete from " + protocol + " where CONTEXTO =:VAZIO ", true,
      "Problema execução DELETE para expurgo automático: rel.PTD");
  // Orphan removal runs only with [Expurgo] LimpaRelDesvinc on. A positive PTD_ISNARQ is checked
  // against live files. A negative one is negated and checked against excluded files, so -42 is
  // kept only while excluded ISN 42 exists. Rows with 0 are never removed.
  if (c.LimpaRelDesvinc) {
    env_.WriteExpurgo("Fase", "Limpa relacionamentos desvinculados...");
    env_.Panel.pnMsg = "Limpa relacionamentos desvinculados (arquivos ativos)...";
    env_.LetRun();
    run("Delete from " + user_files_table_ + " where " + "not PAR_ISNARQ in (select ISN from " +
            files_table_ + ")",
        false, "Problema execução limpa rel.desvinc. UsrArq");
    // The excluded-files relation table is cleaned only when the database reports that it has one.
    if (env_.Db.HasUsrArqExcl) {
      env_.Panel.pnMsg = "Limpa relacionamentos desvinculados (arquivos excluidos)...";
      env_.LetRun();
      run("Delete from " + TableName(c, kTbUsrArqExc) + " where " +
              "not PAR_ISNARQ in (select ISN from " + TableName(c, kTbArqExc) + ")",
          false, "Problema execução limpa rel.desvinc. UsrArq");
    }
    run("Delete from " + protocol + " where PTD_ISNARQ >0 and " +
            "not PTD_ISNARQ in (select ISN from " + files_table_ + ")",
        false, "Problema execução expurgo automático: limpa.rel.desvinc.ProtDados");
    run("Delete from " + protocol + " where PTD_ISNARQ <0 and " +
            "not (0 - PTD_ISNARQ) in (select ISN from " + TableName(c, kTbArqExc) + ")",
        false, "Problema execução expurgo automático: limpa.rel.desvinc.ProtDados");
  }
  aux.CloseQuiet();
  // Released so the next run builds a fresh query.
  aux_.reset();
}

}  // namespace purge
