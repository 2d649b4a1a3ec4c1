// PavrixEx as a real process: usage, the dispatcher failure, the console commands on the service
// manager with the service really running, and the stop request of the application modes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/db/connection.h"
#include "platform/db/query.h"
#include "platform/os/event_log.h"
#include "platform/os/ini.h"
#include "platform/os/locale_format.h"
#include "platform/service/service_manager.h"
#include "platform/service/test_process.h"
#include "platform/testing/testing.h"
#include "purge/schema/server_tables.h"
#include "purge/tests/purge_fixture.h"

namespace purge::testing {
namespace {

namespace fs = std::filesystem;
using service_testing::BackgroundProgram;
using service_testing::Eventually;
using service_testing::RunProgram;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.File("PavrixEx");
    fs::copy_file(PAVRIX_EX_PATH, exe_);
    ini_ = dir_.File("PAVRIXSR.INI");
    data_ = dir_.File("dados");
    fs::create_directories(data_);
    const std::string db = dir_.File("server.db");
    platform::db::Connection c("Provider=SQLite;Create=True;Data Source=" + db);
    c.Open();
    CreateServerTables(c);
    c.Close();
    Ini("DataBase", "ConnectionString", "Provider=SQLite;Data Source=" + db);
    Ini("ARQUIVOS", "Caminho", data_);
    Ini("LOGS", "ArqEventos", dir_.File("Eventos.log"));
    Ini("LOGS", "ArqErros", dir_.File("Erros.log"));
    Ini("LOGS", "LogErros", "SIM");
    Ini("Trabalho", "DiretorioTemporario", dir_.File("tmp"));
  }
  void TearDown() override {
    std::unique_ptr<platform::ServiceManager> m;
    if (platform::OpenServiceManager(&m).ok()) (void)m->DeleteService("ParvenkomExpurgo");
  }
  void Ini(const std::string& s, const std::string& k, const std::string& v) {
    ASSERT_TRUE(platform::IniWriteString(ini_, s, k, v).ok());
  }
  service_testing::ProgramResult Run(std::vector<std::string> args,
                                     std::vector<std::string> env = {}) {
    args.insert(args.begin(), exe_);
    return RunProgram(args, "", env);
  }
  platform::ServiceState State() {
    std::unique_ptr<platform::ServiceManager> m;
    std::unique_ptr<platform::Service> s;
    platform::ServiceStatus st;
    if (!platform::OpenServiceManager(&m).ok() || !m->OpenService("ParvenkomExpurgo", &s).ok() ||
        !s->QueryStatus(&st).ok()) {
      return platform::ServiceState::kStopped;
    }
    return st.current_state;
  }

  // True when a log line of the executor anywhere under its folder holds text.
  bool Logged(const std::string& text) {
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.is_regular_file() && e.path().extension() == ".log" &&
          ReadAll(e.path().string()).find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // How many times text stands in the executor's logs.
  int TimesLogged(const std::string& text) {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (!e.is_regular_file() || e.path().extension() != ".log") continue;
      const std::string all = ReadAll(e.path().string());
      for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    }
    return n;
  }
  void RemoveLogs() {
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.is_regular_file() && e.path().extension() == ".log") fs::remove(e.path());
    }
  }
  // The database: a PostgreSQL server at the listener's port, which accepts and never answers;
  // the events log takes the connection's lines ("Conectando com banco de dados...").
  void SilentPostgres(const pavrix_testing::SilentLoopbackListener& server,
                      const std::string& more) {
    Ini("LOGS", "LogEventos", "SIM");
    Ini("DataBase", "ConnectionString",
        "Provider=PostgreSQL;Host=127.0.0.1;Port=" + std::to_string(server.port()) +
            ";Initial Catalog=parvenkom" + more);
  }
  std::string Handle() { return platform::IniFind(ini_, "JanelaServidor", "Handle").value_or(""); }
  bool Started() {
    const std::string h = Handle();
    return !h.empty() && h != "65535";
  }
  // Eight rules of eight contexts, each with a file old enough to be marked.
  void AddRulesAndFiles() {
    platform::db::Connection c("Provider=SQLite;Data Source=" + dir_.File("server.db"));
    c.Open();
    platform::db::Query q(c);
    for (int i = 1; i <= 8; ++i) {
      const std::string context = "CTX" + std::to_string(i);
      q.SetSql(
          "insert into CEXPURGO (ISN, CONTEXTO, EXP_DIASAPOSENTRADASERX, EXP_DIASAPOSENTRADANAORX, "
          "EXP_DIASAPOSRECEBIDODONO, EXP_TIPODESTINATARIO) values (:I, :C, 1, 1, 1, 0)");
      q.SetParam("I", platform::db::Value(static_cast<long long>(i)));
      q.SetParam("C", platform::db::Value(context));
      (void)q.ExecSql();
      q.SetSql(
          "insert into CARQUIVO (ISN, CONTEXTO, ARQ_STATUS, ARQ_NOMEARQUIVO, ARQ_DATAENTRADA) "
          "values (:I, :C, '1', :N, :E)");
      q.SetParam("I", platform::db::Value(static_cast<long long>(i)));
      q.SetParam("C", platform::db::Value(context));
      q.SetParam("N", platform::db::Value("f" + std::to_string(i) + ".dat"));
      q.SetParam("E", platform::db::Value::DateTime(platform::CurrentClock().Now() - 30));
      (void)q.ExecSql();
    }
  }

  pavrix_testing::TempDir dir_;
  std::string exe_, ini_, data_;
};

TEST_F(ProgramTest, UsageAndIgnoredArguments) {
  const auto r = Run({"/?", "nada", "", "/x"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "PavrixEx sintaxe:\n\n"
            "PavrixEx /install  (instalar o \"service\" no Windows NT)\n"
            "PavrixEx /remove   (remover o \"service\" do Windows NT)\n"
            "PavrixEx /run      (executar como aplicativo Windows NT ou Windows 95)\n"
            "PavrixEx /start    (rodar service ja instalado)\n"
            "PavrixEx /stop     (parar execucao do service)\n"
            "PavrixEx /exec     (executar como aplicativo, sem simular serviço)\n"
            "PavrixEx /force    (executa expurgo imediatamente em seguida encerra)\n"
            "PavrixEx /? Ajuda\n");
}

TEST_F(ProgramTest, StartedByHandWithoutArgumentsWritesTheEventLog) {
  const auto r = Run({});
  EXPECT_EQ(r.exit_code, 0);
  const std::string events = ReadAll(std::getenv("PAVRIX_EVENTLOG_FILE"));
  EXPECT_NE(events.find("Parvenkom Expurgo de Arquivos: Codigo do erro=999. "), std::string::npos)
      << events;
  EXPECT_NE(events.find("StartServiceCtrlDispatcher Error!"), std::string::npos);
}

TEST_F(ProgramTest, ServiceLifeThroughTheConsoleCommands) {
  auto r = Run({"/install_demand_start"});
  EXPECT_EQ(r.out, "Instalacao ParvenkomExpurgo Ok.\n");
  {
    // The machine's service manager brings the executor back when its process fails.
    std::unique_ptr<platform::ServiceManager> m;
    std::unique_ptr<platform::Service> s;
    platform::ServiceConfig config;
    ASSERT_TRUE(platform::OpenServiceManager(&m).ok());
    ASSERT_TRUE(m->OpenService("ParvenkomExpurgo", &s).ok());
    ASSERT_TRUE(s->QueryConfig(&config).ok());
    EXPECT_TRUE(config.restart_on_failure);
  }
  EXPECT_EQ(Run({"/INSTALL"}).out,
            "Nao deu para instalar servico ParvenkomExpurgo, CreateService Falhou. O serviço "
            "especificado já existe. (service ParvenkomExpurgo already exists)\n");
  EXPECT_EQ(Run({"/STOP"}).out, "Parando service ParvenkomExpurgo...\n");  // stopped: nothing more

  r = Run({"/START"});
  EXPECT_EQ(r.out, "Startando service ParvenkomExpurgo...\n") << r.err;
  ASSERT_TRUE(Eventually([&] { return State() == platform::ServiceState::kRunning; }, 20000));
  ASSERT_TRUE(Eventually(
      [&] {
        return platform::IniFind(ini_, "JanelaServidor", "Handle").value_or("65535") != "65535";
      },
      20000));

  r = Run({"/start"});
  EXPECT_EQ(r.out, "Startando service ParvenkomExpurgo...\nErro - Service ja estah rodando\n");
  EXPECT_NE(
      ReadAll(dir_.File("ErrosPreService.log")).find(" - Erro - Service ja estah rodando\r\n"),
      std::string::npos);

  r = Run({"/STOP"});
  EXPECT_EQ(r.out, "Parando service ParvenkomExpurgo...\n");
  EXPECT_EQ(State(), platform::ServiceState::kStopped);
  EXPECT_TRUE(Eventually(
      [&] { return platform::IniFind(ini_, "JanelaServidor", "Handle").value_or("") == "65535"; },
      20000));

  r = Run({"/REMOVE"});
  EXPECT_EQ(r.out, "Desinstalacao do Servico ParvenkomExpurgo Ok.\n");
  r = Run({"/REMOVE"});
  EXPECT_EQ(r.out.rfind("Service ParvenkomExpurgo nao disponivel (", 0), 0u) << r.out;
  EXPECT_EQ(Run({"/START"}).out,
            "Startando service ParvenkomExpurgo...\nErro - Service nao instalado\n");
}

// The system's request to end the service (SIGTERM: systemd's stop) ends it as a stop does, with
// its end line.
TEST_F(ProgramTest, TheSystemsTerminationRequestEndsTheServiceWithItsEndLine) {
  ASSERT_EQ(Run({"/INSTALL"}).out, "Instalacao ParvenkomExpurgo Ok.\n");
  ASSERT_EQ(Run({"/START"}).out, "Startando service ParvenkomExpurgo...\n");
  ASSERT_TRUE(Eventually([&] { return State() == platform::ServiceState::kRunning; }, 20000));
  ASSERT_TRUE(Eventually(
      [&] {
        return platform::IniFind(ini_, "JanelaServidor", "Handle").value_or("65535") != "65535";
      },
      20000));
  std::ifstream process(std::string(std::getenv("PAVRIX_PLATFORM_DIR")) +
                        "/services/parvenkomexpurgo/process");
  pid_t pid = 0;
  process >> pid;
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(Eventually(
      [&] { return platform::IniFind(ini_, "JanelaServidor", "Handle").value_or("") == "65535"; },
      20000));
  ASSERT_TRUE(Eventually([&] { return State() == platform::ServiceState::kStopped; }, 20000));
  bool end_line = false;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    if (e.is_regular_file() &&
        ReadAll(e.path().string()).find("*** FINALIZADO PARVENKOM EXPURGO ***") !=
            std::string::npos) {
      end_line = true;
    }
  }
  EXPECT_TRUE(end_line);
}

// "/RUN" and "/EXEC": a hangup is logged and ends nothing; SIGINT and SIGTERM end the program as
// its stop does, with its end line and the handle given back.
TEST_F(ProgramTest, TheApplicationModesRunOnAHangupAndEndCleanlyOnAStopSignal) {
  const struct {
    const char* mode;
    int stop;
  } cases[] = {{"/RUN", SIGTERM}, {"/RUN", SIGINT}, {"/EXEC", SIGTERM}, {"/EXEC", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + strsignal(c.stop));
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.is_regular_file() && e.path().extension() == ".log") fs::remove(e.path());
    }
    BackgroundProgram app({exe_, c.mode});
    ASSERT_TRUE(Eventually([&] { return Started(); }, 20000)) << app.Output();
    app.Kill(SIGHUP);
    ASSERT_TRUE(Eventually([&] { return Logged("Sinal SIGHUP recebido e ignorado"); }, 20000))
        << app.Output();
    EXPECT_FALSE(app.Wait(0).has_value());
    EXPECT_TRUE(Started());
    app.Kill(c.stop);
    EXPECT_EQ(app.Wait(20000), std::optional<int>(0)) << app.Output();
    EXPECT_EQ(Handle(), "65535");
    EXPECT_TRUE(Logged("Sinal de parada recebido; encerrando..."));
    EXPECT_TRUE(Logged("*** FINALIZADO PARVENKOM EXPURGO ***"));
  }
}

// The log folder renamed while the executor runs (a rotation, an archiving job): the next lines,
// and its end, are in the configured folder, made again.
TEST_F(ProgramTest, ALogFolderRenamedWhileItRunsIsMadeAgain) {
  const std::string logs = dir_.File("logs");
  Ini("LOGS", "ArqEventos", logs + "/Eventos.log");
  Ini("LOGS", "ArqErros", logs + "/Erros.log");
  const std::string day = platform::FormatDateTime("yyyy/mm/dd", platform::CurrentClock().Now());
  auto told = [&](const std::string& folder, const std::string& text) {
    for (const char* name : {"/Eventos_Expurgo.log", "/Erros_Expurgo.log"}) {
      const std::string file = folder + "/" + day + name;
      if (fs::exists(file) && ReadAll(file).find(text) != std::string::npos) return true;
    }
    return false;
  };
  BackgroundProgram app({exe_, "/RUN"});
  ASSERT_TRUE(Eventually([&] { return Started(); }, 20000)) << app.Output();
  ASSERT_TRUE(Eventually([&] { return told(logs, "CARREGADO PARVENKOM EXPURGO"); }, 20000))
      << app.Output();
  fs::rename(logs, logs + ".1");
  app.Kill(SIGHUP);
  EXPECT_TRUE(Eventually([&] { return told(logs, "Sinal SIGHUP recebido e ignorado"); }, 20000))
      << app.Output();
  fs::rename(logs + "/" + day, logs + "/" + day + ".old");
  app.Kill(SIGTERM);
  EXPECT_EQ(app.Wait(20000), std::optional<int>(0)) << app.Output();
  EXPECT_TRUE(told(logs, "*** FINALIZADO PARVENKOM EXPURGO ***"));
  EXPECT_FALSE(told(logs + ".1", "Sinal SIGHUP"));
  EXPECT_FALSE(told(logs + ".1", "*** FINALIZADO"));
}

// "/FORCE" stopped by a signal while another process holds the database: the statement that
// waits gives up, the run ends at once and writes its end.
TEST_F(ProgramTest, AStopSignalEndsAForcedRunThatWaitsForALockedDatabase) {
  AddRulesAndFiles();
  // A wait this long would outlast the test's patience: only a given-up wait ends in time.
  const std::string db = dir_.File("server.db");
  Ini("DataBase", "ConnectionString", "Provider=SQLite;Busy Timeout=600000;Data Source=" + db);
  for (int stop : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(stop));
    Ini("Expurgo", "Executando", "NÃO");
    platform::db::Connection holder("Provider=SQLite;Data Source=" + db);
    holder.Open();
    platform::db::Query lock(holder);
    lock.SetSql("begin immediate");  // readers go on, writers wait
    (void)lock.ExecSql();
    BackgroundProgram run({exe_, "/FORCE"});
    ASSERT_TRUE(Eventually(
        [&] {
          return platform::IniFind(ini_, "Expurgo", "Fase")
              .value_or("")
              .starts_with("Marca para expurgo contexto: ");
        },
        20000))
        << run.Output();
    run.Kill(stop);
    EXPECT_EQ(run.Wait(30000), std::optional<int>(0)) << run.Output();
    lock.SetSql("rollback");
    (void)lock.ExecSql();
    EXPECT_EQ(platform::IniFind(ini_, "Expurgo", "Executando").value_or(""), "NÃO");
    EXPECT_NE(platform::IniFind(ini_, "Expurgo", "Termino").value_or(""), "");
    EXPECT_FALSE(platform::IniFind(ini_, "Expurgo", "Fase").has_value());
    EXPECT_EQ(Handle(), "65535");
    EXPECT_TRUE(Logged("Exceção no ExecSql do Update Status"));  // the wait given up
    EXPECT_TRUE(Logged("Expurgo interrompido: o programa está parando"));
    EXPECT_TRUE(Logged("*** FINALIZADO PARVENKOM EXPURGO ***"));
  }
}

// The error box of a failed start check, written to a pipe whose reader has gone: the write fails
// and the program still ends as it should.
TEST_F(ProgramTest, TheErrorBoxOnAPipeWithoutReaderEndsNothing) {
  fs::remove_all(data_);  // the start check fails: the box, then the end
  for (const char* mode : {"/EXEC", "/FORCE"}) {
    SCOPED_TRACE(mode);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    const pid_t pid = pavrix_testing::SpawnWithStandardFiles({exe_, mode}, null, fds[1], fds[1]);
    ::close(fds[1]);
    ::close(null);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(pavrix_testing::WaitForEnd(pid), 0) << "a negative code is a signal";
    EXPECT_TRUE(Logged("*** FINALIZADO PARVENKOM EXPURGO ***"));
  }
}

// The service: a hangup is logged by the dispatcher and ends nothing; Ctrl-C (SIGINT) stops it
// as the stop control does, with its end line.
TEST_F(ProgramTest, TheServiceRunsOnAHangupAndStopsOnSigint) {
  ASSERT_EQ(Run({"/INSTALL"}).out, "Instalacao ParvenkomExpurgo Ok.\n");
  ASSERT_EQ(Run({"/START"}).out, "Startando service ParvenkomExpurgo...\n");
  ASSERT_TRUE(Eventually([&] { return State() == platform::ServiceState::kRunning; }, 20000));
  ASSERT_TRUE(Eventually([&] { return Started(); }, 20000));
  std::ifstream process(std::string(std::getenv("PAVRIX_PLATFORM_DIR")) +
                        "/services/parvenkomexpurgo/process");
  pid_t pid = 0;
  process >> pid;
  ASSERT_GT(pid, 1);
  const char* events = std::getenv("PAVRIX_EVENTLOG_FILE");
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  ASSERT_TRUE(Eventually(
      [&] { return ReadAll(events).find("SIGHUP received and ignored") != std::string::npos; },
      20000));
  EXPECT_EQ(State(), platform::ServiceState::kRunning);
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_TRUE(Started());
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_TRUE(Eventually([&] { return State() == platform::ServiceState::kStopped; }, 20000));
  EXPECT_TRUE(Eventually([&] { return Handle() == "65535"; }, 20000));
  EXPECT_TRUE(Logged("*** FINALIZADO PARVENKOM EXPURGO ***"));
}

// A scheduled purge waits for a database another process holds locked: the service's stop ends
// it at once (the waiting statement gives up), with its end state and line. It waits for the
// first planning, a minute after the start.
TEST_F(ProgramTest, TheServiceStopEndsAScheduledPurgeThatWaitsForALockedDatabase) {
  AddRulesAndFiles();
  const std::string db = dir_.File("server.db");
  Ini("DataBase", "ConnectionString", "Provider=SQLite;Busy Timeout=600000;Data Source=" + db);
  Ini("Expurgo", "Periodicidade", "0");
  Ini("Expurgo", "HorarioExpurgo",
      platform::FormatDateTime("hh:nn:ss", platform::CurrentClock().Now() + 63.0 / 86400));
  platform::db::Connection holder("Provider=SQLite;Data Source=" + db);
  holder.Open();
  platform::db::Query lock(holder);
  lock.SetSql("begin immediate");  // readers go on, writers wait
  (void)lock.ExecSql();
  ASSERT_EQ(Run({"/INSTALL"}).out, "Instalacao ParvenkomExpurgo Ok.\n");
  ASSERT_EQ(Run({"/START"}).out, "Startando service ParvenkomExpurgo...\n");
  ASSERT_TRUE(Eventually(
      [&] {
        return platform::IniFind(ini_, "Expurgo", "Fase")
            .value_or("")
            .starts_with("Marca para expurgo contexto: ");
      },
      120000));
  BackgroundProgram stop({exe_, "/STOP"});
  EXPECT_EQ(stop.Wait(30000), std::optional<int>(0)) << stop.Output();
  EXPECT_EQ(State(), platform::ServiceState::kStopped);
  lock.SetSql("rollback");
  (void)lock.ExecSql();
  EXPECT_EQ(platform::IniFind(ini_, "Expurgo", "Executando").value_or(""), "NÃO");
  EXPECT_NE(platform::IniFind(ini_, "Expurgo", "Termino").value_or(""), "");
  EXPECT_FALSE(platform::IniFind(ini_, "Expurgo", "Fase").has_value());
  EXPECT_TRUE(Eventually([&] { return Handle() == "65535"; }, 20000));
  EXPECT_TRUE(Logged("Expurgo interrompido: o programa está parando"));
  EXPECT_TRUE(Logged("*** FINALIZADO PARVENKOM EXPURGO ***"));
}

// An ini that is there but cannot be read (here a folder in its place, which root cannot read
// either) ends the service at its start with that error in the event log and the pre-service
// log, and the application modes do not run: nothing works on defaults.
TEST_F(ProgramTest, AnIniThatCannotBeReadEndsTheServiceNamingIt) {
  const std::string unreadable = dir_.File("PAVRIXEX.INI");
  fs::create_directories(unreadable);
  const std::string text =
      "Arquivo de configuração não pode ser lido: read " + unreadable + ": Is a directory";
  const std::string event_log = std::getenv("PAVRIX_EVENTLOG_FILE");
  ASSERT_EQ(Run({"/INSTALL"}).out, "Instalacao ParvenkomExpurgo Ok.\n");
  EXPECT_EQ(Run({"/START"}).out,
            "Startando service ParvenkomExpurgo...\nErro - Startando service\n");
  ASSERT_TRUE(Eventually(
      [&] { return fs::exists(event_log) && ReadAll(event_log).find(text) != std::string::npos; },
      20000));
  ASSERT_TRUE(Eventually([&] { return State() == platform::ServiceState::kStopped; }, 20000));
  std::unique_ptr<platform::ServiceManager> m;
  std::unique_ptr<platform::Service> s;
  platform::ServiceStatus st;
  ASSERT_TRUE(platform::OpenServiceManager(&m).ok());
  ASSERT_TRUE(m->OpenService("ParvenkomExpurgo", &s).ok());
  ASSERT_TRUE(s->QueryStatus(&st).ok());
  EXPECT_EQ(st.win32_exit_code, static_cast<std::uint32_t>(platform::kErrorAccessDenied));
  EXPECT_NE(ReadAll(dir_.File("ErrosPreService.log")).find(text), std::string::npos);
  EXPECT_EQ(platform::IniFind(ini_, "JanelaServidor", "Handle"), std::nullopt) << "it never ran";

  const auto r = Run({"/EXEC"});
  EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
  EXPECT_EQ(platform::IniFind(ini_, "JanelaServidor", "Handle"), std::nullopt) << "it never ran";
}

TEST_F(ProgramTest, SwitchesRunInTheirOrderAndRemoveStopsARunningService) {
  platform::ServiceStartType start_type = platform::ServiceStartType::kOnDemand;
  auto config_start_type = [&] {
    std::unique_ptr<platform::ServiceManager> m;
    std::unique_ptr<platform::Service> s;
    platform::ServiceConfig c;
    if (platform::OpenServiceManager(&m).ok() && m->OpenService("ParvenkomExpurgo", &s).ok() &&
        s->QueryConfig(&c).ok()) {
      start_type = c.start_type;
    }
  };
  auto r = Run({"/Install_Auto_Start", "/START"});
  EXPECT_EQ(r.out, "Instalacao ParvenkomExpurgo Ok.\nStartando service ParvenkomExpurgo...\n")
      << r.err;
  config_start_type();
  EXPECT_EQ(start_type, platform::ServiceStartType::kAutomatic);
  ASSERT_TRUE(Eventually([&] { return State() == platform::ServiceState::kRunning; }, 20000));

  r = Run({"/remove"});
  const std::string dots_end =
      "\nServico ParvenkomExpurgo Parado Agora.\n"
      "Desinstalacao do Servico ParvenkomExpurgo Ok.\n";
  EXPECT_EQ(r.out.rfind("Parando Servico ParvenkomExpurgo...", 0), 0u) << r.out;
  ASSERT_GE(r.out.size(), dots_end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - dots_end.size()), dots_end) << r.out;

  EXPECT_EQ(Run({"/install_demand_start"}).out, "Instalacao ParvenkomExpurgo Ok.\n");
  config_start_type();
  EXPECT_EQ(start_type, platform::ServiceStartType::kOnDemand);
}

TEST_F(ProgramTest, StopEndsTheRetriedStartCheckAtOnce) {
  fs::remove_all(data_);  // every start check fails and is retried after a 10-second pause
  ASSERT_EQ(Run({"/INSTALL"}).out, "Instalacao ParvenkomExpurgo Ok.\n");
  ASSERT_EQ(Run({"/START"}).out, "Startando service ParvenkomExpurgo...\n");
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string day =
            platform::FormatDateTime("yyyy/mm/dd", platform::CurrentClock().Now());
        return ReadAll(dir_.File(day + "/Erros_Expurgo.log")).find("Verifique a tabela CSISTEMA") !=
               std::string::npos;
      },
      20000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({"/STOP"}).out, "Parando service ParvenkomExpurgo...\n");
  EXPECT_EQ(State(), platform::ServiceState::kStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// A database server that accepts and never answers: "/FORCE" gives the attempt up after the
// default bound, names the cause and ends as a failed start check ends.
TEST_F(ProgramTest, AForcedRunGivesUpAServerThatNeverAnswersAndEnds) {
  pavrix_testing::SilentLoopbackListener server;
  SilentPostgres(server, "");
  Ini("Expurgo", "Programado", "SIM");  // no attempt at the window's creation: the start check's
  const auto start = std::chrono::steady_clock::now();
  BackgroundProgram run({exe_, "/FORCE"});
  EXPECT_EQ(run.Wait(60000), std::optional<int>(0)) << run.Output();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(
      Logged("Não conectou com banco de dados conectado: cannot connect to PostgreSQL: "
             "the server (127.0.0.1, port " +
             std::to_string(server.port()) +
             ") did not answer within 15 s (Connect Timeout) (f_IniciaServidor)"));
  EXPECT_TRUE(Logged("*** FINALIZADO PARVENKOM EXPURGO ***"));
  EXPECT_EQ(Handle(), "65535");
}

// A stop signal while a connection attempt waits for a server that never answers, at the
// window's creation or in the start check: the program ends as its stop does.
TEST_F(ProgramTest, AStopSignalEndsTheApplicationWhileItConnects) {
  pavrix_testing::SilentLoopbackListener server;
  SilentPostgres(server, ";Connect Timeout=600");
  const struct {
    const char* mode;
    const char* programado;  // "SIM": the window's creation does not connect
    int stop;
  } cases[] = {{"/FORCE", "NÃO", SIGTERM},
               {"/FORCE", "SIM", SIGTERM},
               {"/FORCE", "SIM", SIGINT},
               {"/RUN", "NÃO", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " Programado=" + c.programado + " " + strsignal(c.stop));
    RemoveLogs();
    Ini("Expurgo", "Programado", c.programado);
    BackgroundProgram app({exe_, c.mode});
    ASSERT_TRUE(Eventually([&] { return Logged("Conectando com banco de dados..."); }, 20000))
        << app.Output();
    app.Kill(c.stop);
    EXPECT_EQ(app.Wait(20000), std::optional<int>(0)) << app.Output();
    EXPECT_TRUE(Logged("Sinal de parada recebido; encerrando..."));
    EXPECT_TRUE(
        Logged("PostgreSQL: the connection attempt was abandoned because the program is "
               "stopping"));
    EXPECT_TRUE(Logged("*** FINALIZADO PARVENKOM EXPURGO ***"));
  }
}

// The service on a database server that never answers: its start check gives each attempt up
// and retries it like any failure; a stop ends the retries, and also an attempt under way (here
// at the window's creation) within seconds, with the end line.
TEST_F(ProgramTest, TheServiceRetriesAServerThatNeverAnswersAndStopsDuringTheAttempt) {
  pavrix_testing::SilentLoopbackListener server;
  SilentPostgres(server, ";Connect Timeout=1");
  Ini("Expurgo", "Programado", "SIM");
  ASSERT_EQ(Run({"/INSTALL"}).out, "Instalacao ParvenkomExpurgo Ok.\n");
  ASSERT_EQ(Run({"/START"}).out, "Startando service ParvenkomExpurgo...\n");
  const std::string timed_out = "did not answer within 1 s (Connect Timeout) (f_IniciaServidor)";
  ASSERT_TRUE(Eventually([&] { return TimesLogged(timed_out) >= 2; }, 60000));
  EXPECT_EQ(Run({"/STOP"}).out, "Parando service ParvenkomExpurgo...\n");
  EXPECT_EQ(State(), platform::ServiceState::kStopped);

  RemoveLogs();
  SilentPostgres(server, ";Connect Timeout=600");
  Ini("Expurgo", "Programado", "NÃO");
  ASSERT_EQ(Run({"/START"}).out, "Startando service ParvenkomExpurgo...\n");
  ASSERT_TRUE(Eventually([&] { return Logged("Conectando com banco de dados..."); }, 20000));
  ASSERT_TRUE(Eventually([&] { return State() == platform::ServiceState::kRunning; }, 20000));
  const auto start = std::chrono::steady_clock::now();
  BackgroundProgram stop({exe_, "/STOP"});
  EXPECT_EQ(stop.Wait(30000), std::optional<int>(0)) << stop.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(State(), platform::ServiceState::kStopped);
  EXPECT_TRUE(Eventually([&] { return Handle() == "65535"; }, 20000));
  EXPECT_TRUE(
      Logged("PostgreSQL: the connection attempt was abandoned because the program is "
             "stopping"));
  EXPECT_TRUE(Logged("*** FINALIZADO PARVENKOM EXPURGO ***"));
}

TEST_F(ProgramTest, StopWithoutTheServiceManagerPostsToTheRunningWindow) {
  // A platform folder whose service registry cannot be opened (a file stands where it would be).
  const std::string platform_dir = dir_.File("plataforma");
  fs::create_directories(platform_dir);
  std::ofstream(platform_dir + "/services") << "";
  pavrix_testing::ScopedEnv env("PAVRIX_PLATFORM_DIR", platform_dir);

  // Without a stored window there is nobody to tell.
  auto r = Run({"/STOP"});
  EXPECT_EQ(r.out,
            "Parando service ParvenkomExpurgo...\nErro - Gerenciamento Service nao disponível\n");
  EXPECT_NE(
      ReadAll(dir_.File("ErrosPreService.log")).find("Erro - Gerenciamento Service nao disponível"),
      std::string::npos);

  BackgroundProgram app({exe_, "/RUN"});
  ASSERT_TRUE(Eventually(
      [&] {
        return platform::IniFind(ini_, "JanelaServidor", "Handle").value_or("65535") != "65535";
      },
      20000))
      << app.Output();
  // A second "/RUN" beside it: refused when the executor's ini says so.
  ASSERT_TRUE(platform::IniWriteString(dir_.File("PAVRIXEX.INI"), "Aplicacao",
                                       "PermiteMultiplasInstancias", "NAO")
                  .ok());
  BackgroundProgram second({exe_, "/RUN"});
  EXPECT_EQ(second.Wait(20000), std::optional<int>(0)) << second.Output();

  r = Run({"/STOP"});
  EXPECT_EQ(r.out, "Parando service ParvenkomExpurgo...\n");
  EXPECT_TRUE(app.Wait(20000).has_value()) << app.Output();
  EXPECT_EQ(platform::IniFind(ini_, "JanelaServidor", "Handle").value_or(""), "65535");
}

}  // namespace
}  // namespace purge::testing
