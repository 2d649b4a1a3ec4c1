// The executor window on the manual clock: start check, daily planning, runs, closing, stop.
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>

#include "platform/os/dialogs.h"
#include "platform/os/locale_format.h"
#include "purge/exec_window.h"
#include "purge/executor_state.h"
#include "purge/purge_lock.h"
#include "purge/tests/purge_fixture.h"
#include "shared/ini_helpers.h"

namespace purge::testing {
namespace {

namespace fs = std::filesystem;

// Answers every box with the next scripted button and keeps the texts shown.
class RecordingDialogs : public platform::DialogBackend {
 public:
  explicit RecordingDialogs(std::vector<std::string>* shown, int answer)
      : shown_(shown), answer_(answer) {}
  int ShowMessageBox(const platform::MessageBoxRequest& box) override {
    shown_->push_back(box.caption + "|" + box.text);
    return answer_;
  }
  std::optional<std::string> ShowInputBox(const platform::InputBoxRequest&) override {
    return std::nullopt;
  }
  std::string Name() const override { return "recording"; }

 private:
  std::vector<std::string>* shown_;
  int answer_;
};

class WindowTest : public PurgeTest {
 protected:
  // The start timers fire this long after the window is made: the start check does not wait.
  static constexpr std::uint32_t kStart = 1;

  void SetUp() override {
    PurgeTest::SetUp();
    Ini("Expurgo", "Periodicidade", "0");
    Ini("Expurgo", "HorarioExpurgo", "02:05:00");
  }
  void TearDown() override {
    form_.reset();
    platform::ResetDialogBackend();
    PurgeTest::TearDown();
  }
  TfrExecExpurgo& Form() {
    form_ = std::make_unique<TfrExecExpurgo>();
    form_->Terminate = [this] { ++terminated_; };
    form_->ServiceWait = [this](std::uint32_t ms) {
      waits_.push_back(ms);
      return waits_.size() >= 2;  // the second pause ends with a stop request
    };
    return *form_;
  }
  void Answer(int button) {
    platform::SetDialogBackend(std::make_unique<RecordingDialogs>(&boxes_, button));
  }
  bool EventLogged(const std::string& text) {
    for (const std::string& l : EventLines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<TfrExecExpurgo> form_;
  int terminated_ = 0;
  std::vector<std::uint32_t> waits_;
  std::vector<std::string> boxes_;
};

TEST_F(WindowTest, ServiceModeStartsPlansAndPurgesAtTheConfiguredTime) {
  AddRule(1, "CTX", 10);
  AddFile(1, "CTX", "a.dat", 30);
  TfrExecExpurgo& f = Form();
  EXPECT_EQ(f.Panel().Caption, "Parvenkom Expurgo de Arquivos");
  clock_->Advance(kStart);
  EXPECT_TRUE(f.Initialised());
  EXPECT_EQ(f.Panel().pnMsg, "Pronto...");
  EXPECT_EQ(f.Panel().StatusBar, "Hora expurgo:02:05:00");
  EXPECT_FALSE(f.Panel().Visible);
  EXPECT_EQ(IniValue("JanelaServidor", "Handle"), std::to_string(f.Handle()));
  EXPECT_EQ(IniValue("Expurgo", "Programado"), "NÃO");
  EXPECT_TRUE(EventLogged("(Expurgo) >>> CARREGADO PARVENKOM EXPURGO <<<"));
  EXPECT_TRUE(EventLogged("(Expurgo) ** Verificacoes iniciais concluidas."));
  EXPECT_NE(f.Panel().Caption.find(" - Versão "), std::string::npos);

  clock_->Advance(60000);  // 02:01:00.001
  EXPECT_EQ(IniValue("Expurgo", "Programado"), "SIM");
  ASSERT_TRUE(f.tmExpurgaArquivos().Enabled());
  EXPECT_EQ(f.tmExpurgaArquivos().Interval(), 240000u - kStart);

  clock_->Advance(240000u - kStart);
  EXPECT_EQ(Count("CARQUIVO"), 0);
  EXPECT_TRUE(EventLogged("[[ INICIO NOVO EXPURGO ]]"));
  EXPECT_TRUE(EventLogged("** Final Expurgo **"));
  EXPECT_EQ(IniValue("Expurgo", "Programado"), "NÃO");
  EXPECT_EQ(IniValue("Expurgo", "Executando"), "NÃO");
  EXPECT_EQ(IniValue("Expurgo", "Ultimo"), "14/03/2025 02:05:00");
  EXPECT_EQ(IniValue("Expurgo", "Termino"), "14/03/2025 02:05:00");
  EXPECT_FALSE(f.tmExpurgaArquivos().Enabled());
  EXPECT_FALSE(f.Db().Connected());

  clock_->Advance(60000);  // the next minute arms tomorrow's run
  EXPECT_EQ(IniValue("Expurgo", "Programado"), "SIM");
  EXPECT_TRUE(f.tmExpurgaArquivos().Enabled());
  EXPECT_GT(f.tmExpurgaArquivos().Interval(), 86000000u);
}

TEST_F(WindowTest, DelayToTheNextPurgeTime) {
  const struct {
    int h, m, s, ms;
    const char* horario;
    std::uint32_t delay;
  } cases[] = {{2, 0, 30, 0, "02:00:00", 86370000u},
               {1, 59, 30, 0, "02:00:00", 30000u},
               {2, 0, 0, 0, "02:00:00", 1u},
               {23, 59, 59, 999, "00:00:00", 1u}};
  TfrExecExpurgo& f = Form();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.horario);
    clock_->SetNow(platform::EncodeDateTime({2025, 3, 14, c.h, c.m, c.s, c.ms}));
    Ini("Expurgo", "Programado", "NÃO");
    Ini("Expurgo", "HorarioExpurgo", c.horario);
    f.ReprogramPurge();
    EXPECT_EQ(f.tmExpurgaArquivos().Interval(), c.delay);
  }
  // Armed: changes of the schedule wait for the armed run.
  Ini("Expurgo", "HorarioExpurgo", "05:00:00");
  f.ReprogramPurge();
  EXPECT_EQ(f.tmExpurgaArquivos().Interval(), 1u);
}

TEST_F(WindowTest, InactivePurgeIsNeverArmed) {
  Ini("Expurgo", "Ativo", "NAO");
  TfrExecExpurgo& f = Form();
  clock_->Advance(100 + 120000);
  EXPECT_FALSE(f.tmExpurgaArquivos().Enabled());
  EXPECT_EQ(IniValue("Expurgo", "Programado"), "NÃO");
  EXPECT_FALSE(f.Db().Connected());
  EXPECT_TRUE(EventLogged("Fechando banco de dados...(!)"));
}

TEST_F(WindowTest, SystemTableSwitchesThePurgeOn) {
  Ini("Expurgo", "Ativo", "NAO");
  SetSystemRow();  // active, at 03:30
  TfrExecExpurgo& f = Form();
  clock_->Advance(kStart + 60000);
  EXPECT_TRUE(f.tmExpurgaArquivos().Enabled());
  EXPECT_EQ(f.tmExpurgaArquivos().Interval(), 3600000u + 1800000u - 60000u - kStart);
}

TEST_F(WindowTest, PeriodAndDayDecideWhenTheTimerFires) {
  Ini("Expurgo", "Periodicidade", "1");
  Ini("Expurgo", "Dia", "1");  // Sundays; the test day is a Friday
  AddRule(1, "CTX", 10);
  AddFile(1, "CTX", "a.dat", 30);
  TfrExecExpurgo& f = Form();
  f.RunPurge(false);
  EXPECT_EQ(Count("CARQUIVO"), 1);
  EXPECT_FALSE(EventLogged("[[ INICIO NOVO EXPURGO ]]"));
  EXPECT_EQ(IniValue("Expurgo", "Ultimo"), "14/03/2025 02:00:00");
  EXPECT_EQ(IniValue("Expurgo", "Executando"), "NÃO");
  EXPECT_EQ(IniValue("Expurgo", "Fase"), "Inicio...");
  f.btProcessaClick();  // forced
  EXPECT_EQ(Count("CARQUIVO"), 0);
}

TEST_F(WindowTest, StopDuringAPurgeEndsItAtItsNextStep) {
  AddRule(1, "CTX", 10);
  for (int i = 1; i <= 3; ++i) AddFile(i, "CTX", "s" + std::to_string(i) + ".dat", 30);
  AddContext(1, "CTX", 0, 0, 0);
  TfrExecExpurgo& f = Form();
  // The stop arrives while the purge lets the message loop run (after its first log line): no
  // rule marks, no file is treated.
  platform::MessageLoop::Current().Post([&f] { f.StopTimers(); });
  f.RunPurge(true);
  EXPECT_EQ(Count("CARQUIVO", "ARQ_STATUS = '1'"), 3);
  EXPECT_EQ(IniValue("Expurgo", "Executando"), "NÃO");
  EXPECT_EQ(IniValue("Expurgo", "Fase"), "<absent>");
  EXPECT_EQ(IniValue("Expurgo", "DataMenorExpurgadaDados_CTX"), "<absent>");
  EXPECT_TRUE(EventLogged("Expurgo interrompido: o programa está parando"));
  EXPECT_FALSE(f.PurgeRunning());
}

// Another process holds the database locked: a stop asked from outside the loop (the service
// manager's, a signal's) ends the statement that waits and the run at once, with its end state.
TEST_F(WindowTest, AStopEndsARunThatWaitsForALockedDatabase) {
  for (int i = 1; i <= 8; ++i) {
    AddRule(i, "CTX" + std::to_string(i), 10);
    AddFile(i, "CTX" + std::to_string(i), "s" + std::to_string(i) + ".dat", 30);
  }
  // Without the stop every statement would wait this long before it failed.
  Ini("DataBase", "ConnectionString", "Provider=SQLite;Busy Timeout=30000;Data Source=" + db_file_);
  TfrExecExpurgo& f = Form();
  platform::db::Connection holder("Provider=SQLite;Data Source=" + db_file_);
  holder.Open();
  platform::db::Query lock(holder);
  std::atomic<bool> stop{false};
  std::atomic<bool> locked{false};
  // The lock is taken once the marking is about to start, the stop asked once a rule waits.
  f.StopAsked = [&] {
    const std::string fase = IniValue("Expurgo", "Fase");
    if (!locked && fase == "Seleção regras...") {
      lock.SetSql("begin exclusive");
      (void)lock.ExecSql();
      locked = true;
    }
    if (fase.rfind("Marca para expurgo contexto: ", 0) == 0) stop = true;
    return stop.load();
  };
  const auto start = std::chrono::steady_clock::now();
  f.RunPurge(true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  ASSERT_TRUE(locked);
  lock.SetSql("rollback");
  (void)lock.ExecSql();
  int waited = 0;
  for (const std::string& l : ErrorLines()) waited += l.find("Update Status") != std::string::npos;
  EXPECT_EQ(waited, 1) << "only the rule that waited failed";
  EXPECT_EQ(Count("CARQUIVO", "ARQ_STATUS = '1'"), 8);
  EXPECT_EQ(IniValue("Expurgo", "Executando"), "NÃO");
  EXPECT_EQ(IniValue("Expurgo", "Termino"), "14/03/2025 02:00:00");
  EXPECT_EQ(IniValue("Expurgo", "Fase"), "<absent>");
  EXPECT_TRUE(EventLogged("Expurgo interrompido: o programa está parando"));
  form_.reset();
  EXPECT_TRUE(EventLogged("*** FINALIZADO PARVENKOM EXPURGO ***"));
}

// A run that never reached its end left its state: the next start says how far it got and clears
// it, unless another executor's run still holds the lock.
TEST_F(WindowTest, AStateLeftByAGoneRunIsLoggedAndCleared) {
  const struct {
    const char* name;
    std::optional<std::string> fase;
    bool live;
    const char* reached;
  } cases[] = {
      {"treating", "Trata cada arquivo selecionado (st=2)...", false,
       "Trata cada arquivo selecionado (st=2)..."},
      {"between the phases", "", false, "entre a marcação e os arquivos marcados"},
      {"past the file purge", std::nullopt, false, "após o expurgo de arquivos"},
      {"a live run", "Seleção regras...", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ini("Expurgo", "Executando", "SIM");
    Ini("Expurgo", "Ultimo", "13/03/2025 03:00:00");
    Ini("Expurgo", "Termino", "");
    ASSERT_TRUE(shared::WriteIniOrDelete(server_ini_, "Expurgo", "Fase", c.fase.value_or("")).ok());
    if (c.fase && c.fase->empty()) Ini("Expurgo", "Fase", "");
    PurgeRunLock other;
    if (c.live) {
      ASSERT_TRUE(other.TryAcquire(PurgeRunLock::LockFileFor(server_ini_), nullptr));
    }
    const std::size_t before = EventLines().size();
    Form();
    const std::vector<std::string> lines = EventLines();
    std::string said;
    for (std::size_t i = before; i < lines.size(); ++i) {
      if (lines[i].find("Expurgo anterior interrompido") != std::string::npos) said = lines[i];
    }
    if (c.live) {
      EXPECT_EQ(said, "");
      EXPECT_EQ(IniValue("Expurgo", "Executando"), "SIM");
      continue;
    }
    EXPECT_NE(said.find("Expurgo anterior interrompido (início 13/03/2025 03:00:00, fase: " +
                        std::string(c.reached) + "); estado limpo"),
              std::string::npos)
        << said;
    EXPECT_EQ(IniValue("Expurgo", "Executando"), "NÃO");
    EXPECT_EQ(IniValue("Expurgo", "Fase"), "<absent>");
    EXPECT_EQ(IniValue("Expurgo", "Termino"), "");
  }
}

// The daily purge of 03:00 and steps of the wall clock, on 14 and 15/03/2025.
class ClockTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    Ini("Expurgo", "HorarioExpurgo", "03:00:00");
  }
  static platform::TDateTime At(int day, int h, int m, int s) {
    return platform::EncodeDateTime({2025, 3, day, h, m, s, 0});
  }
  // Time runs on to t (the loop's timers fire on the way).
  void RunTo(platform::TDateTime t) {
    clock_->Advance(static_cast<std::uint64_t>(std::llround((t - clock_->Now()) * 86400000.0)));
  }
  // The start times of the runs, from the events logs of both days.
  std::vector<std::string> Runs() {
    std::vector<std::string> runs;
    for (const char* day : {"14", "15"}) {
      std::istringstream in(ReadAll(Path("logs/2025/03/") + day + "/Eventos_Expurgo.log"));
      for (std::string l; std::getline(in, l);) {
        if (l.find("[[ INICIO NOVO EXPURGO ]]") != std::string::npos)
          runs.push_back(l.substr(0, 19));
      }
    }
    return runs;
  }
};

// The clock stepped while the purge is armed.
class ClockStepTest : public ClockTest {
 protected:
  void SetUp() override {
    ClockTest::SetUp();
    Form();
    clock_->Advance(kStart + 60000);  // started at 02:00, armed at 02:01
    ASSERT_EQ(IniValue("Expurgo", "Programado"), "SIM");
  }
};

TEST_F(ClockStepTest, AStepBackRunsTheScheduledTimeOnce) {
  RunTo(At(14, 2, 59, 15));
  clock_->SetNow(At(14, 2, 54, 15));
  RunTo(At(14, 3, 10, 0));
  EXPECT_EQ(Runs(), std::vector<std::string>{"14/03/2025 03:00:00"});
  // Set back once more after the run: 03:00 has run today.
  clock_->SetNow(At(14, 2, 58, 0));
  RunTo(At(14, 3, 30, 0));
  EXPECT_EQ(Runs(), std::vector<std::string>{"14/03/2025 03:00:00"});
  RunTo(At(15, 3, 0, 30));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"14/03/2025 03:00:00", "15/03/2025 03:00:00"}));
}

TEST_F(ClockStepTest, AStepForwardOverTheTimeRunsThatDaysPurgeOnceAtOnce) {
  RunTo(At(14, 2, 58, 30));
  clock_->SetNow(At(14, 3, 30, 0));
  clock_->Advance(60000);  // the next re-planning
  const std::vector<std::string> runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].substr(0, 15), "14/03/2025 03:3") << runs[0];
  EXPECT_EQ(IniValue("Expurgo", "Executando"), "NÃO");
  RunTo(At(15, 2, 59, 0));
  EXPECT_EQ(Runs().size(), 1u);
  RunTo(At(15, 3, 0, 30));
  EXPECT_EQ(Runs().size(), 2u);
  EXPECT_EQ(Runs().back(), "15/03/2025 03:00:00");
}

// The start, the steps of the wall clock and the first planning (60 s of the steady clock after
// the start) in each order: a step forward over 03:00 runs that day's purge once, at once; a step
// back runs nothing twice.
TEST_F(ClockTest, StartStepAndPlanningInEachOrder) {
  struct Step {
    platform::TDateTime at, to;  // when the wall clock reads `at`, it is set to `to`
  };
  const struct {
    const char* order;
    platform::TDateTime start;
    const char* ultimo;  // [Expurgo] Ultimo before the start, or nullptr
    std::vector<Step> steps;
    std::vector<std::string> runs;
  } cases[] = {
      {"start, planning, no step",
       At(14, 2, 58, 0),
       nullptr,
       {},
       {"14/03/2025 03:00:00", "15/03/2025 03:00:00"}},
      {"start, step forward, planning",
       At(14, 2, 58, 0),
       nullptr,
       {{At(14, 2, 58, 30), At(14, 3, 30, 0)}},
       {"14/03/2025 03:30:30", "15/03/2025 03:00:00"}},
      {"start, planning, step forward",
       At(14, 2, 58, 0),
       nullptr,
       {{At(14, 2, 59, 30), At(14, 3, 30, 0)}},
       {"14/03/2025 03:30:30", "15/03/2025 03:00:00"}},
      {"step forward, start, planning", At(14, 3, 30, 0), nullptr, {}, {"15/03/2025 03:00:00"}},
      {"start, step forward over midnight, planning",
       At(13, 23, 58, 0),
       nullptr,
       {{At(13, 23, 58, 30), At(14, 3, 30, 0)}},
       {"14/03/2025 03:30:30", "15/03/2025 03:00:00"}},
      {"start, step back, planning",
       At(14, 3, 5, 0),
       nullptr,
       {{At(14, 3, 5, 30), At(14, 2, 55, 0)}},
       {"14/03/2025 03:00:00", "15/03/2025 03:00:00"}},
      {"start, step forward, planning, run, step back",
       At(14, 2, 58, 0),
       nullptr,
       {{At(14, 2, 58, 30), At(14, 3, 30, 0)}, {At(14, 3, 35, 0), At(14, 2, 55, 0)}},
       {"14/03/2025 03:30:30", "15/03/2025 03:00:00"}},
      {"run by an earlier start, start, step forward, planning",
       At(14, 2, 58, 0),
       "14/03/2025 03:00:00",
       {{At(14, 2, 58, 30), At(14, 3, 30, 0)}},
       {"15/03/2025 03:00:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    // Each order on its own server folder, ini and clocks.
    TearDown();
    SetUp();
    if (c.ultimo != nullptr) Ini("Expurgo", "Ultimo", c.ultimo);
    clock_->SetNow(c.start);
    Form();
    for (const Step& step : c.steps) {
      RunTo(step.at);
      clock_->SetNow(step.to);
    }
    RunTo(At(15, 3, 0, 30));
    EXPECT_EQ(Runs(), c.runs);
    EXPECT_EQ(IniValue("Expurgo", "Executando"), "NÃO");
  }
}

TEST_F(WindowTest, SecondPurgeOfTheSameServerDoesNotStart) {
  AddRule(1, "CTX", 10);
  AddFile(1, "CTX", "a.dat", 30);
  PurgeRunLock other;
  ASSERT_TRUE(other.TryAcquire(PurgeRunLock::LockFileFor(server_ini_), nullptr));
  TfrExecExpurgo& f = Form();
  f.RunPurge(true);
  EXPECT_EQ(Count("CARQUIVO"), 1);
  EXPECT_EQ(IniValue("Expurgo", "Executando"), "<absent>");
  EXPECT_TRUE(ErrorLogged("Expurgo não iniciado"));
  other.Release();
  f.RunPurge(true);
  EXPECT_EQ(Count("CARQUIVO"), 0);
}

TEST_F(WindowTest, RefusedTimerRunWaitsForTheNextPurgeTime) {
  AddRule(1, "CTX", 10);
  AddFile(1, "CTX", "a.dat", 30);
  PurgeRunLock other;
  ASSERT_TRUE(other.TryAcquire(PurgeRunLock::LockFileFor(server_ini_), nullptr));
  TfrExecExpurgo& f = Form();
  clock_->Advance(kStart + 60000);  // armed at 02:01:00.001 for 02:05:00
  ASSERT_EQ(f.tmExpurgaArquivos().Interval(), 240000u - kStart);

  clock_->Advance(240000u - kStart);  // fires while another executor purges this server
  EXPECT_EQ(Count("CARQUIVO"), 1);
  EXPECT_TRUE(ErrorLogged("Expurgo não iniciado"));
  EXPECT_FALSE(f.tmExpurgaArquivos().Enabled());
  EXPECT_EQ(IniValue("Expurgo", "Programado"), "NÃO");

  clock_->Advance(60000);  // the re-planning at 02:05:00.001 plans tomorrow's 02:05:00
  ASSERT_TRUE(f.tmExpurgaArquivos().Enabled());
  EXPECT_EQ(f.tmExpurgaArquivos().Interval(), 86400000u - kStart);
  EXPECT_EQ(IniValue("Expurgo", "Programado"), "SIM");

  // A refused button click leaves the planned run armed.
  f.btProcessaClick();
  EXPECT_TRUE(f.tmExpurgaArquivos().Enabled());
  EXPECT_EQ(IniValue("Expurgo", "Programado"), "SIM");

  other.Release();
  clock_->Advance(240000u - kStart);  // the refused run's old interval: nothing fires at 02:10:00
  EXPECT_EQ(Count("CARQUIVO"), 1);
}

TEST_F(WindowTest, UnsafeTableNameRefusesThePurge) {
  Ini("Tabelas", "tbArquivos", "CARQUIVO; delete from CEXPURGO");
  AddRule(1, "CTX", 10);
  TfrExecExpurgo& f = Form();
  f.RunPurge(true);
  EXPECT_EQ(Count("CEXPURGO"), 1);
  EXPECT_TRUE(ErrorLogged("Nome de tabela ou sequence inválido; expurgo não iniciado"));
}

TEST_F(WindowTest, RefusedPurgeIsLoggedWhateverLogErrosSays) {
  Ini("LOGS", "LogErros", "NAO");
  Ini("LOGS", "LogEventos", "NAO");
  AddRule(1, "CTX", 10);
  const std::string event_log = std::getenv("PAVRIX_EVENTLOG_FILE");
  struct Case {
    const char* table;  // [Tabelas] tbArquivos
    bool locked;        // another executor holds the run lock
    const char* text;
  };
  for (const Case& c : {Case{"CARQUIVO; delete from CEXPURGO", false,
                             "Nome de tabela ou sequence inválido; expurgo não iniciado"},
                        Case{"CARQUIVO", true, "Expurgo não iniciado"}}) {
    SCOPED_TRACE(c.text);
    Ini("Tabelas", "tbArquivos", c.table);
    PurgeRunLock other;
    if (c.locked) {
      ASSERT_TRUE(other.TryAcquire(PurgeRunLock::LockFileFor(server_ini_), nullptr));
    }
    Form().RunPurge(true);
    EXPECT_TRUE(EventLogged(c.text));
    EXPECT_NE(ReadAll(event_log).find(c.text), std::string::npos);
    EXPECT_TRUE(ErrorLines().empty());
  }
  EXPECT_EQ(Count("CEXPURGO"), 1);
}

TEST_F(WindowTest, ServiceModeRetriesTheStartCheckUntilStopped) {
  fs::remove_all(data_dir_);
  TfrExecExpurgo& f = Form();
  clock_->Advance(100);
  EXPECT_FALSE(f.Initialised());
  EXPECT_EQ(waits_, (std::vector<std::uint32_t>{10000, 10000}));
  EXPECT_TRUE(
      ErrorLogged("Erro: não existe o diretório de dados do sistema. Verifique a tabela CSISTEMA"));
  int checks = 0;
  for (const std::string& l : EventLines())
    checks += l.find("Verificacoes iniciais...") != std::string::npos;
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(IniValue("JanelaServidor", "Handle"), "<absent>");
}

TEST_F(WindowTest, ApplicationModeFailedStartShowsTheWarningAndEnds) {
  ExecutorState().ApplicationMode = true;
  fs::remove_all(data_dir_);
  Answer(platform::kIdOk);
  TfrExecExpurgo& f = Form();
  clock_->Advance(100);
  EXPECT_FALSE(f.Initialised());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Atenção|Erro na inicialização do Expurgo Parvenkom");
  EXPECT_TRUE(waits_.empty());
  clock_->Advance(500);
  EXPECT_TRUE(f.Closed());
  EXPECT_GE(terminated_, 1);
}

// A start check that fails once a stop has been asked (given up while the database was locked,
// say) ends the program without the box that says the start failed.
TEST_F(WindowTest, AStartCheckFailedDuringAStopEndsWithoutTheWarning) {
  ExecutorState().ApplicationMode = true;
  ExecutorState().ForceSwitch = true;
  fs::remove_all(data_dir_);
  Answer(platform::kIdOk);
  TfrExecExpurgo& f = Form();
  f.StopAsked = [] { return true; };
  clock_->Advance(100);
  EXPECT_FALSE(f.Initialised());
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(IniValue("Expurgo", "Executando"), "<absent>");
  clock_->Advance(500);
  EXPECT_TRUE(f.Closed());
}

TEST_F(WindowTest, ForceSwitchPurgesAtOnceAndEnds) {
  ExecutorState().ApplicationMode = true;
  ExecutorState().ForceSwitch = true;
  Ini("Expurgo", "Periodicidade", "3");  // never, unless forced
  AddRule(1, "CTX", 10);
  AddFile(1, "CTX", "a.dat", 30);
  TfrExecExpurgo& f = Form();
  clock_->Advance(100);
  EXPECT_EQ(Count("CARQUIVO"), 0);
  EXPECT_EQ(terminated_, 1);
  EXPECT_TRUE(f.Panel().Visible);
  EXPECT_EQ(IniValue("JanelaServidor", "Handle"), std::to_string(f.Handle()));
  form_.reset();
  EXPECT_EQ(IniValue("JanelaServidor", "Handle"), "65535");
  EXPECT_TRUE(EventLogged("*** FINALIZADO PARVENKOM EXPURGO ***"));
}

TEST_F(WindowTest, CloseRequestsByMode) {
  TfrExecExpurgo& f = Form();
  clock_->Advance(100);
  f.Panel().Visible = false;
  EXPECT_FALSE(f.Close());  // service mode: refused and shown
  EXPECT_TRUE(f.Panel().Visible);

  ExecutorState().ApplicationMode = true;
  ExecutorState().RunSwitch = true;
  EXPECT_FALSE(f.Close());  // "/RUN": refused and hidden
  EXPECT_FALSE(f.Panel().Visible);

  ExecutorState().RunSwitch = false;  // "/EXEC"
  Answer(platform::kIdNo);
  EXPECT_FALSE(f.Close());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Atenção|Deseja Finalizar o Agente de Expurgo Parvenkom?");
  Answer(platform::kIdYes);
  EXPECT_TRUE(f.Close());
  EXPECT_EQ(terminated_, 1);
  EXPECT_FALSE(f.tmReprogramaExpurgo().Enabled());
}

TEST_F(WindowTest, StopRequestMessageEndsOnlyTheApplicationModes) {
  TfrExecExpurgo& f = Form();
  ASSERT_NE(f.StopMessage(), 0u);
  platform::Message m{f.StopMessage(), 1, 0, 0};
  f.WndProc(m);
  EXPECT_EQ(terminated_, 0);
  ExecutorState().ApplicationMode = true;
  ExecutorState().RunSwitch = true;
  platform::Message other{f.StopMessage(), 2, 0, 0};
  f.WndProc(other);
  EXPECT_EQ(terminated_, 0);
  f.WndProc(m);
  EXPECT_EQ(terminated_, 1);
}

}  // namespace
}  // namespace purge::testing
