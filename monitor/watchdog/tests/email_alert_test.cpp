/*
 * Tests the email alert built when a server restart is requested. AlertArguments turns an
 * AlertRequest into the mailer's argument list, and CopyDailyLogs copies the day's server and
 * monitor logs into a folder. CopyDailyLogs must fill r.DailyLogs before AlertArguments for those
 * copies to be attached. DatedFolderLog and DatedNameLog derive the two dated forms of a log path,
 * AlertCommandLine quotes the arguments into one line, and MaskIniSecrets and WriteMaskedCopy hide
 * secret INI values. One test runs shell commands as the nobody account to plant links and a FIFO
 * where the logs are looked for.
 */
#include "monitor/watchdog/email_alert.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>

#include "monitor/watchdog/tests/watchdog_fixture.h"

namespace {

using watchdog_test::WatchdogTest;

class EmailAlertTest : public WatchdogTest {
 protected:
  // A fixed request dated 2025-03-07, so the dated log paths are predictable. GravarLog is off, so
  // there is no /LOG switch, and the log paths point under app_, where nothing exists yet.
  monitor::AlertRequest Request() {
    monitor::AlertRequest r;
    r.Mailer = "/opt/m/Quirell.Exe";
    r.De = "de@x";
    r.Para = "para@x";
    r.Servidor = "smtp.x";
    r.ComputerName = "PC1";
    r.HostName = "host1";
    r.MonitorIni = "/opt/m/PavrixMt.INI";
    r.ServerIni = "/opt/m/PavrixSr.INI";
    r.ServerArqErros = app_ + "srv/Erros.log";
    r.MonitorArqErros = app_ + "mon/Monitor.log";
    r.GravarLog = false;
    r.ArqLogEmail = app_ + "LogEmail.log";
    r.Today = platform::EncodeDateTime({2025, 3, 7, 10, 0, 0, 0});
    return r;
  }
};

TEST_F(EmailAlertTest, OnlyTheTwoIniFilesAreAttachedWhenNoDailyLogExists) {
  // Order: the mailer, then DE, PARA, SERVIDOR, a fixed subject, a message built from ComputerName
  // and HostName, and the two INI paths as given.
  const std::vector<std::string> args = monitor::AlertArguments(Request());
  const std::vector<std::string> want = {
      "/opt/m/Quirell.Exe",
      "/DE:de@x",
      "/PARA:para@x",
      "/SERVIDOR:smtp.x",
      "/ASSUNTO:Reinicio do servidor Parvenkom solicitado",
      "/MENSAGEM:Nome do servidor=PC1 HostName=host1. Os arquivos de logs anexos referem-se a "
      "data de hoje. Os arquivos de logs anteriores encontram-se no caminho principal do servidor.",
      "/ANEXOS:/opt/m/PavrixMt.INI",
      "/ANEXOS:/opt/m/PavrixSr.INI"};
  EXPECT_EQ(args, want);
}

TEST_F(EmailAlertTest, TheFourDailyLogsFollowInTheirOrderAndTheLogSwitchComesLast) {
  // Builds both dated layouts for both logs: the folder form YYYY/MM/DD/name and the name form
  // YYYY_MM_DD_name.
  for (const char* folder : {"srv", "srv/2025", "srv/2025/03", "srv/2025/03/07", "mon", "mon/2025",
                             "mon/2025/03", "mon/2025/03/07"}) {
    ::mkdir((app_ + folder).c_str(), 0750);
  }
  for (const char* file : {"srv/2025/03/07/Erros.log", "mon/2025/03/07/Monitor.log",
                           "srv/2025_03_07_Erros.log", "mon/2025_03_07_Monitor.log"}) {
    pavrix_testing::WriteFileBytes(app_ + file, "x");
  }
  monitor::AlertRequest r = Request();
  r.GravarLog = true;
  const std::string copies = app_ + "anexos";
  ASSERT_EQ(::mkdir(copies.c_str(), 0700), 0);
  std::vector<platform::Status> failures;
  // Copies land in the servidor and monitor subfolders of copies and keep their base names.
  r.DailyLogs = monitor::CopyDailyLogs(r, copies, &failures);
  EXPECT_TRUE(failures.empty());
  const std::vector<std::string> args = monitor::AlertArguments(r);
  // 13 = 8 fixed arguments + 4 daily logs + the /LOG switch, which GravarLog adds.
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(args[8], "/ANEXOS:" + copies + "/servidor/Erros.log");
  EXPECT_EQ(args[9], "/ANEXOS:" + copies + "/monitor/Monitor.log");
  EXPECT_EQ(args[10], "/ANEXOS:" + copies + "/servidor/2025_03_07_Erros.log");
  EXPECT_EQ(args[11], "/ANEXOS:" + copies + "/monitor/2025_03_07_Monitor.log");
  EXPECT_EQ(args[12], "/LOG:" + app_ + "LogEmail.log");
  EXPECT_EQ(pavrix_testing::ReadFileBytes(copies + "/servidor/Erros.log"), "x");
  // Copies of an earlier alert are replaced.
  pavrix_testing::WriteFileBytes(app_ + "srv/2025/03/07/Erros.log", "y");
  // A second run returns the same four paths and overwrites the earlier copy, which now holds the
  // new content.
  EXPECT_EQ(monitor::CopyDailyLogs(r, copies, &failures).size(), 4u);
  EXPECT_EQ(pavrix_testing::ReadFileBytes(copies + "/servidor/Erros.log"), "y");
}

// The server's account owns its folder and leaves there, for the day's logs the alert mails, a
// link to a file only root may read, a link in place of the day folder or a FIFO: nothing of
// root's is copied, nothing blocks, and each is a failure naming the log; the account's own log
// is mailed as ever.
TEST_F(EmailAlertTest, WhatTheServersAccountLeavesAtItsLogsNeverMailsAFileOfRoots) {
  const std::string why = pavrix_testing::WhyNoOtherAccount();
  if (!why.empty()) GTEST_SKIP() << why;
  struct Plant {
    const char* what;
    const char* command;  // as the account, in its folder SRV; SECRET is root's folder
    const char* log;      // the log it stands for, under SRV
  };
  // The first four plants each expect no attachment and one failure. The last, with an empty log,
  // expects the account's own file to be attached.
  const Plant plants[] = {
      {"a link at the dated-folder log",
       "ln -s \"$SECRET/Erros.log\" \"$SRV/2025/03/07/Erros.log\"", "2025/03/07/Erros.log"},
      {"a link in place of the day folder",
       "rmdir \"$SRV/2025/03/07\"; ln -s \"$SECRET\" \"$SRV/2025/03/07\"", "2025/03/07/Erros.log"},
      {"a link at the dated-name log", "ln -s \"$SECRET/Erros.log\" \"$SRV/2025_03_07_Erros.log\"",
       "2025_03_07_Erros.log"},
      {"a FIFO at the dated-name log", "mkfifo \"$SRV/2025_03_07_Erros.log\"",
       "2025_03_07_Erros.log"},
      {"its own log", "echo seu > \"$SRV/2025/03/07/Erros.log\"", ""},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    pavrix_testing::ReachableTempDir dir;
    if (!dir.ok()) GTEST_SKIP() << dir.why();
    const std::string secret = dir.File("root-only");
    ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
    pavrix_testing::WriteFileBytes(secret + "/Erros.log", "segredo de root");
    const std::string srv = dir.File("srv");
    ASSERT_EQ(::mkdir(srv.c_str(), 0755), 0);
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // srv is handed to nobody so the planted entries belong to that account, while secret stays
    // root's with mode 0700.
    ASSERT_EQ(::chown(srv.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const std::string command =
        "SRV=" + srv + " SECRET=" + secret + "; mkdir -p \"$SRV/2025/03/07\" && " + plant.command;
    ASSERT_EQ(pavrix_testing::RunAsAccount(
                  "nobody", [&](std::string*) { return std::system(command.c_str()); })
                  .exit_code,
              0);
    monitor::AlertRequest r = Request();
    // Only the server log is redirected. The monitor log under app_ is absent, and the last case's
    // empty failures show that an absent log is not a failure.
    r.ServerArqErros = srv + "/Erros.log";
    const std::string copies = dir.File("anexos");
    ASSERT_EQ(::mkdir(copies.c_str(), 0700), 0);
    std::vector<platform::Status> failures;
    const std::vector<std::string> attached = monitor::CopyDailyLogs(r, copies, &failures);
    for (const std::string& copy : attached) {
      EXPECT_NE(pavrix_testing::ReadFileBytes(copy), "segredo de root") << copy;
    }
    if (std::string(plant.log).empty()) {
      ASSERT_EQ(attached.size(), 1u);
      EXPECT_EQ(pavrix_testing::ReadFileBytes(attached[0]), "seu\n");
      EXPECT_TRUE(failures.empty());
    } else {
      EXPECT_TRUE(attached.empty());
      ASSERT_EQ(failures.size(), 1u);
      // The first 10 characters are the date part of either form ("2025/03/07" or "2025_03_07"),
      // so the message must name the planted path from the date on.
      EXPECT_NE(failures[0].message().find(srv + "/" + std::string(plant.log).substr(0, 10)),
                std::string::npos)
          << failures[0].message();
    }
  }
}

TEST(EmailAlertDailyLogs, TheDayIsWrittenWithTheSeparatorTheLogPathUses) {
  // At 23:59:59.999 the date is still the 7th.
  const platform::TDateTime day = platform::EncodeDateTime({2025, 3, 7, 23, 59, 59, 999});
  struct Case {
    const char* arq_erros;
    const char* folder_form;
    const char* name_form;
  } cases[] = {
      {"/srv/logs/Erros.log", "/srv/logs/2025/03/07/Erros.log", "/srv/logs/2025_03_07_Erros.log"},
      {"C:\\Srv\\Erros.log", "C:\\Srv\\2025\\03\\07\\Erros.log", "C:\\Srv\\2025_03_07_Erros.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arq_erros);
    EXPECT_EQ(monitor::DatedFolderLog(c.arq_erros, day), c.folder_form);
    EXPECT_EQ(monitor::DatedNameLog(c.arq_erros, day), c.name_form);
  }
}

TEST(EmailAlertCommandLine, OneBlankAfterTheProgramTwoBetweenSwitchesNoneAfterTheLog) {
  // Every value after the colon is quoted. Each switch but /LOG is followed by one blank, which
  // with the next blank gives two between switches and one trailing blank.
  EXPECT_EQ(monitor::AlertCommandLine({"/m/Q", "/DE:a", "/PARA:b"}),
            "\"/m/Q\" /DE:\"a\"  /PARA:\"b\" ");
  EXPECT_EQ(monitor::AlertCommandLine({"/m/Q", "/DE:a", "/LOG:/l.log"}),
            "\"/m/Q\" /DE:\"a\"  /LOG:\"/l.log\"");
}

TEST(EmailAlertMask, SecretValuesAreMaskedAndEveryOtherByteKept) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[ParvenkomCliente]\r\nSenhaLogon=KARMU\r\nUsuarioLogon=MON\r\n",
       "[ParvenkomCliente]\r\nSenhaLogon=****\r\nUsuarioLogon=MON\r\n"},
      {"[DataBase]\nPassword = x y\nUserName=sa\n", "[DataBase]\nPassword =****\nUserName=sa\n"},
      {"[Criptografia]\nChaveInicial=123\n", "[Criptografia]\nChaveInicial=****\n"},
      {"ConnectionString=Provider=PG;Host=h;Password=s3;User ID=u",
       "ConnectionString=Provider=PG;Host=h;Password=****;User ID=u"},
      {"ConnectionString=Server=h;PWD=s3\r\n", "ConnectionString=Server=h;PWD=****\r\n"},
      {"; SenhaLogon=commented\n[Senha]\nnoequals\n",
       "; SenhaLogon=commented\n[Senha]\nnoequals\n"},
  };
  // Values of SenhaLogon, Password, ChaveInicial, and a Password or PWD inside a connection string
  // become four stars whatever their length, including any blanks after "=". Comment lines,
  // section headers, lines without "=" and line endings stay byte for byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(monitor::MaskIniSecrets(c.in), c.want);
  }
}

TEST_F(EmailAlertTest, AMaskedCopyNeverFollowsALinkAndReplacesAnOlderCopy) {
  const std::string folder = app_ + "anexos";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  pavrix_testing::WriteFileBytes(app_ + "PavrixMt.INI", "[P]\nSenhaLogon=abc\n");
  pavrix_testing::WriteFileBytes(app_ + "victim", "keep");
  // A link planted under the copy's name must be replaced, not written through, so victim keeps
  // "keep".
  ASSERT_EQ(::symlink((app_ + "victim").c_str(), (folder + "/PavrixMt.INI").c_str()), 0);
  std::string copy;
  ASSERT_TRUE(monitor::WriteMaskedCopy(app_ + "PavrixMt.INI", folder, &copy).ok());
  EXPECT_EQ(copy, folder + "/PavrixMt.INI");
  EXPECT_EQ(pavrix_testing::ReadFileBytes(copy), "[P]\nSenhaLogon=****\n");
  EXPECT_EQ(pavrix_testing::ReadFileBytes(app_ + "victim"), "keep");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The copy is readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string none;
  // A missing source gives kErrorFileNotFound and leaves the output path empty.
  EXPECT_EQ(monitor::WriteMaskedCopy(app_ + "missing.INI", folder, &none).code(),
            platform::kErrorFileNotFound);
  EXPECT_EQ(none, "");
  // A copy that cannot be written is a failure of its own, not a missing file.
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  const platform::Status refused = monitor::WriteMaskedCopy(app_ + "PavrixMt.INI", folder, &none);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  // Root ignores the folder's 0500 mode, so the refusal is only checked for other users.
  if (::geteuid() != 0) {  // root writes anyway
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.code(), platform::kErrorFileNotFound);
  }
}

}  // namespace
