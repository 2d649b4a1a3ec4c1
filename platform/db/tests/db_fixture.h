// One fixture for the cases that run against both back ends: a fresh SQLite file, or a fresh
// schema in the PostgreSQL server of PAVRIX_TEST_PG, each holding the tables of test_tables.h.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "platform/db/connection.h"
#include "platform/db/query.h"
#include "platform/testing/testing.h"

namespace platform::db {
inline void PrintTo(Provider p, std::ostream* os) {
  *os << (p == Provider::kSQLite ? "SQLite" : "PostgreSQL");
}
}  // namespace platform::db

namespace platform::db::testing {

class DbTest : public ::testing::TestWithParam<Provider> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A second connection to the same database (another user of the server).
  std::unique_ptr<Connection> OpenAnother();
  void Reopen();

  // Runs a statement with name/value pairs and returns the rows affected.
  std::int64_t Exec(const std::string& sql,
                    std::initializer_list<std::pair<const char*, Value>> params = {});
  // The first column of the first row (Null when there is none).
  Value Scalar(const std::string& sql,
               std::initializer_list<std::pair<const char*, Value>> params = {});
  // A CARQUIVO row with the columns most cases need.
  void InsertFile(std::int64_t isn, const std::string& status, const std::string& name,
                  const Value& entrada = Value(), const Value& recup = Value());

  std::string connection_string_;
  std::string user_;
  std::string password_;
  Connection db_;

 private:
  std::unique_ptr<pavrix_testing::TempDir> dir_;
  std::string schema_;
};

// The libpq connection string of a test server as an ADO-style string plus the credentials.
void ReadTestServer(const char* conninfo, std::string& ado, std::string& user, std::string& pw);

}  // namespace platform::db::testing
