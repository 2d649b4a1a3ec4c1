// The executor's database helpers on a real SQLite database.
#include <algorithm>

#include "platform/os/event_log.h"
#include "platform/testing/testing.h"
#include "purge/executor_database.h"
#include "purge/tests/purge_fixture.h"

namespace purge::testing {
namespace {

using platform::db::Value;

// Fixture whose tests each start with the settings loaded and the executor's connection open under
// the caller name "teste"; an ASSERT that fails here skips the test body.
class DatabaseTest : public PurgeTest {
 protected:
  void SetUp() override {
    PurgeTest::SetUp();
    LoadSettings();
    ASSERT_TRUE(edb_->AbreBanco("teste"));
  }
};

// Without a sequence the next key is the column's maximum plus one, so the empty table gives 1 and
// a row with ISN 41 gives 42, whatever the case of the column name.
TEST_F(DatabaseTest, NextKeyFromTheMaximumOrFromTheSequence) {
  EXPECT_EQ(edb_->f_CalculaIsn("CARQUIVO", "ISN"), 1);
  Exec("insert into CARQUIVO (ISN) values (41)");
  EXPECT_EQ(edb_->f_CalculaIsn("CARQUIVO", "isn"), 42);

  // The change to config_ after the connection opened already applies to the next call: the key
  // comes from the sequence, 1, even though a row with 41 is in the table.
  config_.UsarSequence = true;
  EXPECT_EQ(edb_->f_CalculaIsn("CARQUIVO", "ISN"), 1);
  EXPECT_EQ(edb_->f_CalculaIsn("CARQUIVO", "ISN"), 2);
  EXPECT_EQ(edb_->f_CalculaIsn("HIST_CARQUIVO", "ISN"), 3);  // shares the files' sequence
  // An unknown table makes the key lookup throw, and the failure goes to the error log with its
  // trace.
  EXPECT_THROW((void)edb_->f_CalculaIsn("SEM_TABELA", "ISN"), std::exception);
  EXPECT_TRUE(ErrorLogged("f_CalculaIsnEx,Trace=("));
}

// A key value of 0 makes f_Insert compute the key, here 1, and write it into the row; the column
// the table lacks does not make the insert fail.
TEST_F(DatabaseTest, InsertWritesTheKeyItComputed) {
  std::string error;
  const std::int64_t k = edb_->f_Insert("CUSUARIO", {"ISN", "PRO_USER", "NAO_EXISTE"},
                                        {Value(0), Value("ana"), Value(1)}, true, &error);
  EXPECT_EQ(k, 1) << error;
  EXPECT_EQ(Scalar("select ISN from CUSUARIO where PRO_USER = 'ana'").AsInteger(), 1);
  // With no ISN among the columns the key is computed too, giving 2.
  EXPECT_EQ(edb_->f_Insert("CUSUARIO", {"PRO_USER"}, {Value("bia")}, true, &error), 2);
  // An explicit nonzero key is kept as given.
  EXPECT_EQ(edb_->f_Insert("CUSUARIO", {"ISN", "PRO_USER"}, {Value(7), Value("c")}, true, &error),
            7);
  // Inserting a key that already exists returns -1, and the error text starts with the trace
  // prefix; rfind at position 0 is a starts-with test.
  EXPECT_EQ(edb_->f_Insert("CUSUARIO", {"ISN", "PRO_USER"}, {Value(7), Value("d")}, true, &error),
            -1);
  EXPECT_EQ(error.rfind("f_InsertEx, trace=1", 0), 0u) << error;
  EXPECT_EQ(Count("CUSUARIO"), 3);
}

// Values are bound as parameters, so the quote in O'Brien needs no doubling on the caller's side.
// The lists pair columns with values and are joined by AND; empty lists count every row.
TEST_F(DatabaseTest, LookupCountAndDelete) {
  Exec(
      "insert into CUSUARIO (ISN, CONTEXTO, PRO_USER) values (1, 'A', 'O''Brien'), (2, 'A', 'x'), "
      "(3, 'B', 'x')");
  // No matching row gives a null value rather than an error.
  EXPECT_TRUE(
      edb_->f_PesquisaAll("CUSUARIO", {"PRO_USER"}, {Value("ninguem")}, "", "", "ISN").IsNull());
  EXPECT_EQ(
      edb_->f_PesquisaAll("CUSUARIO", {"PRO_USER"}, {Value("O'Brien")}, "", "", "ISN").AsInteger(),
      1);
  EXPECT_EQ(edb_->f_QtdReg("CUSUARIO", {"PRO_USER"}, {Value("x")}), 2);
  EXPECT_EQ(edb_->f_QtdReg("CUSUARIO", {"CONTEXTO", "PRO_USER"}, {Value("A"), Value("x")}), 1);
  EXPECT_EQ(edb_->f_QtdReg("CUSUARIO", {}, {}), 3);
  // f_delete removes every row that matches, here both rows of context A, leaving the B row.
  EXPECT_TRUE(edb_->f_delete("CUSUARIO", {"CONTEXTO"}, {Value("A")}));
  EXPECT_EQ(Count("CUSUARIO"), 1);
}

// f_Sql builds the statement text from the head, table, column lists, joiner and operator. Each
// value gets a parameter named by the column prefixed with C, as checked below. It returns whether
// the statement found a row.
TEST_F(DatabaseTest, StatementTextAndParameterConvention) {
  auto q = edb_->NewQuery();
  EXPECT_TRUE(edb_->f_Sql(*q, "Select Count(*) QTDE ", "CARQUIVO", {"ARQ_NOMEARQUIVO"},
                          {Value("a")}, " and ", " = ", false, false));
  EXPECT_EQ(q->Param("CARQ_NOMEARQUIVO"), Value("a"));
  EXPECT_EQ(
      q->Sql(),
      "Select Count(*) QTDE  from CARQUIVO\n Where (\n(ARQ_NOMEARQUIVO  = :CARQ_NOMEARQUIVO) \n)");
  // With empty lists no Where clause is added, and the empty CARQUIVO yields false.
  EXPECT_FALSE(edb_->f_Sql(*q, "select * ", "CARQUIVO", {}, {}, "", "", false, false));  // no row
  EXPECT_EQ(q->Sql(), "select *  from CARQUIVO");
}

// A table name that is not a plain identifier is refused by every helper: f_Sql returns false and
// logs, f_QtdReg returns 0, and f_CalculaIsn throws. None of them runs the extra statement.
TEST_F(DatabaseTest, TableNamesMustBeIdentifiers) {
  auto q = edb_->NewQuery();
  EXPECT_FALSE(
      edb_->f_Sql(*q, "delete ", "CUSUARIO; drop table CARQUIVO", {}, {}, "", "", true, false));
  EXPECT_TRUE(ErrorLogged("Exceção no f_Sql"));
  EXPECT_EQ(edb_->f_QtdReg("CUSUARIO where 1=1 --", {}, {}), 0);
  EXPECT_THROW((void)edb_->f_CalculaIsn("X Y", "ISN"), std::exception);
  EXPECT_EQ(Count("CARQUIVO"), 0);  // the table is still there
}

// An unreachable SQL Server connection string must fail to open without the password appearing in
// the error log, the event lines or the event log file.
TEST_F(DatabaseTest, FailedOpenIsLoggedWithoutTheSecret) {
  config_.ConnectionString =
      "Provider=SQLOLEDB.1;Persist Security Info=False;Initial Catalog=parvenkom;Data "
      "Source=127.0.0.1";
  config_.UserName = "sa";
  config_.Password = "segredo-123";
  EXPECT_FALSE(edb_->AbreBanco("f_IniciaServidor"));
  EXPECT_FALSE(edb_->Connected());
  EXPECT_TRUE(ErrorLogged("Não Abriu Banco de Dados, f_IniciaServidor"));
  bool event_seen = false;
  for (const std::string& l : EventLines()) {
    EXPECT_EQ(l.find("segredo-123"), std::string::npos);
    if (l.find("Não conectou com banco de dados conectado: ") != std::string::npos)
      event_seen = true;
  }
  EXPECT_TRUE(event_seen);
  for (const std::string& l : ErrorLines()) EXPECT_EQ(l.find("segredo-123"), std::string::npos);
  // The fixture is expected to point the event log at a file through this variable; the test stops
  // here if it does not.
  const char* event_file = std::getenv("PAVRIX_EVENTLOG_FILE");
  ASSERT_NE(event_file, nullptr);
  const std::string events = ReadAll(event_file);
  EXPECT_NE(events.find("Não Abriu Banco de Dados: "), std::string::npos);
  EXPECT_EQ(events.find("segredo-123"), std::string::npos);
}

// The [UserId] and [Password] placeholders are filled from UserName and Password when the
// connection opens, and the SQLite open still succeeds.
TEST_F(DatabaseTest, PlaceholdersTakeTheCredentialsAsParameters) {
  config_.ConnectionString =
      "Provider=SQLite;Data Source=" + db_file_ + ";User ID=[UserId];Password=[Password]";
  config_.UserName = "";
  config_.Password = "x";
  EXPECT_TRUE(edb_->AbreBanco("t"));
  EXPECT_TRUE(edb_->Connected());
  // The setting itself is never rewritten with the secret.
  EXPECT_NE(config_.ConnectionString.find("[Password]"), std::string::npos);
}

// With both optional tables dropped, TestTables still succeeds and clears their flags. Only the
// missing CINFCARQ is logged as an error; a missing HIST_CARQUIVO is not.
TEST_F(DatabaseTest, ProbesOfTheOptionalTables) {
  Exec("drop table CINFCARQ");
  Exec("drop table HIST_CARQUIVO");
  ASSERT_TRUE(edb_->TestTables(0));
  EXPECT_FALSE(config_.TemTabICA);
  EXPECT_FALSE(edb_->HasArquivosHist);
  EXPECT_TRUE(edb_->HasUsrArqExcl);
  EXPECT_TRUE(ErrorLogged("Erro na verificação da tabela CINFCARQ"));
  EXPECT_FALSE(ErrorLogged("Erro na verificação da tabela HIST_CARQUIVO"));
}

// EnsureConnected succeeds on an open connection and reopens one that Close ended.
TEST_F(DatabaseTest, EnsureConnectedReopensOnlyAClosedConnection) {
  EXPECT_TRUE(edb_->EnsureConnected("x"));
  edb_->Close();
  EXPECT_FALSE(edb_->Connected());
  EXPECT_TRUE(edb_->EnsureConnected("x"));
  EXPECT_TRUE(edb_->Connected());
}

// Shared check from the fixture, run here on SQLite and in the PostgreSQL tests against a server.
TEST_F(DatabaseTest, EveryKeyedStatementOfARunUsesAnIndex) { ExpectIndexedPlans(); }

TEST_F(DatabaseTest, MarkingReadsTheFilesDownToTheEntryCutOffOnly) {
  ExpectMarkingBoundedByTheEntryDate();
}

}  // namespace
}  // namespace purge::testing
