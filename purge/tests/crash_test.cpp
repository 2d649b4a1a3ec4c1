// Crash and stop safety of a whole purge run, step by step: a forced run of the executor window
// (the start check and the purge run of "/FORCE"), in a child process, ends abruptly right before
// its N-th change (file-system change or data-changing statement, see
// platform/core/crash_point.h), or is asked to stop there, for every N of a scenario; one rerun
// must then finish the work. A stop that comes at a statement abandons it, as a database that
// keeps the statement waiting makes it be.
// The database refuses to delete two relations of excluded rows.
// After each crash or stop: no data file is lost, every file row is still in place or excluded
// and every relation names a row that is there; after the rerun: the state equals that of an
// uninterrupted run, where every row reaches its data and the statistics count all that it freed
// (also after a crash between a file's deletion and its row's).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/core/crash_point.h"
#include "platform/core/text.h"
#include "platform/db/error.h"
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

// How a run is ended at its N-th change.
enum class Ending { kCrash, kStop };

// The stop of a stopped run, in its child process.
long g_stop_at = 0;
long g_changes_seen = 0;
bool g_stop_asked = false;
ExecutorDatabase* g_stopping_db = nullptr;

void StopAtChange(std::string_view what, std::string_view) {
  if (++g_changes_seen != g_stop_at) return;
  g_stop_asked = true;
  if ((what == "sql" || what == "commit") && g_stopping_db && g_stopping_db->AbandonStatements()) {
    throw platform::db::DbError("the statement was abandoned because the program is stopping");
  }
}

// A column's value in a snapshot's row.
std::int64_t Column(const std::string& row, const std::string& name) {
  const std::size_t at = row.rfind(name + "=", 0) == 0 ? 0 : row.find(" " + name + "=");
  if (at == std::string::npos) return 0;
  const std::size_t from = row.find('=', at) + 1;
  const std::string value = row.substr(from, row.find(' ', from) - from);
  return value == "<null>" ? 0 : std::stoll(value);
}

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
  // An excluded file that only the record pass deletes, so that the statistics count it.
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
        refusals_made_ = false;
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
    // Left by the data pass of an earlier run, which reached 75 days ago.
    AddExcluded(102, 90, 80);
    Ini("Expurgo", "DataMenorExpurgadaDados_CTX",
        std::to_string(static_cast<long long>(std::floor(clock_->Now() - 75))));
    Exec(
        "insert into CUSRARQX (ISN, CONTEXTO, PAR_PROJUSER, PAR_ISNARQ) values (51, 'CTX', "
        "'y', 102)");
    Exec("insert into PROTDAD (ISN, CONTEXTO, PTD_ISNARQ) values (11, 'CTX', -102)");
    Exec(
        "insert into CESTATIS (ISN, CONTEXTO, EST_DATA, EST_AREADADOSFINAL, "
        "EST_AREADADOSPICO, EST_AREADADOSEXPURGO) values (1, 'CTX', :D, 100, 100, 500)",
        {{"D", Value::DateTime(std::floor(clock_->Now()))}});
    // Relations the database refuses to delete: their excluded rows stay whole, files and all,
    // also when the refusal comes after another relation of the row went.
    AddExcluded(103, 90, 80);
    AddExcluded(104, 90, 80);
    Exec(
        "insert into CUSRARQX (ISN, CONTEXTO, PAR_PROJUSER, PAR_ISNARQ) values (52, 'CTX', "
        "'z', 103), (53, 'CTX', 'w', 104)");
    Exec(
        "insert into PROTDAD (ISN, CONTEXTO, PTD_ISNARQ) values (12, 'CTX', -103), "
        "(13, 'CTX', -104)");
    if (!pg_ || !refusals_made_) {
      RefuseDeletes("CUSRARQX", "ISN = 52");
      RefuseDeletes("PROTDAD", "ISN = 13");
      refusals_made_ = pg_.has_value();
    }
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
  // With stop_at, the stop is asked right before that change.
  int RunExecutor(long crash_at, const std::string& trace = "", long stop_at = 0) {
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
      g_stop_at = stop_at;
      if (stop_at > 0) (void)platform::SetCrashObserverForTesting(StopAtChange);
      int code = 0;
      try {
        ExecutorState().ApplicationMode = true;
        ExecutorState().ForceSwitch = true;
        auto form = std::make_unique<TfrExecExpurgo>();
        form->Terminate = [] {};
        g_stopping_db = &form->Db();
        form->StopAsked = [] { return g_stop_asked; };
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

  // Every relation names a row that is there: a file's relations its file row, an excluded
  // file's its excluded row.
  static void ExpectNoOrphanRelations(const State& s) {
    const std::set<std::int64_t> files = Isns(s, "CARQUIVO");
    const std::set<std::int64_t> excluded = Isns(s, "CARQEXCL");
    for (const std::string& row : s.tables.at("CUSRARQU")) {
      EXPECT_TRUE(files.count(Column(row, "PAR_ISNARQ"))) << "CUSRARQU: " << row;
    }
    for (const std::string& row : s.tables.at("CUSRARQX")) {
      EXPECT_TRUE(excluded.count(Column(row, "PAR_ISNARQ"))) << "CUSRARQX: " << row;
    }
    for (const std::string& row : s.tables.at("PROTDAD")) {
      const std::int64_t isn = Column(row, "PTD_ISNARQ");
      EXPECT_TRUE(isn == 0 || (isn > 0 ? files.count(isn) : excluded.count(-isn)))
          << "PROTDAD: " << row;
    }
  }

  // What must hold after every crash or stop.
  void ExpectNothingLost(const State& s, const std::multiset<std::string>& kept) {
    const std::multiset<std::string> contents = DataContents(s);
    EXPECT_TRUE(std::includes(contents.begin(), contents.end(), kept.begin(), kept.end()))
        << "a data file was lost:\n"
        << Describe(s);
    const std::set<std::int64_t> rows = Isns(s, "CARQUIVO");
    const std::set<std::int64_t> excluded = Isns(s, "CARQEXCL");
    for (int isn : kFileRows) {
      EXPECT_TRUE(rows.count(isn) || excluded.count(isn)) << "row " << isn << " is gone";
    }
    ExpectNoOrphanRelations(s);
  }

  void EndAtEveryChange(Ending ending) {
    ending_ = ending;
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
      EXPECT_EQ(Isns(expected, "CARQEXCL"),
                (std::set<std::int64_t>{1, 2, 3, 4, 6, 8, 100, 103, 104}));
      EXPECT_EQ(Isns(expected, "CUSRARQX"), (std::set<std::int64_t>{1, 2, 3, 52, 53}));
      EXPECT_EQ(Isns(expected, "PROTDAD"), (std::set<std::int64_t>{1, 2, 3, 12, 13}));
      EXPECT_EQ(Isns(expected, "CCONEXOE"), (std::set<std::int64_t>{2, 3}));
      ASSERT_EQ(expected.tables.at("CESTATIS").size(), 1u);
      EXPECT_EQ(Column(expected.tables.at("CESTATIS")[0], "EST_AREADADOSEXPURGO"), 490);
      ExpectNoOrphanRelations(expected);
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
      EndAndRerun(n, changes[n - 1], expected, kept);
    }
    const bool failed = HasFailure();
    TearDown();
    dir_.reset();
    return failed ? 1 : 0;
  }

  void EndAndRerun(std::size_t n, const std::string& change, const State& expected,
                   const std::multiset<std::string>& kept) {
    SCOPED_TRACE((ending_ == Ending::kCrash ? "crash before change " : "stop at change ") + change);
    Build();
    if (ending_ == Ending::kCrash) {
      ASSERT_EQ(RunExecutor(static_cast<long>(n)), platform::kCrashExitCode);
    } else {
      ASSERT_EQ(RunExecutor(0, "", static_cast<long>(n)), 0);
    }
    const State ended = Snapshot();
    ExpectNothingLost(ended, kept);
    // A stopped run writes its end; a crash inside a run leaves Executando = SIM, and the
    // rerun's start says how far it got.
    const std::optional<std::string> running =
        platform::IniFind(server_ini_, "Expurgo", "Executando");
    const std::optional<std::string> fase = platform::IniFind(server_ini_, "Expurgo", "Fase");
    const std::size_t events_before = EventLines().size();
    ASSERT_EQ(RunExecutor(0), 0);
    std::vector<std::string> said;
    const std::vector<std::string> events = EventLines();
    for (std::size_t i = events_before; i < events.size(); ++i) {
      if (events[i].find("Expurgo anterior interrompido") != std::string::npos) {
        said.push_back(events[i]);
      }
    }
    if (ending_ == Ending::kStop) {
      EXPECT_NE(running.value_or(""), "SIM");
    }
    if (running == "SIM") {
      const std::string reached = !fase           ? "após o expurgo de arquivos"
                                  : fase->empty() ? "entre a marcação e os arquivos marcados"
                                                  : *fase;
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said[0].find(", fase: " + reached + "); estado limpo"), std::string::npos)
          << said[0];
    } else {
      EXPECT_TRUE(said.empty()) << said.front();
    }
    EXPECT_EQ(platform::IniFind(server_ini_, "Expurgo", "Executando").value_or(""), "NÃO");
    EXPECT_FALSE(platform::IniFind(server_ini_, "Expurgo", "Fase").has_value());
    const State rerun = Snapshot();
    EXPECT_EQ(rerun, expected) << "after the rerun:\n"
                               << Describe(rerun) << "uninterrupted:\n"
                               << Describe(expected);
  }

  std::optional<PgServer> pg_;
  std::string schema_;
  bool schema_made_ = false;
  bool refusals_made_ = false;  // in the schema, which outlives its rows
  Ending ending_ = Ending::kCrash;
};

constexpr const char* kNoServer =
    "PAVRIX_TEST_PG is not set: the PostgreSQL cases need a server "
    "(tools/test.sh starts one through tools/test.d/postgres.sh)";

TEST_F(CrashTest, EveryChangeOfARunOnSQLite) { EndAtEveryChange(Ending::kCrash); }

TEST_F(CrashTest, EveryChangeOfARunOnPostgreSQL) {
  if (!UsePostgres()) GTEST_SKIP() << kNoServer;
  EndAtEveryChange(Ending::kCrash);
}

TEST_F(CrashTest, AStopAtEveryChangeOfARunOnSQLite) { EndAtEveryChange(Ending::kStop); }

TEST_F(CrashTest, AStopAtEveryChangeOfARunOnPostgreSQL) {
  if (!UsePostgres()) GTEST_SKIP() << kNoServer;
  EndAtEveryChange(Ending::kStop);
}

}  // namespace
}  // namespace purge::testing
