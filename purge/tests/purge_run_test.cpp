// Full file purges on a real SQLite database and real data files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <vector>

#include "platform/core/crash_point.h"
#include "platform/os/ini.h"
#include "platform/os/locale_format.h"
#include "platform/os/sys_calls.h"
#include "purge/excluded_area.h"
#include "purge/file_purge.h"
#include "purge/tests/purge_fixture.h"

namespace purge::testing {
namespace {

namespace fs = std::filesystem;
using platform::db::Value;

// Every test starts with Individual and DeleteNoDataSet at Sim. RunFilePurge reloads the settings,
// so a test can overwrite either key at any point before it runs.
class FilePurgeTest : public PurgeTest {
 protected:
  void SetUp() override {
    PurgeTest::SetUp();
    Ini("Expurgo", "Individual", "Sim");
    Ini("Expurgo", "DeleteNoDataSet", "Sim");
  }
  // Each call reloads the ini and opens a new ExecutorDatabase, so ini changes made between two
  // runs take effect on the second one.
  void RunFilePurge() {
    LoadSettings();
    ASSERT_TRUE(edb_->AbreBanco("teste"));
    ASSERT_TRUE(edb_->TestTables(0));
    FilePurge(Env()).p_ExpurgoAutomaticoArquivos("CARQUIVO", "CUSRARQU");
  }
  // The excluded file of a row entered days_ago before now: EXCLUIDOS, the date folder of the
  // entry, the ISN in eight hex digits and ".dat". For example, ISN 7 entered on 2010-12-31 gives
  // EXCLUIDOS/2010/12/31/00000007.dat.
  std::string Excluded(std::int64_t isn, double days_ago) {
    std::string rel =
        "EXCLUIDOS\\" + ExcludedDateFolder(clock_->Now() - days_ago) + Hex8(isn) + ".dat";
    return DataPath(data_dir_, rel);
  }
  // For rows that still exist; StatusOrPurged covers rows that a run deleted.
  std::string Status(std::int64_t isn) {
    return Scalar("select ARQ_STATUS from CARQUIVO where ISN = :I",
                  {{"I", Value(static_cast<long long>(isn))}})
        .AsString();
  }
  // The row's status, or "purged" once the row is gone.
  std::string StatusOrPurged(std::int64_t isn) {
    return Count("CARQUIVO", "ISN = " + std::to_string(isn)) ? Status(isn) : "purged";
  }
};

TEST_F(FilePurgeTest, OldFileIsRecordedMovedAndItsLinksFollow) {
  // A 10-day rule on CTX: row 1000, 30 days old, qualifies; row 1001 is too young, and row 1002
  // has no rule for its context.
  AddRule(1, "CTX", 10);
  AddFile(1000, "CTX", "2025\\02\\arq1000.dat", 30);
  AddFile(1001, "CTX", "2025\\03\\arq1001.dat", 5);     // too young
  AddFile(1002, "OUTRO", "2025\\02\\arq1002.dat", 30);  // no rule for its context
  for (int i = 1; i <= 3; ++i) {
    Exec(
        "insert into CUSRARQU (ISN, CONTEXTO, PAR_PROJUSER, PAR_ISNARQ) values (:I, 'CTX', :U, "
        "1000)",
        {{"I", Value(i)}, {"U", Value("user" + std::to_string(i))}});
  }
  Exec("insert into PROTDAD (ISN, CONTEXTO, PTD_ISNARQ) values (1, 'CTX', 1000), (2, 'CTX', 1000)");
  Exec("insert into CINFCARQ (ISN, ARQ_ISN, ICA_NOME) values (1, 1000, 'x')");

  RunFilePurge();

  EXPECT_EQ(Count("CARQUIVO", "ISN = 1000"), 0);
  EXPECT_EQ(Status(1001), "1");
  EXPECT_EQ(Status(1002), "1");
  EXPECT_EQ(
      Count("CARQEXCL",
            "ISN = 1000 and ARX_TIPOEXCLUSAO = 2 and ARX_ORIGEMEXCLUSAO = '[Expurgo externo]'"),
      1);
  EXPECT_EQ(Scalar("select ARX_CRC32 from CARQEXCL where ISN = 1000").AsInteger(), 99);
  EXPECT_TRUE(fs::exists(Excluded(1000, 30)));
  // 1000 written as eight hex digits is 000003E8.
  EXPECT_EQ(Excluded(1000, 30).substr(Excluded(1000, 30).size() - 12), "000003E8.dat");
  EXPECT_FALSE(fs::exists(data_dir_ + "/2025/02/arq1000.dat"));
  // Both protocol rows remain, pointing at -1000, while the three user relations are copied to
  // CUSRARQX and removed from CUSRARQU.
  EXPECT_EQ(Count("PROTDAD", "PTD_ISNARQ = -1000"), 2);
  EXPECT_EQ(Count("CUSRARQX", "PAR_ISNARQ = 1000"), 3);
  EXPECT_EQ(Count("CUSRARQU"), 0);
  EXPECT_EQ(Count("CINFCARQ"), 0);
  // A completed run leaves no Fase key.
  EXPECT_EQ(IniValue("Expurgo", "Fase"), "<absent>");
  EXPECT_TRUE(ErrorLines().empty()) << ErrorLines().front();
}

// The changes of a run in order: each database change ("sql"), each rename ("rename <target>")
// and each flush of a folder ("flush <folder>").
std::vector<std::string> g_changes;
// Database changes are recorded without their text, so the test only needs to find the next "sql"
// entry after a rename.
void RecordChange(std::string_view what, std::string_view path) {
  g_changes.push_back(what == "sql" ? std::string(what)
                                    : std::string(what) + " " + std::string(path));
}
// A folder is flushed through a descriptor opened by name or beneath another descriptor: its
// name is read back from the descriptor.
int FsyncRecordingFolders(int fd) {
  struct stat st {};
  std::error_code ec;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    const fs::path named = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (!ec) g_changes.push_back("flush " + named.string());
  }
  return platform::RealSysCalls().fsync(fd);
}

TEST_F(FilePurgeTest, AMovedDataFileIsOnDiskBeforeTheNextDatabaseChange) {
#ifndef PAVRIX_CRASH_POINTS
  // Without crash points the observer is never called, so nothing could be recorded.
  GTEST_SKIP() << "built without PAVRIX_CRASH_POINTS (the dev preset turns them on)";
#else
  AddRule(1, "CTX", 10);
  AddFile(1000, "CTX", "2025\\02\\arq1000.dat", 30);
  // One data file in nested folders and one at the top of the data folder, so moves from both
  // depths are checked.
  AddFile(1001, "CTX", "arq1001.dat", 30);
  g_changes.clear();
  platform::SysCalls calls = platform::RealSysCalls();
  calls.fsync = &FsyncRecordingFolders;
  {
    platform::ScopedSysCalls scope(calls);
    const platform::CrashObserverFn old = platform::SetCrashObserverForTesting(&RecordChange);
    RunFilePurge();
    // The old observer is restored inside the scope, before the real system calls come back.
    platform::SetCrashObserverForTesting(old);
  }
  EXPECT_EQ(Count("CARQUIVO"), 0);
  // canonical resolves the path the same way the /proc link does, so the two folder names can be
  // compared.
  const std::string excluded_folder =
      fs::canonical(fs::path(Excluded(1000, 30)).parent_path()).string();
  for (const std::int64_t isn : {1000, 1001}) {
    SCOPED_TRACE(isn);
    auto at = std::find(g_changes.begin(), g_changes.end(), "rename " + Excluded(isn, 30));
    ASSERT_NE(at, g_changes.end()) << "the data file was not moved";
    const auto next_sql = std::find(at, g_changes.end(), "sql");
    ASSERT_NE(next_sql, g_changes.end());
    // Between a file's rename and the next database change, the only recorded change may be the
    // flush of the excluded folder.
    EXPECT_EQ(std::vector<std::string>(at + 1, next_sql),
              std::vector<std::string>{"flush " + excluded_folder})
        << "the new name's folder is flushed before any change that relies on the move";
  }
  EXPECT_TRUE(ErrorLines().empty()) << ErrorLines().front();
#endif
}

TEST_F(FilePurgeTest, SharedDataFileGetsPlaceholderUntilItsLastRowGoes) {
  AddRule(1, "CTX", 10);
  AddFile(1, "CTX", "comum.dat", 30);
  AddFile(2, "CTX", "comum.dat", 30, "1", false);
  // Row 3 is too young for the rule and still names comum.dat, so the shared data cannot move in
  // this run.
  AddFile(3, "CTX", "comum.dat", 2, "1", false);  // still active: keeps the data in place

  RunFilePurge();

  EXPECT_EQ(Count("CARQUIVO", "ISN in (1, 2)"), 0);
  EXPECT_TRUE(fs::exists(data_dir_ + "/comum.dat"));
  // Link files are named after the data file, with the checksum in hex (AddFile's default 0x1234
  // gives 00001234) and .LK1.
  const std::string link_rel =
      "EXCLUIDOS\\" + ExcludedDateFolder(clock_->Now() - 30) + "comum.dat.00001234.LK1";
  for (int isn : {1, 2}) {
    SCOPED_TRACE(isn);
    const std::string placeholder = Excluded(isn, 30);
    EXPECT_EQ(platform::IniReadString(placeholder, "LinkArquivo", "Caminho", ""), "comum.dat");
    EXPECT_EQ(platform::IniReadString(placeholder, "LinkExcluido", "Caminho", ""), link_rel);
  }
  // While the data stays in place, the link file holds "*".
  EXPECT_EQ(platform::IniReadString(DataPath(data_dir_, link_rel), "LinkArquivo", "Caminho", ""),
            "*");

  // The last row naming the data file: the data moves and the link file follows it.
  Exec("update CARQUIVO set ARQ_DATAENTRADA = :E where ISN = 3",
       {{"E", Value::DateTime(clock_->Now() - 30)}});
  RunFilePurge();
  EXPECT_FALSE(fs::exists(data_dir_ + "/comum.dat"));
  EXPECT_EQ(ReadAll(Excluded(3, 30)), "conteudo 1");
  EXPECT_EQ(platform::IniReadString(DataPath(data_dir_, link_rel), "LinkArquivo", "Caminho", ""),
            "EXCLUIDOS\\" + ExcludedDateFolder(clock_->Now() - 30) + Hex8(3) + ".dat");
}

TEST_F(FilePurgeTest, RowsWaitingForDeletionDoNotKeepASharedDataFileInPlace) {
  // Rows at "3" do not keep the shared data in place, so once row 2 is treated it counts as the
  // last one needing the data.
  Ini("Expurgo", "Individual", "Nao");  // treated rows stay at "3" until phase 3
  AddRule(1, "CTX", 10);
  AddFile(1, "CTX", "comum.dat", 30);
  AddFile(2, "CTX", "comum.dat", 30, "1", false);
  RunFilePurge();
  EXPECT_EQ(Count("CARQUIVO"), 0);
  // The second row was the last one that still needed the data file: it moved.
  EXPECT_FALSE(fs::exists(data_dir_ + "/comum.dat"));
  EXPECT_EQ(ReadAll(Excluded(2, 30)), "conteudo 1");
}

TEST_F(FilePurgeTest, RerunRewritesTheLinkOfADataFileMovedBeforeTheRunEnded) {
  AddRule(1, "CTX", 10);
  AddFile(1, "CTX", "comum.dat", 30);
  AddFile(2, "CTX", "comum.dat", 2, "1", false);
  RunFilePurge();  // row 1 gets its placeholder and the link file "*"
  const std::string link_rel =
      "EXCLUIDOS\\" + ExcludedDateFolder(clock_->Now() - 30) + "comum.dat.00001234.LK1";
  ASSERT_EQ(platform::IniReadString(DataPath(data_dir_, link_rel), "LinkArquivo", "Caminho", ""),
            "*");

  // The last sharer's run moved the data file and ended before it rewrote the link file.
  Exec("update CARQUIVO set ARQ_DATAENTRADA = :E, ARQ_STATUS = '2' where ISN = 2",
       {{"E", Value::DateTime(clock_->Now() - 30)}});
  fs::rename(data_dir_ + "/comum.dat", Excluded(2, 30));

  // The rerun still writes the excluded row for ISN 2 and rewrites the link file from "*" to row
  // 2's excluded path.
  RunFilePurge();

  EXPECT_EQ(Count("CARQUIVO"), 0);
  EXPECT_EQ(Count("CARQEXCL", "ISN = 2"), 1);
  EXPECT_EQ(ReadAll(Excluded(2, 30)), "conteudo 1");
  EXPECT_EQ(platform::IniReadString(DataPath(data_dir_, link_rel), "LinkArquivo", "Caminho", ""),
            "EXCLUIDOS\\" + ExcludedDateFolder(clock_->Now() - 30) + Hex8(2) + ".dat");
}

TEST_F(FilePurgeTest, EveryOtherRowButThoseAtThreeKeepsTheDataFileInPlace) {
  struct Case {
    const char* other_status;  // nullptr: NULL
    bool data_stays;
  };
  // (A row at "2" is treated in the same run, and the last one treated moves the data.)
  const Case cases[] = {{"1", true}, {"0", true}, {nullptr, true},
                        {"9", true}, {"", true},  {"3", false}};
  // ISNs step by 10, so each case has its own rows and data file name, and rows left by earlier
  // cases never share a name.
  std::int64_t isn = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other_status ? std::string("status \"") + c.other_status + "\"" : "NULL");
    const std::string name = "dados" + std::to_string(isn) + ".dat";
    // The rule table is emptied first because every case inserts a rule with ISN 1.
    Exec("delete from CEXPURGO");
    AddRule(1, "CTX", 10);
    AddFile(isn, "CTX", name, 30);
    // The other row is young, so the rule never marks it whatever its status.
    AddFile(isn + 1, "OUTRO", name, 2, "1", false);
    Exec("update CARQUIVO set ARQ_STATUS = :S where ISN = :I",
         {{"S", c.other_status ? Value(c.other_status) : Value()},
          {"I", Value(static_cast<long long>(isn + 1))}});
    RunFilePurge();
    EXPECT_EQ(Count("CARQUIVO", "ISN = " + std::to_string(isn)), 0);
    EXPECT_EQ(fs::exists(data_dir_ + "/" + name), c.data_stays);
    if (c.data_stays) {
      EXPECT_EQ(platform::IniReadString(Excluded(isn, 30), "LinkArquivo", "Caminho", ""), name);
    } else {
      EXPECT_EQ(ReadAll(Excluded(isn, 30)), "conteudo " + std::to_string(isn));
    }
    isn += 10;
  }
}

TEST_F(FilePurgeTest, RowOfAnInterruptedRunKeepsTheDataFileAlreadyMoved) {
  AddRule(1, "CTX", 10);
  // Row 5 is already at "2", has its CARQEXCL copy and has no data file in place, like a row whose
  // run stopped after the move.
  AddFile(5, "CTX", "cinco.dat", 30, "2", false);
  Exec(
      "insert into CARQEXCL (ISN, CONTEXTO, ARX_USER, ARX_DATAENTRADA) select ISN, CONTEXTO, "
      "ARQ_USER, ARQ_DATAENTRADA from CARQUIVO where ISN = 5");
  fs::create_directories(fs::path(Excluded(5, 30)).parent_path());
  std::ofstream(Excluded(5, 30)) << "dados movidos";

  RunFilePurge();

  EXPECT_EQ(Count("CARQUIVO", "ISN = 5"), 0);
  // The file already moved keeps its content; the rerun only deletes the row.
  EXPECT_EQ(ReadAll(Excluded(5, 30)), "dados movidos");
}

TEST_F(FilePurgeTest, DataFilePathOutsideTheDataFolderIsRefused) {
  std::ofstream(Path("fora.dat")) << "nao tocar";
  fs::create_symlink(dir_->path(), data_dir_ + "/ligacao");
  const struct {
    std::int64_t isn;
    std::string name;
  } cases[] = {{1, "..\\fora.dat"},
               {2, Path("fora.dat")},
               {3, "ligacao\\fora.dat"},
               {4, "sub\\..\\..\\fora.dat"}};
  AddRule(1, "CTX", 10);
  for (const auto& c : cases) AddFile(c.isn, "CTX", c.name, 30, "1", false);

  RunFilePurge();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refused row stays marked at "2"; none is moved, recorded in CARQEXCL or deleted.
    EXPECT_EQ(Status(c.isn), "2");
  }
  EXPECT_EQ(ReadAll(Path("fora.dat")), "nao tocar");
  EXPECT_EQ(Count("CARQEXCL"), 0);
  EXPECT_TRUE(ErrorLogged("Arquivo de dados fora do diretório de dados"));
}

TEST_F(FilePurgeTest, WithoutExcludedRecordsUnsharedDataIsDeletedAndLinksReleased) {
  // With excluded records off, unshared data is deleted, data still named by the young row 3
  // stays, and a row whose data file is already gone is still removed.
  Ini("ArquivosExcluidos", "GravarTabela", "NAO");
  AddRule(1, "CTX", 10);
  AddFile(1, "CTX", "so.dat", 30);
  AddFile(2, "CTX", "par.dat", 30);
  AddFile(3, "CTX", "par.dat", 1, "1", false);
  AddFile(4, "CTX", "sumiu.dat", 30, "1", false);  // data file already gone
  Exec("insert into PROTDAD (ISN, CONTEXTO, PTD_ISNARQ) values (1, 'CTX', 1), (2, 'CTX', 2)");

  RunFilePurge();

  EXPECT_EQ(Count("CARQUIVO", "ISN in (1, 2, 4)"), 0);
  EXPECT_FALSE(fs::exists(data_dir_ + "/so.dat"));
  EXPECT_TRUE(fs::exists(data_dir_ + "/par.dat"));
  EXPECT_EQ(Count("CARQEXCL"), 0);
  EXPECT_EQ(Count("PROTDAD", "ISN = 1"), 0);  // released ("*") and cleared in the same run
  // Row 2's data is kept for row 3, and its protocol row is left pointing at 0.
  EXPECT_EQ(Count("PROTDAD", "ISN = 2 and PTD_ISNARQ = 0"), 1);
}

TEST_F(FilePurgeTest, RuleWithoutDayCountIsSkippedAndLogged) {
  AddRule(1, "CTX", std::nullopt);
  // Even a file 3000 days old stays active under a rule with no day count.
  AddFile(1, "CTX", "a.dat", 3000);
  RunFilePurge();
  EXPECT_EQ(Status(1), "1");
  EXPECT_TRUE(ErrorLogged("regra sem número de dias ignorada"));
}

TEST_F(FilePurgeTest, EachBranchOfTheDateTestKeepsItsOwnCutOff) {
  // Rules whose day counts differ: the entry cut-off of the branch that applies decides.
  AddRuleDays(1, "RX", 10, 30, 5);   // retrieved files go first
  AddRuleDays(2, "NRX", 30, 10, 5);  // files never retrieved go first
  const struct {
    std::int64_t isn;
    const char* context;
    double entered;
    std::optional<double> retrieved;
    const char* expected;
  } cases[] = {
      {1, "RX", 20, 6, "purged"},
      {2, "RX", 20, std::nullopt, "1"},
      {3, "RX", 40, std::nullopt, "purged"},
      {4, "RX", 20, 2, "1"},
      {5, "NRX", 20, 6, "1"},
      {6, "NRX", 20, std::nullopt, "purged"},
      {7, "NRX", 40, 6, "purged"},
      {8, "NRX", 5, std::nullopt, "1"},
  };
  for (const auto& c : cases)
    AddFile(c.isn, c.context, "f" + std::to_string(c.isn), c.entered, "1", true, c.retrieved);
  RunFilePurge();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.isn);
    EXPECT_EQ(StatusOrPurged(c.isn), c.expected);
  }
}

TEST_F(FilePurgeTest, RulePatternsAreLikePatternsWithEscapes) {
  AddRule(1, "CTX", 10, "nota_fiscal?");
  AddRule(2, "B", 10, "*.txt", 0, "jo?o");
  AddRule(3, "C", 10, "", 0, "", "ma%");
  const struct {
    std::int64_t isn;
    std::string context, original;
    std::string expected;
  } cases[] = {
      {1, "CTX", "nota_fiscal1", "purged"}, {2, "CTX", "NOTAXFISCAL1", "1"},
      {3, "CTX", "nota_fiscal12", "1"},     {4, "B", "relatorio.TXT", "purged"},
      {5, "B", "relatorio.doc", "1"},       {6, "C", "x.doc", "1"},
  };
  for (const auto& c : cases)
    AddFile(c.isn, c.context, "f" + std::to_string(c.isn), 30, "1", true, std::nullopt, c.original);
  RunFilePurge();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.original);
    EXPECT_EQ(StatusOrPurged(c.isn), c.expected);
  }
  EXPECT_EQ(FilePurge::LikePattern("nota_fiscal?"), "nota\\_fiscal_");
  // Surrounding blanks are trimmed before '*' becomes '%'.
  EXPECT_EQ(FilePurge::LikePattern(" *.txt "), "%.txt");
  EXPECT_EQ(FilePurge::LikePattern("100%"), "100\\%");
}

TEST_F(FilePurgeTest, RecipientTypesChooseUsersOrGroups) {
  // Type 1 matches because maria is in CUSUARIO. Type 3 does not, because the group maria has
  // GRU_PUBLICO = 0.
  Exec("insert into CUSUARIO (ISN, PRO_USER) values (1, 'maria')");
  AddRule(1, "U", 10, "", 1);
  AddRule(2, "G", 10, "", 3);  // public groups (GRU_PUBLICO = 1)
  Exec("insert into CGRUPOS (ISN, GRU_NOME, GRU_PUBLICO) values (1, 'maria', 0)");
  AddFile(1, "U", "u.dat", 30);
  AddFile(2, "G", "g.dat", 30);
  RunFilePurge();
  EXPECT_EQ(Count("CARQUIVO", "ISN = 1"), 0);
  EXPECT_EQ(Status(2), "1");
}

TEST_F(FilePurgeTest, AtMostOneHundredMarkedRowsPerRun) {
  Ini("LOGS", "LogEventos", "NAO");
  AddRule(1, "CTX", 10);
  for (int i = 1; i <= 120; ++i) AddFile(i, "CTX", "m" + std::to_string(i) + ".dat", 30);
  RunFilePurge();
  // One run treats 100 of the 120 old rows; the other 20 are left marked "2" for the next run.
  EXPECT_EQ(Count("CARQUIVO"), 20);
  EXPECT_EQ(Count("CARQUIVO", "ARQ_STATUS = '2'"), 20);
  RunFilePurge();
  EXPECT_EQ(Count("CARQUIVO"), 0);
  EXPECT_EQ(Count("CARQEXCL"), 120);
}

TEST_F(FilePurgeTest, CollectiveDeletionWithIndividualOff) {
  Ini("Expurgo", "Individual", "Nao");
  AddRule(1, "CTX", 10);
  AddFile(1, "CTX", "a.dat", 30);
  AddFile(2, "CTX", "b.dat", 30);
  // A row already at "3" without data or excluded record is removed with the others, so CARQEXCL
  // ends with only the two treated rows.
  Exec("insert into CARQUIVO (ISN, CONTEXTO, ARQ_STATUS) values (9, 'CTX', '3')");
  RunFilePurge();
  EXPECT_EQ(Count("CARQUIVO"), 0);
  EXPECT_EQ(Count("CARQEXCL"), 2);
}

TEST_F(FilePurgeTest, KeyedDeletionWithoutDataSet) {
  Ini("Expurgo", "DeleteNoDataSet", "Nao");
  AddRule(1, "CTX", 10);
  AddFile(1, "CTX", "a.dat", 30);
  Exec("insert into CARQUIVO (ISN, CONTEXTO, ARQ_STATUS) values (9, 'CTX', '3')");
  RunFilePurge();
  EXPECT_EQ(Count("CARQUIVO"), 0);
}

TEST_F(FilePurgeTest, RelationThatCannotBeCopiedKeepsTheFileMarked) {
  AddRule(1, "CTX", 10);
  AddFile(1, "CTX", "a.dat", 30);
  Exec(
      "insert into CUSRARQU (ISN, CONTEXTO, PAR_PROJUSER, PAR_ISNARQ) values (1, 'CTX', 'u1', 1), "
      "(2, 'CTX', 'u2', 1)");
  // A different relation already holds key 1 in the copies' table.
  Exec(
      "insert into CUSRARQX (ISN, CONTEXTO, PAR_PROJUSER, PAR_ISNARQ) values (1, 'CTX', 'outro', "
      "77)");
  RunFilePurge();
  EXPECT_EQ(Status(1), "2");
  EXPECT_EQ(Count("CUSRARQU", "ISN = 1"), 1);
  EXPECT_EQ(Count("CUSRARQU", "ISN = 2"), 0);
  EXPECT_EQ(Count("CUSRARQX", "ISN = 2 and PAR_ISNARQ = 1"), 1);
  EXPECT_TRUE(ErrorLogged("Erro ao incluir registro na tabela CUsrArqX:"));
}

TEST_F(FilePurgeTest, AnExcludedRecordThatCannotBeWrittenLeavesTheRowMarkedAndNamesIt) {
  AddRule(1, "CTX", 10);
  AddFile(1, "CTX", "sem_tabela.dat", 30);
  // Without CARQEXCL the row cannot be recorded, so the data file stays and the row stays marked.
  Exec("drop table CARQEXCL");
  RunFilePurge();
  EXPECT_EQ(Status(1), "2");
  EXPECT_TRUE(fs::exists(data_dir_ + "/sem_tabela.dat"));
  // The labels of this form keep their blanks before the colons, and the row's ISN is named.
  EXPECT_TRUE(
      ErrorLogged("Erro inclusão tabela arquivo excluídos, Contexto:CTX Origem  :joao "
                  "Entrada :" +
                  platform::FormatDateTime("dd/mm/yyyy hh:nn:ss", TestNow() - 30) +
                  " NomeArq :nota.txt Destino :maria ISN     :1 NumCTrl :7"));
}

TEST_F(FilePurgeTest, LockedDataFileStaysMarked) {
  AddRule(1, "CTX", 10);
  AddFile(1, "CTX", "preso.dat", 30);
  const int fd = ::open((data_dir_ + "/preso.dat").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The shared lock is held for the whole run and released only afterwards.
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  RunFilePurge();
  ::close(fd);
  EXPECT_EQ(Status(1), "2");
  EXPECT_TRUE(fs::exists(data_dir_ + "/preso.dat"));
  EXPECT_TRUE(ErrorLogged("Exclusao de arquivo: Não consetuiu mover arquivo"));
  // The row named label by label, without blanks before the colons.
  EXPECT_TRUE(ErrorLogged(" Contexto:CTX Origem:joao Entrada:" +
                          platform::FormatDateTime("dd/mm/yyyy hh:nn:ss", TestNow() - 30) +
                          " NomeArq:nota.txt Destino:maria NumCTrl:7"));
}

TEST_F(FilePurgeTest, LockedDataFileIsNotDeletedWithoutExcludedRecords) {
  Ini("ArquivosExcluidos", "GravarTabela", "NAO");
  AddRule(1, "CTX", 10);
  AddFile(1, "CTX", "preso.dat", 30);
  const int fd = ::open((data_dir_ + "/preso.dat").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  RunFilePurge();
  ::close(fd);
  EXPECT_EQ(Status(1), "2");
  EXPECT_TRUE(fs::exists(data_dir_ + "/preso.dat"));
  // With the lock gone, the second run deletes the file and its row.
  RunFilePurge();  // free again: deleted with its row
  EXPECT_EQ(Count("CARQUIVO"), 0);
  EXPECT_FALSE(fs::exists(data_dir_ + "/preso.dat"));
}

TEST_F(FilePurgeTest, EmptyRuleTableOnlyCleansRelations) {
  AddFile(1, "CTX", "a.dat", 30, "2");
  // Relations in context '*' are deleted, and the CTX relation to file 1 stays. With
  // LimpaRelDesvinc on, protocol row -58 names no excluded row and goes, while -57 stays.
  Exec("insert into CUSRARQU (ISN, CONTEXTO, PAR_ISNARQ) values (1, '*', 5), (2, 'CTX', 1)");
  Exec(
      "insert into PROTDAD (ISN, CONTEXTO, PTD_ISNARQ) values (1, '*', 5), (2, 'CTX', -57), (3, "
      "'CTX', -58)");
  Exec("insert into CARQEXCL (ISN, CONTEXTO) values (57, 'CTX')");
  Ini("Expurgo", "LimpaRelDesvinc", "SIM");
  RunFilePurge();
  EXPECT_EQ(Status(1), "2");
  EXPECT_EQ(Count("CUSRARQU"), 1);
  EXPECT_EQ(Count("PROTDAD", "ISN = 2"), 1);  // -57 still names an excluded row
  EXPECT_EQ(Count("PROTDAD"), 1);
}

TEST_F(FilePurgeTest, FailedSelectOfMarkedFilesIsLoggedWithItsStatement) {
  AddRule(1, "CTX", 10);
  Exec("insert into CUSRARQU (ISN, CONTEXTO, PAR_ISNARQ) values (1, '*', 5)");
  LoadSettings();
  ASSERT_TRUE(edb_->AbreBanco("teste"));
  ASSERT_TRUE(edb_->TestTables(0));
  // CARQNAO does not exist, so the select of marked files fails and the error line carries the
  // full statement.
  FilePurge(Env()).p_ExpurgoAutomaticoArquivos("CARQNAO", "CUSRARQU");
  // "select * " meets the statement's own leading blank.
  EXPECT_TRUE(ErrorLogged(
      "Expurgo arquivos: Exceção no \"select *  from CARQNAO where ARQ_STATUS = :Status\" (Obs.:"));
  // The '*' relation was deleted, so the clean-up ran after the failed select.
  EXPECT_EQ(Count("CUSRARQU"), 0);  // the clean-up still ran
}

TEST_F(FilePurgeTest, PlaceholderAndLinkFileNamesAndBytes) {
  const platform::TDateTime entrada = platform::EncodeDateTime({2010, 12, 31, 23, 59, 59, 0});
  // The difference of two TDateTimes is in days, so AddFile stores this exact entry instant.
  const double days_ago = clock_->Now() - entrada;
  AddRule(1, "CTX", 10);
  // Checksum -1 appears in the link name as FFFFFFFF; row 8, entered a day ago, keeps the data in
  // place.
  AddFile(7, "CTX", "2010\\dez\\comum.dat", days_ago, "1", true, std::nullopt, "nota.txt", 100, -1);
  AddFile(8, "CTX", "2010\\dez\\comum.dat", 1, "1", false, std::nullopt, "nota.txt", 100, -1);

  RunFilePurge();

  const std::string placeholder = data_dir_ + "/EXCLUIDOS/2010/12/31/00000007.dat";
  const std::string link = data_dir_ + "/EXCLUIDOS/2010/12/31/comum.dat.FFFFFFFF.LK1";
  ASSERT_TRUE(fs::exists(placeholder));
  ASSERT_TRUE(fs::exists(link));
  // Both files are ini text with CRLF line ends: the placeholder names the data file and the link
  // file, and the link file holds "*".
  EXPECT_EQ(ReadAll(placeholder),
            "[LinkArquivo]\r\nCaminho=2010\\dez\\comum.dat\r\n\r\n[LinkExcluido]\r\n"
            "Caminho=EXCLUIDOS\\2010\\12\\31\\comum.dat.FFFFFFFF.LK1\r\n");
  EXPECT_EQ(ReadAll(link), "[LinkArquivo]\r\nCaminho=*\r\n");
  EXPECT_EQ(ReadAll(data_dir_ + "/2010/dez/comum.dat"), "conteudo 7");
  EXPECT_EQ(Count("CARQUIVO", "ISN = 7"), 0);
}

TEST_F(FilePurgeTest, OldLayoutLinkFileFollowsTheMovedDataAndMissingDataStillRecords) {
  AddRule(1, "CTX", 10);
  AddFile(1, "CTX", "velho.dat", 30);
  AddFile(2, "CTX", "sumiu.dat", 30, "1", false);  // no data file, named by no other row
  // A link file directly under EXCLUIDOS, with no date folder, is still found and rewritten to the
  // moved file's path.
  const std::string old_link = data_dir_ + "/EXCLUIDOS/velho.dat.00001234.LK1";
  fs::create_directories(data_dir_ + "/EXCLUIDOS");
  ASSERT_TRUE(platform::IniWriteString(old_link, "LinkArquivo", "Caminho", "*").ok());

  RunFilePurge();

  const std::string moved_rel =
      "EXCLUIDOS\\" + ExcludedDateFolder(clock_->Now() - 30) + Hex8(1) + ".dat";
  EXPECT_EQ(ReadAll(Excluded(1, 30)), "conteudo 1");
  EXPECT_EQ(platform::IniReadString(old_link, "LinkArquivo", "Caminho", ""), moved_rel);
  EXPECT_EQ(Count("CARQUIVO"), 0);
  EXPECT_EQ(Count("CARQEXCL", "ISN in (1, 2)"), 2);
  // Row 2 had no data file, so it is recorded in CARQEXCL but no excluded file is made for it.
  EXPECT_FALSE(fs::exists(Excluded(2, 30)));
}

TEST_F(FilePurgeTest, FailedMarkingForDeletionStopsTheLoopForThisRun) {
  Ini("Expurgo", "Individual", "Nao");
  AddRule(1, "CTX", 10);
  for (int i = 1; i <= 3; ++i) AddFile(i, "CTX", "f" + std::to_string(i) + ".dat", 30);
  // The trigger stops only row 2 from being set to "3".
  Exec(
      "create trigger nao_marca before update of ARQ_STATUS on CARQUIVO "
      "when NEW.ARQ_STATUS = '3' and OLD.ISN = 2 begin select raise(abort, 'bloqueado'); end");

  RunFilePurge();

  EXPECT_EQ(Count("CARQUIVO", "ISN = 1"), 0);  // marked "3" and deleted by phase 3
  EXPECT_EQ(Status(2), "2");
  // After the failure the loop stops, so row 3 is neither marked "3" nor moved.
  EXPECT_EQ(Status(3), "2");  // not taken up after the failure
  EXPECT_FALSE(fs::exists(Excluded(3, 30)));
  EXPECT_TRUE(ErrorLogged("f_MarcaParaApagarDepois: "));
}

TEST_F(FilePurgeTest, FailedImmediateDeletionMarksTheRowForPhaseThree) {
  AddRule(1, "CTX", 10);
  // Rows still at "2" cannot be deleted; at "3" they can.
  Exec(
      "create trigger nao_apaga before delete on CARQUIVO when OLD.ARQ_STATUS = '2' "
      "begin select raise(abort, 'bloqueado'); end");
  const struct {
    const char* no_data_set;
    const char* logged;
  } cases[] = {
      {"Sim", "Erro QyQueryArq.Delete. Marcará para apagar depois."},
      {"Nao",
       "Erro ao re-tentar deletar (agora pelo dataset) expurgo. Marcará para apagar depois."},
  };
  int isn = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_data_set);
    Ini("Expurgo", "DeleteNoDataSet", c.no_data_set);
    AddFile(isn, "CTX", "d" + std::to_string(isn) + ".dat", 30);
    RunFilePurge();
    EXPECT_EQ(Count("CARQUIVO"), 0);
    EXPECT_EQ(Count("CARQEXCL", "ISN = " + std::to_string(isn)), 1);
    // Each DeleteNoDataSet setting reaches the failure by its own path and logs its own message.
    EXPECT_TRUE(ErrorLogged(c.logged));
    ++isn;
  }
}

TEST_F(FilePurgeTest, DataFolderCheckRefusesAnUnsetOrRootDataFolder) {
  const struct {
    std::string D, relative;
    bool inside;
  } cases[] = {
      {"", "etc\\passwd", false},       {"\\", "etc\\passwd", false},
      {"/", "etc/passwd", false},       {data_dir_, "2025\\02\\a.dat", true},
      {data_dir_ + "/", "a.dat", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.D + "] " + c.relative);
    std::string why;
    EXPECT_EQ(IsInsideDataFolder(c.D, c.relative, &why), c.inside) << why;
  }
}

TEST_F(FilePurgeTest, PhaseThreeDeletesAtMostOneHundredRowsOneByOne) {
  Ini("LOGS", "LogEventos", "NAO");
  AddRule(1, "CTX", 10);
  // 150 rows already at "3" with no data file, entered one day ago.
  for (int i = 1; i <= 150; ++i) AddFile(i, "CTX", "", 1, "3", false);
  AddFile(200, "CTX", "ativo.dat", 1);  // too young for the rule
  RunFilePurge();
  // Phase three deletes 100 of the 150 rows and leaves 50 for the next run.
  EXPECT_EQ(Count("CARQUIVO", "ARQ_STATUS = '3'"), 50);
  EXPECT_EQ(Status(200), "1");
  EXPECT_EQ(panel_.lbQtds, "Concluiu exclusão registros marcados (st=3).");
  EXPECT_EQ(panel_.lbTrace, "Regs.marc.nesta sessão:0");
  RunFilePurge();
  EXPECT_EQ(Count("CARQUIVO", "ARQ_STATUS = '3'"), 0);
}

}  // namespace
}  // namespace purge::testing
