// Grace-period passes, connection purge, statistics and the link-file scan.
#include "purge/excluded_purge.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "platform/os/ini.h"
#include "purge/excluded_area.h"
#include "purge/tests/purge_fixture.h"

namespace purge::testing {
namespace {

namespace fs = std::filesystem;
using platform::db::Value;

// Fixture for the excluded-area purge. Each Run rereads the ini and reopens the database, so Ini
// changes made between runs take effect on the next one.
class ExcludedPurgeTest : public PurgeTest {
 protected:
  void Run(std::function<bool()> stopping = nullptr) {
    LoadSettings();
    // A stop callback is handed to the run; the tests pass one that turns true after a count or an
    // amount freed.
    Env().Stopping = std::move(stopping);
    // An ASSERT inside this void helper ends only Run, not the calling test.
    ASSERT_TRUE(edb_->AbreBanco("teste"));
    ASSERT_TRUE(edb_->TestTables(0));
    // The purge is built afresh for each run from the shared environment.
    ExcludedPurge(Env()).p_ExclusaoAutomaticaConexoesArqExpurgados();
  }
  // An excluded row, excluded `days_ago` days ago, entered 40 days ago, with its data file.
  std::string AddExcluded(std::int64_t isn, const std::string& context, double days_ago,
                          std::int64_t size = 500, bool old_layout = false) {
    // The entry date is fixed at 40 days before the fake clock, so the date folder of the data
    // file follows the clock.
    const platform::TDateTime entrada = clock_->Now() - 40;
    Exec(
        "insert into CARQEXCL (ISN, CONTEXTO, ARX_DATAENTRADA, ARX_DATAEXCLUSAO, "
        "ARX_TAMCOMPACTADO) "
        "values (:I, :C, :E, :X, :T)",
        {{"I", Value(static_cast<long long>(isn))},
         {"C", Value(context)},
         {"E", Value::DateTime(entrada)},
         {"X", Value::DateTime(clock_->Now() - days_ago)},
         {"T", Value(static_cast<long long>(size))}});
    // The old layout puts the file straight in EXCLUIDOS under its eight-digit hex key. The new
    // layout puts it in the folder that ExcludedDateFolder derives from the entry date.
    const std::string rel = old_layout
                                ? "EXCLUIDOS\\" + Hex8(isn) + ".dat"
                                : "EXCLUIDOS\\" + ExcludedDateFolder(entrada) + Hex8(isn) + ".dat";
    // The backslash-separated relative name becomes a path under data_dir_, whose folders are
    // created before the one-byte file is written.
    const std::string path = DataPath(data_dir_, rel);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
    return path;
  }
};

// With grace periods of 2 days for data and 5 for rows, rows excluded 3 days ago lose their files
// on the first run but keep their rows. Three days later the rows of 10 and 12 (now 6 days old)
// go, and file 11 (now 4 days old) goes.
TEST_F(ExcludedPurgeTest, DataFilesThenRowsGoAfterTheirGracePeriods) {
  AddContext(1, "CTX", 30, 2, 5);
  const std::string f10 = AddExcluded(10, "CTX", 3);
  const std::string f11 = AddExcluded(11, "CTX", 1);
  const std::string f12 = AddExcluded(12, "CTX", 3, 500, true);
  Exec("insert into CUSRARQX (ISN, CONTEXTO, PAR_ISNARQ) values (1, 'CTX', 10)");
  // The PROTDAD row names file 10 by its negated key and is removed together with row 10.
  Exec("insert into PROTDAD (ISN, CONTEXTO, PTD_ISNARQ) values (1, 'CTX', -10)");

  Run();
  EXPECT_FALSE(fs::exists(f10));
  EXPECT_FALSE(fs::exists(f12));  // old layout, directly in EXCLUIDOS
  EXPECT_TRUE(fs::exists(f11));
  EXPECT_EQ(Count("CARQEXCL"), 3);  // rows wait for their own grace period
  EXPECT_NE(IniValue("Expurgo", "DataMenorExpurgadaDados_CTX"), "<absent>");
  EXPECT_NE(IniValue("Expurgo", "DataMenorExpurgadaRegistros_CTX"), "<absent>");

  clock_->SetNow(clock_->Now() + 3);
  Run();
  EXPECT_EQ(Count("CARQEXCL", "ISN in (10, 12)"), 0);
  EXPECT_EQ(Count("CARQEXCL", "ISN = 11"), 1);
  EXPECT_FALSE(fs::exists(f11));
  EXPECT_EQ(Count("CUSRARQX"), 0);
  EXPECT_EQ(Count("PROTDAD"), 0);
  // The data pass had freed the area already: no statistics for the record pass.
  EXPECT_EQ(Count("CESTATIS"), 0);
}

// Data grace 10 and row grace 2: the record pass itself deletes both files, 500 + 200 = 700.
// Yesterday's row only seeds today's new row: its purged area 1000 becomes 1000 - 700 = 300.
// Yesterday's final area 5000 becomes today's peak, and the user count 3 is copied.
TEST_F(ExcludedPurgeTest, RecordPassTakesTheFreedAreaOffTheDaysStatistics) {
  AddContext(1, "CTX", 30, 10, 2);
  AddExcluded(20, "CTX", 3, 500);
  AddExcluded(21, "CTX", 3, 200);
  Exec(
      "insert into CESTATIS (ISN, CONTEXTO, EST_DATA, EST_AREADADOSFINAL, EST_AREADADOSPICO, "
      "EST_QTDARQUIVOSARMAZ, EST_QTDUSUARIOS, EST_QTDGRUPOS, EST_AREADADOSEXPURGO) values "
      "(1, 'CTX', :D, 5000, 10, 4, 3, 2, 1000)",
      {{"D", Value::DateTime(std::floor(clock_->Now()) - 1)}});
  Run();
  EXPECT_EQ(Count("CARQEXCL"), 0);
  EXPECT_EQ(Count("CESTATIS"), 2);
  EXPECT_EQ(Scalar("select EST_AREADADOSEXPURGO from CESTATIS where ISN = 2").AsInteger(), 300);
  EXPECT_EQ(Scalar("select EST_AREADADOSPICO from CESTATIS where ISN = 2").AsInteger(), 5000);
  EXPECT_EQ(Scalar("select EST_QTDUSUARIOS from CESTATIS where ISN = 2").AsInteger(), 3);
  EXPECT_FALSE(Scalar("select EST_HORAPICODADOS from CESTATIS where ISN = 2").IsNull());
}

// With Individual off only contexts in CCONTEXT are purged; OUTRO has none, so row 31 stays.
TEST_F(ExcludedPurgeTest, CollectiveRecordDeletionWithIndividualOff) {
  Ini("Expurgo", "Individual", "Nao");
  AddContext(1, "CTX", 30, 2, 2);
  AddExcluded(30, "CTX", 3);
  AddExcluded(31, "OUTRO", 3);
  Run();
  EXPECT_EQ(Count("CARQEXCL", "ISN = 30"), 0);
  EXPECT_EQ(Count("CARQEXCL", "ISN = 31"), 1);
}

TEST_F(ExcludedPurgeTest, RecordPassDeletesRowsInEveryDeletionMode) {
  const struct {
    const char *individual, *no_data_set;
  } cases[] = {{"Sim", "Sim"}, {"Sim", "Nao"}, {"Nao", "Sim"}, {"Nao", "Nao"}};
  // Keys step by 10 per case, so the three rows of one case never collide with the next case's.
  std::int64_t isn = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.individual) + "/" + c.no_data_set);
    Ini("Expurgo", "Individual", c.individual);
    Ini("Expurgo", "DeleteNoDataSet", c.no_data_set);
    // Clearing CCONTEXT leaves only the current case's context to be purged.
    Exec("delete from CCONTEXT");
    Exec(
        "insert into CESTATIS (ISN, CONTEXTO, EST_DATA, EST_AREADADOSFINAL, EST_AREADADOSPICO, "
        "EST_AREADADOSEXPURGO) values (:I, :C, :D, 50, 50, 1000)",
        {{"I", Value(static_cast<long long>(isn))},
         {"C", Value("C" + std::to_string(isn))},
         {"D", Value::DateTime(std::floor(clock_->Now()))}});
    // A context of its own per case: the cut-off keys of one case do not hide the next one's rows.
    const std::string context = "C" + std::to_string(isn);
    AddContext(isn, context, 30, 10, 2);
    // Excluded one day ago, inside the 2-day row grace, so this row and its file stay.
    const std::string kept = AddExcluded(isn, context, 1, 70);  // inside its grace period
    AddExcluded(isn + 1, context, 3, 100);
    AddExcluded(isn + 2, context, 4, 200);
    Exec("insert into CUSRARQX (ISN, CONTEXTO, PAR_ISNARQ) values (:I, :C, :A)",
         {{"I", Value(static_cast<long long>(isn))},
          {"C", Value(context)},
          {"A", Value(static_cast<long long>(isn + 1))}});
    Run();
    EXPECT_EQ(Count("CARQEXCL", "CONTEXTO = '" + context + "'"), 1);
    EXPECT_EQ(Count("CARQEXCL", "ISN = " + std::to_string(isn)), 1);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(Count("CUSRARQX", "PAR_ISNARQ = " + std::to_string(isn + 1)), 0);
    // The freed area of both data files comes off the day's row, in place.
    EXPECT_EQ(Count("CESTATIS", "CONTEXTO = '" + context + "'"), 1);
    // Today's row started at 1000 and loses the 100 + 200 freed by the two deleted files, giving
    // 700.
    EXPECT_EQ(Scalar("select EST_AREADADOSEXPURGO from CESTATIS where CONTEXTO = :C",
                     {{"C", Value(context)}})
                  .AsInteger(),
              700);
    isn += 10;
  }
}

// A context whose three grace periods are null purges nothing, not even files, rows or connections
// 300 days old. It writes no cut-off key and logs that it has no grace period.
TEST_F(ExcludedPurgeTest, NullGracePeriodsAreSkippedAndLogged) {
  Ini("Conexoes", "GravarTabela", "SIM");
  AddContext(1, "CTX", std::nullopt, std::nullopt, std::nullopt);
  const std::string f = AddExcluded(40, "CTX", 300);
  Exec("insert into CCONEXOE (ISN, CONTEXTO, CON_ATIVA, CON_FIM) values (1, 'CTX', 0, :F)",
       {{"F", Value::DateTime(clock_->Now() - 300)}});
  Run();
  EXPECT_TRUE(fs::exists(f));
  EXPECT_EQ(Count("CARQEXCL"), 1);
  EXPECT_EQ(Count("CCONEXOE"), 1);
  EXPECT_TRUE(ErrorLogged("Contexto sem período de guarda"));
  EXPECT_EQ(IniValue("Expurgo", "DataMenorExpurgadaDados_CTX"), "<absent>");
}

// Closed connections whose end is at least the 30-day grace in the past are deleted; one exactly
// 30 days old goes, one at 29.9 days stays, and an active one stays at any age.
TEST_F(ExcludedPurgeTest, ClosedConnectionsPastTheirGraceAreDeleted) {
  Ini("Conexoes", "GravarTabela", "SIM");
  AddContext(1, "CTX", 30, 100, 100);
  const platform::TDateTime now = clock_->Now();
  const struct {
    int isn, ativa;
    double days;
    bool kept;
  } cases[] = {{1, 0, 31, false}, {2, 0, 30, false}, {3, 0, 29.9, true}, {4, 1, 100, true}};
  for (const auto& c : cases) {
    Exec("insert into CCONEXOE (ISN, CONTEXTO, CON_ATIVA, CON_FIM) values (:I, 'CTX', :A, :F)",
         {{"I", Value(c.isn)}, {"A", Value(c.ativa)}, {"F", Value::DateTime(now - c.days)}});
  }
  Run();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.isn);
    EXPECT_EQ(Count("CCONEXOE", "ISN = " + std::to_string(c.isn)), c.kept ? 1 : 0);
  }
}

// Without the Conexoes GravarTabela switch no connection row is deleted.
TEST_F(ExcludedPurgeTest, ConnectionsStayWithTheSwitchOff) {
  AddContext(1, "CTX", 0, 100, 100);
  Exec("insert into CCONEXOE (ISN, CONTEXTO, CON_ATIVA, CON_FIM) values (1, 'CTX', 0, :F)",
       {{"F", Value::DateTime(clock_->Now() - 300)}});
  Run();
  EXPECT_EQ(Count("CCONEXOE"), 1);
}

// A link file names its target under LinkArquivo/Caminho. One whose target is missing is removed,
// as is one with no entry at all. A target of "*" or an existing data file keeps it.
TEST_F(ExcludedPurgeTest, StaleLinkFilesAreRemoved) {
  AddContext(1, "CTX", 30, 100, 100);
  const std::string folder = data_dir_ + "/EXCLUIDOS/2009/04/07";
  fs::create_directories(folder);
  std::ofstream(data_dir_ + "/EXCLUIDOS/2009/04/07/00000001.dat") << "x";
  auto link = [&](const std::string& name, const std::string& caminho) {
    const std::string path = folder + "/" + name;
    if (!caminho.empty())
      (void)platform::IniWriteString(path, "LinkArquivo", "Caminho", caminho);
    else
      std::ofstream(path) << "";
    return path;
  };
  const std::string gone = link("a.dat.00000001.LK1", "EXCLUIDOS\\2009\\04\\07\\00000099.dat");
  const std::string star = link("b.dat.00000001.lk1", "*");
  const std::string valid = link("c.dat.00000001.LK1", "EXCLUIDOS\\2009\\04\\07\\00000001.dat");
  const std::string empty = link("d.dat.00000001.LK1", "");
  Run();
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(star));
  EXPECT_TRUE(fs::exists(valid));
  EXPECT_FALSE(fs::exists(empty));
}

// The scan goes 32 folders below EXCLUIDOS; a folder deeper is named in the error log.
TEST_F(ExcludedPurgeTest, StaleLinkFilesBelowTheScansDepthAreNamed) {
  // Each folder depth gets one link file to a missing target; only the files within the 32-level
  // limit are removed.
  AddContext(1, "CTX", 30, 100, 100);
  std::map<int, std::string> links;  // folders below EXCLUIDOS -> the stale link file there
  for (const int depth : {3, 32, 33, 40}) {
    std::string folder = data_dir_ + "/EXCLUIDOS";
    for (int i = 1; i <= depth; ++i) folder += "/n" + std::to_string(i);
    fs::create_directories(folder);
    links[depth] = folder + "/x.dat.00000001.LK1";
    ASSERT_TRUE(platform::IniWriteString(links[depth], "LinkArquivo", "Caminho", "nada.dat").ok());
  }
  Run();
  EXPECT_FALSE(fs::exists(links[3]));
  EXPECT_FALSE(fs::exists(links[32]));
  EXPECT_TRUE(fs::exists(links[33]));
  EXPECT_TRUE(fs::exists(links[40]));
  std::string n33 = "EXCLUIDOS";
  for (int i = 1; i <= 33; ++i) n33 += "/n" + std::to_string(i);
  EXPECT_TRUE(ErrorLogged("níveis não examinada"));
  // The error line ends with the unexamined folder's relative path followed by a quote.
  EXPECT_TRUE(ErrorLogged(n33 + "\"")) << n33;
}

// A file a crash left under its deletion name goes once its row is gone, and waits while the
// row is there.
TEST_F(ExcludedPurgeTest, LeftoverDeletionNamesGoOnceTheirRowIsGone) {
  // The row for key 43 still exists, one day inside its grace, so its file under the deletion name
  // stays. The second file under that name has no row and is removed.
  AddContext(1, "CTX", 30, 100, 100);
  const std::string kept = AddExcluded(43, "CTX", 1) + kDeletionSuffix;
  fs::rename(kept.substr(0, kept.size() - std::strlen(kDeletionSuffix)), kept);
  const std::string gone =
      fs::path(kept).parent_path().string() + "/0000002A.dat" + kDeletionSuffix;
  std::ofstream(gone) << "x";
  Run();
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(gone));
}

// What killed runs left beside moved files and link files goes; a live writer's locked temporary,
// and hidden files of other names, stay.
TEST_F(ExcludedPurgeTest, LeftoverTemporariesOfTheExcludedAreaAreRemoved) {
  // Hidden temporaries next to data files and link files, and one directly in EXCLUIDOS, are
  // removed. The one carrying this process's pid and held under an exclusive flock stays, and so
  // do the hidden name without the temporary pattern and the data file itself.
  AddContext(1, "CTX", 30, 100, 100);
  const std::string folder = data_dir_ + "/EXCLUIDOS/2025/11/12";
  fs::create_directories(folder);
  std::ofstream(folder + "/00000D09.dat") << "x";
  auto file = [&](const std::string& name) {
    std::ofstream(folder + "/" + name) << "pela metade";
    return folder + "/" + name;
  };
  const std::string moved = file(".00000D09.dat.4194301.0.52144.tmp");
  const std::string link = file(".00000D09.dat.00000D0A.LK1.4194301.3.811.tmp");
  const std::string top = data_dir_ + "/EXCLUIDOS/.00000001.dat.4194301.1.7.tmp";
  std::ofstream(top) << "";
  const std::string live = file(".00000D0B.dat." + std::to_string(::getpid()) + ".9.1.tmp");
  // The lock must be held for the whole run, so the descriptor is closed only after Run.
  const int live_fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live_fd, 0);
  ASSERT_EQ(::flock(live_fd, LOCK_EX), 0);
  const std::string other = file(".oculto");
  Run();
  ::close(live_fd);
  for (const std::string& gone : {moved, link, top}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(fs::exists(gone));
  }
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(folder + "/00000D09.dat"));
}

// Two writes on the same day add into one row, -100 + -50 = -150. A first row takes its final area
// and file count from the stored files, here the single 700-byte file.
TEST_F(ExcludedPurgeTest, StatisticsOfOneDayAddUp) {
  LoadSettings();
  ASSERT_TRUE(edb_->AbreBanco("teste"));
  AddFile(1, "CTX", "a.dat", 1, "1", false, std::nullopt, "a", 700);
  ExcludedPurge purge(Env());
  purge.GravaEstatisticas({"CONTEXTO", "EST_AREADADOSEXPURGO"}, {Value("CTX"), Value(-100)});
  purge.GravaEstatisticas({"CONTEXTO", "EST_AREADADOSEXPURGO"}, {Value("CTX"), Value(-50)});
  EXPECT_EQ(Count("CESTATIS"), 1);
  // A first row starts from the totals: no excluded rows yet.
  EXPECT_EQ(Scalar("select EST_AREADADOSEXPURGO from CESTATIS").AsInteger(), -150);
  EXPECT_EQ(Scalar("select EST_AREADADOSFINAL from CESTATIS").AsInteger(), 700);
  EXPECT_EQ(Scalar("select EST_QTDARQUIVOSARMAZ from CESTATIS").AsInteger(), 1);

  // A column the statistics table lacks is reported in the error log instead of being written.
  purge.GravaEstatisticas({"CONTEXTO", "EST_NAOEXISTE"}, {Value("CTX"), Value(1)});
  EXPECT_TRUE(ErrorLogged("Estrutura da tabela de estatística ainda não atualizada. "));

  // With statistics writing off nothing changes, so the row keeps -150; the settings and
  // connection are reloaded for the switch to be read.
  Ini("Estatisticas", "GravarTabela", "NAO");
  LoadSettings();
  ASSERT_TRUE(edb_->AbreBanco("teste"));
  ExcludedPurge(Env()).GravaEstatisticas({"CONTEXTO", "EST_AREADADOSEXPURGO"},
                                         {Value("CTX"), Value(-1)});
  EXPECT_EQ(Scalar("select EST_AREADADOSEXPURGO from CESTATIS").AsInteger(), -150);
}

TEST_F(ExcludedPurgeTest, StatisticsAmountsPassThirtyTwoBits) { ExpectStatisticsBeyond32Bits(); }

// The day's row is matched on its date alone, so each stored form, with or without a time part,
// receives the -100: 1000 becomes 900.
TEST_F(ExcludedPurgeTest, TheDaysRowIsFoundWhateverTimePartItsDateCarries) {
  for (const char* stored : {"2025-03-14", "2025-03-14 00:00:00.000", "2025-03-14 13:45:10.250"}) {
    SCOPED_TRACE(stored);
    Exec("delete from CESTATIS");
    Exec(
        "insert into CESTATIS (ISN, CONTEXTO, EST_DATA, EST_AREADADOSFINAL, EST_AREADADOSPICO, "
        "EST_AREADADOSEXPURGO) values (7, 'CTX', :D, 10, 10, 1000)",
        {{"D", Value(stored)}});
    LoadSettings();
    ASSERT_TRUE(edb_->AbreBanco("teste"));
    ExcludedPurge(Env()).GravaEstatisticas({"CONTEXTO", "EST_AREADADOSEXPURGO"},
                                           {Value("CTX"), Value(-100)});
    EXPECT_EQ(Count("CESTATIS"), 1);
    EXPECT_EQ(Scalar("select EST_AREADADOSEXPURGO from CESTATIS").AsInteger(), 900);
  }
  // Yesterday's row stays as it is and gives the base values of today's new row.
  Exec("update CESTATIS set EST_DATA = '2025-03-13'");
  // With the row moved to yesterday a new row is made from its values, 900 - 100 = 800, and the
  // old row keeps 900.
  ExcludedPurge(Env()).GravaEstatisticas({"CONTEXTO", "EST_AREADADOSEXPURGO"},
                                         {Value("CTX"), Value(-100)});
  EXPECT_EQ(Count("CESTATIS"), 2);
  EXPECT_EQ(Scalar("select EST_AREADADOSEXPURGO from CESTATIS where ISN = 7").AsInteger(), 900);
  EXPECT_EQ(Scalar("select EST_AREADADOSEXPURGO from CESTATIS where ISN <> 7").AsInteger(), 800);
}

// After a run the stored cut-off contains a comma. A row excluded 30 days ago then falls before
// the cut-off and is not taken, despite its one-day grace.
TEST_F(ExcludedPurgeTest, CutOffKeysRoundTrip) {
  EXPECT_EQ(CutOffKey("Dados", "ABC"), "DataMenorExpurgadaDados_ABC");
  AddContext(1, "CTX", 30, 1, 1);
  Run();
  const std::string stored = IniValue("Expurgo", "DataMenorExpurgadaRegistros_CTX");
  EXPECT_NE(stored.find(','), std::string::npos) << stored;
  // A row excluded before the stored cut-off is no longer in the window.
  AddExcluded(50, "CTX", 30);
  Run();
  EXPECT_EQ(Count("CARQEXCL"), 1);
}

// The replacements of the server ini seen in its folder while `work` runs.
int ServerIniRewrites(const std::string& server_ini, const std::function<void()>& work) {
  // The inotify descriptor is non-blocking, so once work has run the read loop drains the queued
  // events and ends when none are left.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  // IN_MOVED_TO on the folder catches a file renamed into place, which is how a replacement of the
  // ini shows up.
  EXPECT_GE(::inotify_add_watch(fd, fs::path(server_ini).parent_path().c_str(), IN_MOVED_TO), 0);
  work();
  int rewrites = 0;
  alignas(inotify_event) char buf[4096];
  // Each record is an inotify_event header followed by e->len name bytes; the step to the next one
  // adds both.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len > 0 && fs::path(server_ini).filename() == e->name) ++rewrites;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(fd);
  return rewrites;
}

// Three contexts with six cut-off keys between them are stored with one replacement of the server
// ini.
TEST_F(ExcludedPurgeTest, TheCutOffsOfEveryContextAreWrittenTogether) {
  for (int i = 1; i <= 3; ++i) AddContext(i, "CTX" + std::to_string(i), 30, 1, 1);
  AddExcluded(10, "CTX1", 3);
  AddExcluded(20, "CTX2", 3);
  EXPECT_EQ(ServerIniRewrites(server_ini_, [&] { Run(); }), 1);
  for (int i = 1; i <= 3; ++i) {
    for (const char* pass : {"Dados", "Registros"}) {
      EXPECT_NE(IniValue("Expurgo", CutOffKey(pass, "CTX" + std::to_string(i))), "<absent>")
          << pass << i;
    }
  }
  EXPECT_EQ(Count("CARQEXCL"), 0);
  // The next run's windows start at the stored cut-offs: nothing older is taken again.
  AddExcluded(30, "CTX3", 3);
  // Row 30 was excluded before the window the previous run stored, so it stays.
  Run();
  EXPECT_EQ(Count("CARQEXCL"), 1);
}

TEST_F(ExcludedPurgeTest, AStoppedRunKeepsTheCutOffsOfTheContextsItFinished) {
  for (int i = 1; i <= 3; ++i) AddContext(i, "CTX" + std::to_string(i), 30, 1, 1);
  int asked = 0;
  // The callback answers false only on its first call, so CTX1 completes and the run stops before
  // CTX2 writes its keys.
  Run([&] { return ++asked > 1; });  // stops before the second context
  EXPECT_NE(IniValue("Expurgo", "DataMenorExpurgadaDados_CTX1"), "<absent>");
  EXPECT_NE(IniValue("Expurgo", "DataMenorExpurgadaRegistros_CTX1"), "<absent>");
  EXPECT_EQ(IniValue("Expurgo", "DataMenorExpurgadaDados_CTX2"), "<absent>");
}

// A stop in the middle of the record pass: the area of the data files it deleted is on the day's
// statistics when the run ends, and the next run adds the rest, so that all of it is counted.
TEST_F(ExcludedPurgeTest, TheRecordPassUnderRefusedWrites) {
  ExpectTheRecordPassUnderRefusedWrites();
}

TEST_F(ExcludedPurgeTest, AStoppedRecordPassCountsWhatItFreed) {
  // The cut-off is the integer day number of today's start, so the data pass has nothing left and
  // only the record pass deletes these files.
  AddContext(1, "CTX", 30, 1, 2);
  // An earlier data pass reached today: only the record pass deletes these data files.
  Ini("Expurgo", "DataMenorExpurgadaDados_CTX",
      std::to_string(static_cast<long long>(std::floor(clock_->Now()))));
  Exec(
      "insert into CESTATIS (ISN, CONTEXTO, EST_DATA, EST_AREADADOSFINAL, EST_AREADADOSPICO, "
      "EST_AREADADOSEXPURGO) values (1, 'CTX', :D, 50, 50, 100000)",
      {{"D", Value::DateTime(std::floor(clock_->Now()))}});
  std::vector<std::pair<std::string, std::int64_t>> files;
  std::int64_t all = 0;
  // More than a batch: the stop comes after the first one has landed.
  for (std::int64_t isn = 1; isn <= ExcludedPurge::kBatchRows + 30; ++isn) {
    // Each file's size is 100 plus its key, and `all` is their total.
    files.emplace_back(AddExcluded(isn, "CTX", 3, 100 + isn), 100 + isn);
    all += 100 + isn;
    Exec("insert into CUSRARQX (ISN, CONTEXTO, PAR_ISNARQ) values (:I, 'CTX', :I)",
         {{"I", Value(static_cast<long long>(isn))}});
  }
  const auto freed = [&] {
    std::int64_t n = 0;
    // Under its deletion name a file waits for its batch's commit.
    for (const auto& [path, size] : files)
      n += fs::exists(path) || fs::exists(path + kDeletionSuffix) ? 0 : size;
    return n;
  };
  const auto expurgo = [&] {
    return Scalar("select EST_AREADADOSEXPURGO from CESTATIS where ISN = 1").AsInteger();
  };
  // The stop is asked once at least 1000 bytes are freed. The day's row must then have lost
  // exactly what was freed, with no CUSRARQX row left naming a removed file.
  Run([&] { return freed() >= 1000; });
  const std::int64_t stopped_freed = freed();
  ASSERT_GT(stopped_freed, 0);
  ASSERT_LT(stopped_freed, all);
  EXPECT_EQ(expurgo(), 100000 - stopped_freed);
  EXPECT_EQ(Count("CUSRARQX", "not PAR_ISNARQ in (select ISN from CARQEXCL)"), 0);
  // The second run deletes the rest into the same day's row, so the purged area ends at 100000
  // minus the total size.
  Run();
  EXPECT_EQ(Count("CARQEXCL"), 0);
  EXPECT_EQ(Count("CESTATIS"), 1);
  EXPECT_EQ(expurgo(), 100000 - all);
}

}  // namespace
}  // namespace purge::testing
