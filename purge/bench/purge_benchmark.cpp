// A forced purge run of the real program against the same statements replayed through the raw
// driver API, on generated installations of 10,000, 100,000 and 1,000,000 file rows, on SQLite and
// on PostgreSQL (PAVRIX_TEST_PG, a libpq connection string; skipped without it).
//
// Each installation: 8 contexts with one rule each; 1% of the file rows old enough to be marked,
// one in five of those sharing its data file with a young row; a relation per file row, protocol
// and additional-information rows for one row in ten, excluded rows (with relations) for one in
// ten, a tenth of them past their grace periods, connection rows for one in ten, users and groups.
//
// Identical copies of each: the first is purged with the statement trace on (see
// platform/db/statement_trace.h); then, for each repetition, one copy is purged for the timing and
// another receives the traced statements raw (on SQLite also a third, through the sqlite3 command
// line: each value written into its statement, the command's start counted). The run's time is the
// program's whole life (start, ini and logs, files, database), each timing begun with the disk's
// write-back done. Every copy must end with the same row counts, and the plan of every distinct
// statement is read: a table scan without an index is printed.
//
// Then the record pass alone, on each back end: installations whose only work is N excluded rows
// past both grace periods (each with a relation, a protocol row and its data file), one forced run
// beside the plain reference on a copy, the same deletes by key in one transaction (in the sqlite3
// command line, or as one text through libpq) and the files removed by rm; with the peak memory
// of the run.
//
//   purge_benchmark [--smoke] [--sizes=N,N,...] [--repeat=N] [--plans] [--profile] [--keep]
//     [--excluded=N,N,...]
//     --smoke   one installation of 2,000 rows per back end, one run (for CI); the record pass
//               over 2,000 excluded rows
//     --excluded the record pass's sizes (2,000, 20,000 and 100,000)
//     --repeat  timed runs and raw replays per size (3), each on its own copy; medians shown
//     --plans   print the plan of every distinct statement, not only the table scans
//     --profile print the statements of the raw replay that took longest
//     --keep    leave the installations (after their runs) and their logs
//     --run-under=CMD  start the first timed run under CMD (blank-separated words, e.g.
//               "valgrind --tool=callgrind"), to profile it; its time is then not the program's
#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/core/clock.h"
#include "platform/db/connection.h"
#include "platform/db/query.h"
#include "platform/os/ini.h"
#include "purge/excluded_area.h"
#include "purge/schema/server_tables.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::db::Connection;
using platform::db::Query;
using platform::db::Value;
using Clock = std::chrono::steady_clock;

constexpr int kContexts = 8;
constexpr double kExcludedEntryDays = 500;
const char* const kCountedTables[] = {"CARQUIVO", "CARQEXCL", "CUSRARQU", "CUSRARQX",
                                      "PROTDAD",  "CINFCARQ", "CCONEXOE", "CESTATIS"};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Elapsed time, and the processor time (user and system) spent in it.
struct Timed {
  double wall = 0, cpu = 0;
  long peak_kib = 0;  // the process's peak resident memory, when it ran as a child
};

double CpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double OwnCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return CpuSeconds(u);
}

// ---- The back ends

struct PgServer {
  std::string conninfo, ado, user, password;
};

std::optional<PgServer> PgFromEnvironment() {
  const char* v = std::getenv("PAVRIX_TEST_PG");
  if (v == nullptr || *v == '\0') return std::nullopt;
  PgServer pg{v, "Provider=PostgreSQL", "", ""};
  std::istringstream in(pg.conninfo);
  for (std::string pair; in >> pair;) {
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = pair.substr(0, eq), val = pair.substr(eq + 1);
    if (k == "host") pg.ado += ";Host=\"" + val + "\"";
    if (k == "port") pg.ado += ";Port=" + val;
    if (k == "dbname") pg.ado += ";Initial Catalog=\"" + val + "\"";
    if (k == "user") pg.user = val;
    if (k == "password") pg.password = val;
  }
  return pg;
}

// Where one copy of an installation keeps its database.
struct Target {
  const PgServer* pg = nullptr;  // null: SQLite
  std::string sqlite_file;
  std::string schema;

  std::string Ado() const {
    if (pg == nullptr) return "Provider=SQLite;Data Source=" + sqlite_file;
    return pg->ado + ";Search Path=" + schema;
  }
  std::unique_ptr<Connection> Open(bool create = false) const {
    auto c = std::make_unique<Connection>(create && pg == nullptr ? Ado() + ";Create=True" : Ado());
    if (pg == nullptr) {
      c->Open();
    } else {
      c->Open(pg->user, pg->password);
    }
    return c;
  }
};

std::int64_t Exec(Connection& c, const std::string& sql,
                  std::initializer_list<std::pair<const char*, Value>> params = {}) {
  Query q(c);
  q.SetSql(sql);
  for (const auto& [name, value] : params) q.SetParam(name, value);
  return q.ExecSql();
}

// ---- The installation

// The system row, naming the data folder.
template <typename Ts>
void InsertSystemRow(Connection& c, const std::string& data, platform::TDateTime now, Ts ts) {
  Exec(c,
       "insert into CSISTEMA (ISN, SIS_CONTEXTOPADRAO, SIS_DATAINSTALACAO, SIS_PORTATCP, "
       "SIS_CONMAXLIM1, SIS_CONMAXLIM2, SIS_INTERVENXUGAR, SIS_TIMEOUTTRANSF, SIS_TEMPOSEMTRANS, "
       "SIS_TEMPOPRIMTRANS, SIS_GERARTABELACON, SIS_GERARTABARQEXC, SIS_GERARTABESTATIS, "
       "SIS_DIRETORIOARQUIVOS, SIS_DIRPROTGABARITOS, SIS_DIRPROTDADOS, SIS_DIRMODELOSRECIBOS, "
       "SIS_EXPURGOATIVO, SIS_HORARIOEXPURGO, SIS_PERIODOEXPURGO, SIS_DIAEXPURGO) values (1, "
       "'CTX1', " +
           ts("Inst") +
           ", '50000', 10, 20, 5, 30, 60, 60, 1, 1, 1, :Dir, 'g', 'd', 'r', "
           "1, " +
           ts("Hora") + ", 0, 3)",
       {{"Inst", Value::DateTime(now - 900)},
        {"Dir", Value(data)},
        {"Hora", Value::DateTime(platform::EncodeDateTime({1899, 12, 30, 3, 30, 0, 0}))}});
}

// Fills the tables of an empty schema with an installation of `rows` file rows; `data` is the
// data folder, where the data file of every row old enough to be purged is written.
void FillDatabase(const Target& t, long rows, const std::string& data, platform::TDateTime now) {
  std::unique_ptr<Connection> c = t.Open(true);
  const bool pg = t.pg != nullptr;
  purge::CreateServerTables(*c);
  if (!pg) Exec(*c, "BEGIN");
  // A series 1..n as the source of an insert.
  auto series = [&](long n, const std::string& insert, const std::string& select) {
    const std::string N = std::to_string(n);
    if (pg) return insert + " " + select + " from generate_series(1, " + N + ") as s(i)";
    return "with recursive s(i) as (select 1 union all select i + 1 from s where i < " + N + ") " +
           insert + " " + select + " from s";
  };
  auto ts = [&](const char* name) {
    return pg ? std::string("cast(:") + name + " as timestamp)" : std::string(":") + name;
  };
  const std::string ctx = "'CTX' || (i % " + std::to_string(kContexts) + " + 1)";
  // One old row in 100; the row after one old row in 500 names the same data file.
  const std::string n = "(case when i % 500 = 1 then i - 1 else i end)";
  Exec(*c,
       series(rows,
              "insert into CARQUIVO (ISN, CONTEXTO, ARQ_STATUS, ARQ_NOMEARQUIVO, ARQ_USER, "
              "ARQ_DATAENTRADA, ARQ_DATARECUP, ARQ_NOMEORIGINAL, ARQ_DESTINATARIO, ARQ_TAMANHO, "
              "ARQ_TAMCOMPACTADO, ARQ_NUMCONTROLE, ARQ_CHECKSUM, ARQ_CRC32, ARQ_ESTACAO, "
              "ARQ_OPERADOR)",
              "select i, " + ctx + ", '1', 'd' || (" + n + " / 1000) || '\\f' || " + n +
                  " || '.dat', 'u' || (i % 50), case when i % 100 = 0 then " + ts("Old") +
                  " else " + ts("Young") +
                  " end, case when i % 3 = 0 then case when i % 100 = 0 "
                  "then " +
                  ts("Old") + " else " + ts("Young") +
                  " end end, 'nota' || i || "
                  "'.txt', 'v' || (i % 50), 1000 + i % 1000, 500, i, i, i, 'est1', 'op1'"),
       {{"Old", Value::DateTime(now - 400)}, {"Young", Value::DateTime(now - 10)}});
  Exec(*c, series(rows,
                  "insert into CUSRARQU (ISN, CONTEXTO, PAR_PROJUSER, PAR_ARQUSER, PAR_LIBERADO, "
                  "PAR_ISNARQ)",
                  "select i, " + ctx + ", 'u' || (i % 50), 'u', 1, i"));
  const long stars = std::max(1L, rows / 1000);
  Exec(*c, series(stars, "insert into CUSRARQU (ISN, CONTEXTO, PAR_ISNARQ)",
                  "select " + std::to_string(rows) + " + i, '*', 0"));
  const long tenth = rows / 10;
  Exec(*c,
       series(tenth, "insert into PROTDAD (ISN, CONTEXTO, PTD_ISNARQ, PTD_DADOS)",
              "select i, 'CTX' || (10 * i % " + std::to_string(kContexts) + " + 1), 10 * i, 'x'"));
  Exec(*c, series(stars, "insert into PROTDAD (ISN, CONTEXTO, PTD_ISNARQ)",
                  "select " + std::to_string(tenth) + " + i, '*', 0"));
  Exec(*c, series(tenth, "insert into CINFCARQ (ISN, ARQ_ISN, ICA_NOME)", "select i, 10 * i, 'n'"));
  const std::string R = std::to_string(rows);
  Exec(*c,
       series(tenth,
              "insert into CARQEXCL (ISN, CONTEXTO, ARX_USER, ARX_DATAENTRADA, ARX_DATAEXCLUSAO, "
              "ARX_TAMCOMPACTADO)",
              "select " + R + " + i, " + ctx + ", 'u', " + ts("Entered") +
                  ", case when i % 100 = 0 then " + ts("Past") + " else " + ts("Recent") +
                  " end, 10"),
       {{"Entered", Value::DateTime(now - kExcludedEntryDays)},
        {"Past", Value::DateTime(now - 100)},
        {"Recent", Value::DateTime(now - 5)}});
  Exec(*c, series(tenth / 100, "insert into CUSRARQX (ISN, CONTEXTO, PAR_PROJUSER, PAR_ISNARQ)",
                  "select 2 * " + R + " + i, 'CTX' || (100 * i % " + std::to_string(kContexts) +
                      " + 1), 'x', " + R + " + 100 * i"));
  Exec(*c,
       series(tenth, "insert into CCONEXOE (ISN, CONTEXTO, CON_ATIVA, CON_INICIO, CON_FIM)",
              "select i, " + ctx + ", i % 2, " + ts("Past") + ", case when i % 10 = 0 then " +
                  ts("Past") + " else " + ts("Recent") + " end"),
       {{"Past", Value::DateTime(now - 100)}, {"Recent", Value::DateTime(now - 1)}});
  Exec(*c, series(std::max(1L, rows / 100), "insert into CUSUARIO (ISN, CONTEXTO, PRO_USER)",
                  "select i, " + ctx + ", 'u' || i"));
  Exec(*c, series(5 * kContexts, "insert into CGRUPOS (ISN, CONTEXTO, GRU_NOME, GRU_PUBLICO)",
                  "select i, " + ctx + ", 'g' || i, 1"));
  for (int k = 1; k <= kContexts; ++k) {
    const std::string C = "'CTX" + std::to_string(k) + "'";
    Exec(*c,
         "insert into CEXPURGO (ISN, CONTEXTO, EXP_DESCRICAO, EXP_NOMEARQUIVO, EXP_REMETENTE, "
         "EXP_DESTINATARIO, EXP_TIPODESTINATARIO, EXP_DIASAPOSENTRADASERX, "
         "EXP_DIASAPOSENTRADANAORX, EXP_DIASAPOSRECEBIDODONO) values (" +
             std::to_string(k) + ", " + C + ", 'regra', '', '', '', 0, 30, 30, 30)");
    Exec(*c,
         "insert into CCONTEXT (ISN, CONTEXTO, CTX_DIASGUARDCONEXOES, CTX_DIASGUARDARQEXCL, "
         "CTX_DIASGUARDREGEXCL) values (" +
             std::to_string(k) + ", " + C + ", 30, 30, 60)");
  }
  InsertSystemRow(*c, data, now, ts);
  if (!pg) Exec(*c, "COMMIT");
  if (pg) Exec(*c, "ANALYZE");
  c->Close();
}

// The data files of the rows old enough to be purged, and of the excluded rows past their grace.
void WriteDataFiles(long rows, const std::string& data, platform::TDateTime now) {
  const std::string D = data + "/";
  auto write = [&](const std::string& rel, long i) {
    const fs::path p = purge::DataPath(D, rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "conteudo " << i;
  };
  for (long i = 100; i <= rows; i += 100) {
    // Appended, not concatenated: GCC 12 at -O2 takes "x" + to_string for overlapping copies.
    std::string rel = "d";
    rel += std::to_string(i / 1000);
    rel += "\\f";
    rel += std::to_string(i);
    rel += ".dat";
    write(rel, i);
  }
  const std::string excluded = "EXCLUIDOS\\" + purge::ExcludedDateFolder(now - kExcludedEntryDays);
  for (long i = 100; i <= rows / 10; i += 100) write(excluded + purge::Hex8(rows + i) + ".dat", i);
}

void Ini(const std::string& ini, const std::string& s, const std::string& k, const std::string& v) {
  const platform::Status st = platform::IniWriteString(ini, s, k, v);
  if (!st.ok()) throw std::runtime_error("ini " + ini + ": " + st.message());
}

// An installation folder: the program, its server ini, the data folder and logs.
void WriteFolder(const std::string& dir, const Target& t) {
  fs::create_directories(dir + "/dados");
  fs::create_directories(dir + "/logs");
  fs::create_directories(dir + "/tmp");
  fs::copy_file(PAVRIX_EX_PATH, dir + "/PavrixEx", fs::copy_options::overwrite_existing);
  const std::string ini = dir + "/PAVRIXSR.INI";
  Ini(ini, "DataBase", "ConnectionString", t.Ado());
  if (t.pg != nullptr) {
    Ini(ini, "DataBase", "UserName", t.pg->user);
    Ini(ini, "DataBase", "Password", t.pg->password);
  }
  Ini(ini, "ARQUIVOS", "Caminho", dir + "/dados");
  Ini(ini, "LOGS", "LogEventos", "SIM");
  Ini(ini, "LOGS", "LogErros", "SIM");
  Ini(ini, "LOGS", "ArqEventos", dir + "/logs/Eventos.log");
  Ini(ini, "LOGS", "ArqErros", dir + "/logs/Erros.log");
  Ini(ini, "Trabalho", "DiretorioTemporario", dir + "/tmp");
  Ini(ini, "Conexoes", "GravarTabela", "SIM");
}

// ---- The program's run

// Runs argv with stdin from `in` and stdout and stderr into `out`; its time from start to end.
Timed RunAndWait(std::vector<std::string> words, char** envp, const std::string& in,
                 const std::string& out) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string exe = words.front();
  // Forked, not spawned: a child that shares this process's memory until its exec is charged
  // this process's peak, and the peak shown would be the benchmark's own.
  const Clock::time_point start = Clock::now();
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    const int fd_in = ::open(in.c_str(), O_RDONLY);
    const int fd_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd_in >= 0 && fd_out >= 0 && ::dup2(fd_in, 0) == 0 && ::dup2(fd_out, 1) == 1 &&
        ::dup2(fd_out, 2) == 2) {
      ::execvpe(exe.c_str(), argv.data(), envp);
    }
    const int err = errno;
    (void)!::write(ready[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(ready[1]);
  int err = 0;
  const bool failed = ::read(ready[0], &err, sizeof err) == static_cast<ssize_t>(sizeof err);
  ::close(ready[0]);
  int status = 0;
  rusage used{};
  while (wait4(pid, &status, 0, &used) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4: " + std::string(std::strerror(errno)));
  }
  const double elapsed = Seconds(Clock::now() - start);
  if (failed) throw std::runtime_error("cannot start " + exe + ": " + std::strerror(err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(exe + " failed (status " + std::to_string(status) + "); see " + out);
  }
  return {elapsed, CpuSeconds(used), used.ru_maxrss};
}

Timed RunProgram(const std::string& dir, const std::string& trace,
                 const std::vector<std::string>& under = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (v.rfind("PAVRIX_DB_TRACE_FILE=", 0) == 0 || v.rfind("PAVRIX_PLATFORM_DIR=", 0) == 0 ||
        v.rfind("PAVRIX_EVENTLOG_FILE=", 0) == 0) {
      continue;
    }
    env_text.push_back(v);
  }
  env_text.push_back("PAVRIX_PLATFORM_DIR=" + dir + "/platform");
  env_text.push_back("PAVRIX_EVENTLOG_FILE=" + dir + "/logs/eventlog.txt");
  if (!trace.empty()) env_text.push_back("PAVRIX_DB_TRACE_FILE=" + trace);
  std::vector<char*> envp;
  for (std::string& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = under;
  words.push_back(dir + "/PavrixEx");
  words.push_back("/FORCE");
  return RunAndWait(std::move(words), envp.data(), "/dev/null", dir + "/logs/stdout.txt");
}

// ---- The trace and its raw replay

struct Statement {
  bool open = false;  // opened for its rows
  int max_records = 0;
  std::string sql;
  std::vector<std::pair<char, std::string>> values;  // kind, text
};

std::vector<Statement> ReadTrace(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("no statement trace at " + path +
                             ": the program must be built with -DPAVRIX_DB_TRACE=ON");
  }
  auto read_bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    in.get();  // the line end after it
    return s;
  };
  std::vector<Statement> out;
  for (char call; in >> call;) {
    Statement s;
    std::size_t count = 0, bytes = 0;
    in >> s.max_records >> count >> bytes;
    in.get();
    s.open = call == 'O';
    s.sql = read_bytes(bytes);
    for (std::size_t i = 0; i < count; ++i) {
      char kind = 0;
      std::size_t n = 0;
      in >> kind >> n;
      in.get();
      s.values.emplace_back(kind, read_bytes(n));
    }
    if (!in) throw std::runtime_error("statement trace " + path + " is cut short");
    out.push_back(std::move(s));
  }
  return out;
}

// A statement opened with a row limit as a LIMIT: what the layer sends to PostgreSQL, and how the
// command-line replay stops where the driver stops reading.
std::string WithRowLimit(const Statement& s) {
  std::string lead;
  for (char ch : s.sql.substr(0, 6)) lead += static_cast<char>(std::tolower(ch));
  if (!s.open || s.max_records <= 0 || lead != "select") return s.sql;
  std::string body = s.sql;
  while (!body.empty() &&
         (body.back() == ';' || std::isspace(static_cast<unsigned char>(body.back()))))
    body.pop_back();
  return "SELECT * FROM (" + body + "\n) pvx_limited LIMIT " + std::to_string(s.max_records);
}

class RawSqlite {
 public:
  explicit RawSqlite(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("sqlite3_open " + file + ": " + sqlite3_errmsg(db_));
    }
    sqlite3_busy_timeout(db_, 10000);
    Check(sqlite3_exec(db_, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr));
  }
  ~RawSqlite() {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }
  void Run(const Statement& s) {
    sqlite3_stmt* st = Prepared(s.sql);
    for (std::size_t i = 0; i < s.values.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      const auto& [kind, text] = s.values[i];
      switch (kind) {
        case 'N':
          sqlite3_bind_null(st, at);
          break;
        case 'I':
        case 'B':
          sqlite3_bind_int64(st, at, std::stoll(text));
          break;
        case 'F':
          sqlite3_bind_double(st, at, std::stod(text));
          break;
        default:
          sqlite3_bind_text(st, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      }
    }
    int rows = 0, rc;
    while ((s.max_records <= 0 || rows < s.max_records) && (rc = sqlite3_step(st)) == SQLITE_ROW) {
      ++rows;
      const int n = sqlite3_column_count(st);
      for (int c = 0; c < n; ++c) sink_ += sqlite3_column_bytes(st, c);  // reads every value
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  std::string Plan(const Statement& s) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "EXPLAIN QUERY PLAN " + s.sql;
    Check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr));
    std::string plan;
    while (sqlite3_step(st) == SQLITE_ROW) {
      plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
      plan += "\n";
    }
    sqlite3_finalize(st);
    return plan;
  }
  std::int64_t Count(const std::string& table) {
    sqlite3_stmt* st = Prepared("select count(*) from " + table);
    sqlite3_step(st);
    const std::int64_t n = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    return n;
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
      throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_));
    }
  }
  sqlite3_stmt* Prepared(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr));
    return cache_.emplace(sql, st).first->second;
  }

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  long long sink_ = 0;
};

class RawPostgres {
 public:
  RawPostgres(const PgServer& pg, const std::string& schema) {
    const std::string conninfo = pg.conninfo + " options='-c search_path=" + schema + "'";
    conn_ = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) {
      const std::string msg = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw std::runtime_error("PostgreSQL: " + msg);
    }
  }
  ~RawPostgres() { PQfinish(conn_); }
  void Run(const Statement& s) {
    const std::string sql = WithRowLimit(s);
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
      const std::string name = "raw_" + std::to_string(prepared_.size() + 1);
      Check(
          PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(s.values.size()), nullptr));
      it = prepared_.emplace(sql, name).first;
    }
    std::vector<const char*> params;
    for (const auto& [kind, text] : s.values)
      params.push_back(kind == 'N' ? nullptr : text.c_str());
    PGresult* r = PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(params.size()),
                                 params.data(), nullptr, nullptr, 0);
    const int rows = PQntuples(r), cols = PQnfields(r);
    for (int i = 0; i < rows; ++i) {
      for (int c = 0; c < cols; ++c) sink_ += PQgetlength(r, i, c);
    }
    Check(r);
  }
  std::string Plan(const Statement& s) {
    std::vector<const char*> params;
    for (const auto& [kind, text] : s.values)
      params.push_back(kind == 'N' ? nullptr : text.c_str());
    PGresult* r =
        PQexecParams(conn_, ("EXPLAIN " + WithRowLimit(s)).c_str(), static_cast<int>(params.size()),
                     nullptr, params.data(), nullptr, nullptr, 0);
    std::string plan;
    for (int i = 0; i < PQntuples(r); ++i) plan += std::string(PQgetvalue(r, i, 0)) + "\n";
    Check(r);
    return plan;
  }
  void Exec(const std::string& sql) { Check(PQexec(conn_, sql.c_str())); }
  std::int64_t Count(const std::string& table) {
    PGresult* r = PQexec(conn_, ("select count(*) from " + table).c_str());
    const std::int64_t n = PQntuples(r) == 1 ? std::stoll(PQgetvalue(r, 0, 0)) : -1;
    Check(r);
    return n;
  }

 private:
  void Check(PGresult* r) {
    const ExecStatusType st = PQresultStatus(r);
    const std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      throw std::runtime_error("PostgreSQL: " + msg);
    }
  }

  PGconn* conn_ = nullptr;
  std::unordered_map<std::string, std::string> prepared_;
  long long sink_ = 0;
};

// The statements on a connection of their own, opened and closed in the time as the program's
// are (closing a SQLite database ends with a checkpoint of its write-ahead log).
// The statements as one script for the sqlite3 command line: each value written into its
// statement as a literal, a row limit as LIMIT.
std::string SqliteLiteral(const std::pair<char, std::string>& value) {
  const auto& [kind, text] = value;
  switch (kind) {
    case 'N':
      return "NULL";
    case 'I':
    case 'B':
    case 'F':
      return text;
    default: {
      std::string quoted = "'";
      for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      return quoted + "'";
    }
  }
}

std::string SqliteScript(const std::vector<Statement>& statements) {
  std::string script = "PRAGMA case_sensitive_like = ON;\n";
  for (const Statement& s : statements) {
    std::string sql = WithRowLimit(s);
    while (!sql.empty() &&
           (sql.back() == ';' || std::isspace(static_cast<unsigned char>(sql.back()))))
      sql.pop_back();
    std::size_t next = 0;  // the value of a bare "?"; "?N" names value N
    char quote = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
      const char c = sql[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '?') {
        std::size_t n = 0, end = i + 1;
        while (end < sql.size() && std::isdigit(static_cast<unsigned char>(sql[end]))) {
          n = n * 10 + static_cast<std::size_t>(sql[end++] - '0');
        }
        const std::size_t at = end > i + 1 ? n - 1 : next++;
        if (at >= s.values.size()) throw std::runtime_error("statement with unbound ?: " + sql);
        script += SqliteLiteral(s.values[at]);
        i = end - 1;
        continue;
      }
      script += c;
    }
    script += ";\n";
  }
  return script;
}

// The statements replayed by the sqlite3 command line (its start included) on `file`.
Timed ReplayInCommandLine(const std::vector<Statement>& statements, const std::string& file) {
  const std::string script = file + ".replay.sql";
  std::ofstream(script, std::ios::binary) << SqliteScript(statements);
  std::string bail = "-bail", batch = "-batch";
  return RunAndWait({"sqlite3", bail, batch, file}, environ, script, file + ".replay.out");
}

template <typename Raw, typename... OpenArgs>
Timed Replay(const std::vector<Statement>& statements, bool profile, const OpenArgs&... open) {
  std::map<std::string, std::pair<int, double>> by_text;  // statement -> count, seconds
  const double cpu_start = OwnCpuSeconds();
  const Clock::time_point start = Clock::now();
  {
    Raw raw(open...);
    for (const Statement& s : statements) {
      const Clock::time_point one = Clock::now();
      raw.Run(s);
      if (!profile) continue;
      auto& [count, seconds] = by_text[s.sql];
      ++count;
      seconds += Seconds(Clock::now() - one);
    }
  }
  const Timed total{Seconds(Clock::now() - start), OwnCpuSeconds() - cpu_start};
  if (profile) {
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [sql, cs] : by_text) {
      std::string line = std::to_string(cs.first) + "x " + sql.substr(0, 110);
      std::replace(line.begin(), line.end(), '\n', ' ');
      order.emplace_back(cs.second, line);
    }
    std::sort(order.rbegin(), order.rend());
    std::cout << "  raw replay, the statements that took longest:\n";
    for (std::size_t i = 0; i < order.size() && i < 8; ++i) {
      std::printf("    %7.3f s  %s\n", order[i].first, order[i].second.c_str());
    }
  }
  return total;
}

// A plan line that reads a whole table without an index.
bool IsTableScan(const std::string& line, bool pg) {
  if (pg) return line.find("Seq Scan") != std::string::npos;
  const std::size_t at = line.find("SCAN ");
  return at != std::string::npos && line.find(" USING ") == std::string::npos;
}

template <typename Raw>
int ReportPlans(Raw& raw, const std::vector<Statement>& statements, bool pg, bool print_all) {
  std::set<std::string> seen;
  int scans = 0;
  for (const Statement& s : statements) {
    if (!seen.insert(s.sql).second) continue;
    const std::string plan = raw.Plan(s);
    bool scan = false;
    std::istringstream lines(plan);
    for (std::string line; std::getline(lines, line);) scan |= IsTableScan(line, pg);
    scans += scan ? 1 : 0;
    if (!scan && !print_all) continue;
    std::cout << (scan ? "  TABLE SCAN: " : "  index: ") << s.sql << "\n";
    std::istringstream again(plan);
    for (std::string line; std::getline(again, line);) std::cout << "      " << line << "\n";
  }
  std::cout << "  " << seen.size() << " distinct statements, " << scans << " with a table scan\n";
  return scans;
}

// ---- One size on one back end

struct Options {
  std::vector<long> sizes = {10000, 100000, 1000000};
  std::vector<long> excluded = {2000, 20000, 100000};  // the record pass's installations
  int repeat = 3;  // timed runs and raw replays, each on a copy of its own; the median is shown
  bool print_plans = false;
  bool profile = false;  // the raw replay's slowest statements
  bool keep = false;     // leaves the installations (after their runs) for a look at their logs
  std::vector<std::string> run_under;  // the first timed run's wrapper (a profiler)
};

// The median of the elapsed times, with the processor time of that same timing.
Timed Median(std::vector<Timed> v) {
  std::sort(v.begin(), v.end(), [](const Timed& a, const Timed& b) { return a.wall < b.wall; });
  return v[v.size() / 2];
}

void RunSize(const std::string& root, const PgServer* pg, long rows, const Options& opt) {
  const std::string label = std::string(pg ? "postgresql" : "sqlite") + "-" + std::to_string(rows);
  std::vector<std::string> copies = {"traced"};
  for (int r = 1; r <= opt.repeat; ++r) {
    copies.push_back("timed" + std::to_string(r));
    copies.push_back("raw" + std::to_string(r));
    if (pg == nullptr) copies.push_back("cli" + std::to_string(r));
  }
  auto folder = [&](const std::string& copy) { return root + "/" + label + "-" + copy; };
  std::map<std::string, Target> targets;
  const Clock::time_point build_start = Clock::now();
  // One moment for every copy, so that they hold the same rows and files.
  const platform::TDateTime now = platform::SystemClock().Now();
  for (const std::string& copy : copies) {
    const std::string dir = folder(copy);
    Target t;
    t.pg = pg;
    t.sqlite_file = dir + "/server.db";
    t.schema = "bench_" + std::to_string(::getpid()) + "_" + std::to_string(rows) + "_" + copy;
    fs::create_directories(dir);
    if (pg == nullptr && copy != copies.front()) {
      // The same database and data files, copied; the system table names this copy's folder.
      fs::copy(folder(copies.front()) + "/dados", dir + "/dados", fs::copy_options::recursive);
      fs::copy_file(folder(copies.front()) + "/server.db", t.sqlite_file);
      std::unique_ptr<Connection> c = t.Open();
      Exec(*c, "update CSISTEMA set SIS_DIRETORIOARQUIVOS = :Dir",
           {{"Dir", Value(dir + "/dados")}});
    } else {
      if (pg != nullptr) {
        Connection admin(pg->ado);
        admin.Open(pg->user, pg->password);
        Exec(admin, "drop schema if exists " + t.schema + " cascade");
        Exec(admin, "create schema " + t.schema);
      }
      WriteDataFiles(rows, dir + "/dados", now);
      FillDatabase(t, rows, dir + "/dados", now);
    }
    WriteFolder(dir, t);
    targets[copy] = t;
  }
  const double build = Seconds(Clock::now() - build_start);

  const std::string trace = folder("traced") + "/statements.trace";
  (void)RunProgram(folder("traced"), trace);
  const std::vector<Statement> statements = ReadTrace(trace);

  std::vector<Timed> runs, raws, clis;
  std::map<std::string, std::map<std::string, std::int64_t>> counts;  // copy -> table -> rows
  auto count_all = [&](auto& db, const std::string& copy) {
    for (const char* table : kCountedTables) counts[copy][table] = db.Count(table);
  };
  for (int r = 1; r <= opt.repeat; ++r) {
    const std::string timed = "timed" + std::to_string(r), raw = "raw" + std::to_string(r);
    // Each timing starts with nothing left to write back: the copies just made would otherwise
    // be flushed during the first one, and slow its every flush.
    ::sync();
    runs.push_back(
        RunProgram(folder(timed), "", r == 1 ? opt.run_under : std::vector<std::string>{}));
    ::sync();
    if (pg == nullptr) {
      raws.push_back(
          Replay<RawSqlite>(statements, opt.profile && r == 1, targets[raw].sqlite_file));
      RawSqlite replayed(targets[raw].sqlite_file);
      count_all(replayed, raw);
      const std::string cli = "cli" + std::to_string(r);
      ::sync();
      clis.push_back(ReplayInCommandLine(statements, targets[cli].sqlite_file));
      RawSqlite by_cli(targets[cli].sqlite_file);
      count_all(by_cli, cli);
      RawSqlite after(targets[timed].sqlite_file);
      count_all(after, timed);
    } else {
      raws.push_back(
          Replay<RawPostgres>(statements, opt.profile && r == 1, *pg, targets[raw].schema));
      RawPostgres replayed(*pg, targets[raw].schema);
      count_all(replayed, raw);
      RawPostgres after(*pg, targets[timed].schema);
      count_all(after, timed);
    }
  }
  if (counts["timed1"]["CARQUIVO"] >= rows) {
    throw std::runtime_error(label + ": the run purged nothing; see " + folder("timed1") + "/logs");
  }
  for (const auto& [copy, tables] : counts) {
    if (tables == counts["timed1"]) continue;
    std::ostringstream what;
    for (const auto& [table, n] : tables)
      what << " " << table << " " << n << "/" << counts["timed1"][table];
    throw std::runtime_error(label + ": " + copy +
                             " left other row counts than timed1:" + what.str());
  }

  std::cout << label << (pg ? ": plans (sequential scans priced out)\n" : ": plans\n");
  if (pg == nullptr) {
    RawSqlite db(targets["timed1"].sqlite_file);
    (void)ReportPlans(db, statements, false, opt.print_plans);
  } else {
    RawPostgres db(*pg, targets["timed1"].schema);
    db.Exec("SET enable_seqscan = off");
    (void)ReportPlans(db, statements, true, opt.print_plans);
  }

  const Timed run = Median(runs), raw = Median(raws);
  char line[512];
  std::snprintf(line, sizeof line,
                "%-18s %6zu statements  run %6.3f s (cpu %5.3f)  raw %6.3f s (cpu %5.3f)  ratio "
                "%5.2f  [median of %d; built in %.1f s; %lld file rows left]\n",
                label.c_str(), statements.size(), run.wall, run.cpu, raw.wall, raw.cpu,
                run.wall / raw.wall, opt.repeat, build,
                static_cast<long long>(counts["timed1"]["CARQUIVO"]));
  std::cout << line << std::flush;
  if (!clis.empty()) {
    const Timed cli = Median(clis);
    std::snprintf(line, sizeof line,
                  "%-18s %6zu statements  run %6.3f s (cpu %5.3f)  sqlite3 command line %6.3f s "
                  "(cpu %5.3f)  ratio %5.2f\n",
                  label.c_str(), statements.size(), run.wall, run.cpu, cli.wall, cli.cpu,
                  run.wall / cli.wall);
    std::cout << line << std::flush;
  }

  if (opt.keep) return;
  if (pg != nullptr) {
    Connection admin(pg->ado);
    admin.Open(pg->user, pg->password);
    for (const auto& [copy, t] : targets) {
      Exec(admin, "drop schema if exists " + t.schema + " cascade");
    }
  }
  for (const std::string& copy : copies) fs::remove_all(folder(copy));
}

// ---- The record pass alone

// An installation whose purge has only the record pass to do: `rows` excluded rows past both
// grace periods, each with its relation, protocol row and data file; the data pass has reached
// today, so that its files are the record pass's to delete. The files' paths go to `files`.
void FillExcluded(const Target& t, long rows, const std::string& data, platform::TDateTime now,
                  const std::string& files) {
  std::unique_ptr<Connection> c = t.Open(true);
  const bool pg = t.pg != nullptr;
  purge::CreateServerTables(*c);
  if (!pg) Exec(*c, "BEGIN");
  auto series = [&](const std::string& insert, const std::string& select) {
    const std::string N = std::to_string(rows);
    if (pg) return insert + " " + select + " from generate_series(1, " + N + ") as s(i)";
    return "with recursive s(i) as (select 1 union all select i + 1 from s where i < " + N + ") " +
           insert + " " + select + " from s";
  };
  auto ts = [&](const char* name) {
    return pg ? std::string("cast(:") + name + " as timestamp)" : std::string(":") + name;
  };
  Exec(*c,
       series("insert into CARQEXCL (ISN, CONTEXTO, ARX_USER, ARX_DATAENTRADA, "
              "ARX_DATAEXCLUSAO, ARX_TAMCOMPACTADO)",
              "select i, 'CTX1', 'u', " + ts("Entered") + ", " + ts("Past") + ", 10"),
       {{"Entered", Value::DateTime(now - kExcludedEntryDays)},
        {"Past", Value::DateTime(now - 100)}});
  Exec(*c, series("insert into CUSRARQX (ISN, CONTEXTO, PAR_PROJUSER, PAR_ISNARQ)",
                  "select i, 'CTX1', 'x', i"));
  Exec(*c, series("insert into PROTDAD (ISN, CONTEXTO, PTD_ISNARQ, PTD_DADOS)",
                  "select i, 'CTX1', -i, 'x'"));
  Exec(*c,
       "insert into CCONTEXT (ISN, CONTEXTO, CTX_DIASGUARDCONEXOES, CTX_DIASGUARDARQEXCL, "
       "CTX_DIASGUARDREGEXCL) values (1, 'CTX1', 30, 30, 60)");
  InsertSystemRow(*c, data, now, ts);
  if (!pg) Exec(*c, "COMMIT");
  if (pg) Exec(*c, "ANALYZE");
  c->Close();
  std::ofstream list(files);
  const std::string excluded = "EXCLUIDOS\\" + purge::ExcludedDateFolder(now - kExcludedEntryDays);
  for (long i = 1; i <= rows; ++i) {
    const fs::path p = purge::DataPath(data + "/", excluded + purge::Hex8(i) + ".dat");
    if (i == 1) fs::create_directories(p.parent_path());
    std::ofstream(p) << "conteudo " << i;
    list << p.string() << "\n";
  }
}

void RunRecordPass(const std::string& root, const PgServer* pg, long rows, const Options& opt) {
  const std::string label =
      std::string(pg ? "postgresql" : "sqlite") + "-record-pass-" + std::to_string(rows);
  const platform::TDateTime now = platform::SystemClock().Now();
  const Clock::time_point build_start = Clock::now();
  std::map<std::string, Target> targets;
  for (const char* copy : {"run", "plain"}) {
    const std::string dir = root + "/" + label + "-" + copy;
    Target t;
    t.pg = pg;
    t.sqlite_file = dir + "/server.db";
    t.schema =
        "bench_" + std::to_string(::getpid()) + "_record_" + std::to_string(rows) + "_" + copy;
    if (pg != nullptr) {
      Connection admin(pg->ado);
      admin.Open(pg->user, pg->password);
      Exec(admin, "drop schema if exists " + t.schema + " cascade");
      Exec(admin, "create schema " + t.schema);
    }
    fs::create_directories(dir + "/dados");
    FillExcluded(t, rows, dir + "/dados", now, dir + "/files.txt");
    WriteFolder(dir, t);
    // The data pass has reached tomorrow: it finds nothing.
    Ini(dir + "/PAVRIXSR.INI", "Expurgo", "DataMenorExpurgadaDados_CTX1",
        std::to_string(static_cast<long long>(now) + 1));
    targets[copy] = t;
  }
  const double build = Seconds(Clock::now() - build_start);
  const std::string run_dir = root + "/" + label + "-run";
  const std::string plain_dir = root + "/" + label + "-plain";
  ::sync();
  const Timed run = RunProgram(run_dir, "", opt.run_under);
  std::string script = "BEGIN;\n";
  for (long i = 1; i <= rows; ++i) {
    const std::string I = std::to_string(i);
    script += "delete from CUSRARQX where PAR_ISNARQ = " + I + ";\ndelete from PROTDAD where " +
              "PTD_ISNARQ = -" + I + ";\ndelete from CARQEXCL where ISN = " + I + ";\n";
  }
  script += "COMMIT;\n";
  std::ofstream(plain_dir + "/plain.sql", std::ios::binary) << script;

  ::sync();
  Timed shell;
  if (pg == nullptr) {
    std::string bail = "-bail", batch = "-batch";
    shell = RunAndWait({"sqlite3", bail, batch, targets["plain"].sqlite_file}, environ,
                       plain_dir + "/plain.sql", plain_dir + "/plain.out");
  } else {
    // One round trip: the statements as one text through libpq.
    RawPostgres raw(*pg, targets["plain"].schema);
    const Clock::time_point start = Clock::now();
    raw.Exec(script);
    shell.wall = Seconds(Clock::now() - start);
  }
  const Timed rm =
      RunAndWait({"xargs", "rm", "-f"}, environ, plain_dir + "/files.txt", plain_dir + "/rm.out");
  for (const auto& [copy, t] : targets) {
    const auto count = [&, &t = t](const char* table) {
      if (pg == nullptr) return RawSqlite(t.sqlite_file).Count(table);
      return RawPostgres(*pg, t.schema).Count(table);
    };
    for (const char* table : {"CARQEXCL", "CUSRARQX", "PROTDAD"}) {
      if (count(table) != 0) {
        throw std::runtime_error(label + ": " + copy + " left rows in " + table + "; see " + root +
                                 "/" + label + "-" + copy + "/logs");
      }
    }
  }
  const double plain = shell.wall + rm.wall;
  char line[512];
  std::snprintf(line, sizeof line,
                "%-30s run %6.3f s (cpu %5.3f, %6.1f us a row, peak %6.1f MiB)  plain %6.3f s "
                "(%s %5.3f, rm %5.3f)  ratio %5.2f  [built in %.1f s]\n",
                label.c_str(), run.wall, run.cpu, 1e6 * run.wall / static_cast<double>(rows),
                static_cast<double>(run.peak_kib) / 1024.0, plain, pg ? "libpq" : "sqlite3",
                shell.wall, rm.wall, run.wall / plain, build);
  std::cout << line << std::flush;
  if (!opt.keep) {
    if (pg != nullptr) {
      Connection admin(pg->ado);
      admin.Open(pg->user, pg->password);
      for (const auto& [copy, t] : targets)
        Exec(admin, "drop schema if exists " + t.schema + " cascade");
    }
    fs::remove_all(run_dir);
    fs::remove_all(plain_dir);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      opt.sizes = {2000};
      opt.excluded = {2000};
      opt.repeat = 1;
    } else if (a.rfind("--repeat=", 0) == 0) {
      opt.repeat = std::max(1, std::stoi(a.substr(9)));
    } else if (a == "--profile") {
      opt.profile = true;
    } else if (a == "--keep") {
      opt.keep = true;
    } else if (a.rfind("--run-under=", 0) == 0) {
      std::istringstream in(a.substr(12));
      for (std::string w; in >> w;) opt.run_under.push_back(w);
    } else if (a.rfind("--excluded=", 0) == 0) {
      opt.excluded.clear();
      std::istringstream in(a.substr(11));
      for (std::string n; std::getline(in, n, ',');) opt.excluded.push_back(std::stol(n));
    } else if (a == "--plans") {
      opt.print_plans = true;
    } else if (a.rfind("--sizes=", 0) == 0) {
      opt.sizes.clear();
      std::istringstream in(a.substr(8));
      for (std::string n; std::getline(in, n, ',');) opt.sizes.push_back(std::stol(n));
    } else {
      std::cerr << "usage: purge_benchmark [--smoke] [--sizes=N,N,...] [--repeat=N] [--plans] "
                   "[--profile] [--keep] [--run-under=CMD] [--excluded=N,...]\n";
      return 2;
    }
  }
  const std::optional<PgServer> pg = PgFromEnvironment();
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/purge-bench.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = pattern;
  int rc = 0;
  try {
    for (long rows : opt.sizes) RunSize(root, nullptr, rows, opt);
    for (long rows : opt.excluded) RunRecordPass(root, nullptr, rows, opt);
    if (!pg) {
      std::cout << "PostgreSQL: skipped, PAVRIX_TEST_PG names no server (tools/test.d/postgres.sh "
                   "starts one)\n";
    } else {
      for (long rows : opt.sizes) RunSize(root, &*pg, rows, opt);
      for (long rows : opt.excluded) RunRecordPass(root, &*pg, rows, opt);
    }
  } catch (const std::exception& e) {
    std::cerr << "purge benchmark: " << e.what() << "\n";
    rc = 1;
  }
  if (opt.keep) {
    std::cout << "installations kept in " << root << "\n";
  } else if (rc == 0) {
    fs::remove_all(root);
  }
  return rc;
}
