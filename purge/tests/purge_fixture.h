// A server folder for the executor's tests: PAVRIXSR.INI, a real SQLite database built from the
// schema DDL, a data folder with real files, logs switched on, and a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/db/connection.h"
#include "platform/db/query.h"
#include "platform/testing/testing.h"
#include "purge/executor_database.h"
#include "purge/executor_log.h"
#include "purge/purge_env.h"
#include "shared/config_records.h"

namespace purge::testing {

// 14/03/2025 02:00:00 (a Friday).
platform::TDateTime TestNow();

// The PostgreSQL server of a libpq connection string in the environment variable `variable`
// ("host=... port=... dbname=... user=... password=..."), as an ADO-style string and the
// credentials; nullopt when the variable is not set.
struct PgServer {
  std::string ado, user, password;
};
std::optional<PgServer> PgServerFrom(const char* variable);

class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Path(const std::string& rel) const { return dir_->File(rel); }
  // A new SQLite database from the schema at db_file_, then WriteBaseIni.
  void CreateSqliteServer();
  // The ini keys every test starts from: the data folder, both logs on, the temporary folder.
  void WriteBaseIni();
  void Ini(const std::string& section, const std::string& key, const std::string& value);
  std::string IniValue(const std::string& section, const std::string& key);

  // Statements on the test's own connection to the database.
  std::int64_t Exec(const std::string& sql,
                    std::initializer_list<std::pair<const char*, platform::db::Value>> params = {});
  platform::db::Value Scalar(
      const std::string& sql,
      std::initializer_list<std::pair<const char*, platform::db::Value>> params = {});
  std::int64_t Count(const std::string& table, const std::string& where = "");
  // A trigger on the test's database that makes deleting (or with verb "update", updating) the
  // rows of `table` that match `condition` (on the old row's columns, written bare) fail with
  // "permission denied".
  void RefuseDeletes(const std::string& table, const std::string& condition,
                     const std::string& verb = "delete");
  void AllowDeletes(const std::string& table);

  // A CARQUIVO row entered `days` days before now, and its data file under the data folder
  // (unless name is empty or create_file is false).
  void AddFile(std::int64_t isn, const std::string& context, const std::string& name,
               double days_ago, const std::string& status = "1", bool create_file = true,
               std::optional<double> retrieved_days_ago = std::nullopt,
               const std::string& original = "nota.txt", std::int64_t size = 100,
               std::int64_t checksum = 0x1234);
  void AddRule(std::int64_t isn, const std::string& context, std::optional<int> days,
               const std::string& name_pattern = "", int recipient_type = 0,
               const std::string& sender = "", const std::string& recipient = "");
  // A rule of every file of the context with its three day counts: after entry when retrieved,
  // after entry when never retrieved, after the owner retrieved it.
  void AddRuleDays(std::int64_t isn, const std::string& context, int retrieved, int never_retrieved,
                   int owner_retrieved);
  void AddContext(std::int64_t isn, const std::string& context, std::optional<int> conexoes,
                  std::optional<int> arq_excl, std::optional<int> reg_excl);
  void SetSystemRow();  // a full CSISTEMA row pointing at the data folder

  // A settings record and environment as the window builds them (from the ini now on disk).
  void LoadSettings();
  PurgeEnv& Env();

  // The statistics of a context whose areas pass 2^31, on this fixture's database: a first row
  // from the totals, then amounts added to it.
  void ExpectStatisticsBeyond32Bits();

  // The record pass over more than a batch of excluded rows while the database refuses some of
  // its writes: a row whose removal fails keeps its relations and file, a batch whose freed area
  // cannot be recorded deletes nothing, and a rerun once the database takes the writes ends
  // with the statistics of an uninterrupted run.
  void ExpectTheRecordPassUnderRefusedWrites();

  // The plan of every keyed statement of a purge run uses an index: on SQLite no "SCAN <table>"
  // without one, on PostgreSQL (sequential scans priced out) no "Seq Scan".
  void ExpectIndexedPlans();
  // The marking UPDATE with its parameters bound, two different entry cut-offs among them: its
  // plan reads the index on the files' context, status and entry date down to the cut-off.
  void ExpectMarkingBoundedByTheEntryDate();
  // The plan lines of sql with its parameters bound, read through q.
  std::string PlanOf(
      platform::db::Query& q, const std::string& sql,
      std::initializer_list<std::pair<const char*, platform::db::Value>> params = {});

  std::vector<std::string> ErrorLines();
  std::vector<std::string> EventLines();
  bool ErrorLogged(const std::string& part);

  std::string data_dir_;  // the data folder (no trailing separator)
  std::string server_ini_;
  std::string db_file_;
  std::unique_ptr<platform::ManualClock> clock_;
  std::unique_ptr<platform::ScopedClock> scoped_clock_;
  std::unique_ptr<pavrix_testing::TempDir> dir_;
  std::unique_ptr<platform::db::Connection> db_;

  shared::T_RegCfgServidor config_;
  ExecutorLog log_;
  std::unique_ptr<ExecutorDatabase> edb_;
  PurgePanel panel_;
  std::unique_ptr<PurgeEnv> env_;

 private:
  void InsertRule(std::int64_t isn, const std::string& context, const std::string& name_pattern,
                  int recipient_type, const std::string& sender, const std::string& recipient,
                  const std::array<platform::db::Value, 3>& days);
};

std::string ReadAll(const std::string& path);

}  // namespace purge::testing
