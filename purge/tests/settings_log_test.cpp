// Settings from the server ini and the system table; the executor's logs.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/os/ini.h"
#include "platform/os/locale_format.h"
#include "platform/testing/moving_clock.h"
#include "purge/executor_log.h"
#include "purge/executor_settings.h"
#include "purge/executor_state.h"
#include "purge/tests/purge_fixture.h"
#include "shared/key_stream.h"

namespace purge::testing {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public PurgeTest {};

TEST_F(SettingsTest, DefaultsOfAnEmptyIni) {
  fs::remove(server_ini_);
  shared::T_RegCfgServidor c;
  ReadLogSettings(server_ini_, c);
  ReadRecordSwitches(server_ini_, c);
  ReadDatabaseSettings(server_ini_, c, shared::kDefaultDecoderKeys);
  EXPECT_FALSE(ReadScheduleSettings(server_ini_, c));
  EXPECT_EQ(c.ArqEventos, ".\\Eventos.log");
  EXPECT_FALSE(c.GravarTabelaConexoes);
  EXPECT_TRUE(c.GravarTabelaArqExcluidos);
  EXPECT_TRUE(c.GravarTabelaEstatisticas);
  EXPECT_TRUE(c.KeepConnection);
  EXPECT_TRUE(c.TemTabICA);
  EXPECT_FALSE(c.LimpaRelDesvinc);
  EXPECT_EQ(c.ConnectionString, DefaultConnectionString(0));
  EXPECT_EQ(c.DiretorioArquivos.Path.str(), "\\parvenkom\\arquivos");
  EXPECT_TRUE(c.Ativo);
  EXPECT_EQ(c.Periodicidade, 1);
  EXPECT_EQ(c.Dia, 1);
  EXPECT_TRUE(c.Individual);
  EXPECT_TRUE(c.DeleteNoDataSet);
  EXPECT_EQ(TableName(c, kTbArquivos), "CARQUIVO");
  EXPECT_EQ(TableName(c, kTbUsrArqExc), "CUSRARQX");
  // Sequence names come from a lookup on the table name: most tables map to "SQ_" plus their name,
  // but CINFCARQ maps to SQ_CINFARQ, HIST_CARQUIVO shares SQ_CARQUIVO, and an unknown table yields
  // "*".
  EXPECT_EQ(SequenceForTable(c, "CARQEXCL"), "SQ_CARQEXCL");
  EXPECT_EQ(SequenceForTable(c, "CUSRARQX"), "SQ_CUSRARQX");
  EXPECT_EQ(SequenceForTable(c, "CINFCARQ"), "SQ_CINFARQ");
  EXPECT_EQ(SequenceForTable(c, "HIST_CARQUIVO"), "SQ_CARQUIVO");
  EXPECT_EQ(SequenceForTable(c, "NENHUMA"), "*");
  // All the default table and sequence names pass IsSafeIdentifier, so there is nothing to report.
  EXPECT_FALSE(FirstUnsafeName(c).has_value());
}

// Only TipoBancoDados "1" selects DefaultConnectionString(1); "2" and a non-numeric value both
// fall back to DefaultConnectionString(0).
TEST_F(SettingsTest, ConnectionStringDefaultFollowsTheDatabaseType) {
  const struct {
    const char* tipo;
    int expected;
  } cases[] = {{"1", 1}, {"2", 0}, {"x", 0}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.tipo);
    fs::remove(server_ini_);
    Ini("DataBase", "TipoBancoDados", t.tipo);
    shared::T_RegCfgServidor c;
    ReadDatabaseSettings(server_ini_, c, shared::kDefaultDecoderKeys);
    EXPECT_EQ(c.ConnectionString, DefaultConnectionString(t.expected));
  }
}

// HorarioExpurgo is a fraction of a day, so the check multiplies it by 24 to get hours. For
// example, "23:59:59" is 23 + 59/60 + 59/3600 = 23.99972 h, while "25:00" and "x" both read as 0.
// Periodicidade "A" reads as 0 and "258" as 2.
TEST_F(SettingsTest, ScheduleValues) {
  const struct {
    const char *periodo, *dia, *hora;
    int periodicidade, expected_dia;
    double hours;
  } cases[] = {
      {"1", "9", "02:00:00", 1, 1, 2},          {"0", "40", "25:00", 0, 40, 0},
      {"2", "31", "23:59:59", 2, 31, 23.99972}, {"2", "0", "x", 2, 1, 0},
      {"A", "3", "01:30", 0, 3, 1.5},           {"258", "5", "00:00:00", 2, 5, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.periodo) + "/" + t.dia + "/" + t.hora);
    Ini("Expurgo", "Periodicidade", t.periodo);
    Ini("Expurgo", "Dia", t.dia);
    Ini("Expurgo", "HorarioExpurgo", t.hora);
    shared::T_RegCfgServidor c;
    // Without [Expurgo] Programado the reader returns false and fills the schedule fields.
    EXPECT_FALSE(ReadScheduleSettings(server_ini_, c));
    EXPECT_EQ(c.Periodicidade, t.periodicidade);
    EXPECT_EQ(c.Dia, t.expected_dia);
    EXPECT_NEAR(c.HorarioExpurgo * 24, t.hours, 1e-3);
  }
  // With Programado set to "Sim" the reader returns true and leaves the schedule untouched, which
  // the preset Dia of 77 shows.
  Ini("Expurgo", "Programado", "Sim");
  shared::T_RegCfgServidor c;
  c.Dia = 77;
  EXPECT_TRUE(ReadScheduleSettings(server_ini_, c));
  EXPECT_EQ(c.Dia, 77);  // not read while armed
}

// The same ini file is read twice into one T_RegCfgServidor; the second read must replace the
// names from the first.
TEST_F(SettingsTest, TablesSequencesAndDataFolder) {
  Ini("Tabelas", "tbArquivos", "ARQ_X");
  Ini("Tabelas", "tbGrupos", "ARQ_X");
  Ini("Sequences", "tbArquivos", "SQ_X");
  Ini("Tabelas", "tbContextos", std::string(70, 'C'));
  Ini("FTP", "DiretorioArquivosTxRx", "/srv/ftp");
  // An empty [ARQUIVOS] Caminho makes DataFolder fall back to [FTP] DiretorioArquivosTxRx.
  Ini("ARQUIVOS", "Caminho", "");
  shared::T_RegCfgServidor c;
  ReadDatabaseSettings(server_ini_, c, shared::kDefaultDecoderKeys);
  EXPECT_EQ(SequenceForTable(c, "ARQ_X"), "SQ_CGRUPOS");  // the lower slot wins
  // The [Sequences] override written for tbArquivos also reaches HIST_CARQUIVO, because that table
  // shares the tbArquivos sequence.
  EXPECT_EQ(SequenceForTable(c, "HIST_CARQUIVO"), "SQ_X");
  // A 70-character table name is cut to 60, the same length limit IsSafeIdentifier enforces.
  EXPECT_EQ(TableName(c, kTbContextos).size(), 60u);
  EXPECT_EQ(DataFolder(c), "/srv/ftp");
  // A name holding spaces and SQL text is stored as read; FirstUnsafeName is what reports it.
  Ini("Tabelas", "tbExpurgo", "CEXPURGO where 1=1");
  ReadDatabaseSettings(server_ini_, c, shared::kDefaultDecoderKeys);
  EXPECT_EQ(FirstUnsafeName(c).value_or(""), "CEXPURGO where 1=1");
}

// An encoded value decodes back to the original, while a plain value that does not decode is
// returned as it stands.
TEST_F(SettingsTest, ScrambledPassword) {
  const shared::DecoderKeys keys{1, 2, 3};
  EXPECT_EQ(DecodeIniPassword(shared::EncodeIniValue("s3nha", keys), keys), "s3nha");
  EXPECT_EQ(DecodeIniPassword("claro", keys), "claro");
  EXPECT_EQ(DecodeIniPassword("", keys), "");
}

// Letters, digits, '.', '_', '$' and '#' are accepted. An empty string, spaces, ';', quotes, '-',
// parentheses and any length over 60 are rejected.
TEST_F(SettingsTest, IdentifierRule) {
  for (const char* ok : {"CARQUIVO", "dbo.CARQUIVO", "SQ_X$1#"})
    EXPECT_TRUE(IsSafeIdentifier(ok)) << ok;
  for (const char* bad : {"", "A B", "A;B", "A'B", "A--", "A(B)"})
    EXPECT_FALSE(IsSafeIdentifier(bad)) << bad;
  EXPECT_FALSE(IsSafeIdentifier(std::string(61, 'A')));
}

// CSISTEMA's row is applied over the ini-loaded config_. Ativo is cleared first so that reading it
// back as true proves the row set it, and DataFolder ignores the ini's "/outro".
TEST_F(SettingsTest, SystemTableOverridesTheIni) {
  SetSystemRow();
  Ini("ARQUIVOS", "Caminho", "/outro");
  LoadSettings();
  ASSERT_TRUE(edb_->AbreBanco("t"));
  config_.Ativo = false;
  p_LerCfgSistema(*edb_, config_, log_);
  EXPECT_TRUE(config_.Ativo);
  EXPECT_EQ(config_.Periodicidade, 0);
  EXPECT_EQ(config_.Dia, 3);
  EXPECT_NEAR(config_.HorarioExpurgo * 24, 3.5, 1e-6);
  EXPECT_EQ(DataFolder(config_), data_dir_);
  EXPECT_TRUE(config_.GravarTabelaConexoes);
}

// p_LerCfgSistema applies columns in order and stops at the first missing required one. Values
// read before it stay applied, later ones keep their previous value, and the error is logged.
TEST_F(SettingsTest, SystemTableWithoutARequiredColumnKeepsTheRest) {
  SetSystemRow();
  Exec("alter table CSISTEMA drop column SIS_DIRPROTDADOS");
  Ini("ARQUIVOS", "Caminho", "/outro");
  LoadSettings();
  ASSERT_TRUE(edb_->AbreBanco("t"));
  config_.Ativo = false;
  p_LerCfgSistema(*edb_, config_, log_);
  EXPECT_EQ(DataFolder(config_), data_dir_);  // read before the missing column
  EXPECT_FALSE(config_.Ativo);                // after it
  EXPECT_TRUE(ErrorLogged("Tabela do sistema ainda não definida. Assumindo dados do ini"));
}

// A non-numeric value or an absent optional column is skipped without aborting the read, so the
// required columns after it are still applied.
TEST_F(SettingsTest, OptionalSystemColumnsMayBeMissingOrUnreadable) {
  // The last case drops the columns, so it comes last.
  const std::vector<std::vector<std::string>> changes = {
      {"update CSISTEMA set SIS_TIMEOUTTRANSF = 'x', SIS_GERARTABESTATIS = 'y'"},
      {"alter table CSISTEMA drop column SIS_TIMEOUTTRANSF",
       "alter table CSISTEMA drop column SIS_GERARTABESTATIS"},
  };
  for (const std::vector<std::string>& change : changes) {
    SCOPED_TRACE(change.front());
    Exec("delete from CSISTEMA");
    SetSystemRow();
    for (const std::string& sql : change) Exec(sql);
    Ini("Estatisticas", "GravarTabela", "NAO");
    LoadSettings();
    ASSERT_TRUE(edb_->AbreBanco("t"));
    config_.Ativo = false;
    p_LerCfgSistema(*edb_, config_, log_);
    EXPECT_TRUE(config_.Ativo);  // the columns after the optional ones are applied
    EXPECT_EQ(config_.Dia, 3);
    EXPECT_EQ(DataFolder(config_), data_dir_);
    EXPECT_FALSE(config_.GravarTabelaEstatisticas);  // the ini's value stays
    EXPECT_FALSE(ErrorLogged("Tabela do sistema ainda não definida"));
    // Closed so the next case reopens the database and reads the changed table.
    edb_->Close();
  }
}

TEST_F(SettingsTest, WorkingFolders) {
  shared::T_RegCfgServidor c;
  c.DiretorioTemporario = Path("t");
  // InitTempFolders builds the ~PavrixSrTmp/Rx tree under DiretorioTemporario, creating
  // intermediate folders.
  EXPECT_TRUE(InitTempFolders(c));
  EXPECT_TRUE(fs::is_directory(Path("t/~PavrixSrTmp/Rx")));
}

class LogTest : public PurgeTest {};

// Configure takes (optional events on, events path, errors on, errors path), and "_Expurgo" is
// inserted before the extension. With both flags false, level -1 events and errors are dropped,
// while level 0 events are still written. CR and LF each become '|'.
TEST_F(LogTest, LinesGoToTheDayFolder) {
  ExecutorLog log;
  log.Configure(false, Path("logs/Eventos.log"), false, Path("logs/Erros.txt"));
  EXPECT_EQ(log.EventsFile(), Path("logs/Eventos_Expurgo.log"));
  // A name without an extension still gets the "_Expurgo." suffix, including the trailing dot.
  EXPECT_EQ(ExecutorLog::ExpurgoName("C:\\Logs\\Erros"), "C:\\Logs\\Erros_Expurgo.");
  log.LogEvent(-1, "opcional");
  log.LogEvent(0, "linha1\r\nlinha2");
  log.LogError("nunca", "");
  ASSERT_EQ(EventLines().size(), 1u);
  EXPECT_EQ(EventLines()[0], "14/03/2025 02:00:00 - (Expurgo) linha1||linha2");

  // Reconfiguring turns on level -1 events and the error file. A tab in the note becomes '|', and
  // an empty note omits the "(Obs.: ...)" part.
  log.Configure(true, Path("logs/Eventos.log"), true, Path("logs/Erros.log"));
  log.LogEvent(-1, "opcional");
  log.LogError("falhou", "a\tb");
  log.LogError("sozinho", "");
  EXPECT_EQ(EventLines().size(), 2u);
  ASSERT_EQ(ErrorLines().size(), 2u);
  EXPECT_EQ(ErrorLines()[0], "14/03/2025 02:00:00 - (Expurgo) falhou (Obs.: \"a|b\")");
  EXPECT_EQ(ErrorLines()[1], "14/03/2025 02:00:00 - (Expurgo) sozinho");

  // The day folder, logs/YYYY/MM/DD, is chosen from the clock at each write, so a new date opens a
  // new file.
  clock_->SetNow(platform::EncodeDateTime({2025, 3, 15, 0, 0, 1, 0}));
  log.LogEvent(0, "novo dia");
  EXPECT_TRUE(fs::exists(Path("logs/2025/03/15/Eventos_Expurgo.log")));
}

// The log names are resolved against the application folder, with or without a ".\\" prefix. The
// folder made current is left empty, showing nothing was written relative to it.
TEST_F(LogTest, RelativeNamesLiveInTheApplicationFolderWhateverTheCurrentFolder) {
  const fs::path started_in = fs::current_path();
  fs::create_directories(Path("outro"));
  fs::current_path(Path("outro"));
  ExecutorLog log;
  log.Configure(true, "Eventos.log", true, ".\\Erros.log");
  log.LogEvent(0, "evento");
  log.LogError("erro", "");
  // The working folder is restored so the change does not outlive the test.
  fs::current_path(started_in);
  EXPECT_EQ(ReadAll(Path("2025/03/14/Eventos_Expurgo.log")),
            "14/03/2025 02:00:00 - (Expurgo) evento\r\n");
  EXPECT_EQ(ReadAll(Path("2025/03/14/Erros_Expurgo.log")),
            "14/03/2025 02:00:00 - (Expurgo) erro\r\n");
  EXPECT_TRUE(fs::is_empty(Path("outro")));
}

// LogPreService appends stamped CRLF lines to ErrosPreService.log and keeps the existing content.
// A false second argument also echoes the bare text to stdout; true does not.
TEST_F(LogTest, ServiceLogAppendsStampedLinesAndEchoesTheText) {
  const std::string file = Path("ErrosPreService.log");
  std::ofstream(file, std::ios::binary) << "antiga\r\n";
  ::testing::internal::CaptureStdout();
  LogPreService("Erro - Service nao instalado", false);
  LogPreService("Excecao na aplicação: falhou", true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Erro - Service nao instalado\n");
  EXPECT_EQ(ReadAll(file),
            "antiga\r\n"
            "14/03/2025 02:00:00 - Erro - Service nao instalado\r\n"
            "14/03/2025 02:00:00 - Excecao na aplicação: falhou\r\n");
}

// A folder in the file's place makes the append fail. The line then goes to the event log, read
// here from the file named by PAVRIX_EVENTLOG_FILE, prefixed with the failure notice and the
// reason in parentheses.
TEST_F(LogTest, AServiceLogLineThatCannotBeWrittenGoesToTheEventLog) {
  fs::create_directories(Path("ErrosPreService.log"));  // a folder where the file would be
  LogPreService("Erro - Service nao estah rodando (linha perdida)", true);
  const char* events = std::getenv("PAVRIX_EVENTLOG_FILE");
  ASSERT_NE(events, nullptr);
  const std::string text = ReadAll(events);
  const std::size_t at = text.find("Não gravou ErrosPreService.log (");
  ASSERT_NE(at, std::string::npos) << text;
  // The search starts at the notice so that the reason must come before the lost line.
  EXPECT_NE(text.find("): Erro - Service nao estah rodando (linha perdida)", at), std::string::npos)
      << text;
}

// A plain file named logs/2025 blocks the day-folder tree, so WriteLogLine writes to the given
// path itself.
TEST_F(LogTest, FallsBackToTheFileItselfWhenTheDayFolderCannotBeMade) {
  // A file where the year folder would go.
  std::ofstream(Path("logs/2025")) << "";
  ExecutorLog::WriteLogLine(Path("logs/Erros_Expurgo.log"), "x");
  EXPECT_EQ(ReadAll(Path("logs/Erros_Expurgo.log")), "14/03/2025 02:00:00 - (Expurgo) x\r\n");
  // Neither can be opened: the line is lost without a notice.
  ExecutorLog::WriteLogLine(Path("sem/pasta/Erros.log"), "x");
}

// A log folder or a day's folder renamed meanwhile (a rotation, an archiving job) keeps the lines
// it has; the next line, and the next day's, go to the configured path, made again.
TEST_F(LogTest, ALogFolderRenamedMeanwhileIsLeftBehind) {
  struct Case {
    const char* moved;  // under the case's folder
    const char* to;
  };
  const Case cases[] = {
      {"logs", "logs.1"},
      {"logs/2025/03/14", "logs/2025/03/14.old"},
  };
  // Each case gets its own root folder so the renamed trees of one case never meet the other's.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moved);
    // The clock is reset because the previous case left it on the 15th.
    clock_->SetNow(platform::EncodeDateTime({2025, 3, 14, 2, 0, 0, 0}));
    const std::string root = Path("case" + std::to_string(++n)) + "/";
    ExecutorLog log;
    log.Configure(true, root + "logs/Eventos.log", true, root + "logs/Erros.log");
    auto write_both = [&](const std::string& text) {
      log.LogEvent(0, text);
      log.LogError(text, "");
    };
    write_both("um");
    // The rename happens between writes; the next line must recreate the configured day folder
    // instead of following the moved one.
    fs::rename(root + c.moved, root + c.to);
    write_both("dois");
    // When the whole logs folder moved, the first day's files sit inside logs.1; otherwise they
    // are in the renamed day folder itself.
    const std::string moved_day =
        root + (c.moved == std::string("logs") ? std::string("logs.1/2025/03/14") : c.to);
    for (const char* name : {"/Eventos_Expurgo.log", "/Erros_Expurgo.log"}) {
      EXPECT_EQ(ReadAll(moved_day + name), "14/03/2025 02:00:00 - (Expurgo) um\r\n");
      EXPECT_EQ(ReadAll(root + "logs/2025/03/14" + name),
                "14/03/2025 02:00:00 - (Expurgo) dois\r\n");
    }
    // Renamed after the day's run: the next day's events are in the configured folder.
    fs::rename(root + "logs", root + "logs.2");
    clock_->SetNow(platform::EncodeDateTime({2025, 3, 15, 2, 0, 0, 0}));
    write_both("três");
    for (const char* name : {"/Eventos_Expurgo.log", "/Erros_Expurgo.log"})
      EXPECT_EQ(ReadAll(root + "logs/2025/03/15" + name),
                "15/03/2025 02:00:00 - (Expurgo) três\r\n");
    // The new day's files are created under the configured path, not under the folder renamed
    // away.
    EXPECT_FALSE(fs::exists(root + "logs.2/2025/03/15"));
  }
}

// Each line lies in the file of the day its stamp says, across midnight.
TEST_F(LogTest, ALineAtMidnightLiesInTheFileOfItsStampsDay) {
  // Each start puts midnight between other two readings.
  for (int ms = 995; ms <= 999; ++ms) {
    SCOPED_TRACE(ms);
    // Each reading of this clock moves time forward. Starting 1 to 5 ms before midnight puts the
    // date change somewhere between the four event and error writes.
    pavrix_testing::ClockMovedByEachReading clock(
        platform::EncodeDateTime({2026, 12, 30, 23, 59, 59, ms}));
    platform::ScopedClock scoped(clock);
    const std::string logs = Path("logs" + std::to_string(ms));
    ExecutorLog log;
    log.Configure(true, logs + "/Eventos.log", true, logs + "/Erros.log");
    for (int i = 0; i < 4; ++i) {
      log.LogEvent(0, "evento");
      log.LogError("erro", "");
    }
    int lines = 0;
    for (const char* day : {"30/12/2026", "31/12/2026"}) {
      for (const char* name : {"Eventos_Expurgo.log", "Erros_Expurgo.log"}) {
        // std::string(day, 2) keeps the first two characters, "30" or "31", as the day folder
        // name.
        const std::string file = logs + "/2026/12/" + std::string(day, 2) + "/" + name;
        SCOPED_TRACE(file);
        // Depending on the start, one of the days may hold none of a file's lines.
        if (!fs::exists(file)) continue;
        std::istringstream in(ReadAll(file));
        for (std::string line; std::getline(in, line); ++lines)
          EXPECT_TRUE(line.starts_with(day)) << line;
      }
    }
    // Four events and four errors must all be found, each in the file for the date its stamp
    // shows.
    EXPECT_EQ(lines, 8);
  }
}

}  // namespace
}  // namespace purge::testing
