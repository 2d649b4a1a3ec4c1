// The layer against the raw driver API, on a generated 1,000,000-row CARQUIVO in SQLite and in
// PostgreSQL (PAVRIX_TEST_PG): a keyed update loop and a full "select *" scan. Both sides do the
// same work: the scan reads every column of every row as a typed value (integers, texts, and
// date-times parsed from their text), after one untimed scan that warms the process's heap.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/db/connection.h"
#include "platform/db/datetime_text.h"
#include "platform/db/error.h"
#include "platform/db/query.h"
#include "platform/db/script.h"
#include "platform/db/tests/test_tables.h"

namespace {

using platform::db::Connection;
using platform::db::Query;
using platform::db::Value;

constexpr int kRows = 1000000;
constexpr int kUpdatesPerIteration = 20000;

// The key of the i-th update: spread over the table.
long long KeyOf(int i) { return 1 + (static_cast<long long>(i) * 7919) % kRows; }

// The layer's side of both loops, the same on either back end.
void UpdateLoopWithLayer(benchmark::State& state, Connection& c) {
  Query q(c);
  q.SetSql("update CARQUIVO set ARQ_STATUS = :Status where ISN = :ISN");
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kUpdatesPerIteration; ++i, ++n) {
      q.SetParam("Status", Value(n % 2 ? "2" : "1"));
      q.SetParam("ISN", Value(KeyOf(n)));
      if (q.ExecSql() != 1) state.SkipWithError("update missed its row");
    }
  }
  state.SetItemsProcessed(state.iterations() * kUpdatesPerIteration);
}

void ScanWithLayer(benchmark::State& state, Connection& c) {
  Query q(c);
  q.SetSql("select * from CARQUIVO");
  auto scan = [&] {
    q.Open();
    long long rows = 0;
    std::size_t bytes = 0;
    int nf = q.FieldCount();
    for (; !q.Eof(); q.Next()) {
      ++rows;
      for (int i = 0; i < nf; ++i) {
        Value v = q.Fields(i).AsValue();
        if (v.kind() == platform::db::ValueKind::kText) bytes += v.text().size();
        benchmark::DoNotOptimize(v);
      }
    }
    q.Close();
    benchmark::DoNotOptimize(bytes);
    return rows;
  };
  scan();  // warm-up, untimed, as on the raw side
  for (auto _ : state) {
    if (scan() != kRows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ---- SQLite

struct SqliteData {
  std::string file;
  std::string ado;
  SqliteData() {
    file = (std::filesystem::temp_directory_path() /
            ("pavrix_db_bench_" + std::to_string(getpid()) + ".db"))
               .string();
    ado = "Provider=SQLite;Data Source=\"" + file + "\";Create=True";
    Connection c(ado);
    c.Open();
    platform::db::testing::CreateTestTables(c);
    platform::db::ExecScript(c, R"(
      BEGIN;
      WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 1000000)
      INSERT INTO CARQUIVO (ISN, CONTEXTO, ARQ_STATUS, ARQ_NOMEARQUIVO, ARQ_USER,
        ARQ_DATAENTRADA, ARQ_DATARECUP, ARQ_NOMEORIGINAL, ARQ_DESCRICAO, ARQ_TAMANHO,
        ARQ_DESTINATARIO, ARQ_NUMCONTROLE, ARQ_TAMCOMPACTADO, ARQ_CHECKSUM)
      SELECT n, 'CTX' || (n % 10), '1', '2009\04\' || printf('%08X', n) || '.dat', 'user' || (n % 97),
        strftime('%Y-%m-%d %H:%M:%f', 14000 * 86400 + n * 37, 'unixepoch'),
        CASE WHEN n % 3 = 0 THEN NULL ELSE strftime('%Y-%m-%d %H:%M:%f', 14100 * 86400 + n * 37, 'unixepoch') END,
        'relatório ' || n || '.txt', 'descrição do arquivo ' || n, n * 13, 'dest' || (n % 53), n,
        n * 5, n * 31
      FROM g;
      COMMIT;
    )");
  }
  ~SqliteData() {
    std::filesystem::remove(file);
    std::filesystem::remove(file + "-wal");
    std::filesystem::remove(file + "-shm");
  }
};

SqliteData& Sqlite() {
  static SqliteData data;
  return data;
}

// WAL with synchronous NORMAL on both sides: each update commits without a disk flush, so the
// loop measures the statements rather than the disk.
void SqliteRelaxSync(Connection& c) {
  Query q(c);
  q.SetSql("PRAGMA synchronous = NORMAL");
  (void)q.ExecSql();
}

void BM_SQLite_KeyedUpdate_Layer(benchmark::State& state) {
  Connection c(Sqlite().ado);
  c.Open();
  SqliteRelaxSync(c);
  UpdateLoopWithLayer(state, c);
}

void BM_SQLite_KeyedUpdate_Raw(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(Sqlite().file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "update CARQUIVO set ARQ_STATUS = ?1 where ISN = ?2", -1, &st, nullptr);
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kUpdatesPerIteration; ++i, ++n) {
      sqlite3_bind_text(st, 1, n % 2 ? "2" : "1", 1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, KeyOf(n));
      if (sqlite3_step(st) != SQLITE_DONE || sqlite3_changes(db) != 1) {
        state.SkipWithError("update failed");
      }
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations() * kUpdatesPerIteration);
}

void BM_SQLite_FullScan_Layer(benchmark::State& state) {
  Connection c(Sqlite().ado);
  c.Open();
  ScanWithLayer(state, c);
}

void BM_SQLite_FullScan_Raw(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(Sqlite().file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  auto scan = [&] {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "select * from CARQUIVO", -1, &st, nullptr);
    int nf = sqlite3_column_count(st);
    std::vector<bool> is_date(static_cast<std::size_t>(nf));
    for (int i = 0; i < nf; ++i) {
      const char* d = sqlite3_column_decltype(st, i);
      is_date[static_cast<std::size_t>(i)] =
          d && std::string(d).find("TIMESTAMP") != std::string::npos;
    }
    long long rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      for (int i = 0; i < nf; ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: {
            long long v = sqlite3_column_int64(st, i);
            benchmark::DoNotOptimize(v);
            break;
          }
          case SQLITE_FLOAT: {
            double v = sqlite3_column_double(st, i);
            benchmark::DoNotOptimize(v);
            break;
          }
          case SQLITE_TEXT: {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            std::size_t len = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
            if (is_date[static_cast<std::size_t>(i)]) {
              auto d = platform::db::IsoTextToDateTime(std::string_view(p, len));
              benchmark::DoNotOptimize(d);
            } else {
              std::string s(p, len);
              bytes += s.size();
              benchmark::DoNotOptimize(s);
            }
            break;
          }
          default:
            break;
        }
      }
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(bytes);
    return rows;
  };
  scan();  // warm-up, untimed, as on the layer's side
  for (auto _ : state) {
    if (scan() != kRows) state.SkipWithError("wrong row count");
  }
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ---- PostgreSQL

struct PgData {
  bool ok = false;
  std::string conninfo;  // libpq form, for the raw side
  std::string options;   // the search path, given to libpq beside it
  std::string ado;
  std::string user, password, schema;
  PgData() {
    const char* env = std::getenv("PAVRIX_TEST_PG");
    if (env == nullptr || *env == '\0') return;
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(env, &err);
    if (opts == nullptr) return;
    std::string host, port, db;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
      if (!o->val) continue;
      std::string k = o->keyword;
      if (k == "host") host = o->val;
      if (k == "port") port = o->val;
      if (k == "dbname") db = o->val;
      if (k == "user") user = o->val;
      if (k == "password") password = o->val;
    }
    PQconninfoFree(opts);
    schema = "bench_" + std::to_string(getpid());
    std::string base = "Provider=PostgreSQL;Host=\"" + host + "\";Port=" + port +
                       ";Initial Catalog=\"" + db + "\"";
    {
      Connection c(base);
      c.Open(user, password);
      Query q(c);
      q.SetSql("CREATE SCHEMA " + schema);
      (void)q.ExecSql();
    }
    ado = base + ";Search Path=" + schema;
    conninfo = env;
    options = "-c search_path=" + schema;
    Connection c(ado);
    c.Open(user, password);
    platform::db::testing::CreateTestTables(c);
    platform::db::ExecScript(c, R"(
      INSERT INTO CARQUIVO (ISN, CONTEXTO, ARQ_STATUS, ARQ_NOMEARQUIVO, ARQ_USER,
        ARQ_DATAENTRADA, ARQ_DATARECUP, ARQ_NOMEORIGINAL, ARQ_DESCRICAO, ARQ_TAMANHO,
        ARQ_DESTINATARIO, ARQ_NUMCONTROLE, ARQ_TAMCOMPACTADO, ARQ_CHECKSUM)
      SELECT n, 'CTX' || (n % 10), '1', '2009\04\' || lpad(to_hex(n), 8, '0') || '.dat', 'user' || (n % 97),
        TIMESTAMP '2008-05-01' + n * INTERVAL '37 seconds',
        CASE WHEN n % 3 = 0 THEN NULL ELSE TIMESTAMP '2008-08-09' + n * INTERVAL '37 seconds' END,
        'relatório ' || n || '.txt', 'descrição do arquivo ' || n, n * 13, 'dest' || (n % 53), n,
        n * 5, n * 31
      FROM generate_series(1, 1000000) AS g(n);
      ANALYZE CARQUIVO;
    )");
    ok = true;
  }
  ~PgData() {
    if (!ok) return;
    try {
      Connection c(ado);
      c.Open(user, password);
      Query q(c);
      q.SetSql("DROP SCHEMA " + schema + " CASCADE");
      (void)q.ExecSql();
    } catch (const platform::db::DbError&) {
    }
  }
};

PgData& Pg() {
  static PgData data;
  return data;
}

PGconn* ConnectRaw() {
  const char* keys[] = {"dbname", "options", nullptr};
  const char* vals[] = {Pg().conninfo.c_str(), Pg().options.c_str(), nullptr};
  return PQconnectdbParams(keys, vals, 1);
}

bool NeedPg(benchmark::State& state) {
  if (Pg().ok) return true;
  state.SkipWithError("PAVRIX_TEST_PG is not set: no PostgreSQL server for this benchmark");
  return false;
}

void BM_PostgreSQL_KeyedUpdate_Layer(benchmark::State& state) {
  if (!NeedPg(state)) return;
  Connection c(Pg().ado);
  c.Open(Pg().user, Pg().password);
  UpdateLoopWithLayer(state, c);
}

void BM_PostgreSQL_KeyedUpdate_Raw(benchmark::State& state) {
  if (!NeedPg(state)) return;
  PGconn* conn = ConnectRaw();
  PQclear(PQprepare(conn, "u", "update CARQUIVO set ARQ_STATUS = $1 where ISN = $2", 2, nullptr));
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kUpdatesPerIteration; ++i, ++n) {
      std::string key = std::to_string(KeyOf(n));
      const char* vals[2] = {n % 2 ? "2" : "1", key.c_str()};
      PGresult* r = PQexecPrepared(conn, "u", 2, vals, nullptr, nullptr, 0);
      if (PQresultStatus(r) != PGRES_COMMAND_OK || std::string(PQcmdTuples(r)) != "1") {
        state.SkipWithError("update failed");
      }
      PQclear(r);
    }
  }
  PQfinish(conn);
  state.SetItemsProcessed(state.iterations() * kUpdatesPerIteration);
}

void BM_PostgreSQL_FullScan_Layer(benchmark::State& state) {
  if (!NeedPg(state)) return;
  Connection c(Pg().ado);
  c.Open(Pg().user, Pg().password);
  ScanWithLayer(state, c);
}

void BM_PostgreSQL_FullScan_Raw(benchmark::State& state) {
  if (!NeedPg(state)) return;
  PGconn* conn = ConnectRaw();
  auto scan = [&] {
    PGresult* r =
        PQexecParams(conn, "select * from CARQUIVO", 0, nullptr, nullptr, nullptr, nullptr, 0);
    int nf = PQnfields(r);
    int nr = PQntuples(r);
    std::size_t bytes = 0;
    for (int row = 0; row < nr; ++row) {
      for (int i = 0; i < nf; ++i) {
        if (PQgetisnull(r, row, i)) continue;
        const char* p = PQgetvalue(r, row, i);
        auto len = static_cast<std::size_t>(PQgetlength(r, row, i));
        switch (PQftype(r, i)) {
          case 20:
          case 21:
          case 23: {
            long long v = std::strtoll(p, nullptr, 10);
            benchmark::DoNotOptimize(v);
            break;
          }
          case 1114: {
            auto d = platform::db::IsoTextToDateTime(std::string_view(p, len));
            benchmark::DoNotOptimize(d);
            break;
          }
          default: {
            std::string s(p, len);
            bytes += s.size();
            benchmark::DoNotOptimize(s);
          }
        }
      }
    }
    PQclear(r);
    benchmark::DoNotOptimize(bytes);
    return nr;
  };
  scan();  // warm-up, untimed, as on the layer's side
  for (auto _ : state) {
    if (scan() != kRows) state.SkipWithError("wrong row count");
  }
  PQfinish(conn);
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_SQLite_KeyedUpdate_Raw)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SQLite_KeyedUpdate_Layer)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SQLite_FullScan_Raw)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SQLite_FullScan_Layer)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PostgreSQL_KeyedUpdate_Raw)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PostgreSQL_KeyedUpdate_Layer)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PostgreSQL_FullScan_Raw)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PostgreSQL_FullScan_Layer)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
