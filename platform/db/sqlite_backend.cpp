// SQLite back end. Map: type mapping and value reading; the cursor (streaming, then a snapshot
// once anything writes); the session (open, pragmas, functions, statement cache).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <unordered_map>

#include "platform/db/backend.h"
#include "platform/db/connection_string.h"
#include "platform/db/datetime_text.h"
#include "platform/db/dialect_impl.h"
#include "platform/db/error.h"
#include "platform/db/sql_params.h"
#include "platform/db/unicode_case.h"

namespace platform::db {
namespace {

bool Has(const std::string& upper, const char* part) {
  return upper.find(part) != std::string::npos;
}

// The declared type as the dataset code sees it; the order follows SQLite's affinity rules,
// with the date and Boolean names first.
FieldType MapDecl(const char* decl) {
  // The order matters because names contain each other: DATETIME and TIMESTAMP hold DATE or TIME,
  // and SMALLINT holds INT. Example: "VARCHAR(40)" gives kString, "DECIMAL(10,2)" falls through to
  // kFloat, "POINT" gives kInteger.
  std::string t = UpperAscii(decl ? decl : "");
  if (t.empty()) return FieldType::kUnknown;
  if (Has(t, "TIMESTAMP") || Has(t, "DATETIME")) return FieldType::kDateTime;
  if (Has(t, "DATE")) return FieldType::kDate;
  if (Has(t, "TIME")) return FieldType::kTime;
  if (Has(t, "BOOL")) return FieldType::kBoolean;
  if (Has(t, "BIGINT") || Has(t, "INT8")) return FieldType::kLargeInt;
  if (Has(t, "SMALLINT") || Has(t, "INT2") || Has(t, "TINYINT")) return FieldType::kSmallInt;
  if (Has(t, "INT")) return FieldType::kInteger;
  if (Has(t, "CHAR") || Has(t, "CLOB") || Has(t, "TEXT")) return FieldType::kString;
  if (Has(t, "BLOB")) return FieldType::kBlob;
  if (Has(t, "REAL") || Has(t, "FLOA") || Has(t, "DOUB")) return FieldType::kFloat;
  if (Has(t, "MONEY") || Has(t, "CURRENCY")) return FieldType::kCurrency;
  return FieldType::kFloat;  // NUMERIC, DECIMAL
}

// Every row set maps each of its columns: a schema has few distinct declared types.
FieldType TypeFromDecl(const char* decl) {
  // One cache per thread, never evicted; a null declaration and an empty one share the key "" and
  // map to kUnknown.
  thread_local std::unordered_map<std::string, FieldType> known;
  std::string key(decl ? decl : "");
  auto it = known.find(key);
  if (it != known.end()) return it->second;
  const FieldType type = MapDecl(decl);
  known.emplace(std::move(key), type);
  return type;
}

// An expression column (MAX(...), COUNT(*)) has no declared type: its first value decides.
FieldType TypeFromValue(sqlite3_stmt* st, int i) {
  // Called only while the statement stands on its first row; a first value of Null leaves the type
  // kUnknown.
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return FieldType::kLargeInt;
    case SQLITE_FLOAT:
      return FieldType::kFloat;
    case SQLITE_BLOB:
      return FieldType::kBlob;
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      std::string_view s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
      // Text in the fixed-width date-time form types the column as a date-time for the whole
      // result.
      return IsFixedWidthDateTime(s) ? FieldType::kDateTime : FieldType::kString;
    }
    default:
      return FieldType::kUnknown;
  }
}

// The stored class decides the kind of value, and the column type only refines it. An integer in a
// Boolean column becomes true or false. A float in a date or time column is taken as a date-time
// number, and date text that parses becomes a date-time. Blobs take the default branch and are
// read as text.
Value ReadColumn(sqlite3_stmt* st, int i, FieldType type) {
  int storage = sqlite3_column_type(st, i);
  switch (storage) {
    case SQLITE_NULL:
      return Value();
    case SQLITE_INTEGER: {
      auto v = static_cast<long long>(sqlite3_column_int64(st, i));
      if (type == FieldType::kBoolean) return Value(v != 0);
      return Value(v);
    }
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(st, i);
      if (type == FieldType::kDate || type == FieldType::kTime || type == FieldType::kDateTime) {
        return Value::DateTime(d);
      }
      return Value(d);
    }
    default: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      std::string_view s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
      if (type == FieldType::kDate || type == FieldType::kTime || type == FieldType::kDateTime) {
        if (auto d = IsoTextToDateTime(s)) return Value::DateTime(*d);
      }
      return Value(s);
    }
  }
}

class SqliteSession;

// Reads rows straight from the statement while live_. Once drained, it serves a deque of copied
// rows. Once finished, its statement belongs to the session again.
class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(std::shared_ptr<SqliteSession> session, std::string sql, sqlite3_stmt* st,
               int max_records);
  ~SqliteCursor() override;
  const std::vector<ColumnInfo>& Columns() const override { return columns_; }
  bool Eof() const override { return live_ ? live_eof_ : rows_.empty(); }
  void Next() override;
  Value Get(int column) const override;
  // Reads the remaining rows into memory and ends the statement, so that writes commit.
  void Drain();
  // Ends the statement, dropping the rows not read (the session is closing).
  void Abandon();
  bool live() const { return live_; }

 private:
  void Step();
  void Finish();

  std::shared_ptr<SqliteSession> session_;
  std::string sql_;
  sqlite3_stmt* st_;
  int max_records_;
  // Rows stepped so far, the current one included; the row limit compares against this.
  int delivered_ = 0;
  bool live_ = true;
  bool live_eof_ = false;
  std::vector<ColumnInfo> columns_;
  // Copied rows after Drain, the front being the current row.
  std::deque<std::vector<Value>> rows_;
};

// Virtual machine steps between two abandon checks of a running statement.
constexpr int kProgressSteps = 10000;

// One SQLite connection. Cursor statements come from idle_ and return there through Recycle,
// Execute's statements stay in cache_, and live_ lists cursors still reading so that writes,
// commits and Close can drain or abandon them first.
class SqliteSession final : public Backend, public std::enable_shared_from_this<SqliteSession> {
 public:
  explicit SqliteSession(const ConnectionSettings& s);
  ~SqliteSession() override { Close(); }
  const Dialect& dialect() const override { return dialect_; }
  PlaceholderStyle placeholders() const override { return PlaceholderStyle::kQuestionNumber; }
  bool Connected() override { return db_ != nullptr; }
  void Close() noexcept override;
  std::unique_ptr<Cursor> Open(const std::string& sql, const std::vector<Value>& values,
                               int max_records) override;
  std::int64_t Execute(const std::string& sql, const std::vector<Value>& values) override;
  void Begin() override;
  void Commit() override;
  void Rollback() noexcept override;
  void Savepoint() override { Mark("SAVEPOINT pvx_part"); }
  void ReleaseSavepoint() override { Mark("RELEASE pvx_part"); }
  void RollbackToSavepoint() override { Mark("ROLLBACK TO pvx_part; RELEASE pvx_part"); }
  bool InTransaction() const override { return in_transaction_; }

  void Register(SqliteCursor* c) { live_.push_back(c); }
  // A cursor's statement, done with: kept for the next cursor of the same text.
  void Recycle(const std::string& sql, sqlite3_stmt* st);
  void Unregister(SqliteCursor* c) { live_.remove(c); }
  [[noreturn]] void Fail(const std::string& what) const;
  sqlite3* db() const { return db_; }

 private:
  sqlite3* Require() const;
  sqlite3_stmt* Prepare(const std::string& sql) const;
  void Bind(sqlite3_stmt* st, const std::vector<Value>& values) const;
  void DrainLive();
  // Some failures (an interrupt, a full disk) make SQLite roll the whole transaction back; the
  // statements after them must not then land one by one.
  void RequireTransactionKept() const;
  void Mark(const char* sql);
  static int BusyWait(void* session, int count);
  static int Progress(void* session);

  SqliteDialect dialect_;
  sqlite3* db_ = nullptr;
  int busy_timeout_ms_ = 0;
  // Asked during busy waits and by the progress handler; set only when the settings supply one.
  std::function<bool()> abandon_;
  std::chrono::steady_clock::time_point busy_since_;
  std::list<SqliteCursor*> live_;
  bool in_transaction_ = false;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  // Cursor statements not in use (a cursor takes its statement out while it lives).
  std::unordered_map<std::string, sqlite3_stmt*> idle_;
};

SqliteCursor::SqliteCursor(std::shared_ptr<SqliteSession> session, std::string sql,
                           sqlite3_stmt* st, int max_records)
    : session_(std::move(session)), sql_(std::move(sql)), st_(st), max_records_(max_records) {
  // The first step comes before the columns are read, so that an undeclared column can take its
  // type from its first value.
  Step();
  int n = sqlite3_column_count(st_);
  columns_.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto& c = columns_[static_cast<std::size_t>(i)];
    const char* name = sqlite3_column_name(st_, i);
    c.name = name ? name : "";
    c.type = TypeFromDecl(sqlite3_column_decltype(st_, i));
    if (c.type == FieldType::kUnknown && !live_eof_) c.type = TypeFromValue(st_, i);
  }
  // A result with no rows hands its statement back at once and is never registered.
  if (live_eof_) {
    Finish();
  } else {
    session_->Register(this);
  }
}

SqliteCursor::~SqliteCursor() {
  if (live_) {
    session_->Unregister(this);
    Finish();
  }
}

void SqliteCursor::Step() {
  // Example with a limit of 2: the constructor's step delivers row 1, the first Next row 2, and
  // the second Next ends the result without stepping.
  if (max_records_ > 0 && delivered_ >= max_records_) {
    live_eof_ = true;
    return;
  }
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) {
    ++delivered_;
    return;
  }
  live_eof_ = true;
  // On an error the cursor leaves the live list and returns its statement before raising.
  if (rc != SQLITE_DONE) {
    std::string msg = sqlite3_errmsg(session_->db());
    session_->Unregister(this);
    Finish();
    throw DbError("SQLite: " + msg);
  }
}

void SqliteCursor::Finish() {
  // st_ is cleared so that the statement is handed back only once, however often Finish runs.
  if (st_ != nullptr) session_->Recycle(sql_, st_);
  st_ = nullptr;
  live_ = false;
}

void SqliteCursor::Next() {
  if (!live_) {
    // In snapshot mode Next drops the front row; Eof turns true once the deque is empty.
    if (!rows_.empty()) rows_.pop_front();
    return;
  }
  if (live_eof_) return;
  Step();
  // Reaching the end returns the statement at once, ending its read before the cursor itself goes
  // away.
  if (live_eof_ && live_) {
    session_->Unregister(this);
    Finish();
  }
}

Value SqliteCursor::Get(int column) const {
  if (live_) return ReadColumn(st_, column, columns_[static_cast<std::size_t>(column)].type);
  return rows_.front()[static_cast<std::size_t>(column)];
}

void SqliteCursor::Drain() {
  if (!live_) return;
  // Leaving the live list first lets DrainLive, which always drains the list's front, move on even
  // if this drain fails.
  session_->Unregister(this);
  try {
    while (!live_eof_) {
      // The current row is copied first, so after draining Get still returns the row the caller
      // was on.
      std::vector<Value> row(columns_.size());
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        row[i] = ReadColumn(st_, static_cast<int>(i), columns_[i].type);
      }
      rows_.push_back(std::move(row));
      Step();
    }
  } catch (...) {
    Finish();
    throw;
  }
  Finish();
}

// Called by the session's Close once the cursor is off its list; afterwards the cursor reads as at
// its end.
void SqliteCursor::Abandon() {
  rows_.clear();
  Finish();
}

int Utf8Bytes(const std::string& s) { return static_cast<int>(s.size()); }

// Replaces SQLite's upper and lower with Unicode case mapping; a Null argument gives Null.
// SQLITE_TRANSIENT makes SQLite copy the result, since out goes away on return.
void CaseFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv, bool upper) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  auto p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::string_view s(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  std::string out = upper ? UnicodeUpper(s) : UnicodeLower(s);
  sqlite3_result_text(ctx, out.data(), Utf8Bytes(out), SQLITE_TRANSIENT);
}

void UpperFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  CaseFunction(ctx, argc, argv, true);
}
void LowerFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  CaseFunction(ctx, argc, argv, false);
}

SqliteSession::SqliteSession(const ConnectionSettings& s) {
  // The file is created only when the settings ask; otherwise a missing file fails the open.
  int flags = SQLITE_OPEN_READWRITE | (s.create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(s.file.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // SQLite may hand back a handle even when opening fails, so it is closed before raising.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DbError("cannot open SQLite database \"" + s.file + "\": " + msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  // With an abandon check the session waits and interrupts through its own handlers; without one,
  // SQLite's built-in busy timeout applies.
  if (s.abandon) {
    busy_timeout_ms_ = s.busy_timeout_ms;
    abandon_ = s.abandon;
    sqlite3_busy_handler(db_, BusyWait, this);
    sqlite3_progress_handler(db_, kProgressSteps, Progress, this);
  } else {
    sqlite3_busy_timeout(db_, s.busy_timeout_ms);
  }
  // The write-ahead log and its index stay when the last connection closes (emptied by the
  // closing checkpoint as before): a program that reconnects does not make both files again.
  int persist_wal = 1;
  (void)sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist_wal);
  const int fn = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  sqlite3_create_function_v2(db_, "upper", 1, fn, nullptr, UpperFunction, nullptr, nullptr,
                             nullptr);
  sqlite3_create_function_v2(db_, "lower", 1, fn, nullptr, LowerFunction, nullptr, nullptr,
                             nullptr);
  char* err = nullptr;
  // The first read also proves that the file is a database.
  rc = sqlite3_exec(db_, "PRAGMA case_sensitive_like = ON; SELECT count(*) FROM sqlite_master;",
                    nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DbError("cannot open SQLite database \"" + s.file + "\": " + msg);
  }
}

// The busy timeout's wait, in short sleeps so that the abandon check is asked every tenth of a
// second at most.
int SqliteSession::BusyWait(void* session, int count) {
  auto* self = static_cast<SqliteSession*>(session);
  const auto now = std::chrono::steady_clock::now();
  // count is 0 on the first call of each wait, which restarts the clock; time waited is measured,
  // not summed from the sleeps.
  if (count == 0) self->busy_since_ = now;
  if (self->abandon_()) return 0;
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - self->busy_since_).count();
  if (waited >= self->busy_timeout_ms_) return 0;
  // Sleeps grow from 1 to 100 ms, each cut to the time left. Example with a 30 ms timeout: sleeps
  // of 1, 2, 5, 10 and about 12 ms, then the next call finds 30 ms gone and returns 0, so SQLite
  // reports busy.
  constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kLast = static_cast<int>(std::size(kSteps)) - 1;
  const int step = kSteps[std::min(count, kLast)];
  (void)sqlite3_sleep(static_cast<int>(std::min<long long>(step, self->busy_timeout_ms_ - waited)));
  return 1;
}

int SqliteSession::Progress(void* session) {
  // A nonzero return makes SQLite interrupt the running statement.
  return static_cast<SqliteSession*>(session)->abandon_() ? 1 : 0;
}

// Live cursors are abandoned first, so that their statements land in idle_ while the handle is
// still open; both caches are then finalized before the handle closes.
void SqliteSession::Close() noexcept {
  in_transaction_ = false;
  while (!live_.empty()) {
    SqliteCursor* c = live_.front();
    live_.pop_front();
    c->Abandon();
  }
  for (auto* statements : {&cache_, &idle_}) {
    for (auto& [sql, st] : *statements) sqlite3_finalize(st);
    statements->clear();
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void SqliteSession::Fail(const std::string& what) const {
  throw DbError(what + (db_ ? sqlite3_errmsg(db_) : "the connection is closed"));
}

sqlite3* SqliteSession::Require() const {
  if (db_ == nullptr) throw DbError("SQLite: the connection is closed");
  return db_;
}

sqlite3_stmt* SqliteSession::Prepare(const std::string& sql) const {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(Require(), sql.c_str(), static_cast<int>(sql.size()), &st, &tail) !=
      SQLITE_OK) {
    Fail("SQLite: ");
  }
  // Text with no statement in it, such as only a comment, prepares to a null statement.
  if (st == nullptr) throw DbError("SQLite: the statement is empty");
  // Only blanks and semicolons may follow the first statement: "select 1;" passes, "select 1;
  // select 2" raises instead of running just the first.
  for (; tail != nullptr && *tail != '\0'; ++tail) {
    if (*tail != ' ' && *tail != '\t' && *tail != '\r' && *tail != '\n' && *tail != ';') {
      sqlite3_finalize(st);
      throw DbError("SQLite: more than one statement in one query");
    }
  }
  return st;
}

void SqliteSession::Bind(sqlite3_stmt* st, const std::vector<Value>& values) const {
  // Every parameter the statement declares is bound, position i being placeholder ?i; missing
  // values bind as Null and extra values are ignored.
  int n = sqlite3_bind_parameter_count(st);
  for (int i = 1; i <= n; ++i) {
    const Value& v = static_cast<std::size_t>(i) <= values.size()
                         ? values[static_cast<std::size_t>(i - 1)]
                         : Value();
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case ValueKind::kNull:
        rc = sqlite3_bind_null(st, i);
        break;
      case ValueKind::kInteger:
        rc = sqlite3_bind_int64(st, i, v.integer());
        break;
      case ValueKind::kFloat:
        rc = sqlite3_bind_double(st, i, v.real());
        break;
      case ValueKind::kBoolean:
        // Booleans are stored as 0 or 1 and date-times as ISO text, which ReadColumn turns back
        // according to the column type.
        rc = sqlite3_bind_int(st, i, v.boolean() ? 1 : 0);
        break;
      case ValueKind::kText:
        rc = sqlite3_bind_text(st, i, v.text().data(), Utf8Bytes(v.text()), SQLITE_TRANSIENT);
        break;
      case ValueKind::kDateTime: {
        std::string t = DateTimeToIsoText(v.datetime());
        rc = sqlite3_bind_text(st, i, t.data(), Utf8Bytes(t), SQLITE_TRANSIENT);
        break;
      }
    }
    if (rc != SQLITE_OK) Fail("SQLite: binding parameter " + std::to_string(i) + ": ");
  }
}

// The loop ends because each Drain first takes its cursor off the list.
void SqliteSession::DrainLive() {
  while (!live_.empty()) live_.front()->Drain();
}

// sql run whole; false with SQLite's message in *msg.
bool ExecSql(sqlite3* db, const char* sql, std::string* msg) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
  *msg = err ? err : sqlite3_errmsg(db);
  sqlite3_free(err);
  return false;
}

void SqliteSession::RequireTransactionKept() const {
  // The session counts a transaction as open, yet SQLite is back in autocommit: an earlier failure
  // ended it.
  if (in_transaction_ && db_ != nullptr && sqlite3_get_autocommit(db_) != 0) {
    throw DbError("SQLite: the transaction was rolled back by an earlier failure");
  }
}

void SqliteSession::Begin() {
  sqlite3* db = Require();
  // A cursor still reading keeps a read snapshot that an immediate transaction cannot follow.
  DrainLive();
  // BEGIN IMMEDIATE takes the write lock at once, so a lock conflict shows up here rather than at
  // a later write.
  if (std::string msg; !ExecSql(db, "BEGIN IMMEDIATE", &msg)) throw DbError("SQLite: " + msg);
  in_transaction_ = true;
}

void SqliteSession::Mark(const char* sql) {
  sqlite3* db = Require();
  RequireTransactionKept();
  if (std::string msg; !ExecSql(db, sql, &msg)) throw DbError("SQLite: " + msg);
}

void SqliteSession::Commit() {
  sqlite3* db = Require();
  if (!in_transaction_) throw DbError("SQLite: no transaction is open");
  try {
    RequireTransactionKept();
  } catch (...) {
    // A lost transaction clears the flag before raising, so the session is out of it either way.
    in_transaction_ = false;
    throw;
  }
  DrainLive();
  if (std::string msg; !ExecSql(db, "COMMIT", &msg)) {
    // A failed COMMIT rolls back before raising.
    Rollback();
    throw DbError("SQLite: " + msg);
  }
  in_transaction_ = false;
}

void SqliteSession::Rollback() noexcept {
  if (!in_transaction_) return;
  // Clearing the flag first makes a second Rollback return at once.
  in_transaction_ = false;
  if (db_ == nullptr || sqlite3_get_autocommit(db_) != 0) return;
  try {
    DrainLive();
  } catch (...) {
  }
  if (sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK &&
      sqlite3_get_autocommit(db_) == 0) {
    // If ROLLBACK fails and SQLite is still in the transaction, the whole session closes.
    Close();
  }
}

void SqliteSession::Recycle(const std::string& sql, sqlite3_stmt* st) {
  // Reset ends the statement's read of the database, as finalising it would.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  // A closed session, or an idle statement of the same text, means this one is finalized instead
  // of kept.
  if (db_ == nullptr || idle_.count(sql) != 0) {
    sqlite3_finalize(st);
    return;
  }
  // At 64 idle statements, all are finalized at once and the map starts again.
  if (idle_.size() >= 64) {
    for (auto& [k, s] : idle_) sqlite3_finalize(s);
    idle_.clear();
  }
  idle_.emplace(sql, st);
}

std::unique_ptr<Cursor> SqliteSession::Open(const std::string& sql,
                                            const std::vector<Value>& values, int max_records) {
  RequireTransactionKept();
  sqlite3_stmt* st = nullptr;
  // A statement taken from idle_ is out of the map while its cursor lives, so two cursors never
  // share one.
  if (auto it = idle_.find(sql); it != idle_.end()) {
    st = it->second;
    idle_.erase(it);
  } else {
    st = Prepare(sql);
  }
  try {
    Bind(st, values);
  } catch (...) {
    // A bind failure hands the statement back before raising.
    Recycle(sql, st);
    throw;
  }
  bool writes = sqlite3_stmt_readonly(st) == 0;
  if (writes) DrainLive();
  // The cursor holds a shared pointer to the session, keeping it alive while any cursor exists.
  auto cursor = std::make_unique<SqliteCursor>(shared_from_this(), sql, st, max_records);
  // A statement that writes is read to its end at once, so that its change commits now.
  if (writes) cursor->Drain();
  return cursor;
}

std::int64_t SqliteSession::Execute(const std::string& sql, const std::vector<Value>& values) {
  sqlite3* db = Require();
  RequireTransactionKept();
  sqlite3_stmt* st = nullptr;
  // Execute runs its statement to the end before returning, so that statement stays in cache_
  // while in use.
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    st = it->second;
  } else {
    st = Prepare(sql);
    if (cache_.size() >= 64) {
      for (auto& [k, s] : cache_) sqlite3_finalize(s);
      cache_.clear();
    }
    cache_.emplace(sql, st);
  }
  // The guard resets and unbinds the statement on every way out, a failed bind or step included.
  struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  } reset{st};
  Bind(st, values);
  bool writes = sqlite3_stmt_readonly(st) == 0;
  if (writes) DrainLive();
  // Rows affected come from the change counter before and after; rows a statement returns are
  // stepped through and dropped.
  sqlite3_int64 before = sqlite3_total_changes64(db);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) Fail("SQLite: ");
  return writes ? static_cast<std::int64_t>(sqlite3_total_changes64(db) - before) : 0;
}

}  // namespace

// make_shared is needed because Open hands cursors shared_from_this, which requires an owning
// shared_ptr.
std::shared_ptr<Backend> OpenSqlite(const ConnectionSettings& settings) {
  return std::make_shared<SqliteSession>(settings);
}

}  // namespace platform::db
