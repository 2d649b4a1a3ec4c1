// The database helpers and one file purge against PostgreSQL, when PAVRIX_TEST_PG names a server
// (tools/test.d/postgres.sh starts one); skipped otherwise.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>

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

TEST_F(PostgresPurgeTest, EmptyUserNameKeepsTheConnectionStringsOwnUser) {
  Ini("DataBase", "ConnectionString", with_schema_ + ";User ID=" + user_ + ";Password=[Password]");
  Ini("DataBase", "UserName", "");
  LoadSettings();
  EXPECT_TRUE(edb_->AbreBanco("pg")) << (ErrorLines().empty() ? "" : ErrorLines().back());
  EXPECT_EQ(edb_->f_QtdReg("CUSUARIO", {}, {}), 0);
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
