// PostgreSQL back end over libpq, loaded when the first session opens. Map: type mapping and value
// reading; the cursor (a result held by libpq); the session (connect, drop detection, prepared
// statement cache, the waits that the abandon check may end).
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/db/backend.h"
#include "platform/db/connection_string.h"
#include "platform/db/datetime_text.h"
#include "platform/db/dialect_impl.h"
#include "platform/db/error.h"
#include "platform/db/libpq_loader.h"
#include "platform/db/sql_params.h"

namespace platform::db {
namespace {

// Type oids of the built-in types (fixed in every server).
enum : Oid {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kOid = 26,
  kFloat4 = 700,
  kFloat8 = 701,
  kMoney = 790,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestampTz = 1184,
  kNumeric = 1700,
};

FieldType TypeFromOid(Oid t) {
  switch (t) {
    case kBool:
      return FieldType::kBoolean;
    case kBytea:
      return FieldType::kBlob;
    case kInt8:
      return FieldType::kLargeInt;
    case kInt2:
      return FieldType::kSmallInt;
    case kInt4:
    case kOid:
      return FieldType::kInteger;
    case kFloat4:
    case kFloat8:
    case kNumeric:
      return FieldType::kFloat;
    case kMoney:
      return FieldType::kCurrency;
    case kDate:
      return FieldType::kDate;
    case kTime:
      return FieldType::kTime;
    case kTimestamp:
    case kTimestampTz:
      return FieldType::kDateTime;
    default:
      return FieldType::kString;
  }
}

std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Value ReadValue(const char* p, int len, FieldType type) {
  std::string_view s(p, static_cast<std::size_t>(len));
  switch (type) {
    case FieldType::kSmallInt:
    case FieldType::kInteger:
    case FieldType::kWord:
    case FieldType::kLargeInt: {
      long long v = 0;
      auto [e, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && e == s.data() + s.size()) return Value(v);
      return Value(s);
    }
    case FieldType::kFloat: {
      double d = 0;
      auto [e, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (ec == std::errc() && e == s.data() + s.size()) return Value(d);
      return Value(s);
    }
    case FieldType::kBoolean:
      return Value(s == "t");
    case FieldType::kDate:
    case FieldType::kDateTime: {
      // A timestamp with time zone carries an offset after the time; the wall time is kept.
      std::string_view core = s;
      if (type == FieldType::kDateTime && core.size() > 19) {
        std::size_t k = 19;
        if (core[k] == '.') {
          ++k;
          while (k < core.size() && core[k] >= '0' && core[k] <= '9') ++k;
        }
        core = core.substr(0, k);
      }
      if (auto d = IsoTextToDateTime(core)) return Value::DateTime(*d);
      return Value(s);
    }
    case FieldType::kTime: {
      std::string t = "1899-12-30 " + std::string(s);
      if (auto d = IsoTextToDateTime(t)) return Value::DateTime(*d);
      return Value(s);
    }
    case FieldType::kString:
    case FieldType::kCurrency:
    case FieldType::kBlob:
    case FieldType::kUnknown:
      return Value(s);
  }
  return Value(s);
}

class PgCursor final : public Cursor {
 public:
  PgCursor(const Libpq& pq, PGresult* r, int max_records) : pq_(pq), r_(r) {
    rows_ = pq_.PQntuples(r_);
    if (max_records > 0 && rows_ > max_records) rows_ = max_records;
    int n = pq_.PQnfields(r_);
    columns_.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      columns_[static_cast<std::size_t>(i)].name = pq_.PQfname(r_, i);
      columns_[static_cast<std::size_t>(i)].type = TypeFromOid(pq_.PQftype(r_, i));
    }
  }
  ~PgCursor() override { pq_.PQclear(r_); }
  const std::vector<ColumnInfo>& Columns() const override { return columns_; }
  bool Eof() const override { return row_ >= rows_; }
  void Next() override {
    if (row_ < rows_) ++row_;
  }
  Value Get(int column) const override {
    if (pq_.PQgetisnull(r_, row_, column)) return Value();
    return ReadValue(pq_.PQgetvalue(r_, row_, column), pq_.PQgetlength(r_, row_, column),
                     columns_[static_cast<std::size_t>(column)].type);
  }

 private:
  const Libpq& pq_;
  PGresult* r_;
  int rows_ = 0;
  int row_ = 0;
  std::vector<ColumnInfo> columns_;
};

// A statement that returns rows, limited on the server when a maximum is asked for.
bool StartsWithSelect(const std::string& sql) {
  std::size_t i = sql.find_first_not_of(" \t\r\n(");
  return i != std::string::npos && UpperAscii(sql.substr(i, 6)) == "SELECT";
}

// How often a statement's wait asks the abandon check, and how long a cancelled statement may
// take to end before its session is dropped instead (a cancel the server never got).
constexpr int kAbandonPollMs = 100;
constexpr auto kCancelledWait = std::chrono::seconds(5);

constexpr const char* kAbandoned =
    "PostgreSQL: the statement was abandoned because the program is stopping";

std::string WithoutTrailingSemicolons(std::string s) {
  while (!s.empty() && (s.back() == ';' || s.back() == ' ' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\t')) {
    s.pop_back();
  }
  return s;
}

class PgSession final : public Backend {
 public:
  explicit PgSession(const ConnectionSettings& s);
  ~PgSession() override { Close(); }
  const Dialect& dialect() const override { return dialect_; }
  PlaceholderStyle placeholders() const override { return PlaceholderStyle::kDollarNumber; }
  bool Connected() override;
  void Close() noexcept override;
  std::unique_ptr<Cursor> Open(const std::string& sql, const std::vector<Value>& values,
                               int max_records) override;
  std::int64_t Execute(const std::string& sql, const std::vector<Value>& values) override;
  void Begin() override;
  void Commit() override;
  void Rollback() noexcept override;
  bool InTransaction() const override { return in_transaction_; }
  // The statements' own savepoint stays the innermost one, so that releasing it never ends the
  // mark.
  void Savepoint() override { Mark("RELEASE SAVEPOINT pvx_statement; SAVEPOINT pvx_part; "); }
  void ReleaseSavepoint() override { Mark("RELEASE SAVEPOINT pvx_part; "); }
  void RollbackToSavepoint() override {
    Mark("ROLLBACK TO SAVEPOINT pvx_part; RELEASE SAVEPOINT pvx_part; ");
  }

 private:
  PGconn* Require();
  // Drives the connection attempt to its end: a server that accepts and never answers is given
  // up after the settings' bound, and the abandon check is asked every tenth of a second.
  void AwaitConnection(const ConnectionSettings& s);
  // The statement's result as PQexec, PQprepare and PQexecPrepared give it; with an abandon
  // check, sent without waiting and awaited by Await.
  PGresult* Exec(const char* sql);
  PGresult* Prepare(const char* name, const char* sql, int nparams);
  PGresult* ExecPrepared(const char* name, int nparams, const char* const* values);
  PGresult* Await();
  void SendCancel() noexcept;
  // Inside a transaction every statement runs after a savepoint, so that one that fails undoes
  // only itself, as on SQLite, and the transaction goes on.
  PGresult* Run(const std::string& sql, const std::vector<Value>& values, bool retried = false);
  PGresult* RunStatement(const std::string& sql, const std::vector<Value>& values, bool retried);
  void UndoStatement() noexcept;
  // A statement without parameters or result; raises DbError when it fails.
  void Command(const char* sql);
  // `sql` (ending with "; "), then the statements' savepoint again.
  void Mark(const std::string& sql);
  const std::string& Prepared(const std::string& sql, int nparams);
  static std::string Setting(const ConnectionSettings& s, const char* key);

  const Libpq& pq_;
  PostgresDialect dialect_;
  PGconn* conn_ = nullptr;
  std::function<bool()> abandon_;
  std::unordered_map<std::string, std::string> prepared_;
  int next_name_ = 0;
  bool in_transaction_ = false;
  bool savepoint_clean_ = false;  // set, and no statement ran since
};

PgSession::PgSession(const ConnectionSettings& s) : pq_(LoadedLibpq()), abandon_(s.abandon) {
  std::vector<const char*> keys;
  std::vector<const char*> vals;
  for (const auto& [k, v] : s.pg) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  // The text encoding is converted by the server at the boundary; dates come back in ISO form.
  keys.push_back("client_encoding");
  vals.push_back("UTF8");
  std::string options = "-c DateStyle=ISO,MDY";
  if (!s.search_path.empty()) options += " -c search_path=" + s.search_path;
  keys.push_back("options");
  vals.push_back(options.c_str());
  keys.push_back("fallback_application_name");
  vals.push_back("parvenkom");
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  conn_ = pq_.PQconnectStartParams(keys.data(), vals.data(), 0);
  if (conn_ == nullptr) throw DbError("cannot connect to PostgreSQL: out of memory");
  try {
    AwaitConnection(s);
  } catch (...) {
    pq_.PQfinish(conn_);
    conn_ = nullptr;
    throw;
  }
  // The server's notices (a cascaded drop, an implicit index) are not failures: nothing prints.
  pq_.PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

std::string PgSession::Setting(const ConnectionSettings& s, const char* key) {
  std::string value;
  for (const auto& [k, v] : s.pg) {
    if (k == key) value = v;
  }
  return value;
}

void PgSession::AwaitConnection(const ConnectionSettings& s) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = s.connect_timeout_s > 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(s.connect_timeout_s);
  PostgresPollingStatusType st =
      pq_.PQstatus(conn_) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      throw DbError("cannot connect to PostgreSQL: " + Trimmed(pq_.PQerrorMessage(conn_)));
    }
    pollfd p{pq_.PQsocket(conn_),
             static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int wait_ms = kAbandonPollMs;
    if (bounded) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, kAbandonPollMs));
    }
    const int ready = p.fd < 0 ? 1 : poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) {
      throw DbError(std::string("cannot connect to PostgreSQL: poll: ") + std::strerror(errno));
    }
    if (ready > 0) {
      st = pq_.PQconnectPoll(conn_);
      continue;
    }
    if (abandon_ && abandon_()) {
      throw DbError(
          "PostgreSQL: the connection attempt was abandoned because the program is stopping");
    }
    if (bounded && Clock::now() >= deadline) {
      std::string where = Setting(s, "host");
      const std::string port = Setting(s, "port");
      if (!port.empty()) where += (where.empty() ? "port " : ", port ") + port;
      throw DbError("cannot connect to PostgreSQL: the server" +
                    (where.empty() ? std::string() : " (" + where + ")") +
                    " did not answer within " + std::to_string(s.connect_timeout_s) +
                    " s (Connect Timeout)");
    }
  }
}

void PgSession::Close() noexcept {
  in_transaction_ = false;
  if (conn_ != nullptr) pq_.PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();
}

PGresult* PgSession::Exec(const char* sql) {
  if (!abandon_) return pq_.PQexec(conn_, sql);
  return pq_.PQsendQuery(conn_, sql) ? Await() : nullptr;
}

PGresult* PgSession::Prepare(const char* name, const char* sql, int nparams) {
  if (!abandon_) return pq_.PQprepare(conn_, name, sql, nparams, nullptr);
  return pq_.PQsendPrepare(conn_, name, sql, nparams, nullptr) ? Await() : nullptr;
}

PGresult* PgSession::ExecPrepared(const char* name, int nparams, const char* const* values) {
  if (!abandon_) return pq_.PQexecPrepared(conn_, name, nparams, values, nullptr, nullptr, 0);
  return pq_.PQsendQueryPrepared(conn_, name, nparams, values, nullptr, nullptr, 0) ? Await()
                                                                                    : nullptr;
}

// PQcancel waits until the server closes the cancel connection, which a server that has stopped
// answering never does: it runs on a thread of its own, which the statement's wait does not
// join. Without a thread the bound of the wait drops the session instead.
void PgSession::SendCancel() noexcept {
  PGcancel* cancel = pq_.PQgetCancel(conn_);
  if (cancel == nullptr) return;
  try {
    std::thread([&pq = pq_, cancel] {
      char why[256];
      (void)pq.PQcancel(cancel, why, sizeof why);
      pq.PQfreeCancel(cancel);
    }).detach();
  } catch (const std::system_error&) {
    pq_.PQfreeCancel(cancel);
  }
}

// Waits as PQexec would, but a wait the server keeps up (a lock another session holds, a long
// statement) asks the abandon check every tenth of a second; when it says so the statement is
// cancelled on the server and fails as abandoned. A statement that ends anyway keeps its result.
PGresult* PgSession::Await() {
  bool cancelled = false;
  std::chrono::steady_clock::time_point cancelled_at;
  PGresult* kept = nullptr;
  for (;;) {
    while (pq_.PQisBusy(conn_)) {
      pollfd p{pq_.PQsocket(conn_), POLLIN, 0};
      const int ready = p.fd < 0 ? -1 : poll(&p, 1, kAbandonPollMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready != 0) {
        // Input, or a broken socket that PQgetResult then reports.
        if (pq_.PQconsumeInput(conn_) == 0) break;
        continue;
      }
      if (!cancelled) {
        if (!abandon_()) continue;
        cancelled = true;
        cancelled_at = std::chrono::steady_clock::now();
        SendCancel();
      } else if (std::chrono::steady_clock::now() - cancelled_at > kCancelledWait) {
        pq_.PQclear(kept);
        Close();
        throw DbError(kAbandoned);
      }
    }
    PGresult* r = pq_.PQgetResult(conn_);
    if (r == nullptr) break;
    // The first failure is the statement's; otherwise the last result.
    if (kept != nullptr && pq_.PQresultStatus(kept) == PGRES_FATAL_ERROR) {
      pq_.PQclear(r);
    } else {
      pq_.PQclear(kept);
      kept = r;
    }
  }
  if (cancelled && kept != nullptr && pq_.PQresultStatus(kept) == PGRES_FATAL_ERROR) {
    const char* state = pq_.PQresultErrorField(kept, PG_DIAG_SQLSTATE);
    if (state != nullptr && std::string(state) == "57014") {  // query_canceled
      pq_.PQclear(kept);
      throw DbError(kAbandoned);
    }
  }
  return kept;
}

// A dropped session shows as a readable socket (the server's last message, then end of file);
// reading it makes libpq notice, without a round trip.
bool PgSession::Connected() {
  if (conn_ == nullptr || pq_.PQstatus(conn_) != CONNECTION_OK) return false;
  for (int i = 0; i < 4; ++i) {
    pollfd p{pq_.PQsocket(conn_), POLLIN, 0};
    if (p.fd < 0) return false;
    if (poll(&p, 1, 0) <= 0) break;
    if (pq_.PQconsumeInput(conn_) == 0) return false;
    while (PGnotify* n = pq_.PQnotifies(conn_)) pq_.PQfreemem(n);
    if (pq_.PQstatus(conn_) != CONNECTION_OK) return false;
  }
  return pq_.PQstatus(conn_) == CONNECTION_OK;
}

PGconn* PgSession::Require() {
  if (conn_ == nullptr) throw DbError("PostgreSQL: the connection is closed");
  if (pq_.PQstatus(conn_) != CONNECTION_OK) throw DbError("PostgreSQL: the connection was lost");
  return conn_;
}

const std::string& PgSession::Prepared(const std::string& sql, int nparams) {
  auto it = prepared_.find(sql);
  if (it != prepared_.end()) return it->second;
  if (prepared_.size() >= 256) {
    // Statements built from many different texts: start the cache again.
    Require();
    pq_.PQclear(Exec("DEALLOCATE ALL"));
    prepared_.clear();
  }
  std::string name = "pvx_" + std::to_string(++next_name_);
  Require();
  PGresult* r = Prepare(name.c_str(), sql.c_str(), nparams);
  ExecStatusType st = pq_.PQresultStatus(r);
  if (st != PGRES_COMMAND_OK) {
    std::string msg = Trimmed(r ? pq_.PQresultErrorMessage(r) : pq_.PQerrorMessage(conn_));
    pq_.PQclear(r);
    throw DbError("PostgreSQL: " + msg);
  }
  pq_.PQclear(r);
  return prepared_.emplace(sql, std::move(name)).first->second;
}

std::string ParamText(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull:
      return {};
    case ValueKind::kInteger:
      return std::to_string(v.integer());
    case ValueKind::kFloat: {
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.real());
      return std::string(buf, ec == std::errc() ? p : buf);
    }
    case ValueKind::kBoolean:
      return v.boolean() ? "1" : "0";
    case ValueKind::kText:
      return v.text();
    case ValueKind::kDateTime:
      return DateTimeToIsoText(v.datetime());
  }
  return {};
}

void PgSession::Command(const char* sql) {
  Require();
  PGresult* r = Exec(sql);
  const ExecStatusType st = pq_.PQresultStatus(r);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
    pq_.PQclear(r);
    return;
  }
  std::string msg = Trimmed(r ? pq_.PQresultErrorMessage(r) : pq_.PQerrorMessage(conn_));
  pq_.PQclear(r);
  if (msg.empty()) msg = "the connection was lost";
  throw DbError("PostgreSQL: " + msg);
}

constexpr const char* kSavepoint = "SAVEPOINT pvx_statement";

void PgSession::Begin() {
  if (in_transaction_) throw DbError("PostgreSQL: a transaction is already open");
  try {
    Command((std::string("BEGIN; ") + kSavepoint).c_str());
  } catch (...) {
    in_transaction_ = true;
    Rollback();
    throw;
  }
  in_transaction_ = true;
  savepoint_clean_ = true;
}

void PgSession::Commit() {
  if (!in_transaction_) throw DbError("PostgreSQL: no transaction is open");
  Require();
  // A transaction in error would only roll back on COMMIT, and report success.
  if (pq_.PQtransactionStatus(conn_) == PQTRANS_INERROR) {
    Rollback();
    throw DbError("PostgreSQL: the transaction was rolled back by an earlier failure");
  }
  try {
    Command("COMMIT");
  } catch (...) {
    Rollback();
    throw;
  }
  in_transaction_ = false;
}

void PgSession::Rollback() noexcept {
  if (!in_transaction_) return;
  in_transaction_ = false;
  if (conn_ == nullptr || pq_.PQstatus(conn_) != CONNECTION_OK) return;
  if (pq_.PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  try {
    PGresult* r = Exec("ROLLBACK");
    const bool done = pq_.PQresultStatus(r) == PGRES_COMMAND_OK;
    pq_.PQclear(r);
    if (!done) Close();
  } catch (...) {
    Close();
  }
}

void PgSession::UndoStatement() noexcept {
  if (!in_transaction_ || conn_ == nullptr || pq_.PQstatus(conn_) != CONNECTION_OK) return;
  try {
    PGresult* r = Exec("ROLLBACK TO SAVEPOINT pvx_statement");
    // Otherwise the transaction stays in error and its commit fails.
    if (pq_.PQresultStatus(r) == PGRES_COMMAND_OK) savepoint_clean_ = true;
    pq_.PQclear(r);
  } catch (...) {
  }
}

void PgSession::Mark(const std::string& sql) {
  if (!in_transaction_) throw DbError("PostgreSQL: no transaction is open");
  Command((sql + kSavepoint).c_str());
  savepoint_clean_ = true;
}

PGresult* PgSession::Run(const std::string& sql, const std::vector<Value>& values, bool retried) {
  if (!in_transaction_) return RunStatement(sql, values, retried);
  if (!savepoint_clean_) {
    Command((std::string("RELEASE SAVEPOINT pvx_statement; ") + kSavepoint).c_str());
    savepoint_clean_ = true;
  }
  savepoint_clean_ = false;
  try {
    return RunStatement(sql, values, retried);
  } catch (...) {
    UndoStatement();
    throw;
  }
}

// Parameters go as text with their types left to the server, which takes each from where it is
// used (a column compared or assigned), as the dataset code expects of its parameters.
PGresult* PgSession::RunStatement(const std::string& sql, const std::vector<Value>& values,
                                  bool retried) {
  const std::string& name = Prepared(sql, static_cast<int>(values.size()));
  std::vector<std::string> texts(values.size());
  std::vector<const char*> ptrs(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].IsNull()) continue;
    texts[i] = ParamText(values[i]);
    ptrs[i] = texts[i].c_str();
  }
  PGresult* r = ExecPrepared(name.c_str(), static_cast<int>(values.size()), ptrs.data());
  ExecStatusType st = pq_.PQresultStatus(r);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
  std::string msg = Trimmed(r ? pq_.PQresultErrorMessage(r) : pq_.PQerrorMessage(conn_));
  const char* state = r ? pq_.PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  bool stale_plan = state != nullptr && std::string(state) == "0A000" &&
                    msg.find("cached plan") != std::string::npos;
  pq_.PQclear(r);
  if (stale_plan && !retried) {
    // The table changed shape since the statement was prepared: prepare it again once.
    UndoStatement();
    std::string dealloc = "DEALLOCATE " + name;
    pq_.PQclear(Exec(dealloc.c_str()));
    prepared_.erase(sql);
    return Run(sql, values, true);
  }
  if (pq_.PQstatus(conn_) != CONNECTION_OK) {
    prepared_.clear();
    if (msg.empty()) msg = "the connection was lost";
  }
  throw DbError("PostgreSQL: " + msg);
}

std::unique_ptr<Cursor> PgSession::Open(const std::string& sql, const std::vector<Value>& values,
                                        int max_records) {
  Require();
  std::string text = sql;
  if (max_records > 0 && StartsWithSelect(sql)) {
    text = "SELECT * FROM (" + WithoutTrailingSemicolons(sql) + "\n) pvx_limited LIMIT " +
           std::to_string(max_records);
  }
  return std::make_unique<PgCursor>(pq_, Run(text, values), max_records);
}

std::int64_t PgSession::Execute(const std::string& sql, const std::vector<Value>& values) {
  Require();
  PGresult* r = Run(sql, values);
  const char* n = pq_.PQcmdTuples(r);
  std::int64_t rows = (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
  pq_.PQclear(r);
  return rows;
}

}  // namespace

std::shared_ptr<Backend> OpenPostgres(const ConnectionSettings& settings) {
  return std::make_shared<PgSession>(settings);
}

}  // namespace platform::db
