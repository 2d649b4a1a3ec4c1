/*
 * Connection keeps its connection string and, while open, a shared Backend. Every Open variant
 * goes through OpenWith, which first closes any current backend, reads the settings with the
 * credentials and the abandon check, and opens the backend of the chosen provider. The transaction
 * and savepoint calls check the state here and then hand the work to backend(), which raises
 * DbError once the connection is closed. Close can be called any number of times, and the
 * destructor relies on it.
 */
#include "platform/db/connection.h"

#include "platform/core/crash_point.h"
#include "platform/db/backend.h"
#include "platform/db/connection_string.h"
#include "platform/db/error.h"

namespace platform::db {

Connection::Connection() = default;
Connection::Connection(std::string connection_string)
    : connection_string_(std::move(connection_string)) {}
// Closing from the destructor ends any open transaction along with the session.
Connection::~Connection() { Close(); }

// With use_credentials false, the empty values can still fill "[UserId]" and "[Password]"
// placeholders, and an empty PostgreSQL credential is then left out.
void Connection::Open() { OpenWith({}, {}, false); }

void Connection::Open(std::string_view user, std::string_view password) {
  OpenWith(user, password, true);
}

// The values fill only the string's placeholders: they never override a literal User ID or
// Password, and none is added when the string has none.
void Connection::OpenFillingPlaceholders(std::string_view user, std::string_view password) {
  OpenWith(user, password, false);
}

void Connection::OpenWith(std::string_view user, std::string_view password, bool use_credentials) {
  // A second Open drops the current session before the new settings are read, so a string that
  // fails to parse leaves the connection closed.
  Close();
  ConnectionSettings s =
      ReadConnectionSettings(connection_string_, user, password, use_credentials);
  // The check is copied here, which is why a later SetAbandonCheck only affects the next Open.
  s.abandon = abandon_;
  // ReadConnectionSettings raises for any other provider, so these two cases are the only ones
  // reached.
  switch (s.provider) {
    case Provider::kSQLite:
      backend_ = OpenSqlite(s);
      break;
    case Provider::kPostgreSQL:
      backend_ = OpenPostgres(s);
      break;
  }
}

void Connection::Close() noexcept {
  if (backend_ == nullptr) return;
  backend_->Close();
  // Resetting after Close makes a second Close, such as the one from the destructor, return at
  // once.
  backend_.reset();
}

void Connection::BeginTransaction() {
  // A closed connection reports no transaction, so it passes this test and backend() raises "not
  // open" instead.
  if (InTransaction()) throw DbError("a transaction is already open");
  backend()->Begin();
}

void Connection::Commit() {
  // The moment the transaction's changes land: a crash right before it loses all of them.
  CrashPoint("commit");
  // No InTransaction test is made here: a Commit without a transaction is left to the backend.
  backend()->Commit();
}

void Connection::Savepoint() {
  // The three savepoint calls share this guard; on a closed connection it raises "needs an open
  // transaction" before backend() is reached.
  if (!InTransaction()) throw DbError("a savepoint needs an open transaction");
  backend()->Savepoint();
}

void Connection::ReleaseSavepoint() {
  if (!InTransaction()) throw DbError("a savepoint needs an open transaction");
  backend()->ReleaseSavepoint();
}

void Connection::RollbackToSavepoint() {
  if (!InTransaction()) throw DbError("a savepoint needs an open transaction");
  backend()->RollbackToSavepoint();
}

bool Connection::InTransaction() const { return backend_ != nullptr && backend_->InTransaction(); }

void Connection::Rollback() noexcept {
  // Does nothing on a closed connection, which keeps the noexcept promise without reaching
  // backend().
  if (backend_ != nullptr) backend_->Rollback();
}

bool Connection::Connected() { return backend_ != nullptr && backend_->Connected(); }

// Returned as a shared_ptr, so a query holding it keeps its own reference to the backend.
std::shared_ptr<Backend> Connection::backend() const {
  if (backend_ == nullptr) throw DbError("the database connection is not open");
  return backend_;
}

// Goes through backend(), so both this and provider() raise DbError while closed.
const Dialect& Connection::dialect() const { return backend()->dialect(); }

Provider Connection::provider() const { return dialect().provider(); }

}  // namespace platform::db
