// The layer's private interface to one driver: a session, its cursors and its statements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/dialect.h"
#include "platform/db/value.h"

namespace platform::db {

struct ColumnInfo {
  std::string name;
  FieldType type = FieldType::kUnknown;
};

// A result being read, forward only. Get is valid while !Eof().
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual const std::vector<ColumnInfo>& Columns() const = 0;
  virtual bool Eof() const = 0;
  virtual void Next() = 0;
  virtual Value Get(int column) const = 0;
};

// How the parameters of a statement are written for the driver: "?N" or "$N" (N from 1).
enum class PlaceholderStyle { kQuestionNumber, kDollarNumber };

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const Dialect& dialect() const = 0;
  virtual PlaceholderStyle placeholders() const = 0;
  // False once closed or when the session was lost.
  virtual bool Connected() = 0;
  virtual void Close() noexcept = 0;
  // `sql` already has the driver's placeholders; values[i] binds placeholder i + 1.
  virtual std::unique_ptr<Cursor> Open(const std::string& sql, const std::vector<Value>& values,
                                       int max_records) = 0;
  virtual std::int64_t Execute(const std::string& sql, const std::vector<Value>& values) = 0;
  // The transaction of Connection::BeginTransaction. Rollback never raises.
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() noexcept = 0;
  virtual bool InTransaction() const = 0;
  // The one mark of Connection::Savepoint inside the transaction.
  virtual void Savepoint() = 0;
  virtual void ReleaseSavepoint() = 0;
  virtual void RollbackToSavepoint() = 0;
  // A column name written for a statement of this back end.
  virtual std::string QuoteIdentifier(const std::string& name) const;
};

struct ConnectionSettings;
std::shared_ptr<Backend> OpenSqlite(const ConnectionSettings& settings);
std::shared_ptr<Backend> OpenPostgres(const ConnectionSettings& settings);

}  // namespace platform::db
