/*
 * Builds a throwaway purge server for each test: SetUp fixes a manual clock at TestNow, makes a
 * temporary folder with data and log folders, points the ini paths there and creates a SQLite
 * database from CreateServerTables. The Add* helpers, Exec, Scalar and Count work on the test's
 * own connection (db_), while LoadSettings reads the ini back into config_ and builds edb_ and
 * env_, which the purge classes run against. Tests write rows and ini keys first and call
 * LoadSettings before each run. RefuseDeletes and AllowDeletes install and drop failing triggers,
 * PlanOf and the Expect*Plans checks read the database's query plans, and ErrorLines and
 * EventLines read the purge logs of the clock's current day.
 */
#include "purge/tests/purge_fixture.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/os/ini.h"
#include "platform/os/locale_format.h"
#include "platform/testing/testing.h"
#include "purge/excluded_area.h"
#include "purge/excluded_purge.h"
#include "purge/executor_settings.h"
#include "purge/executor_state.h"
#include "purge/file_purge.h"
#include "purge/schema/server_tables.h"

namespace purge::testing {

using platform::db::Value;

// Every day offset in the helpers counts back from this instant, because SetUp starts clock_ here.
platform::TDateTime TestNow() { return platform::EncodeDateTime({2025, 3, 14, 2, 0, 0, 0}); }

// Splits the libpq string on whitespace and reads each key=value pair. host, port and dbname are
// appended to the ADO string after the provider, user and password go into their own fields, and
// other keys are ignored. Example: "host=db port=5432 user=u" gives ado
// "Provider=PostgreSQL;Host=\"db\";Port=5432" and user "u".
std::optional<PgServer> PgServerFrom(const char* variable) {
  const std::optional<std::string> conninfo = pavrix_testing::PostgresServer(variable);
  if (!conninfo) return std::nullopt;
  PgServer pg{"Provider=PostgreSQL", "", ""};
  std::istringstream in(*conninfo);
  for (std::string pair; in >> pair;) {
    const std::size_t eq = pair.find('=');
    // A token without '=' cannot be a pair, so it is skipped rather than failing the whole string.
    if (eq == std::string::npos) continue;
    // The split is at the first '=', so a value may itself contain '='.
    const std::string k = pair.substr(0, eq), v = pair.substr(eq + 1);
    if (k == "host") pg.ado += ";Host=\"" + v + "\"";
    if (k == "port") pg.ado += ";Port=" + v;
    if (k == "dbname") pg.ado += ";Initial Catalog=\"" + v + "\"";
    if (k == "user") pg.user = v;
    if (k == "password") pg.password = v;
  }
  return pg;
}

// Read in binary so that CRLF line ends survive; tests compare placeholder and link files byte for
// byte. A file that cannot be opened yields an empty string, so a log that was never written reads
// as having no lines.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The order matters: the clock exists before anything reads the time, the ini paths are set before
// ServerIniName is read, and the database comes last because it writes into that ini.
void PurgeTest::SetUp() {
  clock_ = std::make_unique<platform::ManualClock>(TestNow());
  scoped_clock_ = std::make_unique<platform::ScopedClock>(*clock_);
  dir_ = std::make_unique<pavrix_testing::TempDir>();
  data_dir_ = Path("dados");
  std::filesystem::create_directories(data_dir_);
  std::filesystem::create_directories(Path("logs"));
  InitIniPaths(dir_->path(), Path("PavrixEx"));
  // These flags live in the process-wide ExecutorState, so each test clears them to start from the
  // same values whatever the previous test left.
  ExecutorState().ApplicationMode = false;
  ExecutorState().RunSwitch = false;
  ExecutorState().ForceSwitch = false;
  // server_ini_ must be known before CreateSqliteServer, since every Ini call writes to this file.
  server_ini_ = ExecutorState().ServerIniName;
  db_file_ = Path("server.db");

  CreateSqliteServer();
}

// The test's connection opens with Create=True to make the file, while the ini gets the same data
// source without it, so the executor opens the file that already holds the schema.
void PurgeTest::CreateSqliteServer() {
  db_ = std::make_unique<platform::db::Connection>("Provider=SQLite;Create=True;Data Source=" +
                                                   db_file_);
  db_->Open();
  CreateServerTables(*db_);
  Ini("DataBase", "ConnectionString", "Provider=SQLite;Data Source=" + db_file_);
  WriteBaseIni();
}

// All paths are under the temporary folder, so nothing a run writes outlives the test.
void PurgeTest::WriteBaseIni() {
  Ini("ARQUIVOS", "Caminho", data_dir_);
  Ini("LOGS", "LogEventos", "SIM");
  Ini("LOGS", "LogErros", "SIM");
  Ini("LOGS", "ArqEventos", Path("logs/Eventos.log"));
  Ini("LOGS", "ArqErros", Path("logs/Erros.log"));
  Ini("Trabalho", "DiretorioTemporario", Path("tmp"));
}

// env_ goes first because it was built holding *edb_. Dropping the scoped clock here, before the
// fixture's members are destroyed, stops the manual clock from remaining installed.
void PurgeTest::TearDown() {
  env_.reset();
  edb_.reset();
  db_.reset();
  scoped_clock_.reset();
}

// An ASSERT in a helper returns from the helper only, so the test goes on after a failed write,
// with the failure already recorded.
void PurgeTest::Ini(const std::string& section, const std::string& key, const std::string& value) {
  ASSERT_TRUE(platform::IniWriteString(server_ini_, section, key, value).ok());
}

// The "<absent>" marker lets a test tell a missing key from an empty value, as in the check that
// Fase is gone after a run.
std::string PurgeTest::IniValue(const std::string& section, const std::string& key) {
  return platform::IniFind(server_ini_, section, key).value_or("<absent>");
}

// Parameters are bound by name without the leading colon; the return value of ExecSql is passed
// through, and most callers discard it.
std::int64_t PurgeTest::Exec(const std::string& sql,
                             std::initializer_list<std::pair<const char*, Value>> params) {
  platform::db::Query q(*db_);
  q.SetSql(sql);
  for (const auto& [name, value] : params) q.SetParam(name, value);
  return q.ExecSql();
}

namespace {

// The condition on the deleted row: its bare column names prefixed with OLD.
std::string OnOldRow(const std::string& condition) {
  std::string out;
  // A word starts with an uppercase letter or '_' and may go on with digits, so numbers stay bare.
  // Conditions must be written with uppercase column names. Example: "ISN IN (7, 512, 590)"
  // becomes "OLD.ISN IN (7, 512, 590)".
  for (std::size_t i = 0; i < condition.size();) {
    const char ch = condition[i];
    if ((ch >= 'A' && ch <= 'Z') || ch == '_') {
      std::size_t j = i;
      while (j < condition.size() &&
             ((condition[j] >= 'A' && condition[j] <= 'Z') || condition[j] == '_' ||
              (condition[j] >= '0' && condition[j] <= '9')))
        ++j;
      const std::string word = condition.substr(i, j - i);
      // AND, OR, IN and NOT are kept as keywords; every other word is taken as a column of the
      // deleted row.
      out +=
          (word == "AND" || word == "OR" || word == "IN" || word == "NOT") ? word : "OLD." + word;
      i = j;
    } else {
      out += ch;
      ++i;
    }
  }
  return out;
}

}  // namespace

// The trigger and, on PostgreSQL, its function are both named RECUSA_ plus the table, which is
// what lets AllowDeletes find them. Both providers fail the statement with "permission denied for
// table <table>", which the tests look for through ErrorLogged("permission denied").
void PurgeTest::RefuseDeletes(const std::string& table, const std::string& condition,
                              const std::string& verb) {
  const std::string name = "RECUSA_" + table;
  // PostgreSQL needs a trigger function. Its body is a quoted string, so the quotes inside it are
  // doubled, and "when" limits the trigger to the rows that match.
  if (db_->provider() == platform::db::Provider::kPostgreSQL) {
    (void)Exec("create or replace function " + name +
               "() returns trigger language plpgsql as "
               "'begin raise exception ''permission denied for table " +
               table + "''; end'");
    (void)Exec("create trigger " + name + " before " + verb + " on " + table +
               " for each row when (" + OnOldRow(condition) + ") execute function " + name + "()");
  } else {
    (void)Exec("create trigger " + name + " before " + verb + " on " + table + " when " +
               OnOldRow(condition) + " begin select raise(abort, 'permission denied for table " +
               table + "'); end");
  }
}

// Only the trigger is dropped. The PostgreSQL function stays, and "create or replace" lets a later
// RefuseDeletes on the same table reuse its name.
void PurgeTest::AllowDeletes(const std::string& table) {
  const std::string name = "RECUSA_" + table;
  if (db_->provider() == platform::db::Provider::kPostgreSQL) {
    (void)Exec("drop trigger " + name + " on " + table);
  } else {
    (void)Exec("drop trigger " + name);
  }
}

// Returns the first column of the first row, or a null Value when the query returns no rows; the
// query is closed before returning.
Value PurgeTest::Scalar(const std::string& sql,
                        std::initializer_list<std::pair<const char*, Value>> params) {
  platform::db::Query q(*db_);
  q.SetSql(sql);
  for (const auto& [name, value] : params) q.SetParam(name, value);
  q.Open();
  Value v = q.Eof() ? Value() : q.Fields(0).AsValue();
  q.Close();
  return v;
}

// The where text is pasted into the SQL unchanged, so callers write literal values in it.
std::int64_t PurgeTest::Count(const std::string& table, const std::string& where) {
  return Scalar("select count(*) from " + table + (where.empty() ? "" : " where " + where))
      .AsInteger();
}

// Entry and retrieval dates are now minus a number of days, since TDateTime counts in days. Size
// fills both the size and the compressed-size columns. CRC 99, control number 7, user joao and
// recipient maria are fixed, and the tests look for them in CARQEXCL and in logged error lines.
void PurgeTest::AddFile(std::int64_t isn, const std::string& context, const std::string& name,
                        double days_ago, const std::string& status, bool create_file,
                        std::optional<double> retrieved_days_ago, const std::string& original,
                        std::int64_t size, std::int64_t checksum) {
  const platform::TDateTime now = clock_->Now();
  Exec(
      "insert into CARQUIVO (ISN, CONTEXTO, ARQ_STATUS, ARQ_NOMEARQUIVO, ARQ_USER, "
      "ARQ_DATAENTRADA, "
      "ARQ_DATARECUP, ARQ_NOMEORIGINAL, ARQ_DESTINATARIO, ARQ_TAMANHO, ARQ_TAMCOMPACTADO, "
      "ARQ_NUMCONTROLE, ARQ_CHECKSUM, ARQ_CRC32, ARQ_ESTACAO, ARQ_OPERADOR) values (:I, :C, :S, "
      ":N, 'joao', :E, :R, :O, 'maria', :T, :T, 7, :K, 99, 'est1', 'op1')",
      {{"I", Value(static_cast<long long>(isn))},
       {"C", Value(context)},
       {"S", Value(status)},
       {"N", Value(name)},
       {"E", Value::DateTime(now - days_ago)},
       {"R", retrieved_days_ago ? Value::DateTime(now - *retrieved_days_ago) : Value()},
       {"O", Value(original)},
       {"T", Value(static_cast<long long>(size))},
       {"K", Value(static_cast<long long>(checksum))}});
  // Rows that share a data file, or whose data file is meant to be missing or outside the data
  // folder, pass create_file=false; only one row per name writes the file.
  if (!create_file || name.empty()) return;
  // Names are stored with backslashes and turned into '/' to build the path on disk;
  // "2025\\02\\a.dat" becomes <data>/2025/02/a.dat.
  std::string rel = name;
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  const std::filesystem::path p = std::filesystem::path(data_dir_) / rel;
  std::filesystem::create_directories(p.parent_path());
  // The content "conteudo <isn>" tells later checks which row's file ended up where; for example,
  // "conteudo 1" in row 3's excluded file shows that row 1's shared data moved.
  std::ofstream(p) << "conteudo " << isn;
}

// One day count, or NULL when days is nullopt, goes into all three day columns. A rule with NULLs
// is the case that a run logs and skips.
void PurgeTest::AddRule(std::int64_t isn, const std::string& context, std::optional<int> days,
                        const std::string& name_pattern, int recipient_type,
                        const std::string& sender, const std::string& recipient) {
  // Matches every file of the context: empty pattern, recipient type 0 and no sender or recipient.
  const Value d = days ? Value(*days) : Value();
  InsertRule(isn, context, name_pattern, recipient_type, sender, recipient, {d, d, d});
}

void PurgeTest::AddRuleDays(std::int64_t isn, const std::string& context, int retrieved,
                            int never_retrieved, int owner_retrieved) {
  InsertRule(isn, context, "", 0, "", "",
             {Value(retrieved), Value(never_retrieved), Value(owner_retrieved)});
}

void PurgeTest::InsertRule(std::int64_t isn, const std::string& context,
                           const std::string& name_pattern, int recipient_type,
                           const std::string& sender, const std::string& recipient,
                           const std::array<Value, 3>& days) {
  // days[0], days[1] and days[2] go to the columns ending in SERX, NAORX and RECEBIDODONO, in that
  // order.
  Exec(
      "insert into CEXPURGO (ISN, CONTEXTO, EXP_DESCRICAO, EXP_NOMEARQUIVO, EXP_REMETENTE, "
      "EXP_DESTINATARIO, EXP_TIPODESTINATARIO, EXP_DIASAPOSENTRADASERX, EXP_DIASAPOSENTRADANAORX, "
      "EXP_DIASAPOSRECEBIDODONO) values (:I, :C, 'regra', :N, :S, :R, :T, :D1, :D2, :D3)",
      {{"I", Value(static_cast<long long>(isn))},
       {"C", Value(context)},
       {"N", Value(name_pattern)},
       {"S", Value(sender)},
       {"R", Value(recipient)},
       {"T", Value(recipient_type)},
       {"D1", days[0]},
       {"D2", days[1]},
       {"D3", days[2]}});
}

void PurgeTest::AddContext(std::int64_t isn, const std::string& context,
                           std::optional<int> conexoes, std::optional<int> arq_excl,
                           std::optional<int> reg_excl) {
  // Each missing day count becomes NULL in its column.
  auto v = [](std::optional<int> x) { return x ? Value(*x) : Value(); };
  Exec(
      "insert into CCONTEXT (ISN, CONTEXTO, CTX_DIASGUARDCONEXOES, CTX_DIASGUARDARQEXCL, "
      "CTX_DIASGUARDREGEXCL) values (:I, :C, :A, :B, :D)",
      {{"I", Value(static_cast<long long>(isn))},
       {"C", Value(context)},
       {"A", v(conexoes)},
       {"B", v(arq_excl)},
       {"D", v(reg_excl)}});
}

void PurgeTest::SetSystemRow() {
  // One full row with ISN 1, default context CTX, installed 400 days before TestNow and pointing
  // at data_dir_. The hour column is a date-time on 1899-12-30, the TDateTime zero day, so only
  // its 03:30 time carries a value.
  Exec(
      "insert into CSISTEMA (ISN, SIS_CONTEXTOPADRAO, SIS_DATAINSTALACAO, SIS_PORTATCP, "
      "SIS_CONMAXLIM1, SIS_CONMAXLIM2, SIS_INTERVENXUGAR, SIS_TIMEOUTTRANSF, SIS_TEMPOSEMTRANS, "
      "SIS_TEMPOPRIMTRANS, SIS_GERARTABELACON, SIS_GERARTABARQEXC, SIS_GERARTABESTATIS, "
      "SIS_DIRETORIOARQUIVOS, SIS_DIRPROTGABARITOS, SIS_DIRPROTDADOS, SIS_DIRMODELOSRECIBOS, "
      "SIS_EXPURGOATIVO, SIS_HORARIOEXPURGO, SIS_PERIODOEXPURGO, SIS_DIAEXPURGO) values (1, 'CTX', "
      ":Inst, '50000', 10, 20, 5, 30, 60, 60, 1, 1, 1, :Dir, 'g', 'd', 'r', 1, :Hora, 0, 3)",
      {{"Inst", Value::DateTime(TestNow() - 400)},
       {"Dir", Value(data_dir_)},
       {"Hora", Value::DateTime(platform::EncodeDateTime({1899, 12, 30, 3, 30, 0, 0}))}});
}

void PurgeTest::LoadSettings() {
  // config_ is rebuilt from nothing each time, so settings from an earlier run never carry over.
  config_ = shared::T_RegCfgServidor{};
  ReadTempFolderSetting(server_ini_, config_);
  ReadLogSettings(server_ini_, config_);
  log_.Configure(config_.LogEventos, config_.ArqEventos, config_.LogErros, config_.ArqErros);
  ReadRecordSwitches(server_ini_, config_);
  ReadDatabaseSettings(server_ini_, config_, shared::kDefaultDecoderKeys);
  (void)ReadScheduleSettings(server_ini_, config_);
  // env_ is reset before edb_ is replaced because it holds a reference to the old
  // ExecutorDatabase.
  env_.reset();
  edb_ = std::make_unique<ExecutorDatabase>(config_, log_);
  // The data-folder check is replaced by one that always passes, so runs proceed against the
  // temporary data folder.
  edb_->CheckDataFolder = [] { return true; };
  env_ = std::make_unique<PurgeEnv>(
      PurgeEnv{config_, log_, *edb_, panel_, server_ini_, nullptr, nullptr});
}

// Valid only after LoadSettings; before that env_ is empty.
PurgeEnv& PurgeTest::Env() { return *env_; }

void PurgeTest::ExpectStatisticsBeyond32Bits() {
  // 3'000'000'000 is above the largest 32-bit signed value, so truncation to 32 bits would change
  // the stored sums.
  constexpr std::int64_t kBig = 3'000'000'000;  // above 2^31
  LoadSettings();
  ASSERT_TRUE(edb_->AbreBanco("teste"));
  AddFile(1, "CTX", "grande.dat", 1, "1", false, std::nullopt, "grande", kBig);
  ExcludedPurge purge(Env());
  purge.GravaEstatisticas(
      {"CONTEXTO", "EST_AREADADOSEXPURGO", "EST_AREADADOSFINAL"},
      {Value("CTX"), Value(static_cast<long long>(-kBig)), Value(static_cast<long long>(kBig))});
  // The streamed message is evaluated only when the check fails, which is when ErrorLines() is not
  // empty, so front() has a line to read.
  EXPECT_TRUE(ErrorLines().empty()) << ErrorLines().front();
  ASSERT_EQ(Count("CESTATIS"), 1);
  // The test expects the final and peak areas to be 6,000,000,000 (2 * kBig) after the first call,
  // with only kBig passed in for the final area.
  EXPECT_EQ(Scalar("select EST_AREADADOSFINAL from CESTATIS").AsInteger(), 2 * kBig);
  EXPECT_EQ(Scalar("select EST_AREADADOSPICO from CESTATIS").AsInteger(), 2 * kBig);
  EXPECT_EQ(Scalar("select EST_AREADADOSEXPURGO from CESTATIS").AsInteger(), -kBig);
  // A second call on the same day and context adds to the existing row: -3e9 plus -3e9 gives -6e9,
  // still in one row.
  purge.GravaEstatisticas({"CONTEXTO", "EST_AREADADOSEXPURGO"},
                          {Value("CTX"), Value(static_cast<long long>(-kBig))});
  EXPECT_EQ(Count("CESTATIS"), 1);
  EXPECT_EQ(Scalar("select EST_AREADADOSEXPURGO from CESTATIS").AsInteger(), -2 * kBig);
}

void PurgeTest::ExpectTheRecordPassUnderRefusedWrites() {
  SetSystemRow();
  AddContext(1, "CTX", 30, 1, 2);
  // An earlier data pass reached today: only the record pass deletes these data files.
  Ini("Expurgo", "DataMenorExpurgadaDados_CTX",
      std::to_string(static_cast<long long>(std::floor(clock_->Now()))));
  // The freed sizes are taken away from this starting value, so expurgo() shows exactly how much
  // was counted.
  constexpr std::int64_t kStart = 100000;
  // The extra 100 rows make a second batch, so a refusal can fall in one batch and not the other.
  constexpr std::int64_t kRows = ExcludedPurge::kBatchRows + 100;
  // Sizes vary between 10 and 16, so the freed total shows which rows went and not just how many.
  const auto size_of = [](std::int64_t isn) { return 10 + isn % 7; };
  std::int64_t all = 0;
  for (std::int64_t isn = 1; isn <= kRows; ++isn) all += size_of(isn);
  const platform::TDateTime entered = clock_->Now() - 40;
  const auto file_of = [&](std::int64_t isn) {
    return DataPath(data_dir_, "EXCLUIDOS\\" + ExcludedDateFolder(entered) + Hex8(isn) + ".dat");
  };
  // Each case starts from the same state. In one transaction, build empties the four tables,
  // writes a statistics row for today holding kStart, and for every ISN writes a CARQEXCL row
  // excluded 3 days ago, a CUSRARQX relation, a PROTDAD row pointing at -ISN, and a one-byte
  // excluded file. Files kept by the previous case are written again.
  const auto build = [&] {
    db_->BeginTransaction();
    for (const char* table : {"CARQEXCL", "CUSRARQX", "PROTDAD", "CESTATIS"})
      (void)Exec(std::string("delete from ") + table);
    (void)Exec(
        "insert into CESTATIS (ISN, CONTEXTO, EST_DATA, EST_AREADADOSFINAL, EST_AREADADOSPICO, "
        "EST_AREADADOSEXPURGO) values (1, 'CTX', :D, 50, 50, :S)",
        {{"D", Value::DateTime(std::floor(clock_->Now()))}, {"S", Value(kStart)}});
    for (std::int64_t isn = 1; isn <= kRows; ++isn) {
      const Value i(static_cast<long long>(isn));
      (void)Exec(
          "insert into CARQEXCL (ISN, CONTEXTO, ARX_DATAENTRADA, ARX_DATAEXCLUSAO, "
          "ARX_TAMCOMPACTADO) values (:I, 'CTX', :E, :X, :T)",
          {{"I", i},
           {"E", Value::DateTime(entered)},
           {"X", Value::DateTime(clock_->Now() - 3)},
           {"T", Value(static_cast<long long>(size_of(isn)))}});
      (void)Exec("insert into CUSRARQX (ISN, CONTEXTO, PAR_ISNARQ) values (:I, 'CTX', :I)",
                 {{"I", i}});
      (void)Exec("insert into PROTDAD (ISN, CONTEXTO, PTD_ISNARQ) values (:I, 'CTX', :N)",
                 {{"I", i}, {"N", Value(static_cast<long long>(-isn))}});
      const std::string path = file_of(isn);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path) << "x";
    }
    db_->Commit();
    Ini("Expurgo", "DataMenorExpurgadaRegistros_CTX", "0");
  };
  // A fresh settings record and database per run; closing edb_ afterwards leaves the test's
  // connection as the only one in use.
  const auto run = [&] {
    LoadSettings();
    ASSERT_TRUE(edb_->AbreBanco("teste"));
    ASSERT_TRUE(edb_->TestTables(0));
    ExcludedPurge(Env()).p_ExclusaoAutomaticaConexoesArqExpurgados();
    edb_->Close();
  };
  const auto expurgo = [&] {
    return Scalar("select EST_AREADADOSEXPURGO from CESTATIS where ISN = 1").AsInteger();
  };
  // kept lists the rows expected to survive whole: file, CARQEXCL row, relation and protocol row.
  struct Case {
    const char* what;
    const char* table;
    const char* verb;
    std::string condition;
    std::set<std::int64_t> kept;  // the rows that stay whole
  };
  std::set<std::int64_t> second_batch, all_rows;
  for (std::int64_t isn = 1; isn <= kRows; ++isn) {
    all_rows.insert(isn);
    if (isn > ExcludedPurge::kBatchRows) second_batch.insert(isn);
  }
  // PROTDAD rows use the same ISN as their excluded row, so "ISN = 300" targets row 300. The test
  // expects row 300's relation to remain as well, so a failure late in a row's removal leaves all
  // of that row's records. A refused statistics update keeps every row, because a batch whose
  // freed area cannot be written deletes nothing.
  const std::vector<Case> cases = {
      {"relations refused in both batches",
       "CUSRARQX",
       "delete",
       "ISN IN (7, 512, 590)",
       {7, 512, 590}},
      {"a protocol row refused after the row's relation went",
       "PROTDAD",
       "delete",
       "ISN = 300",
       {300}},
      {"the excluded rows of the second batch refused", "CARQEXCL", "delete",
       "ISN > " + std::to_string(ExcludedPurge::kBatchRows), second_batch},
      {"no excluded row can be deleted", "CARQEXCL", "delete", "ISN > 0", all_rows},
      {"the freed area cannot be recorded", "CESTATIS", "update", "ISN = 1", all_rows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build();
    // The trigger exists only for the first run; AllowDeletes drops it before the checks, so the
    // counts and the rerun see a database that accepts writes.
    RefuseDeletes(c.table, c.condition, c.verb);
    run();
    AllowDeletes(c.table);
    std::int64_t freed = 0;
    for (std::int64_t isn = 1; isn <= kRows; ++isn) {
      const bool kept = c.kept.count(isn) != 0;
      const std::string where = " = " + std::to_string(isn);
      ASSERT_EQ(std::filesystem::exists(file_of(isn)), kept) << isn;
      ASSERT_EQ(Count("CARQEXCL", "ISN" + where), kept ? 1 : 0) << isn;
      ASSERT_EQ(Count("CUSRARQX", "PAR_ISNARQ" + where), kept ? 1 : 0) << isn;
      ASSERT_EQ(Count("PROTDAD", "PTD_ISNARQ = -" + std::to_string(isn)), kept ? 1 : 0) << isn;
      if (!kept) freed += size_of(isn);
    }
    // Example for the first case: everything goes except rows 7, 512 and 590, sized 10, 11 and 12,
    // so the area falls by all minus 33.
    EXPECT_EQ(expurgo(), kStart - freed);
    EXPECT_TRUE(ErrorLogged("permission denied"));
    // Once the database takes the writes, the rows left are removed and counted.
    run();
    EXPECT_EQ(Count("CARQEXCL"), 0);
    EXPECT_EQ(Count("CUSRARQX"), 0);
    EXPECT_EQ(Count("PROTDAD"), 0);
    EXPECT_EQ(expurgo(), kStart - all);
    // The rerun also removes the files that the refused run left behind.
    for (const std::int64_t isn : c.kept) EXPECT_FALSE(std::filesystem::exists(file_of(isn)));
  }
}

// SQLite's EXPLAIN QUERY PLAN puts the readable detail in its last column, and PostgreSQL's
// EXPLAIN returns a single text column, so reading the last column gives one plan line per row on
// both. Binding the parameters makes the plan match the real statement.
std::string PurgeTest::PlanOf(
    platform::db::Query& q, const std::string& sql,
    std::initializer_list<std::pair<const char*, platform::db::Value>> params) {
  const bool pg = db_->provider() == platform::db::Provider::kPostgreSQL;
  q.SetSql((pg ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") + sql);
  for (const auto& [name, value] : params) q.SetParam(name, value);
  q.Open();
  std::string plan;
  for (; !q.Eof(); q.Next()) plan += q.Fields(q.FieldCount() - 1).AsString() + "\n";
  q.Close();
  return plan;
}

void PurgeTest::ExpectIndexedPlans() {
  // Ten days before TestNow, written as a literal so the planner sees a fixed value.
  const std::string t = "'2025-03-04 02:00:00.000'";
  // The run's statements with their parameters written in; the clean-up of relations that point
  // nowhere ("not ... in (select ISN ...)") reads whole tables by design and is not listed.
  const std::string statements[] = {
      "update CARQUIVO set ARQ_STATUS = '2' where (CONTEXTO = 'CTX') and (((Arq_DataRecup is not "
      "null)and((Arq_DataEntrada <= " +
          t + ")and(Arq_DataRecup <= " + t +
          "))) or ((Arq_DataRecup "
          "is null)and(Arq_DataEntrada <= " +
          t + "))) and ARQ_STATUS = '1'",
      "select * from CARQUIVO where ARQ_STATUS = '2'",
      "Select Count(*) QTDE from CARQUIVO where (ARQ_NOMEARQUIVO = 'a.dat') and (ISN <> 1) and "
      "((ARQ_STATUS is null) or (ARQ_STATUS <> '3'))",
      "delete from CARQUIVO where ISN = 1",
      "select ISN from CARQEXCL where (ISN = 1) and (CONTEXTO = 'CTX') and (ARX_USER = 'u') and "
      "(ARX_DATAENTRADA = " +
          t + ")",
      "Update PROTDAD set PTD_ISNARQ = -1 where (PTD_ISNARQ = 1)",
      "Select * from CUSRARQU where PAR_ISNARQ = 1",
      "select ISN from CUSRARQX where (ISN = 1) and (CONTEXTO = 'CTX') and (PAR_PROJUSER = 'u') "
      "and (PAR_ISNARQ = 1)",
      "delete from CUSRARQU where ISN = 1",
      "Delete from CINFCARQ where (ARQ_ISN = 1)",
      "Delete from CUSRARQU where CONTEXTO = '*'",
      "Delete from PROTDAD where CONTEXTO = '*'",
      "DELETE from CCONEXOE where (CON_ATIVA = 0) and (CONTEXTO = 'CTX') and (CON_FIM <= " + t +
          ")",
      "Select * from CARQEXCL where (CONTEXTO = 'CTX') and (ARX_DATAEXCLUSAO <= " + t +
          ") and (ARX_DATAEXCLUSAO >= " + t + ")",
      "delete from CUSRARQX where PAR_ISNARQ = 1",
      "delete from PROTDAD where PTD_ISNARQ = -1",
      "delete from CARQEXCL where ISN = 1",
      "select MAX(EST_DATA) from CESTATIS where (CONTEXTO = 'CTX')",
      "select * from CESTATIS where (CONTEXTO = 'CTX') and (EST_DATA >= '2025-03-14') and "
      "(EST_DATA < '2025-03-15')",
  };
  const bool pg = db_->provider() == platform::db::Provider::kPostgreSQL;
  // With sequential scans priced out, PostgreSQL uses any index that fits, so a Seq Scan that
  // remains means none could serve the statement.
  if (pg) (void)Exec("SET enable_seqscan = off");
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    platform::db::Query q(*db_);
    const std::string plan = PlanOf(q, sql);
    std::istringstream lines(plan);
    for (std::string line; std::getline(lines, line);) {
      // On SQLite, a line that starts with "SCAN " and has no " USING " reads the whole table;
      // SEARCH lines and scans through an index pass.
      const bool table_scan =
          pg ? line.find("Seq Scan") != std::string::npos
             : line.rfind("SCAN ", 0) == 0 && line.find(" USING ") == std::string::npos;
      EXPECT_FALSE(table_scan) << plan;
    }
  }
}

void PurgeTest::ExpectMarkingBoundedByTheEntryDate() {
  const bool pg = db_->provider() == platform::db::Provider::kPostgreSQL;
  const std::string update =
      "update CARQUIVO set ARQ_STATUS = :Status where (CONTEXTO = :Contexto)" +
      RuleDateCondition() + " and ARQ_STATUS = :StAtivo";
  const platform::TDateTime now = platform::CurrentClock().Now();
  platform::db::Query q(*db_);
  // The entry cut-offs bound here are 30 and 10 days back, so the plan must keep the entry-date
  // range however the branches differ.
  const std::string plan = PlanOf(q, update,
                                  {{"Status", Value("2")},
                                   {"StAtivo", Value("1")},
                                   {"Contexto", Value("CTX")},
                                   {"DataMenorEntradaRx", Value::DateTime(now - 30)},
                                   {"DataMenorEntradaNaoRx", Value::DateTime(now - 10)},
                                   {"DataMenorRxDono", Value::DateTime(now - 5)},
                                   {"DataMenorEntrada", Value::DateTime(now - 10)}});
  if (pg) {
    EXPECT_NE(plan.find("Index Cond"), std::string::npos) << plan;
    EXPECT_NE(plan.find("arq_dataentrada <="), std::string::npos) << plan;
  } else {
    // SQLite must search IX_CARQUIVO_2 on context and status by equality and on entry date by
    // range.
    EXPECT_NE(
        plan.find("USING INDEX IX_CARQUIVO_2 (CONTEXTO=? AND ARQ_STATUS=? AND ARQ_DATAENTRADA<?)"),
        std::string::npos)
        << plan;
  }
}

namespace {
// Logs are written to folder/yyyy/mm/dd/name for the current clock's day, so under TestNow that is
// 2025/03/14. A trailing '\r' is dropped so lines compare the same whether CRLF or LF was written.
std::vector<std::string> LinesOfDayLog(const std::string& folder, const std::string& name) {
  const std::string day = platform::FormatDateTime("yyyy/mm/dd", platform::CurrentClock().Now());
  std::vector<std::string> lines;
  std::istringstream in(ReadAll(folder + "/" + day + "/" + name));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}
}  // namespace

// The fixed log name under logs/, not the file set by LogErros.
std::vector<std::string> PurgeTest::ErrorLines() {
  return LinesOfDayLog(Path("logs"), "Erros_Expurgo.log");
}
std::vector<std::string> PurgeTest::EventLines() {
  return LinesOfDayLog(Path("logs"), "Eventos_Expurgo.log");
}

// Rereads the log on every call and matches a substring of any line.
bool PurgeTest::ErrorLogged(const std::string& part) {
  for (const std::string& l : ErrorLines()) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace purge::testing
