// The executor's database access: one connection, short-lived queries and the helpers every
// purge step uses. Filter values are always bound as parameters (a filter on column COL binds
// "C" + COL); only table names from the settings, checked to be identifiers, enter statement
// texts. Apart from the key computation and opening a query, the helpers log their own failures
// and report them by their result. Everything runs in the window's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/connection.h"
#include "platform/db/query.h"
#include "platform/db/value.h"
#include "shared/config_records.h"

namespace purge {

class ExecutorLog;

using TCustomSqlQuery = platform::db::Query;
// Every table of the server is keyed on this column; the queries' edits find their row by it.
inline constexpr std::string_view kKeyColumn = "ISN";
using ColumnList = std::vector<std::string>;
using ValueList = std::vector<platform::db::Value>;

class ExecutorDatabase {
 public:
  ExecutorDatabase(shared::T_RegCfgServidor& config, const ExecutorLog& log);
  ~ExecutorDatabase();
  ExecutorDatabase(const ExecutorDatabase&) = delete;
  ExecutorDatabase& operator=(const ExecutorDatabase&) = delete;

  platform::db::Connection& Connection() { return connection_; }
  const ExecutorLog& Log() const { return log_; }

  // True once the executor is being stopped. A statement that then waits for the database gives
  // up (Connection::SetAbandonCheck).
  void SetStopping(std::function<bool()> Stopping);
  bool AbandonStatements() const;
  bool Connected() { return connection_.Connected(); }
  void Close() noexcept { connection_.Close(); }

  // (Re)opens the connection; credentials go to the driver as parameters, never logged.
  [[nodiscard]] bool AbreBanco(std::string_view Trace);
  [[nodiscard]] bool EnsureConnected(std::string_view Trace);

  // Set by the window: the start check's data-folder test and the system-table read.
  std::function<bool()> CheckDataFolder;
  std::function<void()> ReadSystemTable;
  [[nodiscard]] bool TestTables(int Level);
  [[nodiscard]] bool ProbeTable(int Level, const std::string& TableName, bool LogFailure);

  // A query on the connection, its edits keyed on kKeyColumn.
  std::unique_ptr<TCustomSqlQuery> NewQuery();

  [[nodiscard]] bool f_Sql(TCustomSqlQuery& Query, std::string_view VerbText,
                           const std::string& TableName, const ColumnList& Columns,
                           const ValueList& Values, std::string_view Separator,
                           std::string_view Operator, bool Execute, bool Optimistic);
  [[nodiscard]] bool AtribuiVarQuery(TCustomSqlQuery& Query, std::string_view ParamName,
                                     const platform::db::Value& Value);
  // Raise platform::db::DbError on failure (after logging).
  std::int64_t f_CalculaIsn(const std::string& TableName, std::string_view ColumnName);
  std::int64_t f_CalculaIsnEx(TCustomSqlQuery& Query, const std::string& TableName,
                              std::string_view ColumnName);
  // The new row's ISN, or -1 (ErrorText filled when ReturnError, else logged).
  [[nodiscard]] std::int64_t f_Insert(const std::string& TableName, const ColumnList& Columns,
                                      const ValueList& Values, bool ReturnError,
                                      std::string* ErrorText);
  [[nodiscard]] std::int64_t f_InsertEmQuery(TCustomSqlQuery& Query, std::int64_t Isn,
                                             const std::string& TableName);
  [[nodiscard]] bool f_locateAll(TCustomSqlQuery& Query, std::string_view Separator,
                                 std::string_view Operator, bool Optimistic,
                                 const ColumnList& Columns, const ValueList& Values,
                                 const std::string& TableName, std::string_view SelectList);
  [[nodiscard]] bool f_locateAllEq(TCustomSqlQuery& Query, bool Optimistic,
                                   const ColumnList& Columns, const ValueList& Values,
                                   const std::string& TableName, std::string_view SelectList);
  [[nodiscard]] bool f_locateAllColumns(TCustomSqlQuery& Query, bool Optimistic,
                                        const ColumnList& Columns, const ValueList& Values,
                                        const std::string& TableName);
  // Null when there is no row or the select fails.
  [[nodiscard]] platform::db::Value f_PesquisaAll(
      const std::string& TableName, const ColumnList& Columns, const ValueList& Values,
      std::string_view Operator, std::string_view Separator, std::string_view SelectList);
  // 0 both for no row and for a failed count.
  [[nodiscard]] std::int64_t f_QtdReg(const std::string& TableName, const ColumnList& Columns,
                                      const ValueList& Values);
  [[nodiscard]] bool f_delete(const std::string& TableName, const ColumnList& Columns,
                              const ValueList& Values);

  // Table presence found by the start probe.
  bool HasArquivosHist = false;
  bool HasUsrArqExcl = false;

 private:
  std::int64_t InsertRow(const std::string& TableName, const ColumnList& Columns,
                         const ValueList& Values, std::string& trace);

  shared::T_RegCfgServidor& config_;
  const ExecutorLog& log_;
  platform::db::Connection connection_;
  std::function<bool()> stopping_;
};

// One row's changes as one transaction: they land together at Commit, and leaving without it
// rolls them back. When the transaction cannot start (logged), nothing of the row is to run.
class RowTransaction {
 public:
  explicit RowTransaction(ExecutorDatabase& db);
  ~RowTransaction();
  RowTransaction(const RowTransaction&) = delete;
  RowTransaction& operator=(const RowTransaction&) = delete;

  bool Started() const { return started_; }
  // False (logged) when it failed: nothing of the row stays.
  [[nodiscard]] bool Commit();

 private:
  ExecutorDatabase& db_;
  bool started_ = false;
};

}  // namespace purge
