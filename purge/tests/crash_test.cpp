// Crash safety of a whole purge run, step by step: a forced run of the executor window (the start
// check and the purge run of "/FORCE"), in a child process, ends abruptly right before its N-th
// change (file-system change or data-changing statement, see platform/core/crash_point.h), for
// every N of a scenario; one rerun must then finish the work.
// After each crash: no data file is lost and every file row is still in place or excluded; after
// the rerun: the state equals that of an uninterrupted run, where every row reaches its data.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/core/crash_point.h"
#include "platform/core/text.h"
#include "platform/os/ini.h"
#include "platform/testing/testing.h"
#include "purge/excluded_area.h"
#include "purge/exec_window.h"
#include "purge/executor_state.h"
#include "purge/schema/server_tables.h"
#include "purge/tests/purge_fixture.h"
#include "shared/path_helpers.h"

namespace purge::testing {
namespace {

namespace fs = std::filesystem;
using platform::db::Value;

// What the purge may change: the data folder and the tables it writes.
struct State {
  std::map<std::string, std::string> files;  // path under the data folder -> bytes
  std::map<std::string, std::vector<std::string>> tables;
  bool operator==(const State&) const = default;
};

std::string Describe(const State& s) {
  std::ostringstream out;
  for (const auto& [path, bytes] : s.files) out << path << " = " << bytes << "\n";
  for (const auto& [table, rows] : s.tables) {
    for (const std::string& row : rows) out << table << ": " << row << "\n";
  }
  return out.str();
}

constexpr const char* kTables[] = {"CARQUIVO", "CARQEXCL", "CUSRARQU", "CUSRARQX",
                                   "PROTDAD",  "CINFCARQ", "CCONEXOE", "CESTATIS"};
constexpr int kFileRows[] = {1, 2, 3, 4, 5, 6, 7, 8};

class CrashTest : public PurgeTest {
 protected:
  void SetUp() override {
#ifndef PAVRIX_CRASH_POINTS
    GTEST_SKIP() << "built without PAVRIX_CRASH_POINTS (the dev preset turns them on)";
#endif
    {
      // A process that ends keeps what it wrote in the page cache, so durability plays no part
      // here: on a memory file system the many flushes of a hundred runs cost nothing.
      std::error_code ec;
      const bool shm = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
      std::optional<pavrix_testing::ScopedEnv> tmp;
      if (shm) tmp.emplace("TMPDIR", "/dev/shm");
      PurgeTest::SetUp();
    }
    // One moment for every run of the test, so that their results can be compared.
    clock_->SetNow(platform::SystemClock().Now());
  }
  void TearDown() override {
    if (pg_ && db_) {
      db_.reset();
      ConnectPg(false);
      (void)Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    }
    PurgeTest::TearDown();
  }

  bool UsePostgres() {
    pg_ = PgServerFrom("PAVRIX_TEST_PG");
    schema_ = "purge_crash_" + std::to_string(::getpid());
    return pg_.has_value();
  }
  void ConnectPg(bool in_schema) {
    db_ = std::make_unique<platform::db::Connection>(
        pg_->ado + (in_schema ? ";Search Path=" + schema_ : std::string()));
    db_->Open(pg_->user, pg_->password);
  }

  // A fresh server folder: database, ini, data folder; everything of an earlier run removed.
  void Build() {
    db_.reset();
    for (const fs::directory_entry& e : fs::directory_iterator(dir_->path())) {
      fs::remove_all(e.path());
    }
    fs::create_directories(data_dir_);
    if (pg_) {
      if (schema_made_) {
        // Emptying the tables is much cheaper than making them again.
        ConnectPg(true);
        const std::string tables = Scalar(
                                       "select string_agg(tablename, ', ') from pg_tables "
                                       "where schemaname = current_schema()")
                                       .AsString();
        (void)Exec("TRUNCATE " + tables);
      } else {
        ConnectPg(false);
        (void)Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
        (void)Exec("CREATE SCHEMA " + schema_);
        ConnectPg(true);
        CreateServerTables(*db_);
        schema_made_ = true;
      }
      Ini("DataBase", "ConnectionString", pg_->ado + ";Search Path=" + schema_);
      Ini("DataBase", "UserName", pg_->user);
      Ini("DataBase", "Password", pg_->password);
      WriteBaseIni();
    } else {
      CreateSqliteServer();
    }
    Ini("Conexoes", "GravarTabela", "SIM");
    SetSystemRow();
    AddContext(1, "CTX", 30, 30, 60);
    AddRule(1, "CTX", 10);

    // Three rows share one data file; the last one purged moves it.
    AddFile(1, "CTX", "a\\comum.dat", 20);
    AddFile(2, "CTX", "a\\comum.dat", 20, "1", false);
    AddFile(3, "CTX", "a\\comum.dat", 20, "1", false);
    AddFile(4, "CTX", "b\\sozinho.dat", 20);
    // A young row keeps its data file in place behind its old sharer's placeholder.
    AddFile(5, "CTX", "c\\fica.dat", 2);
    AddFile(6, "CTX", "c\\fica.dat", 20, "1", false);
    // A row at "0" is never marked, and still keeps the data file it names.
    AddFile(7, "CTX", "d\\zero.dat", 20, "0");
    AddFile(8, "CTX", "d\\zero.dat", 20, "1", false);
    Exec(
        "insert into CUSRARQU (ISN, CONTEXTO, PAR_PROJUSER, PAR_LIBERADO, PAR_ISNARQ) values "
        "(1, 'CTX', 'ana', 1, 1), (2, 'CTX', 'rui', 0, 1), (3, 'CTX', 'ana', 1, 4)");
    Exec(
        "insert into PROTDAD (ISN, CONTEXTO, PTD_ISNARQ) values (1, 'CTX', 1), (2, 'CTX', 4), "
        "(3, 'CTX', 6), (10, 'CTX', -101)");
    Exec("insert into CINFCARQ (ISN, ARQ_ISN, ICA_NOME) values (1, 1, 'x'), (2, 4, 'y')");
    // Excluded earlier: 100 past the data grace only, 101 past both.
    AddExcluded(100, 50, 40);
    AddExcluded(101, 80, 70);
    Exec(
        "insert into CUSRARQX (ISN, CONTEXTO, PAR_PROJUSER, PAR_ISNARQ) values (50, 'CTX', 'x', "
        "101)");
    const std::string stale =
        DataPath(data_dir_,
                 "EXCLUIDOS\\" + ExcludedDateFolder(clock_->Now() - 80) + "velho.dat.00000001.LK1");
    ASSERT_TRUE(platform::IniWriteString(
                    stale, "LinkArquivo", "Caminho",
                    "EXCLUIDOS\\" + ExcludedDateFolder(clock_->Now() - 80) + Hex8(101) + ".dat")
                    .ok());
    Exec(
        "insert into CCONEXOE (ISN, CONTEXTO, CON_ATIVA, CON_FIM) values (1, 'CTX', 0, :Old), "
        "(2, 'CTX', 1, :Old), (3, 'CTX', 0, :New)",
        {{"Old", Value::DateTime(clock_->Now() - 40)},
         {"New", Value::DateTime(clock_->Now() - 1)}});
    db_.reset();  // the program gets the database to itself
  }
  void AddExcluded(std::int64_t isn, double entered_days_ago, double excluded_days_ago) {
    const platform::TDateTime entrada = clock_->Now() - entered_days_ago;
    Exec(
        "insert into CARQEXCL (ISN, CONTEXTO, ARX_USER, ARX_DATAENTRADA, ARX_DATAEXCLUSAO, "
        "ARX_TAMCOMPACTADO) values (:I, 'CTX', 'joao', :E, :X, 10)",
        {{"I", Value(static_cast<long long>(isn))},
         {"E", Value::DateTime(entrada)},
         {"X", Value::DateTime(clock_->Now() - excluded_days_ago)}});
    const std::string path =
        DataPath(data_dir_, "EXCLUIDOS\\" + ExcludedDateFolder(entrada) + Hex8(isn) + ".dat");
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "conteudo " << isn;
  }

  // The exit code of a forced run in a child process: 0, kCrashExitCode, or 1 when it raised.
  int RunExecutor(long crash_at, const std::string& trace = "") {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      ::setenv("PAVRIX_CRASH_AT", std::to_string(crash_at).c_str(), 1);
      if (trace.empty()) {
        ::unsetenv("PAVRIX_CRASH_TRACE");
      } else {
        ::setenv("PAVRIX_CRASH_TRACE", trace.c_str(), 1);
      }
      platform::RestartCrashPoints();
      int code = 0;
      try {
        ExecutorState().ApplicationMode = true;
        ExecutorState().ForceSwitch = true;
        auto form = std::make_unique<TfrExecExpurgo>();
        form->Terminate = [] {};
        clock_->Advance(100);  // the start check, then the forced run
        form.reset();
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  State Snapshot() {
    State s;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(data_dir_)) {
      if (e.is_regular_file()) {
        s.files[fs::relative(e.path(), data_dir_).string()] = ReadAll(e.path().string());
      }
    }
    if (pg_) {
      ConnectPg(true);
    } else {
      db_ = std::make_unique<platform::db::Connection>("Provider=SQLite;Data Source=" + db_file_);
      db_->Open();
    }
    for (const char* table : kTables) {
      platform::db::Query q(*db_);
      q.SetSql(std::string("select * from ") + table + " order by ISN");
      q.Open();
      std::vector<std::string>& rows = s.tables[table];
      for (; !q.Eof(); q.Next()) {
        std::string row;
        for (int i = 0; i < q.FieldCount(); ++i) {
          const std::string name = platform::UpperText(q.Fields(i).Name());
          // The time of the exclusion is the run's own clock.
          if (name == "ARX_DATAEXCLUSAO") continue;
          row += name + "=" + (q.Fields(i).IsNull() ? "<null>" : q.Fields(i).AsString()) + " ";
        }
        rows.push_back(row);
      }
    }
    db_.reset();
    return s;
  }

  // The ISNs of a table's rows in a snapshot.
  static std::set<std::int64_t> Isns(const State& s, const std::string& table) {
    std::set<std::int64_t> out;
    for (const std::string& row : s.tables.at(table)) out.insert(std::stoll(row.substr(4)));
    return out;
  }
  static std::multiset<std::string> DataContents(const State& s) {
    std::multiset<std::string> out;
    for (const auto& [path, bytes] : s.files) {
      if (bytes.rfind("conteudo ", 0) == 0) out.insert(bytes);
    }
    return out;
  }

  // Every file row reaches its data file, every excluded row its data through its placeholder
  // and the link file.
  void ExpectEveryRowReachesItsData(const State& s) {
    auto file = [&](const std::string& rel) -> const std::string* {
      auto it = s.files.find(shared::NativePath(rel));
      return it == s.files.end() ? nullptr : &it->second;
    };
    auto ini_value = [&](const std::string& rel, const char* section) {
      const std::string* bytes = file(rel);
      if (!bytes) return std::string("<missing>");
      const std::size_t at = bytes->find(std::string("[") + section + "]");
      const std::size_t key = at == std::string::npos ? at : bytes->find("Caminho=", at);
      if (key == std::string::npos) return std::string("<no key>");
      const std::size_t from = key + 8;
      return bytes->substr(from, bytes->find_first_of("\r\n", from) - from);
    };
    const std::string date = ExcludedDateFolder(clock_->Now() - 20);
    const std::map<std::int64_t, std::string> expected = {{1, "conteudo 1"}, {2, "conteudo 1"},
                                                          {3, "conteudo 1"}, {4, "conteudo 4"},
                                                          {6, "conteudo 5"}, {8, "conteudo 7"}};
    for (const auto& [isn, content] : expected) {
      SCOPED_TRACE("excluded row " + std::to_string(isn));
      ASSERT_TRUE(Isns(s, "CARQEXCL").count(isn));
      const std::string rel = "EXCLUIDOS\\" + date + Hex8(isn) + ".dat";
      const std::string* bytes = file(rel);
      ASSERT_NE(bytes, nullptr) << rel;
      if (*bytes == content) continue;
      // A placeholder: the data file still in place, or the link file naming where it went.
      const std::string* in_place = file(ini_value(rel, "LinkArquivo"));
      if (in_place && *in_place == content) continue;
      const std::string moved = ini_value(ini_value(rel, "LinkExcluido"), "LinkArquivo");
      ASSERT_NE(file(moved), nullptr) << rel << " -> " << moved;
      EXPECT_EQ(*file(moved), content);
    }
    for (const auto& [isn, rel] :
         std::map<std::int64_t, std::string>{{5, "c\\fica.dat"}, {7, "d\\zero.dat"}}) {
      SCOPED_TRACE("file row " + std::to_string(isn));
      EXPECT_TRUE(Isns(s, "CARQUIVO").count(isn));
      ASSERT_NE(file(rel), nullptr);
    }
  }

  void CrashAtEveryChange() {
    Build();
    const std::string trace = Path("crash-trace");
    fs::remove(trace);
    ASSERT_EQ(RunExecutor(0, trace), 0);
    const State expected = Snapshot();
    std::vector<std::string> changes;
    {
      std::istringstream in(ReadAll(trace));
      for (std::string line; std::getline(in, line);) changes.push_back(line);
    }
    fs::remove(trace);
    ASSERT_GT(changes.size(), 20u);
    {
      SCOPED_TRACE("the uninterrupted run");
      EXPECT_EQ(Isns(expected, "CARQUIVO"), (std::set<std::int64_t>{5, 7}));
      EXPECT_EQ(Isns(expected, "CARQEXCL"), (std::set<std::int64_t>{1, 2, 3, 4, 6, 8, 100}));
      EXPECT_EQ(Isns(expected, "CUSRARQX"), (std::set<std::int64_t>{1, 2, 3}));
      EXPECT_EQ(Isns(expected, "CCONEXOE"), (std::set<std::int64_t>{2, 3}));
      ExpectEveryRowReachesItsData(expected);
      if (HasFailure()) FAIL() << Describe(expected);
    }
    const std::multiset<std::string> kept = DataContents(expected);

    // The crashes are shared among a few worker processes, each with its own server folder (and
    // schema); a worker reports through the test's output and its exit code.
    const int workers =
        static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; ++w) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) ::_exit(CrashShare(w, workers, changes, expected, kept));
      pids.push_back(pid);
    }
    for (int w = 0; w < workers; ++w) {
      int status = 0;
      ASSERT_EQ(::waitpid(pids[static_cast<std::size_t>(w)], &status, 0),
                pids[static_cast<std::size_t>(w)]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "worker " << w << " found a fault (its failures are printed above)";
    }
  }

  // Runs the crashes w + 1, w + 1 + workers, ... in a folder (and schema) of its own; 0 when
  // every one of them held.
  int CrashShare(int w, int workers, const std::vector<std::string>& changes, const State& expected,
                 const std::multiset<std::string>& kept) {
    {
      std::optional<pavrix_testing::ScopedEnv> tmp;
      if (fs::path(dir_->path()).parent_path() == "/dev/shm") tmp.emplace("TMPDIR", "/dev/shm");
      // The parent's folder is the parent's to remove.
      (void)dir_.release();
      dir_ = std::make_unique<pavrix_testing::TempDir>();
    }
    data_dir_ = Path("dados");
    db_file_ = Path("server.db");
    InitIniPaths(dir_->path(), Path("PavrixEx"));
    server_ini_ = ExecutorState().ServerIniName;
    schema_ += "_" + std::to_string(w);
    schema_made_ = false;
    for (std::size_t n = static_cast<std::size_t>(w) + 1; n <= changes.size() && !HasFailure();
         n += static_cast<std::size_t>(workers)) {
      CrashAndRerun(n, changes[n - 1], expected, kept);
    }
    const bool failed = HasFailure();
    TearDown();
    dir_.reset();
    return failed ? 1 : 0;
  }

  void CrashAndRerun(std::size_t n, const std::string& change, const State& expected,
                     const std::multiset<std::string>& kept) {
    SCOPED_TRACE("crash before change " + change);
    Build();
    ASSERT_EQ(RunExecutor(static_cast<long>(n)), platform::kCrashExitCode);
    const State crashed = Snapshot();
    const std::multiset<std::string> contents = DataContents(crashed);
    EXPECT_TRUE(std::includes(contents.begin(), contents.end(), kept.begin(), kept.end()))
        << "a data file was lost:\n"
        << Describe(crashed);
    const std::set<std::int64_t> rows = Isns(crashed, "CARQUIVO");
    const std::set<std::int64_t> excluded = Isns(crashed, "CARQEXCL");
    for (int isn : kFileRows) {
      EXPECT_TRUE(rows.count(isn) || excluded.count(isn)) << "row " << isn << " is gone";
    }
    ASSERT_EQ(RunExecutor(0), 0);
    const State rerun = Snapshot();
    EXPECT_EQ(rerun, expected) << "after the rerun:\n"
                               << Describe(rerun) << "uninterrupted:\n"
                               << Describe(expected);
  }

  std::optional<PgServer> pg_;
  std::string schema_;
  bool schema_made_ = false;
};

TEST_F(CrashTest, EveryChangeOfARunOnSQLite) { CrashAtEveryChange(); }

TEST_F(CrashTest, EveryChangeOfARunOnPostgreSQL) {
  if (!UsePostgres()) {
    GTEST_SKIP() << "PAVRIX_TEST_PG is not set: the PostgreSQL cases need a server "
                    "(tools/test.sh starts one through tools/test.d/postgres.sh)";
  }
  CrashAtEveryChange();
}

}  // namespace
}  // namespace purge::testing
