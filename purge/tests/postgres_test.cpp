// The database helpers and one file purge against PostgreSQL, when PAVRIX_TEST_PG names a server
// (tools/test.d/postgres.sh starts one); skipped otherwise.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "platform/db/schema.h"
#include "purge/file_purge.h"
#include "purge/tests/purge_fixture.h"

namespace purge::testing {
namespace {

using platform::db::Value;

class PostgresPurgeTest : public PurgeTest {
 protected:
  void SetUp() override {
    const std::optional<std::string> conninfo = pavrix_testing::PostgresServer("PAVRIX_TEST_PG");
    if (!conninfo) GTEST_SKIP() << pavrix_testing::kNoPostgresServer;
    PurgeTest::SetUp();
    std::string ado = "Provider=PostgreSQL";
    std::istringstream in(*conninfo);
    for (std::string pair; in >> pair;) {
      const std::size_t eq = pair.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = pair.substr(0, eq), v = pair.substr(eq + 1);
      if (k == "host") ado += ";Host=\"" + v + "\"";
      if (k == "port") ado += ";Port=" + v;
      if (k == "dbname") ado += ";Initial Catalog=\"" + v + "\"";
      if (k == "user") user_ = v;
      if (k == "password") password_ = v;
    }
    schema_ = "purge_" + std::to_string(::getpid());
    db_ = std::make_unique<platform::db::Connection>(ado);
    db_->Open(user_, password_);
    (void)Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    (void)Exec("CREATE SCHEMA " + schema_);
    const std::string with_schema = ado + ";Search Path=" + schema_;
    db_->SetConnectionString(with_schema);
    db_->Open(user_, password_);
    platform::db::ExecScriptFile(*db_, std::string(PAVRIX_DB_SCHEMA_DIR) + "/postgresql.sql");
    Ini("DataBase", "ConnectionString", with_schema);
    Ini("DataBase", "UserName", user_);
    Ini("DataBase", "Password", password_);
  }
  void TearDown() override {
    if (db_ && !schema_.empty()) (void)Exec("DROP SCHEMA " + schema_ + " CASCADE");
    PurgeTest::TearDown();
  }
  std::string user_, password_, schema_;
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

}  // namespace
}  // namespace purge::testing
