#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "monitor/watchdog/tests/watchdog_fixture.h"
#include "monitor/watchdog/watchdog_window.h"
#include "platform/core/loop.h"
#include "platform/os/files.h"
#include "shared/path_helpers.h"
#include "shared/product_constants.h"

namespace {

using watchdog_test::CountContaining;
using watchdog_test::WatchdogTest;

class SelfTestTest : public WatchdogTest {
 protected:
  // File logging is off, and Srv reports status 4, the status InstallServer waits for, so the
  // window finds its service up without a real process.
  SelfTestTest() {
    cfg_.GravarLog = false;
    fake_.state = {{"Srv", 4}};
  }
  // The ini file name given here becomes the last part of the test folder path, as the expected
  // ".../PavrixSr.INI.#i#" below shows.
  std::unique_ptr<monitor::TfrMonitorParvenkom> NewWindow() {
    const std::string ini = WriteServerIni("PavrixSr.INI", "Srv");
    auto w = std::make_unique<monitor::TfrMonitorParvenkom>(Services());
    w->p_LoadConfiguration(cfg_, ini, "/opt/srv/PavrixSr");
    return w;
  }
  // One test through the window's own routine, as the cycle runs it.
  bool RunTest(monitor::TfrMonitorParvenkom& w, int* kind) {
    // The window writes the failure kind into *kind, and it is 0 when the test passes; the
    // returned bool says whether the test passed.
    return w.f_ExecutaRotinasComServidor(*kind);
  }
};

TEST_F(SelfTestTest, APassingTestSendsQueriesFetchesRemovesAndClosesInOrder) {
  InstallServer("SrvPass");
  auto w = NewWindow();
  int kind = -1;
  EXPECT_TRUE(RunTest(*w, &kind));
  EXPECT_EQ(kind, 0);
  EXPECT_TRUE(errors_.empty()) << errors_.front();
  const std::vector<std::string> log = ControlLog();
  // Twelve entries: Create, three property sets, open, add, IdConsulta, query, get, remove, close
  // and Release, with nothing in between.
  ASSERT_EQ(log.size(), 12u);
  EXPECT_EQ(log[0], "Create");
  EXPECT_EQ(log[1].rfind("NomeModulo=", 0), 0u);
  EXPECT_EQ(log[2].rfind("VersaoModuloCliente=", 0), 0u);
  EXPECT_EQ(log[3], "RecarregaConfig=true");
  // The password goes into the log only as its length, so the expected line is built from
  // SenhaLogon.size().
  EXPECT_EQ(log[4], "F_AbreSessao " + cfg_.ContextoLogon + " " + cfg_.UsuarioLogon +
                        " len=" + std::to_string(cfg_.SenhaLogon.size()));
  const std::string folder = w->TestFolder();
  // The folder sits under TMPDIR (app_/tmp, set by the fixture) and is keyed by the effective user
  // id and the instance file name, so different users and different windows never share a folder.
  EXPECT_EQ(folder, app_ + "tmp/PavrixMt-" + std::to_string(::geteuid()) + "/PavrixSr.INI.#i#");
  const std::string name = "$Teste20251209120000$.TXT";
  EXPECT_EQ(log[5], "F_ADICIONAARQUIVO " + folder + "/" + name +
                        " $$$Teste de transmissão - monitor do sistema$$$ " + cfg_.UsuarioOrigem +
                        " " + cfg_.UsuarioDestino + " 0 0 0 0 0 0 0");
  EXPECT_EQ(log[6], "IdConsulta=0");
  // The query passes the destination user first and the origin second, the reverse of the order
  // used by the add, so it looks for the file from the receiving side.
  EXPECT_EQ(log[7], "F_CONSULTAARQUIVOS " + cfg_.UsuarioDestino + " " + cfg_.UsuarioOrigem + " " +
                        name + " 0 0 6 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
  EXPECT_EQ(log[8].rfind("F_OBTEMARQUIVO ", 0), 0u);
  // The fetch's last argument is the test folder, which is where the copy is downloaded.
  EXPECT_EQ(log[8].substr(log[8].size() - folder.size()), folder);
  EXPECT_EQ(log[9].rfind("F_REMOVEARQUIVO ", 0), 0u);
  EXPECT_EQ(log[10], "F_FechaSessao");
  EXPECT_EQ(log[11], "Release");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The folder is created owner-only (0700) whatever the umask is.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(platform::FileExists(folder + "/$Teste20251209120000$.TXT"));
}

// Every step's failure, its log line, whether it still passes, and its failure kind (seen through
// the restart option of that kind: every option is on, and the first failure crosses the count).
TEST_F(SelfTestTest, EachFailingStepHasItsTextAndItsKind) {
  InstallServer("SrvKinds");
  struct Case {
    std::string faults;
    bool passes;
    std::string logged;
    bool restarts;
  } cases[] = {
      {"open=code:7", false, "Testando rotinas com servidor Parvenkom: abertura sessao: 007 - ",
       true},
      {"open=throw", false,
       "Testando rotinas com servidor Parvenkom: Erro ao chamar F_AbreSessao: ", false},
      {"add=code:9", false, "Enviando arquivo de teste de transmissão: 009 - ", true},
      {"add=throw", false, "Exceção ao chamar F_ADICIONAARQUIVO, ", true},
      {"query=code:5", false, "Consultando Arquivos: 005 - ", true},
      {"query=throw", false, "Exception ao chamar F_CONSULTAARQUIVOS: ", false},
      {"query=code:20", true, "Consulta arquivos não retornou resultado?? Estranho...", false},
      {"get=code:12", false, "Ao tentar receber arquivo teste monitor: 012 - ", true},
      {"get=throw", false, "Exception ao chamar F_OBTEMARQUIVO: ", false},
      {"query=corrupt", false, "Ao tentar receber arquivo teste monitor: 017 - ", true},
      {"remove=code:3", true, "Removendo arquivo de teste do servidor: 003 - ", false},
      {"remove=throw", true, "Exceção ao chamar F_REMOVEARQUIVO, ", false},
  };
  // A count of 0 makes the first failure cross it. With Ativar off, no alert mail goes out, as in
  // the without-mail test further down.
  cfg_.RetentativasAposErroExecRot = 0;
  cfg_.Ativar = false;
  cfg_.ReiniciarErroAbertura = cfg_.ReiniciarErroUpload = cfg_.ReiniciarErroConsulta = true;
  cfg_.ReiniciarErroDownload = cfg_.ReiniciarErroRemove = true;
  // Every case starts with empty errors and calls and a fresh window, and it ends one second later
  // so that the next case gets a new file name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", c.faults);
    errors_.clear();
    fake_.calls.clear();
    auto w = NewWindow();
    w->p_TestServerAndRecover();
    EXPECT_EQ(ErrorsContaining(c.logged), 1) << (errors_.empty() ? "" : errors_.front());
    EXPECT_EQ(ErrorsContaining("Tentativa nr.1: Não concluiu execução de rotinas no servidor. "),
              c.passes ? 0 : 1);
    const std::vector<std::string> restart = {"stop Srv", "start Srv"};
    // Even with every restart option on, throws during open, query and get do not restart the
    // service, while coded failures at those same steps do.
    EXPECT_EQ(fake_.calls, c.restarts ? restart : std::vector<std::string>());
    // Zero both after a crossing failure, which resets the count, and after a pass.
    EXPECT_EQ(w->FailureCount(), 0);
    const std::vector<std::string> log = ControlLog();
    // The session is closed whenever it opened, and the control always released.
    EXPECT_EQ(CountContaining(log, "F_FechaSessao"), c.faults.rfind("open", 0) == 0 ? 0 : 1);
    EXPECT_EQ(log.back(), "Release");
    ::unlink(control_log_.c_str());
    // The local test file is gone after every case, whether the test passed or failed.
    EXPECT_FALSE(platform::FileExists(w->TestFolder() + "/$Teste20251209120000$.TXT"));
    Advance(1000);  // a new second: a new test file name
  }
}

// The server's word decides: a received copy that differs from what was sent, or that is not
// there at all, is one event line, and the test passes (no error, no count, no restart).
TEST_F(SelfTestTest, AReceivedCopyThatDiffersOrIsMissingIsOneEventAndTheTestPasses) {
  InstallServer("SrvCopy");
  cfg_.RetentativasAposErroExecRot = 0;
  cfg_.Ativar = false;
  cfg_.ReiniciarErroDownload = true;
  const struct {
    const char* faults;
    const char* event;
  } cases[] = {
      {"get=corrupt", "Arquivo teste recebido do servidor difere do enviado: "},
      {"get=lose", "Arquivo teste recebido do servidor não encontrado: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", c.faults);
    errors_.clear();
    events_.clear();
    fake_.calls.clear();
    auto w = NewWindow();
    int kind = -1;
    EXPECT_TRUE(RunTest(*w, &kind));
    EXPECT_EQ(kind, 0);
    // A second test, run through the recovery routine, so each case checks two tests and expects
    // two events and two removes.
    w->p_TestServerAndRecover();
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    EXPECT_EQ(CountContaining(events_, c.event), 2);  // one per test
    // No restart even though ReiniciarErroDownload is on, because neither case counts as a
    // failure.
    EXPECT_TRUE(fake_.calls.empty());
    EXPECT_EQ(w->FailureCount(), 0);
    EXPECT_EQ(CountContaining(ControlLog(), "F_REMOVEARQUIVO"), 2);
    EXPECT_FALSE(platform::FileExists(w->TestFolder() + "/$Teste20251209120000$.TXT"));
    ::unlink(control_log_.c_str());
    Advance(1000);
  }
}

// No server is installed here: Srv's status comes from the fake map, and every open fails with
// code 7.
TEST_F(SelfTestTest, SixFailuresTenMinutesApartSendOneAlertAndTheNextTestComesAnHourLater) {
  pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", "open=code:7");
  auto w = NewWindow();
  std::vector<int> seconds;  // when each test ran
  int opened = 0;
  // The loop runs cycles of 20 s each, up to 600 of them (three hours and twenty minutes of
  // clock), and records a cycle's time whenever the number of opens changed.
  for (int cycle = 1; cycle <= 600 && seconds.size() < 7; ++cycle) {
    Advance(20000);
    const int now = CountContaining(ControlLog(), "F_AbreSessao");
    if (now != opened) seconds.push_back(cycle * 20);
    opened = now;
  }
  ASSERT_EQ(seconds.size(), 7u);
  EXPECT_EQ(seconds[0], 20);
  for (int i = 1; i < 6; ++i) {
    // Times are only known to the nearest 20 s cycle, so a 10-minute retry interval shows up as a
    // gap in (600, 620].
    EXPECT_GT(seconds[i] - seconds[i - 1], 600) << i;
    EXPECT_LE(seconds[i] - seconds[i - 1], 620) << i;
  }
  EXPECT_GT(seconds[6] - seconds[5], 3600);
  EXPECT_LE(seconds[6] - seconds[5], 3620);
  const std::vector<std::string> mail = MailerCalls();
  EXPECT_EQ(CountContaining(mail, "--"), 1);
  EXPECT_EQ(CountContaining(mail, "/ASSUNTO:Reinicio do servidor Parvenkom solicitado"), 1);
  EXPECT_TRUE(fake_.calls.empty());  // no restart option is on by default
  EXPECT_EQ(ErrorsContaining("Tentativa nr.6: "), 1);
  // One from the first test and one from the first test after the alert, when counting starts
  // again.
  EXPECT_EQ(ErrorsContaining("Tentativa nr.1: "), 2);  // counting starts again after the alert
}

TEST_F(SelfTestTest, ARestartComesOnlyWhenTheFailureThatCrossesTheCountHasItsOption) {
  InstallServer("SrvCross");
  // With a count of 2, the third failure in a row crosses it, and only the upload option is on.
  cfg_.RetentativasAposErroExecRot = 2;
  cfg_.Ativar = false;
  cfg_.ReiniciarErroUpload = true;
  auto w = NewWindow();
  auto test_with = [&](const char* faults) {
    pavrix_testing::ScopedEnv env("PAVRIX_STANDIN_CONTROL", faults);
    // The ScopedEnv ends when the lambda returns, so each test sees only the failure string it was
    // given.
    Advance(1000);  // a new test file name
    w->p_TestServerAndRecover();
  };
  test_with("add=code:9");
  test_with("add=code:9");
  test_with("open=code:7");  // the third failure crosses the count, but as a session failure
  EXPECT_TRUE(fake_.calls.empty());
  // A crossing failure whose kind has no option still resets the count without a restart.
  EXPECT_EQ(w->FailureCount(), 0);
  test_with("open=code:7");
  test_with("");  // a passed test starts the count again
  test_with("open=code:7");
  test_with("open=code:7");
  // Two session failures after the pass bring the count to 2, so the next failure crosses it, and
  // because it is an upload failure it restarts.
  EXPECT_EQ(w->FailureCount(), 2);
  test_with("add=code:9");
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"stop Srv", "start Srv"}));
}

TEST_F(SelfTestTest, WithoutMailTheSessionFailureRestartsTheServiceAfterTenSeconds) {
  pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", "open=code:7");
  cfg_.Ativar = false;
  cfg_.ReiniciarErroAbertura = true;
  auto w = NewWindow();
  // Five session failures stay under the default count, so nothing is restarted yet.
  for (int i = 0; i < 5; ++i) w->p_TestServerAndRecover();
  EXPECT_TRUE(fake_.calls.empty());
  const std::uint64_t before = clock_.MonotonicMs();
  w->p_TestServerAndRecover();
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"stop Srv", "start Srv"}));
  // Exactly 10000 ms of monotonic clock pass during the sixth test, the wait before the restart
  // named in the test.
  EXPECT_EQ(clock_.MonotonicMs() - before, 10000u);
  // Ativar is off, so the mailer never runs and its log stays empty.
  EXPECT_TRUE(watchdog_test::ReadLines(mailer_log_).empty());
}

TEST_F(SelfTestTest, TheAlertAttachesMaskedCopiesAndWritesTheMailLogOnlyWhenAsked) {
  pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", "open=code:7");
  // A monitor ini holding a password, which must reach the mail only in masked form.
  pavrix_testing::WriteFileBytes(
      app_ + "PavrixMt.INI", "[ParvenkomCliente]\r\nSenhaLogon=segredo\r\nUsuarioLogon=MON\r\n");
  cfg_.RetentativasAposErroExecRot = 0;
  cfg_.GravarLog = true;
  cfg_.ArqLogEmail = app_ + "LogEmail.log";
  auto w = NewWindow();
  ::unlink((app_ + "PavrixSr.INI").c_str());  // a missing file is named as it is
  w->p_TestServerAndRecover();
  const std::vector<std::string> mail = MailerCalls();
  // Nine mailer lines in this run: the switches, two attachments, the /LOG switch and the closing
  // "--".
  ASSERT_EQ(mail.size(), 9u);
  EXPECT_EQ(mail[0], "/DE:" + cfg_.De);
  // Masked copies go into a sibling folder named after the test folder with "-anexos" appended.
  const std::string copy = w->TestFolder() + "-anexos/PavrixMt.INI";
  EXPECT_EQ(mail[5], "/ANEXOS:" + copy);
  EXPECT_EQ(pavrix_testing::ReadFileBytes(copy),
            "[ParvenkomCliente]\r\nSenhaLogon=****\r\nUsuarioLogon=MON\r\n");
  EXPECT_EQ(mail[6], "/ANEXOS:" + app_ + "PavrixSr.INI");
  EXPECT_EQ(mail[7], "/LOG:" + app_ + "LogEmail.log");
  EXPECT_EQ(
      CountContaining(watchdog_test::ReadLines(app_ + "LogEmail.log"), "Carregando Quirell..."), 1);

  // GravarLog off: no "/LOG:" switch and no line in the mail log.
  ::unlink(mailer_log_.c_str());
  // This takes effect at the next run because the fixture's ReadMonitorConfig copies cfg_ each
  // time it is called.
  cfg_.GravarLog = false;
  w->p_TestServerAndRecover();
  EXPECT_EQ(CountContaining(MailerCalls(), "/LOG:"), 0);
  // Still exactly one line, the one from the first alert: the second alert added nothing to the
  // mail log.
  EXPECT_EQ(
      CountContaining(watchdog_test::ReadLines(app_ + "LogEmail.log"), "Carregando Quirell..."), 1);
}

TEST_F(SelfTestTest, AnIniWhoseMaskedCopyCannotBeMadeNeverGoesOutUnmasked) {
  pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", "open=code:7");
  pavrix_testing::WriteFileBytes(app_ + "PavrixMt.INI",
                                 "[ParvenkomCliente]\r\nSenhaLogon=segredo\r\n");
  cfg_.RetentativasAposErroExecRot = 0;
  auto w = NewWindow();
  // A folder where the copy would be written: the copy cannot be made, even by root.
  const std::string copy = w->TestFolder() + "-anexos/PavrixMt.INI";
  // A directory created at the copy's own path makes the file write fail by its type, and that
  // holds whatever the permissions are.
  std::filesystem::create_directories(copy);
  std::filesystem::permissions(shared::FolderOf(w->TestFolder()),
                               std::filesystem::perms::owner_all);
  std::filesystem::permissions(w->TestFolder() + "-anexos", std::filesystem::perms::owner_all);
  w->p_TestServerAndRecover();
  const std::vector<std::string> mail = MailerCalls();
  // Eight lines: no /LOG switch, because GravarLog was left off by the fixture class constructor.
  ASSERT_EQ(mail.size(), 8u);
  EXPECT_EQ(mail[5], "/ANEXOS:" + copy);
  // The unmasked ini is never attached in place of the copy that could not be made.
  EXPECT_EQ(CountContaining(mail, "/ANEXOS:" + app_ + "PavrixMt.INI"), 0);
  EXPECT_EQ(ErrorsContaining("Não copiou " + app_ + "PavrixMt.INI para anexar: "), 1);
}

TEST_F(SelfTestTest, AMailerThatCannotStartIsLoggedAndTheRestartStillHappens) {
  pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", "open=code:7");
  // A mailer path that does not exist, so starting the mailer fails.
  shared::ProductConstants().MailerExeName = app_ + "NoSuchMailer.Exe";
  cfg_.RetentativasAposErroExecRot = 0;
  cfg_.ReiniciarErroAbertura = true;
  auto w = NewWindow();
  w->p_TestServerAndRecover();
  // The error quotes the full command line, starting with the quoted mailer path and its first
  // switch.
  EXPECT_EQ(ErrorsContaining("2 - ao executar E-MAIL \"\"" + app_ + "NoSuchMailer.Exe\" /DE:\""),
            1);
  // The restart goes ahead even though the alert could not be sent.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"stop Srv", "start Srv"}));
}

TEST_F(SelfTestTest, CleanUpRemovesLeftTestFilesOfItsOwnFolderOnly) {
  InstallServer("SrvClean");
  auto w = NewWindow();
  const std::string folder = w->TestFolder();
  const std::string other = shared::FolderOf(folder) + "/OtherService";
  ::mkdir(shared::FolderOf(folder).c_str(), 0700);
  for (const std::string& f : {folder, other}) ::mkdir(f.c_str(), 0700);
  // Left-over test names: "$Teste" followed by fourteen digits and "$.TXT", with or without a
  // "~cmp" prefix.
  const std::vector<std::string> left = {folder + "/$Teste20200101000000$.TXT",
                                         folder + "/~cmp12$Teste20200101000000$.TXT"};
  for (const auto& f : left) pavrix_testing::WriteFileBytes(f, "old");
  // Too few digits to match the test file pattern, so it is kept.
  pavrix_testing::WriteFileBytes(folder + "/$Teste2020$.TXT", "not a test file name");
  // A file in another window's folder is never touched, even when its name matches.
  pavrix_testing::WriteFileBytes(other + "/$Teste20200101000000$.TXT", "another window's");
  int kind = 0;
  EXPECT_TRUE(RunTest(*w, &kind));
  for (const auto& f : left) EXPECT_FALSE(platform::FileExists(f)) << f;
  EXPECT_TRUE(platform::FileExists(folder + "/$Teste2020$.TXT"));
  EXPECT_TRUE(platform::FileExists(other + "/$Teste20200101000000$.TXT"));

  // A "~cmp" file left by the control goes at the next test.
  {
    pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", "get=leave");
    Advance(1000);
    EXPECT_TRUE(RunTest(*w, &kind));
  }
  // The ~cmp file carries the second in which the second test ran.
  EXPECT_TRUE(platform::FileExists(folder + "/~cmp$Teste20251209120001$.TXT"));
  Advance(1000);
  EXPECT_TRUE(RunTest(*w, &kind));
  // The next test's cleanup removes that ~cmp file.
  EXPECT_FALSE(platform::FileExists(folder + "/~cmp$Teste20251209120001$.TXT"));
}

TEST_F(SelfTestTest, WindowsWhoseServersShareAServiceNameKeepTheirTestFilesApart) {
  InstallServer("SrvShared");
  const std::string ini_a = WriteServerIni("A.INI", "Srv");
  const std::string ini_b = WriteServerIni("B.INI", "Srv");
  auto a = std::make_unique<monitor::TfrMonitorParvenkom>(Services());
  // The instance file name, not the service name, sets the last part of each window's test folder.
  a->SetInstanceFileName("A.INI.#i#");
  a->p_LoadConfiguration(cfg_, ini_a, "/opt/srv/PavrixSr");
  auto b = std::make_unique<monitor::TfrMonitorParvenkom>(Services());
  b->SetInstanceFileName("B.INI.#i#");
  b->p_LoadConfiguration(cfg_, ini_b, "/opt/srv/PavrixSr");
  // Both inis name the same service, Srv.
  ASSERT_EQ(a->ServiceName(), b->ServiceName());
  EXPECT_NE(a->TestFolder(), b->TestFolder());
  EXPECT_EQ(shared::FileNameOnly(a->TestFolder()), "A.INI.#i#");

  // A's test file, as a test of A in progress (or a crash of it) leaves it.
  ::mkdir(shared::FolderOf(a->TestFolder()).c_str(), 0700);
  ::mkdir(a->TestFolder().c_str(), 0700);
  const std::string a_file = a->TestFolder() + "/$Teste20251209115959$.TXT";
  pavrix_testing::WriteFileBytes(a_file, "A's");
  int kind = -1;
  // B's test leaves A's matching file in place, because cleanup only looks in B's own folder.
  EXPECT_TRUE(RunTest(*b, &kind));
  EXPECT_TRUE(platform::FileExists(a_file));
  Advance(1000);
  EXPECT_TRUE(RunTest(*a, &kind));
  // A's own test removes it as a left-over.
  EXPECT_FALSE(platform::FileExists(a_file));
}

TEST_F(SelfTestTest, ATestFolderThatIsALinkIsRefusedAndTheTestFailsWithoutWritingThroughIt) {
  InstallServer("SrvLink");
  auto w = NewWindow();
  const std::string folder = w->TestFolder();
  ::mkdir(shared::FolderOf(folder).c_str(), 0700);
  ::mkdir((app_ + "elsewhere").c_str(), 0700);
  // The test folder path is made a symbolic link to another folder.
  ASSERT_EQ(::symlink((app_ + "elsewhere").c_str(), folder.c_str()), 0);
  cfg_.RetentativasAposErroExecRot = 0;
  cfg_.Ativar = false;
  int kind = -1;
  // The test fails, and with kind 0, the same kind a pass reports.
  EXPECT_FALSE(RunTest(*w, &kind));
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(ErrorsContaining("forcedirectories dir.temp "), 1);
  EXPECT_EQ(ErrorsContaining("ao criar arquivo temporário para teste de transmissão: "), 1);
  // Nothing was written through the link into its target.
  EXPECT_TRUE(std::filesystem::is_empty(app_ + "elsewhere"));
  // The session had opened before the folder was needed, so it is still closed once.
  EXPECT_EQ(CountContaining(ControlLog(), "F_FechaSessao"), 1);
}

TEST_F(SelfTestTest, AHangingCallGetsOneCancelAfterTheWaitAndTheTestGoesOn) {
  InstallServer("SrvHang");
  pavrix_testing::ScopedEnv faults("PAVRIX_STANDIN_CONTROL", "add=hang");
  // With a 2 s wait and a test due at every cycle, one cycle starts the upload, which hangs until
  // the wait ends.
  cfg_.TempoEsperaExecRot = 2;
  cfg_.IntervaloExecRotinaServidor = -1;
  auto w = NewWindow();
  Advance(20000);  // the cycle: the test hangs in the upload, pumping messages
  EXPECT_EQ(CountContaining(ControlLog(), "CancelaOperacao"), 1);
  // A cancelled call is reported with code 099 in the upload step's text.
  EXPECT_EQ(ErrorsContaining("Enviando arquivo de teste de transmissão: 099 - "), 1);
  // It counts as one ordinary failure, and the session is still closed afterwards.
  EXPECT_EQ(w->FailureCount(), 1);
  EXPECT_EQ(CountContaining(ControlLog(), "F_FechaSessao"), 1);
}

}  // namespace
