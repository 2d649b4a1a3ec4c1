/*
 * Prepares each parameterized database test against either SQLite or PostgreSQL and runs SQL on
 * the fixture's connection. For SQLite, SetUp creates a database file in a temporary directory.
 * For PostgreSQL, it reads the server from PAVRIX_TEST_PG, creates a uniquely named schema, and
 * reconnects with that schema on the search path before creating the test tables. TearDown drops
 * that schema, reopening the connection if needed. OpenAnother and Reopen reuse the connection
 * string and credentials that SetUp stored.
 */
#include "platform/db/tests/db_fixture.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "platform/db/error.h"
#include "platform/db/tests/test_tables.h"

namespace platform::db::testing {
namespace {

// The process id keeps names apart across concurrent test processes, and the counter keeps them
// apart within one process; for example, the third call in process 4321 gives "t_4321_3".
std::string UniqueSchemaName() {
  static std::atomic<int> counter{0};
  return "t_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

}  // namespace

void ReadTestServer(const char* conninfo, std::string& ado, std::string& user, std::string& pw) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo, &err);
  if (opts == nullptr) {
    std::string msg = err ? err : "malformed";
    PQfreemem(err);
    // FAIL returns only from this function, so the caller must check HasFatalFailure.
    FAIL() << "PAVRIX_TEST_PG is not a libpq connection string: " << msg;
  }
  ado = "Provider=PostgreSQL";
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // Unset or empty options are skipped, so the ADO string holds only the keys that were given.
    if (o->val == nullptr || *o->val == '\0') continue;
    std::string k = o->keyword;
    if (k == "host") ado += ";Host=\"" + std::string(o->val) + "\"";
    if (k == "port") ado += ";Port=" + std::string(o->val);
    if (k == "dbname") ado += ";Initial Catalog=\"" + std::string(o->val) + "\"";
    // The credentials stay out of the ADO string and are passed to Open instead.
    if (k == "user") user = o->val;
    if (k == "password") pw = o->val;
  }
  PQconninfoFree(opts);
}

void DbTest::SetUp() {
  switch (GetParam()) {
    case Provider::kSQLite: {
      dir_ = std::make_unique<pavrix_testing::TempDir>();
      connection_string_ =
          "Provider=SQLite;Data Source=\"" + dir_->File("server.db") + "\";Create=True";
      db_.SetConnectionString(connection_string_);
      db_.Open();
      CreateTestTables(db_);
      break;
    }
    case Provider::kPostgreSQL: {
      const std::optional<std::string> server = pavrix_testing::PostgresServer("PAVRIX_TEST_PG");
      if (!server) GTEST_SKIP() << pavrix_testing::kNoPostgresServer;
      std::string base;
      ReadTestServer(server->c_str(), base, user_, password_);
      if (HasFatalFailure()) return;
      schema_ = UniqueSchemaName();
      db_.SetConnectionString(base);
      // The schema must exist before it can go on the search path, so this first connection has
      // none.
      db_.Open(user_, password_);
      Exec("CREATE SCHEMA " + schema_);
      connection_string_ = base + ";Search Path=" + schema_;
      db_.SetConnectionString(connection_string_);
      db_.Open(user_, password_);
      CreateTestTables(db_);
      break;
    }
  }
}

void DbTest::TearDown() {
  // Only the PostgreSQL path sets schema_, so SQLite cases skip the drop.
  if (!schema_.empty()) {
    try {
      if (!db_.Connected()) Reopen();
      Exec("DROP SCHEMA " + schema_ + " CASCADE");
    } catch (const DbError& e) {
      ADD_FAILURE() << "dropping the test schema: " << e.what();
    }
  }
  db_.Close();
}

std::unique_ptr<Connection> DbTest::OpenAnother() {
  auto c = std::make_unique<Connection>(connection_string_);
  if (GetParam() == Provider::kPostgreSQL) {
    c->Open(user_, password_);
  } else {
    c->Open();
  }
  return c;
}

void DbTest::Reopen() {
  if (GetParam() == Provider::kPostgreSQL) {
    db_.Open(user_, password_);
  } else {
    db_.Open();
  }
}

std::int64_t DbTest::Exec(const std::string& sql,
                          std::initializer_list<std::pair<const char*, Value>> params) {
  Query q(db_);
  q.SetSql(sql);
  for (const auto& [n, v] : params) q.SetParam(n, v);
  return q.ExecSql();
}

Value DbTest::Scalar(const std::string& sql,
                     std::initializer_list<std::pair<const char*, Value>> params) {
  Query q(db_);
  q.SetSql(sql);
  for (const auto& [n, v] : params) q.SetParam(n, v);
  q.Open();
  if (q.Eof()) return Value();
  return q.Fields(0).AsValue();
}

void DbTest::InsertFile(std::int64_t isn, const std::string& status, const std::string& name,
                        const Value& entrada, const Value& recup) {
  Exec(
      "insert into CARQUIVO (ISN, CONTEXTO, ARQ_STATUS, ARQ_NOMEARQUIVO, ARQ_NOMEORIGINAL, "
      "Arq_DataEntrada, Arq_DataRecup, Arq_TamCompactado) values (:ISN, :Ctx, :St, :Nome, "
      ":Orig, :Ent, :Rec, :Tam)",
      {{"ISN", Value(static_cast<long long>(isn))},
       {"Ctx", Value("ABC")},
       {"St", Value(status)},
       {"Nome", Value("2009\\04\\" + name + ".dat")},
       {"Orig", Value(name)},
       {"Ent", entrada},
       {"Rec", recup},
       {"Tam", Value(100)}});
}

}  // namespace platform::db::testing
