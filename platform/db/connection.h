// A database connection opened from an ADO-style connection string.
//
//   Provider=SQLite;Data Source=/var/lib/x/server.db[;Busy Timeout=10000][;Create=True]
//   Provider=PostgreSQL;Host=127.0.0.1;Port=5432;Initial Catalog=parvenkom[;Connect Timeout=10]
//     [;Search Path=schema1,schema2][;SSL Mode=require]  (Host may be a socket folder)
//
// Keys match without regard to case; values may be quoted with " or ' (a doubled quote inside
// stands for one). A missing Provider means SQLite. The SQL Server and Oracle providers (SQLOLEDB,
// SQLNCLI, MSOLEDBSQL, MSDAORA, OraOLEDB) fail with "provider ... not available on this platform".
// The user name and password are given to Open and go to the driver as separate parameters; a
// "User ID" or "Password" key whose value is "[UserId]" / "[Password]" takes them from Open too.
// An empty user name or password given to Open never replaces the string's own.
// A PostgreSQL connection attempt waits for the server at most Connect Timeout seconds (15 when
// the string gives none; 0 or less: no bound), and fails saying which server did not answer.
// Nothing here logs; error messages never hold a password.
//
// Threading: a connection and its queries belong to one thread. Queries must be closed or
// destroyed before the connection is destroyed; closing the connection ends the open queries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/db/dialect.h"

namespace platform::db {

class Backend;

class Connection {
 public:
  Connection();
  explicit Connection(std::string connection_string);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void SetConnectionString(std::string s) { connection_string_ = std::move(s); }
  const std::string& ConnectionString() const { return connection_string_; }
  // Kept for the callers' settings; a service never prompts and the layer keeps the session.
  void SetKeepConnection(bool on) { keep_connection_ = on; }
  bool KeepConnection() const { return keep_connection_; }
  void SetLoginPrompt(bool on) { login_prompt_ = on; }
  bool LoginPrompt() const { return login_prompt_; }
  // Asked while a SQLite statement waits for a lock another connection holds (Busy Timeout) and
  // now and then while one runs: true gives the wait or the statement up at once, and it fails
  // with the database's own error ("database is locked", "interrupted"). On PostgreSQL it is
  // asked every tenth of a second while the server keeps a statement waiting (a lock, a long
  // run): true cancels the statement on the server and it fails with "PostgreSQL: the statement
  // was abandoned because the program is stopping"; a statement that the cancel does not end
  // within 5 s (a server that no longer answers) fails so too, and the session is dropped. It is
  // also asked every tenth of a second while a connection attempt waits for the server: true
  // ends the attempt ("PostgreSQL: the connection attempt was abandoned because the program is
  // stopping"). Called on the connection's thread; takes effect at the next Open.
  void SetAbandonCheck(std::function<bool()> check) { abandon_ = std::move(check); }

  // Opens with the credentials of the connection string alone / with these credentials.
  // Closes first when open. Raises DbError with a clear text (never the password).
  void Open();
  void Open(std::string_view user, std::string_view password);
  // Opens with the connection string's own credentials, its "[UserId]" and "[Password]"
  // placeholders replaced by these values.
  void OpenFillingPlaceholders(std::string_view user, std::string_view password);
  // Never raises.
  void Close() noexcept;
  // False once closed or when the server has dropped the session (checked without a round trip).
  [[nodiscard]] bool Connected();

  // One transaction: what the statements between BeginTransaction and Commit change lands whole
  // or not at all. Inside it a statement that fails undoes only its own change, on both back ends,
  // and the transaction goes on. A failed Commit raises DbError and leaves nothing of the
  // transaction. Rollback never raises: a session that cannot roll back is closed, which the
  // database rolls back. On SQLite the transaction takes the write lock at its start (a wait for
  // it is one the abandon check may end). Closing the connection rolls back.
  void BeginTransaction();
  void Commit();
  void Rollback() noexcept;
  bool InTransaction() const;
  // Inside a transaction, a mark that parts of it can be undone to: RollbackToSavepoint undoes
  // what came after it and the transaction goes on, ReleaseSavepoint keeps it (either ends the
  // mark). One mark at a time. Raise DbError when the session cannot (the transaction is then
  // to be rolled back).
  void Savepoint();
  void ReleaseSavepoint();
  void RollbackToSavepoint();

  // Valid while open; raises DbError when closed.
  const Dialect& dialect() const;
  Provider provider() const;

  // For the layer's queries.
  std::shared_ptr<Backend> backend() const;

 private:
  void OpenWith(std::string_view user, std::string_view password, bool use_credentials);

  std::string connection_string_;
  bool keep_connection_ = true;
  bool login_prompt_ = false;
  std::function<bool()> abandon_;
  std::shared_ptr<Backend> backend_;
};

}  // namespace platform::db
