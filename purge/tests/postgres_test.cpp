// The database helpers and one file purge against PostgreSQL, when PAVRIX_TEST_PG names a server
// (tools/test.d/postgres.sh starts one); skipped otherwise.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "purge/exec_window.h"
#include "purge/file_purge.h"
#include "purge/schema/server_tables.h"
#include "purge/tests/purge_fixture.h"

namespace purge::testing {
namespace {

using platform::db::Value;

class PostgresPurgeTest : public PurgeTest {
 protected:
  // The libpq connection string's variable: the UTF-8 database, or the Windows-1252 one whose
  // LC_CTYPE is C.
  virtual const char* ServerVariable() const { return "PAVRIX_TEST_PG"; }
  void SetUp() override {
    const std::optional<PgServer> pg = PgServerFrom(ServerVariable());
    if (!pg) {
      GTEST_SKIP() << pavrix_testing::kNoPostgresServer;
    }
    PurgeTest::SetUp();
    const std::string& ado = pg->ado;
    user_ = pg->user;
    password_ = pg->password;
    schema_ = "purge_" + std::to_string(::getpid());
    db_ = std::make_unique<platform::db::Connection>(ado);
    db_->Open(user_, password_);
    (void)Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    (void)Exec("CREATE SCHEMA " + schema_);
    with_schema_ = ado + ";Search Path=" + schema_;
    const std::string& with_schema = with_schema_;
    db_->SetConnectionString(with_schema);
    db_->Open(user_, password_);
    CreateServerTables(*db_);
    Ini("DataBase", "ConnectionString", with_schema);
    Ini("DataBase", "UserName", user_);
    Ini("DataBase", "Password", password_);
  }
  void TearDown() override {
    if (db_ && !schema_.empty()) (void)Exec("DROP SCHEMA " + schema_ + " CASCADE");
    PurgeTest::TearDown();
  }
  std::string user_, password_, schema_, with_schema_;
};

class PostgresCLocalePurgeTest : public PostgresPurgeTest {
 protected:
  const char* ServerVariable() const override { return "PAVRIX_TEST_PG_WIN1252"; }
};

TEST_F(PostgresPurgeTest, SequencesInsertsAndAPurgeWithEscapedPatterns) {
  Ini("DataBase", "UsarSequence", "SIM");
  LoadSettings();
  ASSERT_TRUE(edb_->AbreBanco("pg"));
  const std::int64_t first = edb_->f_CalculaIsn("CUSUARIO", "ISN");
  EXPECT_EQ(edb_->f_CalculaIsn("CUSUARIO", "ISN"), first + 1);
  std::string error;
  EXPECT_GT(edb_->f_Insert("CUSUARIO", {"PRO_USER"}, {Value("ana")}, true, &error), 0) << error;
  EXPECT_EQ(edb_->f_QtdReg("CUSUARIO", {"PRO_USER"}, {Value("ana")}), 1);

  AddRule(1, "CTX", 10, "nota_fiscal?");
  AddFile(1, "CTX", "a.dat", 30, "1", true, std::nullopt, "nota_fiscal1");
  AddFile(2, "CTX", "b.dat", 30, "1", true, std::nullopt, "notaXfiscal1");
  ASSERT_TRUE(edb_->TestTables(0));
  FilePurge(Env()).p_ExpurgoAutomaticoArquivos("CARQUIVO", "CUSRARQU");
  EXPECT_EQ(Count("CARQUIVO", "ISN = 1"), 0);
  EXPECT_EQ(Count("CARQUIVO", "ISN = 2"), 1);
  EXPECT_EQ(Count("CARQEXCL", "ISN = 1"), 1);
  EXPECT_TRUE(std::filesystem::exists(data_dir_ + "/EXCLUIDOS/2025/02/12/00000001.dat"));
}

TEST_F(PostgresPurgeTest, EveryKeyedStatementOfARunUsesAnIndex) { ExpectIndexedPlans(); }

TEST_F(PostgresPurgeTest, MarkingReadsTheFilesDownToTheEntryCutOffOnly) {
  ExpectMarkingBoundedByTheEntryDate();
}

TEST_F(PostgresPurgeTest, StatisticsAmountsPassThirtyTwoBits) { ExpectStatisticsBeyond32Bits(); }

TEST_F(PostgresPurgeTest, TheRecordPassUnderRefusedWrites) {
  ExpectTheRecordPassUnderRefusedWrites();
}

TEST_F(PostgresPurgeTest, EmptyUserNameKeepsTheConnectionStringsOwnUser) {
  Ini("DataBase", "ConnectionString", with_schema_ + ";User ID=" + user_ + ";Password=[Password]");
  Ini("DataBase", "UserName", "");
  LoadSettings();
  EXPECT_TRUE(edb_->AbreBanco("pg")) << (ErrorLines().empty() ? "" : ErrorLines().back());
  EXPECT_EQ(edb_->f_QtdReg("CUSUARIO", {}, {}), 0);
}

// Another session holds the files' table locked: a stop asked from outside the loop (the service
// manager's, a signal's) ends the statement that waits and the run at once, with its end state.
TEST_F(PostgresPurgeTest, AStopEndsARunThatWaitsForALockedTable) {
  for (int i = 1; i <= 8; ++i) {
    AddRule(i, "CTX" + std::to_string(i), 10);
    AddFile(i, "CTX" + std::to_string(i), "s" + std::to_string(i) + ".dat", 30);
  }
  auto form = std::make_unique<TfrExecExpurgo>();
  form->Terminate = [] {};
  form->ServiceWait = [](std::uint32_t) { return false; };
  platform::db::Connection holder(with_schema_);
  holder.Open(user_, password_);
  platform::db::Query lock(holder);
  // Should the wait never be given up, the server ends the holder's session and its lock.
  lock.SetSql("set idle_in_transaction_session_timeout = '30s'");
  (void)lock.ExecSql();
  bool locked = false;
  bool stop = false;
  // The lock is taken once the marking is about to start, the stop asked once a rule waits.
  form->StopAsked = [&] {
    const std::string fase = IniValue("Expurgo", "Fase");
    if (!locked && fase == "Seleção regras...") {
      lock.SetSql("begin");
      (void)lock.ExecSql();
      lock.SetSql("lock table CARQUIVO in access exclusive mode");
      (void)lock.ExecSql();
      locked = true;
    }
    if (fase.rfind("Marca para expurgo contexto: ", 0) == 0) stop = true;
    return stop;
  };
  const auto start = std::chrono::steady_clock::now();
  form->RunPurge(true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  ASSERT_TRUE(locked);
  lock.SetSql("rollback");
  (void)lock.ExecSql();
  int waited = 0;
  for (const std::string& l : ErrorLines()) {
    waited += l.find("Update Status") != std::string::npos &&
              l.find("abandoned because the program is stopping") != std::string::npos;
  }
  EXPECT_EQ(waited, 1) << "only the rule that waited failed, as abandoned";
  EXPECT_EQ(Count("CARQUIVO", "ARQ_STATUS = '1'"), 8);
  EXPECT_EQ(IniValue("Expurgo", "Executando"), "NÃO");
  EXPECT_EQ(IniValue("Expurgo", "Termino"), "14/03/2025 02:00:00");
  EXPECT_EQ(IniValue("Expurgo", "Fase"), "<absent>");
  form.reset();
  const std::vector<std::string> events = EventLines();
  for (const char* line :
       {"Expurgo interrompido: o programa está parando", "*** FINALIZADO PARVENKOM EXPURGO ***"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const std::string& l) {
      return l.find(line) != std::string::npos;
    }));
  }
}

// Another session holds a relation row with FOR UPDATE; the stop comes while the relation's
// DELETE waits for it. The statement is abandoned and ends the row's work: the row keeps its
// relations, none is left naming a row that is gone, and a later run finishes the row.
TEST_F(PostgresPurgeTest, AStatementAbandonedOnAStopEndsItsRowsWork) {
  SetSystemRow();
  struct Case {
    const char* what;
    std::function<void()> add;
    const char* held;  // the relation row the other session holds
    const char* row;   // the row whose removal is cut: table, condition
    const char* row_where;
    const char* orphans;  // relations naming no row
  };
  const std::vector<Case> cases = {
      {"a marked file's relation",
       [&] {
         AddRule(1, "CTX", 10);
         AddFile(104, "CTX", "f104.dat", 30);
         Exec(
             "insert into CUSRARQU (ISN, CONTEXTO, PAR_PROJUSER, PAR_ISNARQ) values "
             "(7, 'CTX', 'ana', 104)");
       },
       "select * from CUSRARQU where ISN = 7 for update", "CARQUIVO", "ISN = 104",
       "select count(*) from CUSRARQU where not PAR_ISNARQ in (select ISN from CARQUIVO)"},
      {"an excluded file's relation",
       [&] {
         AddContext(1, "CTX", 30, 30, 60);
         Exec(
             "insert into CARQEXCL (ISN, CONTEXTO, ARX_DATAENTRADA, ARX_DATAEXCLUSAO, "
             "ARX_TAMCOMPACTADO) values (904, 'CTX', :E, :X, 10)",
             {{"E", Value::DateTime(clock_->Now() - 80)},
              {"X", Value::DateTime(clock_->Now() - 70)}});
         Exec(
             "insert into CUSRARQX (ISN, CONTEXTO, PAR_PROJUSER, PAR_ISNARQ) values "
             "(9, 'CTX', 'ana', 904)");
       },
       "select * from CUSRARQX where ISN = 9 for update", "CARQEXCL", "ISN = 904",
       "select count(*) from CUSRARQX where not PAR_ISNARQ in (select ISN from CARQEXCL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* table :
         {"CEXPURGO", "CCONTEXT", "CARQUIVO", "CARQEXCL", "CUSRARQU", "CUSRARQX", "PROTDAD"}) {
      (void)Exec(std::string("delete from ") + table);
    }
    c.add();
    platform::db::Connection holder(with_schema_);
    holder.Open(user_, password_);
    platform::db::Query q(holder);
    // Should the wait never be given up, the server ends the holder's session and its lock.
    q.SetSql("set idle_in_transaction_session_timeout = '30s'");
    (void)q.ExecSql();
    q.SetSql("begin");
    (void)q.ExecSql();
    q.SetSql(c.held);
    q.Open();
    q.Close();
    // Its own session: one in a transaction keeps its first view of the server's activity.
    platform::db::Connection watcher(with_schema_);
    watcher.Open(user_, password_);
    const std::size_t errors_before = ErrorLines().size();
    bool stop = false;
    auto form = std::make_unique<TfrExecExpurgo>();
    form->Terminate = [] {};
    form->ServiceWait = [](std::uint32_t) { return false; };
    form->StopAsked = [&] {
      if (!stop) {
        platform::db::Query waiting(watcher);
        waiting.SetSql(
            "select count(*) from pg_stat_activity where wait_event_type = 'Lock' and "
            "datname = current_database() and query like '%CUSRARQ%'");
        waiting.Open();
        stop = waiting.Fields(0).AsInteger() > 0;
      }
      return stop;
    };
    form->RunPurge(true);
    ASSERT_TRUE(stop) << "the removal never waited for the held relation";
    q.SetSql("rollback");
    (void)q.ExecSql();
    const std::vector<std::string> errors = ErrorLines();
    EXPECT_TRUE(std::any_of(errors.begin() + static_cast<std::ptrdiff_t>(errors_before),
                            errors.end(), [](const std::string& l) {
                              return l.find("abandoned because the program is stopping") !=
                                     std::string::npos;
                            }));
    EXPECT_EQ(Count(c.row, c.row_where), 1) << "the cut row was removed";
    EXPECT_EQ(Scalar(c.orphans).AsInteger(), 0);
    form.reset();

    // Without the other session's lock the next run removes the row with its relations.
    auto rerun = std::make_unique<TfrExecExpurgo>();
    rerun->Terminate = [] {};
    rerun->ServiceWait = [](std::uint32_t) { return false; };
    rerun->RunPurge(true);
    EXPECT_EQ(Count(c.row, c.row_where), 0);
    EXPECT_EQ(Scalar(c.orphans).AsInteger(), 0);
    EXPECT_EQ(Count("CUSRARQU"), 0);
    EXPECT_EQ(Count("CUSRARQX", "ISN = 9"), 0);
  }
}

TEST_F(PostgresCLocalePurgeTest, NamePatternsIgnoreCaseAsOnSQLite) {
  AddRule(1, "CTX", 10, "*ção*");
  AddFile(1, "CTX", "a.dat", 30, "1", true, std::nullopt, "RELAÇÃO final.doc");
  AddFile(2, "CTX", "b.dat", 30, "1", true, std::nullopt, "Relação.TXT");
  AddFile(3, "CTX", "c.dat", 30, "1", true, std::nullopt, "Relacao.txt");
  AddFile(4, "CTX", "d.dat", 30, "1", true, std::nullopt, "ÁÉÍÓÚ ção àéíóú.txt");
  LoadSettings();
  ASSERT_TRUE(edb_->AbreBanco("pg"));
  ASSERT_TRUE(edb_->TestTables(0));
  FilePurge(Env()).p_ExpurgoAutomaticoArquivos("CARQUIVO", "CUSRARQU");
  EXPECT_EQ(Scalar("select count(*) from CARQEXCL where ISN in (1, 2, 4)").AsInteger(), 3);
  EXPECT_EQ(Count("CARQUIVO", "ISN = 3"), 1);
}

}  // namespace
}  // namespace purge::testing
