/*
 * Opens the executor's one database connection and does every purge query through it: AbreBanco
 * and EnsureConnected open it from the settings, and SetStopping hooks the stop check into the
 * connection so a waiting statement gives up. f_Sql builds each filtered statement from a verb, a
 * table and column/value pairs; the table and column names must pass IsSafeIdentifier, and each
 * value is bound as parameter "C" plus the column name. The locate, search, count and delete
 * helpers each take a fresh query from NewQuery and close it before returning. Keys come from
 * f_CalculaIsnEx, either from a sequence or as MAX + 1, and InsertRow appends a row with that key.
 * RowTransaction brackets one row's changes with begin, commit and rollback on the same
 * connection.
 */
#include "purge/executor_database.h"

#include "platform/core/text.h"
#include "platform/db/error.h"
#include "purge/executor_log.h"
#include "purge/executor_settings.h"
#include "purge/executor_state.h"
#include "purge/query_helpers.h"

namespace purge {
namespace {

using platform::db::DbError;
using platform::db::Value;

// Wraps a statement text in double quotes for the error log's detail.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Table and column names are spliced into statement text, so a name that fails the check throws
// DbError, which the callers' handlers log. The message names the kind, "tabela" or "coluna".
void RequireIdentifier(const std::string& name, const char* what) {
  if (!IsSafeIdentifier(name)) {
    throw DbError(std::string(what) + " \"" + name + "\" não é um identificador válido");
  }
}

}  // namespace

ExecutorDatabase::ExecutorDatabase(shared::T_RegCfgServidor& config, const ExecutorLog& log)
    : config_(config), log_(log) {}

ExecutorDatabase::~ExecutorDatabase() { connection_.Close(); }

// An empty function clears the connection's abandon check, so statements wait without asking. A
// set one makes the connection call AbandonStatements.
void ExecutorDatabase::SetStopping(std::function<bool()> Stopping) {
  stopping_ = std::move(Stopping);
  if (stopping_) {
    connection_.SetAbandonCheck([this] { return AbandonStatements(); });
  } else {
    connection_.SetAbandonCheck(nullptr);
  }
}

// False while no stopping function is set; otherwise whatever that function returns at each call.
bool ExecutorDatabase::AbandonStatements() const { return stopping_ && stopping_(); }

// A failed begin is only logged and leaves started_ false. Started() then tells the caller to skip
// the row, and neither Commit nor the destructor touches the connection.
RowTransaction::RowTransaction(ExecutorDatabase& db) : db_(db) {
  try {
    db_.Connection().BeginTransaction();
    started_ = true;
  } catch (const std::exception& e) {
    db_.Log().LogError("Expurgo: a transação do registro não começou", e.what());
  }
}

// Leaving the scope without a successful Commit rolls the row's changes back.
RowTransaction::~RowTransaction() {
  if (started_) db_.Connection().Rollback();
}

// started_ is cleared before the commit, so the destructor never rolls back after a commit
// attempt. A failed commit rolls back here and returns false, and a second Commit returns false at
// once.
bool RowTransaction::Commit() {
  if (!started_) return false;
  started_ = false;
  try {
    db_.Connection().Commit();
    return true;
  } catch (const std::exception& e) {
    db_.Connection().Rollback();
    db_.Log().LogError("Expurgo: a transação do registro não foi gravada; nada dela ficou",
                       e.what());
    return false;
  }
}

// The parameters are set on a closed connection, so a reopen always starts fresh. If setting them
// fails, the error is logged and reported to the event log, and no open is tried.
bool ExecutorDatabase::AbreBanco(std::string_view Trace) {
  try {
    connection_.SetKeepConnection(config_.KeepConnection);
    connection_.Close();
    // The credentials are not spliced into the string: the driver takes them as parameters.
    connection_.SetConnectionString(config_.ConnectionString);
    connection_.SetLoginPrompt(config_.LoginPrompt);
  } catch (const std::exception& e) {
    log_.LogError("AbreBanco de Dados (Colocando parâmetros), " + std::string(Trace), e.what());
    ReportEventLog(999, std::string("AbreBanco de Dados (Colocando parâmetros)") + e.what());
    return false;
  }
  log_.LogEvent(-1, "Conectando com banco de dados...");
  try {
    // Credentials go to the open only with a user name; without one the string's own user
    // stands, and its placeholders take the empty user name and the password.
    if (!TrimBlanksAndControls(config_.UserName).empty()) {
      connection_.Open(config_.UserName, config_.Password);
    } else {
      connection_.OpenFillingPlaceholders("", config_.Password);
    }
    log_.LogEvent(-1, "Banco de dados conectado.");
    return true;
  } catch (const std::exception& e) {
    // Closed again after a failed open, so Connected() stays false and the next EnsureConnected
    // retries through AbreBanco.
    connection_.Close();
    const std::string message = e.what();
    // The step that tried is named: the start tries twice, and two identical lines would read
    // as one failure told twice.
    const std::string where = " (" + std::string(Trace) + ")";
    log_.LogEvent(0, "Não conectou com banco de dados conectado: " + message + where);
    log_.LogError("Não Abriu Banco de Dados, " + std::string(Trace), message);
    ReportEventLog(999, "Não Abriu Banco de Dados: " + message + where);
    return false;
  }
}

bool ExecutorDatabase::EnsureConnected(std::string_view Trace) {
  if (connection_.Connected()) return true;
  return AbreBanco(Trace);
}

// ReadSystemTable runs before the probes. TemTabICA is probed only when the settings already set
// it, and a failed probe clears it for the rest of the run. A missing table never fails this
// check: the result is the data-folder check alone, or false when no CheckDataFolder is set.
bool ExecutorDatabase::TestTables(int Level) {
  log_.LogEvent(0, "Testar tabelas");
  if (ReadSystemTable) ReadSystemTable();
  if (config_.TemTabICA) {
    config_.TemTabICA = ProbeTable(Level, TableName(config_, kTbInfComplArq), true);
  }
  HasArquivosHist = ProbeTable(Level, TableName(config_, kTbArquivosHist), false);
  HasUsrArqExcl = ProbeTable(Level, TableName(config_, kTbUsrArqExc), true);
  return CheckDataFolder ? CheckDataFolder() : false;
}

// With MAX + 1 an empty table still gives 1, so any select that runs counts the table as present,
// and only an exception gives false. With UsarSequence the probe reads the table's sequence, not
// the table.
bool ExecutorDatabase::ProbeTable(int Level, const std::string& Table, bool LogFailure) {
  log_.LogEvent(Level, "Verificando " + Table);
  try {
    return f_CalculaIsn(Table, "ISN") > 0;
  } catch (const std::exception& e) {
    if (LogFailure) log_.LogError("Erro na verificação da tabela " + Table, e.what());
    return false;
  }
}

std::unique_ptr<TCustomSqlQuery> ExecutorDatabase::NewQuery() {
  auto q = std::make_unique<TCustomSqlQuery>(connection_);
  q->SetKeyColumn(kKeyColumn);
  return q;
}

bool ExecutorDatabase::AtribuiVarQuery(TCustomSqlQuery& Query, std::string_view ParamName,
                                       const Value& V) {
  try {
    Query.SetParam(ParamName, V);
    return true;
  } catch (const std::exception& e) {
    log_.LogError("AtribuiVarQuery. Erro  Coluna=" + std::string(ParamName), e.what());
    return false;
  }
}

bool ExecutorDatabase::f_Sql(TCustomSqlQuery& Query, std::string_view VerbText,
                             const std::string& Table, const ColumnList& Columns,
                             const ValueList& Values, std::string_view Separator,
                             std::string_view Operator, bool Execute, bool Optimistic) {
  const std::string sep = Separator.empty() ? " and " : std::string(Separator);
  const std::string op = Operator.empty() ? "=" : std::string(Operator);
  try {
    Query.CloseQuiet();
    Query.ClearSql();
    Query.ClearParams();
    RequireIdentifier(Table, "tabela");
    Query.AddSql(std::string(VerbText) + " from " + Table);
    if (!Columns.empty()) {
      Query.AddSql(" Where (");
      for (std::size_t i = 0; i < Columns.size(); ++i) {
        RequireIdentifier(Columns[i], "coluna");
        // Example: columns {"Pasta","Dias"} with the default "=" and " and " add "(PASTA =:CPasta)
        // " and " and (DIAS =:CDias) ". The text upper-cases the column, but the parameter keeps
        // the caller's case.
        Query.AddSql((i > 0 ? sep : std::string()) + "(" + platform::UpperText(Columns[i]) + " " +
                     op + ":C" + Columns[i] + ") ");
      }
      Query.AddSql(")");
      for (std::size_t i = 0; i < Columns.size(); ++i) {
        // A column without a value stops here. The text built so far is logged, false is returned,
        // and nothing runs.
        const Value v = i < Values.size() ? Values[i] : Value();
        if (i >= Values.size() || !AtribuiVarQuery(Query, "C" + Columns[i], v)) {
          log_.LogError("Sql incompleto da ocorrência anterior", Quoted(Query.Sql()));
          return false;
        }
      }
    }
  } catch (const std::exception& e) {
    log_.LogError("Exceção no f_Sql", e.what());
    log_.LogError("Sql da ocorrência anterior", Quoted(Query.Sql()));
    return false;
  }
  try {
    // An executed statement returns true once it ran, however many rows it touched.
    if (Execute) {
      (void)Query.ExecSql();
      return true;
    }
    // Optimistic gives an editable result that InsertRow appends to; otherwise the result is
    // read-only.
    Query.SetLockType(Optimistic ? platform::db::LockType::kOptimistic
                                 : platform::db::LockType::kReadOnly);
    Query.Open();
    // The query is left open on its first row for the caller. False covers both an empty result
    // and a failed open.
    return !Query.Eof();
  } catch (const std::exception& e) {
    log_.LogError("Queryopen/execsql de f_sql", e.what());
    log_.LogError("Sql da ocorrência anterior", Quoted(Query.Sql()));
    return false;
  }
}

std::int64_t ExecutorDatabase::f_CalculaIsnEx(TCustomSqlQuery& Query, const std::string& Table,
                                              std::string_view ColumnName) {
  // Step marks for the error log. For example, "1,2,8,9" means the MAX select failed to open, and
  // "1,2,3" means the sequence statement could not be prepared.
  std::string trace = "1";
  try {
    Query.CloseQuiet();
    Query.ClearSql();
    Query.ClearParams();
    trace += ",2";
    std::int64_t key = 0;
    // With sequences, Table only picks the sequence name and ColumnName is unused. The key is
    // whatever the sequence returns, refused only when it is empty or null.
    if (config_.UsarSequence) {
      trace += ",3";
      const std::string seq = SequenceForTable(config_, Table);
      if (!IsSafeIdentifier(seq)) {
        throw DbError("Erro no cálculo da sequence " + seq + ": nome inválido!");
      }
      // The statement of the database's own dialect; the name is bound, not spliced.
      if (!connection_.Connected()) throw DbError("banco de dados não conectado");
      connection_.dialect().SetSequenceStatement(Query, seq);
      trace += ",4";
      Query.Open();
      trace += ",5";
      if (Query.Eof() || Query.FieldByName("SEQ_SEQUENCE").IsNull()) {
        throw DbError("Erro no cálculo da sequence " + seq + ": retorno vazio!");
      }
      trace += ",6";
      key = Query.FieldByName("SEQ_SEQUENCE").AsInteger();
      trace += ",7";
    } else {
      trace += ",8";
      RequireIdentifier(Table, "tabela");
      RequireIdentifier(std::string(ColumnName), "coluna");
      Query.SetSql("Select MAX(" + platform::UpperText(ColumnName) + ") ULTIMO " + " From " +
                   Table);
      trace += ",9";
      Query.Open();
      trace += ",10";
      platform::db::Field& ultimo = Query.FieldByName("ULTIMO");
      // An empty table has a null MAX, so the first key is 1. A MAX of 41 gives 42.
      if (Query.Eof() || ultimo.IsNull()) {
        key = 1;
        trace += ",10a";
      } else {
        key = ultimo.AsInteger() + 1;
        trace += ",10b";
      }
    }
    trace += ",11";
    Query.CloseQuiet();
    return key;
  } catch (const std::exception& e) {
    // Every failure is logged with its marks and statement text, then rethrown as DbError, so
    // callers must catch.
    const std::string text =
        "f_CalculaIsnEx,Trace=(" + trace + "), Comando=" + Quoted(Query.Sql()) + " " + e.what();
    Query.CloseQuiet();
    log_.LogError(text, "*");
    throw DbError(text);
  }
}

// The key is read on its own query, closed on both paths. A failure is logged here too, then
// rethrown.
std::int64_t ExecutorDatabase::f_CalculaIsn(const std::string& Table, std::string_view ColumnName) {
  std::unique_ptr<TCustomSqlQuery> q = NewQuery();
  try {
    const std::int64_t key = f_CalculaIsnEx(*q, Table, ColumnName);
    q->CloseQuiet();
    return key;
  } catch (const std::exception& e) {
    q->CloseQuiet();
    log_.LogError("f_CalculaIsn", e.what());
    throw DbError(e.what());
  }
}

std::int64_t ExecutorDatabase::f_InsertEmQuery(TCustomSqlQuery& Query, std::int64_t Isn,
                                               const std::string& Table) {
  try {
    // An Isn of 0 asks for a computed key; any other value is used as given. On failure Cancel
    // drops the appended row and the result is -1.
    if (Isn == 0) Isn = f_CalculaIsn(Table, "ISN");
    Query.Append();
    Query.FieldByName("ISN").SetValue(Value(static_cast<long long>(Isn)));
    return Isn;
  } catch (const std::exception& e) {
    Query.Cancel();
    log_.LogError("f_InsertEmQuery, tabela=" + Table, e.what());
    return -1;
  }
}

std::int64_t ExecutorDatabase::InsertRow(const std::string& Table, const ColumnList& Columns,
                                         const ValueList& Values, std::string& trace) {
  std::unique_ptr<TCustomSqlQuery> q = NewQuery();
  std::int64_t result = -1;
  try {
    (void)f_locateAllColumns(*q, true, {"1"}, {Value(0)}, Table);
    trace += ",2";
    if (q->Active()) {
      trace += Columns.empty() ? ",3" : ",4";
      trace += ",5";
      std::int64_t isn = 0;
      // Only positions with both a column and a value count. If the list has ISN more than once,
      // the last one wins.
      for (std::size_t i = 0; i < Columns.size() && i < Values.size(); ++i) {
        if (platform::EqualsNoCase(Columns[i], "ISN")) isn = Values[i].AsInteger();
      }
      trace += ",6";
      const std::int64_t key = f_InsertEmQuery(*q, isn, Table);
      trace += ",7";
      // -1 from f_InsertEmQuery was already logged and the row cancelled, so the result stays -1
      // without throwing.
      if (key == -1) {
        trace += ",11";
      } else {
        trace += ",8";
        for (std::size_t i = 0; i < Columns.size() && i < Values.size(); ++i) {
          const std::string column = platform::UpperText(Columns[i]);
          // The key is the one computed or given above: the list's ISN never overwrites it.
          if (column == "ISN") continue;
          platform::db::Field* field = q->FindField(column);
          // Columns the table lacks are skipped silently.
          if (!field) continue;
          try {
            // The value goes in as given first, then as its text converted to the field's type. If
            // both fail, both messages go into a DbError with the column's position and name,
            // which aborts the row.
            try {
              field->SetValue(Values[i]);
            } catch (const std::exception& e1) {
              const std::string m1 = e1.what();
              try {
                // The second try goes through the value's text, converted to the field's own type.
                field->SetValue(
                    platform::db::ConvertForField(Value(Values[i].AsString()), field->Type()));
              } catch (const std::exception& e2) {
                throw DbError("\"" + m1 + "\", \"" + std::string(e2.what()) + "\"");
              }
            }
          } catch (const std::exception& e) {
            throw DbError(std::string(e.what()) + "(Loop de atribuição FieldValues (" +
                          std::to_string(i) + "), COLUNA=\"" + column + "\")");
          }
        }
        trace += ",9";
        try {
          // A failure here names the key the row was to get.
          q->Post();
        } catch (const std::exception& e) {
          throw DbError(std::string(e.what()) + ", Execsql, v_Isn=" + std::to_string(key));
        }
        result = key;
        trace += ",10";
      }
      trace += ",12,13";
    }
  } catch (...) {
    // On any exception the pending row is cancelled and the query closed before rethrowing to
    // f_Insert.
    if (q->Active()) q->Cancel();
    q->CloseQuiet();
    throw;
  }
  // A query that never opened leaves the result at -1; f_locateAll has already logged why.
  if (q->Active()) q->Cancel();
  q->CloseQuiet();
  return result;
}

std::int64_t ExecutorDatabase::f_Insert(const std::string& Table, const ColumnList& Columns,
                                        const ValueList& Values, bool ReturnError,
                                        std::string* ErrorText) {
  // The marks show how far InsertRow got. For example, "1,2,4,5,6,7,8" means it failed while
  // assigning fields.
  std::string trace = "1";
  try {
    return InsertRow(Table, Columns, Values, trace);
  } catch (const std::exception& e) {
    // ReturnError without an ErrorText pointer falls back to logging.
    if (ReturnError && ErrorText) {
      *ErrorText = "f_InsertEx, trace=" + trace + ": " + e.what();
    } else {
      log_.LogError("f_InsertEx, trace=" + trace, e.what());
    }
    return -1;
  }
}

bool ExecutorDatabase::f_locateAll(TCustomSqlQuery& Query, std::string_view Separator,
                                   std::string_view Operator, bool Optimistic,
                                   const ColumnList& Columns, const ValueList& Values,
                                   const std::string& Table, std::string_view SelectList) {
  try {
    // f_Sql catches its own failures; this handler covers anything thrown while building its
    // arguments.
    return f_Sql(Query, "select " + std::string(SelectList) + " ", Table, Columns, Values,
                 Separator, Operator, false, Optimistic);
  } catch (const std::exception& e) {
    log_.LogError("f_locateAll", e.what());
    return false;
  }
}

bool ExecutorDatabase::f_locateAllEq(TCustomSqlQuery& Query, bool Optimistic,
                                     const ColumnList& Columns, const ValueList& Values,
                                     const std::string& Table, std::string_view SelectList) {
  // Passes " = " with spaces, unlike f_Sql's default "=".
  return f_locateAll(Query, " and ", " = ", Optimistic, Columns, Values, Table, SelectList);
}

bool ExecutorDatabase::f_locateAllColumns(TCustomSqlQuery& Query, bool Optimistic,
                                          const ColumnList& Columns, const ValueList& Values,
                                          const std::string& Table) {
  return f_locateAllEq(Query, Optimistic, Columns, Values, Table, "*");
}

Value ExecutorDatabase::f_PesquisaAll(const std::string& Table, const ColumnList& Columns,
                                      const ValueList& Values, std::string_view Operator,
                                      std::string_view Separator, std::string_view SelectList) {
  std::unique_ptr<TCustomSqlQuery> q = NewQuery();
  Value result;
  try {
    // Returns the first column of the first row. Extra rows are ignored.
    if (f_locateAll(*q, Separator, Operator, false, Columns, Values, Table, SelectList) &&
        q->FieldCount() > 0) {
      result = q->Fields(0).AsValue();
    }
  } catch (const std::exception& e) {
    result = Value();
    log_.LogError("f_PesquisaAll", e.what());
  }
  q->CloseQuiet();
  return result;
}

std::int64_t ExecutorDatabase::f_QtdReg(const std::string& Table, const ColumnList& Columns,
                                        const ValueList& Values) {
  std::unique_ptr<TCustomSqlQuery> q = NewQuery();
  std::int64_t n = 0;
  try {
    // A failed count and a count of zero rows both give 0.
    if (f_Sql(*q, "Select Count(*) QTDE ", Table, Columns, Values, " and ", " = ", false, false)) {
      n = q->FieldByName("QTDE").AsInteger();
    }
  } catch (const std::exception& e) {
    n = 0;
    log_.LogError("f_QtdReg", e.what());
  }
  q->CloseQuiet();
  return n;
}

bool ExecutorDatabase::f_delete(const std::string& Table, const ColumnList& Columns,
                                const ValueList& Values) {
  std::unique_ptr<TCustomSqlQuery> q = NewQuery();
  bool ok = false;
  try {
    // True once the delete ran, even when no row matched.
    ok = f_Sql(*q, "delete ", Table, Columns, Values, " and ", " = ", true, false);
  } catch (const std::exception& e) {
    ok = false;
    log_.LogError("f_delete", e.what());
  }
  q->CloseQuiet();
  return ok;
}

}  // namespace purge
