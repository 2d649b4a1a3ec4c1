#include "platform/os/ini.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "platform/os/sys_calls.h"
#include "platform/os/test_faults.h"
#include "platform/testing/testing.h"

namespace platform {
namespace {

using pavrix_testing::ReadFileBytes;
using pavrix_testing::TempDir;
using pavrix_testing::WriteFileBytes;

const char kSample[] =
    "; product settings\r\n"
    "[Servico]\r\n"
    "ServiceName = Parvenkom \r\n"
    "  Vazio=\r\n"
    "this line is neither\r\n"
    "ServiceName=second\r\n"
    "\r\n"
    "[expurgo]\r\n"
    ";Ativo=NAO\r\n"
    "Ativo=SIM\r\n"
    "\r\n"
    "[Servico]\r\n"
    "Outro=x\r\n";

TEST(IniRead, LookupRules) {
  TempDir dir;
  std::string f = dir.File("PavrixSr.INI");
  WriteFileBytes(f, kSample);
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"Servico", "ServiceName", "Parvenkom"},  // trimmed, first match wins
      {"SERVICO", "servicename", "Parvenkom"},  // case of section and key
      {"Servico", "Vazio", ""},                 // present but empty
      {"Servico", "Missing", "<def>"},          // missing key
      {"Expurgo", "Ativo", "SIM"},              // commented line skipped
      {"Servico", "Outro", "<def>"},            // only the first section counts
      {"Nada", "Ativo", "<def>"},               // missing section
      {"Servico", "this line is neither", "<def>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(IniReadString(f, c.section, c.key, "<def>"), c.expected);
  }
  EXPECT_EQ(IniReadString(dir.File("none.ini"), "a", "b", "d"), "d");
  EXPECT_FALSE(IniFind(f, "Servico", "Missing").has_value());
  EXPECT_EQ(IniFind(f, "Servico", "Vazio"), std::optional<std::string>(""));
}

TEST(IniRead, CutAtLengthCountsCharacters) {
  TempDir dir;
  std::string f = dir.File("a.ini");
  WriteFileBytes(f, "[s]\nk=" + std::string(600, 'x') +
                        "\nj=\xE7\xE3"
                        "abc\n");
  EXPECT_EQ(IniReadString(f, "s", "k", "", 511).size(), 511u);
  EXPECT_EQ(IniReadString(f, "s", "j", "", 2), "çã") << "LF-only lines and 1252 text";
}

TEST(IniWrite, UpdatesInPlaceAndKeepsEveryOtherLine) {
  TempDir dir;
  std::string f = dir.File("PavrixSr.INI");
  WriteFileBytes(f, kSample);
  ASSERT_TRUE(IniWriteString(f, "expurgo", "ativo", "NÃO").ok());
  std::string want = kSample;
  want.replace(want.find("Ativo=SIM"), 9, "ativo=N\xC3O");
  EXPECT_EQ(ReadFileBytes(f), want) << "1252 file stays 1252, byte for byte";
  EXPECT_EQ(IniReadString(f, "Expurgo", "Ativo", ""), "NÃO");
}

TEST(IniWrite, AppendsKeyAndSection) {
  TempDir dir;
  std::string f = dir.File("x.ini");
  WriteFileBytes(f, "[A]\nk1=1\n\n[B]\nz=9\n");
  ASSERT_TRUE(IniWriteString(f, "A", "k2", "2").ok());
  ASSERT_TRUE(IniWriteString(f, "C", "k3", "3").ok());
  EXPECT_EQ(ReadFileBytes(f), "[A]\r\nk1=1\r\nk2=2\r\n\r\n[B]\r\nz=9\r\n\r\n[C]\r\nk3=3\r\n");
}

TEST(IniWrite, CreatesMissingFileButNotFolder) {
  TempDir dir;
  std::string f = dir.File("new.ini");
  ASSERT_TRUE(IniWriteString(f, "JanelaMonitor", "Encerrar", "SIM").ok());
  EXPECT_EQ(ReadFileBytes(f), "[JanelaMonitor]\r\nEncerrar=SIM\r\n");
  Status st = IniWriteString(dir.File("no/such/x.ini"), "a", "b", "c");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.code(), kErrorPathNotFound);
  EXPECT_NE(st.message().find("no/such/x.ini"), std::string::npos) << st.message();
}

TEST(IniWrite, SeveralKeysAtOnceGiveTheBytesOfOneWriteAfterAnother) {
  const std::vector<IniKeyValue> keys = {{"LinkArquivo", "Caminho", "a\\comum.dat"},
                                         {"LinkExcluido", "Caminho", "EXCLUIDOS\\x.LK1"},
                                         {"linkarquivo", "Caminho", " ação "},
                                         {"Servico", "Novo", "1"}};
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file yet
  };
  const Case cases[] = {
      {"new file", std::nullopt},
      {"file with sections and comments", kSample},
      {"UTF-8 file", std::string("[Servico]\nX=ção\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string one_by_one = dir.File("a.ini"), at_once = dir.File("b.ini");
    if (c.before) {
      WriteFileBytes(one_by_one, *c.before);
      WriteFileBytes(at_once, *c.before);
    }
    for (const IniKeyValue& k : keys) {
      ASSERT_TRUE(IniWriteString(one_by_one, k.section, k.key, k.value).ok());
    }
    ASSERT_TRUE(IniWriteStrings(at_once, keys).ok());
    EXPECT_EQ(ReadFileBytes(at_once), ReadFileBytes(one_by_one));
    // A write that does not wait for the folder's flush writes the same bytes.
    const std::string unflushed = dir.File("c.ini");
    if (c.before) WriteFileBytes(unflushed, *c.before);
    ASSERT_TRUE(IniWriteStrings(unflushed, keys, IniFlush::kAtomic).ok());
    EXPECT_EQ(ReadFileBytes(unflushed), ReadFileBytes(one_by_one));
  }
}

TEST(IniWrite, SeveralKeysAtOnceWriteNothingWhenOneIsRefused) {
  TempDir dir;
  const std::string f = dir.File("x.ini");
  WriteFileBytes(f, "[A]\r\nk=1\r\n");
  const Status st = IniWriteStrings(f, {{"A", "k", "2"}, {"A", "j", "x\r\n[B]"}});
  EXPECT_EQ(st.code(), kErrorInvalidParameter);
  EXPECT_EQ(ReadFileBytes(f), "[A]\r\nk=1\r\n");
  EXPECT_FALSE(IniWriteStrings(dir.File("new.ini"), {{"A", "", "1"}}).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.File("new.ini")));
}

TEST(IniWrite, NewFileIn1252AndUtf8FileKeptUtf8) {
  TempDir dir;
  std::string f = dir.File("n.ini");
  ASSERT_TRUE(IniWriteString(f, "Expurgo", "Programado", "NÃO").ok());
  EXPECT_EQ(ReadFileBytes(f), "[Expurgo]\r\nProgramado=N\xC3O\r\n");

  std::string u = dir.File("u.ini");
  WriteFileBytes(u, "[Opcoes]\nNome=Configuração\n");
  ASSERT_TRUE(IniWriteString(u, "Opcoes", "Outro", "ação").ok());
  EXPECT_EQ(ReadFileBytes(u), "[Opcoes]\r\nNome=Configuração\r\nOutro=ação\r\n");

  std::string b = dir.File("b.ini");
  WriteFileBytes(b, "\xEF\xBB\xBF[s]\nk=v\n");
  ASSERT_TRUE(IniWriteString(b, "s", "k", "w").ok());
  EXPECT_EQ(ReadFileBytes(b), "\xEF\xBB\xBF[s]\r\nk=w\r\n");
}

TEST(IniWrite, A1252FileWhoseBytesWouldReadAsUtf8IsWrittenInUtf8) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string before;
    std::string key;
    std::string value;
  } cases[] = {
      // "Ã©" in 1252 is C3 A9, the UTF-8 form of "é".
      {"new file", "", "K", "Ã©"},
      {"ascii file", "[S]\r\nA=1\r\n", "K", "Ã©"},
      // The only byte that kept the file 1252 goes with the line it was on.
      {"other line", "[S]\r\nA=\xC3\xA9\r\nK=\xE9\r\n", "K", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = dir.File(std::string(c.name) + ".ini");
    if (!c.before.empty()) WriteFileBytes(f, c.before);
    const std::string other = IniReadString(f, "S", "A", "<none>");
    ASSERT_TRUE(IniWriteString(f, "S", c.key, c.value).ok());
    EXPECT_EQ(IniReadString(f, "S", c.key, ""), c.value);
    EXPECT_EQ(IniReadString(f, "S", "A", "<none>"), other);
  }
  // Bytes that cannot be UTF-8 stay 1252.
  const std::string f = dir.File("plain.ini");
  ASSERT_TRUE(IniWriteString(f, "S", "K", "é").ok());
  EXPECT_EQ(ReadFileBytes(f), "[S]\r\nK=\xE9\r\n");
}

TEST(IniWrite, DeleteKeyAndSection) {
  TempDir dir;
  std::string f = dir.File("d.ini");
  WriteFileBytes(f, "[A]\r\nk=1\r\nj=2\r\n[B]\r\nx=1\r\n[C]\r\ny=2\r\n");
  ASSERT_TRUE(IniDeleteKey(f, "a", "K").ok());
  ASSERT_TRUE(IniDeleteSection(f, "b").ok());
  EXPECT_EQ(ReadFileBytes(f), "[A]\r\nj=2\r\n[C]\r\ny=2\r\n");
  ASSERT_TRUE(IniDeleteKey(f, "Z", "k").ok()) << "deleting what is not there is no failure";
  ASSERT_TRUE(IniDeleteKey(dir.File("missing.ini"), "Z", "k").ok());
  struct stat st {};
  EXPECT_NE(stat(dir.File("missing.ini").c_str(), &st), 0) << "a delete creates no file";
}

TEST(IniWrite, RefusesTextThatWouldBreakTheFile) {
  TempDir dir;
  std::string f = dir.File("r.ini");
  EXPECT_FALSE(IniWriteString(f, "s", "k", "a\r\n[Other]\r\nx=1").ok());
  EXPECT_FALSE(IniWriteString(f, "s]x", "k", "v").ok());
  EXPECT_FALSE(IniWriteString(f, "s", "k=j", "v").ok());
  // A key line starting with these would read as a comment or as a section header.
  EXPECT_EQ(IniWriteString(f, "s", ";k", "v").code(), kErrorInvalidParameter);
  EXPECT_EQ(IniWriteString(f, "s", " [k", "v").code(), kErrorInvalidParameter);
  struct stat st {};
  EXPECT_NE(stat(f.c_str(), &st), 0);
}

TEST(IniWrite, KeepsModeAndReportsUnwritableFolder) {
  TempDir dir;
  std::string f = dir.File("m.ini");
  WriteFileBytes(f, "[s]\r\nk=1\r\n");
  chmod(f.c_str(), 0640);
  ASSERT_TRUE(IniWriteString(f, "s", "k", "2").ok());
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  if (geteuid() != 0) {  // root writes anywhere
    chmod(dir.path().c_str(), 0500);
    Status s = IniWriteString(f, "s", "k", "3");
    chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(s.code(), kErrorAccessDenied);
    EXPECT_EQ(IniReadString(f, "s", "k", ""), "2") << "nothing half-written";
  }
}

TEST(IniWrite, NewFileTakesTheUmaskWithoutChangingIt) {
  TempDir dir;
  const mode_t old = umask(027);
  const Status st = IniWriteString(dir.File("n.ini"), "s", "k", "1");
  const mode_t during = umask(old);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(during, 027u);
  struct stat info {};
  ASSERT_EQ(stat(dir.File("n.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(IniWrite, TwoProcessesWritingDifferentKeysLoseNothing) {
  TempDir dir;
  std::string f = dir.File("shared.ini");
  WriteFileBytes(f, "[Expurgo]\r\nAtivo=SIM\r\n");
  constexpr int kKeys = 40;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  const char* who = pid == 0 ? "child" : "parent";
  bool all_ok = true;
  for (int i = 0; i < kKeys; ++i) {
    all_ok &= IniWriteString(f, "Expurgo", std::string(who) + std::to_string(i), "v").ok();
  }
  if (pid == 0) _exit(all_ok ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(all_ok);
  EXPECT_EQ(IniKeyNames(f, "Expurgo").size(), 1u + 2 * kKeys);
}

// The folder lock is open to anyone who may read the folder; a lock another account never
// releases delays a write by the bound, never stops it.
TEST(IniWrite, ALockNeverReleasedDelaysButDoesNotStopAWrite) {
  TempDir dir;
  const std::string f = dir.File("held.ini");
  WriteFileBytes(f, "[Servico]\r\nAtivo=SIM\r\n");
  const int held = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  SetIniFolderLockWait(std::chrono::milliseconds(50));
  const Status st = IniWriteString(f, "Servico", "Ativo", "NAO");
  SetIniFolderLockWait(std::chrono::milliseconds(10000));
  close(held);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(IniFind(f, "Servico", "Ativo"), "NAO");
}

// What the writers' lock of `name` in `dir` is called.
template <typename Dir>
std::string LockFileOf(const Dir& dir, const std::string& name) {
  return dir.File("." + name + ".lock");
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

template <typename Dir>
std::vector<std::string> FolderNames(const Dir& dir) {
  return FolderNames(dir.path());
}

// A lock another writer of the account holds, at the account's own name or at the shared one,
// is waited for; one still held past the bound fails the write, naming it, and nothing is written.
TEST(IniWriteLock, AWriterOfTheAccountHoldingPastTheBoundFailsTheWrite) {
  const std::string own = ".x.ini." + std::to_string(geteuid()) + ".lock";
  for (const std::string& name : {own, std::string(".x.ini.lock")}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string f = dir.File("x.ini");
    WriteFileBytes(f, "[s]\r\nk=1\r\n");
    const std::string lock = dir.File(name);
    const int held = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    SetIniFolderLockWait(std::chrono::milliseconds(50));
    const Status st = IniWriteString(f, "s", "k", "2");
    SetIniFolderLockWait(std::chrono::milliseconds(10000));
    close(held);
    EXPECT_EQ(st.code(), kErrorLockViolation) << st.message();
    EXPECT_NE(st.message().find("write " + f + ": lock " + lock), std::string::npos)
        << st.message();
    EXPECT_EQ(ReadFileBytes(f), "[s]\r\nk=1\r\n");
    EXPECT_EQ(FolderNames(dir.path()), (std::vector<std::string>{name, "x.ini"}));
  }
}

// An account that may read the folder and the ini, holding every lock it can take there (the
// folder, the file, whatever lies at the lock's name), holds no write up.
TEST(IniWriteLock, AnotherAccountHoldingWhatItCanHoldsNoWriteUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a child as nobody";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  pavrix_testing::ReachableTempDir dir;
  if (!dir.ok()) GTEST_SKIP() << dir.why();
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string f = dir.File("PavrixSr.INI");
  WriteFileBytes(f, "[Servico]\r\nAtivo=SIM\r\n");
  ASSERT_EQ(chmod(f.c_str(), 0644), 0);
  // One left behind by a writer that ended while writing.
  const std::string lock = LockFileOf(dir, "PavrixSr.INI");
  WriteFileBytes(lock, "");
  ASSERT_EQ(chmod(lock.c_str(), 0600), 0);

  int report[2];
  int release[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    close(release[1]);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    std::string held;
    const std::pair<const char*, std::string> tries[] = {
        {"folder", dir.path()}, {"ini", f}, {"lock", lock}};
    for (const auto& [what, path] : tries) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) held += std::string(what) + " ";
    }
    if (write(report[1], held.data(), held.size()) < 0) _exit(3);
    close(report[1]);
    char c;
    (void)!read(release[0], &c, 1);  // holds everything until the test is done
    _exit(0);
  }
  close(report[1]);
  close(release[0]);
  std::string held;
  char buf[64];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) held.append(buf, n);
  close(report[0]);

  // Waiting for a lock of that account would take the whole bound.
  SetIniFolderLockWait(std::chrono::hours(1));
  const Status st = IniWriteString(f, "Servico", "Ativo", "NAO");
  SetIniFolderLockWait(std::chrono::milliseconds(10000));
  close(release[1]);
  int status = 0;
  waitpid(pid, &status, 0);

  EXPECT_EQ(held, "folder ini ") << "what the other account held";
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(IniFind(f, "Servico", "Ativo"), "NAO");
  struct stat info {};
  ASSERT_EQ(stat(f.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"PavrixSr.INI"}) << "no lock left behind";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Whatever is found at the lock's name that is not a private file of the writer's is never
// followed nor waited for while nobody holds it: the writer, which owns it, removes it (what it
// cannot remove it writes past) and the write happens.
TEST(IniWriteLock, WhatLiesAtTheLocksNameIsNeverFollowedAndHoldsNoWriteUp) {
  struct Case {
    const char* what;
    std::function<void(const std::string& lock, const std::string& other)> plant;
    bool other_exists;  // `other` is there before and after, unchanged
    bool stays;         // the writer cannot remove it
  };
  const Case cases[] = {
      {"a symbolic link to a missing file",
       [](const std::string& lock, const std::string& other) {
         ASSERT_EQ(symlink(other.c_str(), lock.c_str()), 0);
       },
       false, false},
      {"a symbolic link to a file",
       [](const std::string& lock, const std::string& other) {
         WriteFileBytes(other, "keep");
         ASSERT_EQ(chmod(other.c_str(), 0644), 0);
         ASSERT_EQ(symlink(other.c_str(), lock.c_str()), 0);
       },
       true, false},
      {"a second name of another file",
       [](const std::string& lock, const std::string& other) {
         WriteFileBytes(other, "keep");
         ASSERT_EQ(chmod(other.c_str(), 0600), 0);
         ASSERT_EQ(link(other.c_str(), lock.c_str()), 0);
       },
       true, false},
      {"a file others may open",
       [](const std::string& lock, const std::string&) {
         WriteFileBytes(lock, "");
         ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
       },
       false, false},
      {"a named pipe",
       [](const std::string& lock, const std::string&) {
         ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
       },
       false, false},
      {"a folder",
       [](const std::string& lock, const std::string&) { ASSERT_EQ(mkdir(lock.c_str(), 0700), 0); },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string f = dir.File("x.ini");
    WriteFileBytes(f, "[s]\r\nk=1\r\n");
    const std::string lock = LockFileOf(dir, "x.ini");
    const std::string other = dir.File("other");
    c.plant(lock, other);
    struct stat before {};
    ASSERT_EQ(lstat(lock.c_str(), &before), 0);
    struct stat other_before {};
    if (c.other_exists) {
      ASSERT_EQ(stat(other.c_str(), &other_before), 0);
    }

    SetIniFolderLockWait(std::chrono::hours(1));
    const Status st = IniWriteString(f, "s", "k", "2");
    SetIniFolderLockWait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(ReadFileBytes(f), "[s]\r\nk=2\r\n");
    struct stat after {};
    if (c.stays) {
      ASSERT_EQ(lstat(lock.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_ino, before.st_ino);
    } else {
      EXPECT_NE(lstat(lock.c_str(), &after), 0) << "removed";
    }
    if (c.other_exists) {
      struct stat info {};
      ASSERT_EQ(stat(other.c_str(), &info), 0);
      EXPECT_EQ(ReadFileBytes(other), "keep");
      EXPECT_EQ(info.st_mode, other_before.st_mode);
      EXPECT_EQ(info.st_uid, other_before.st_uid);
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(other)));
    }
  }
}

// A lock left behind by a writer that ended while writing is taken over at once; every write
// leaves only the ini behind.
TEST(IniWriteLock, ALockLeftBehindIsTakenOverAndNothingIsLeft) {
  struct Case {
    const char* what;
    std::optional<uid_t> owner;  // of a lock left behind
  };
  std::vector<Case> cases = {{"no lock file", std::nullopt}, {"this user's", geteuid()}};
  if (geteuid() == 0) {
    if (const passwd* nobody = getpwnam("nobody"))
      cases.push_back({"another account's", nobody->pw_uid});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string f = dir.File("left.ini");
    WriteFileBytes(f, "[s]\r\nk=1\r\n");
    if (c.owner) {
      const std::string lock = LockFileOf(dir, "left.ini");
      WriteFileBytes(lock, "");
      ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
      ASSERT_EQ(chown(lock.c_str(), *c.owner, static_cast<gid_t>(-1)), 0);
    }
    SetIniFolderLockWait(std::chrono::hours(1));
    const Status st = IniWriteString(f, "s", "k", "2");
    SetIniFolderLockWait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(IniFind(f, "s", "k"), "2");
    EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"left.ini"});
  }
}

TEST(IniNames, SectionsAndKeysInFileOrder) {
  TempDir dir;
  std::string f = dir.File("n.ini");
  WriteFileBytes(f, kSample);
  EXPECT_EQ(IniSectionNames(f), (std::vector<std::string>{"Servico", "expurgo", "Servico"}));
  EXPECT_EQ(IniKeyNames(f, "servico"),
            (std::vector<std::string>{"ServiceName", "Vazio", "ServiceName"}));
}

TEST(FixedNames, FoundWithoutRegardToCase) {
  TempDir dir;
  WriteFileBytes(dir.File("PAVRIXSR.INI"), "");
  EXPECT_EQ(ResolveFixedName(dir.path(), "PavrixSr.INI"), dir.File("PAVRIXSR.INI"));
  EXPECT_EQ(ResolveFixedName(dir.path() + "/", "PavrixMt.INI"), dir.File("PavrixMt.INI"));
}

// Every way of changing an ini file, each giving the same file from kFaultSample.
struct IniChange {
  const char* what;
  std::function<Status(const std::string& path)> change;
};

const char kFaultSample[] = "[Servico]\r\nAtivo=SIM\r\nOutro=1\r\n\r\n[Expurgo]\r\nDias=30\r\n";

std::vector<IniChange> IniChanges() {
  return {
      {"IniWriteString",
       [](const std::string& f) { return IniWriteString(f, "Servico", "Ativo", "NAO"); }},
      {"IniWriteStrings",
       [](const std::string& f) {
         return IniWriteStrings(f, {{"Servico", "Ativo", "NAO"}, {"Novo", "Chave", "valor"}});
       }},
      {"IniDeleteKey", [](const std::string& f) { return IniDeleteKey(f, "Servico", "Outro"); }},
      {"IniDeleteSection", [](const std::string& f) { return IniDeleteSection(f, "Expurgo"); }},
  };
}

class IniFaults : public ::testing::Test {
 protected:
  void SetUp() override { g_faults = Faults{}; }
  void TearDown() override { g_faults = Faults{}; }
};

// A full disk, a failed flush or a failed rename: the write says so, naming the file, and the old
// file is left whole with nothing beside it.
TEST_F(IniFaults, AFailingWriteLeavesTheOldFileWholeAndSaysSo) {
  struct Fault {
    const char* what;
    Faults faults;
    int code;
  };
  const Fault faults[] = {
      {"a full disk", {.enospc_after = 0}, kErrorDiskFull},
      {"a disk full after a few bytes", {.write_max = 4, .enospc_after = 10}, kErrorDiskFull},
      {"a failed flush", {.fsync_error = EIO}, WinErrorFromErrno(EIO)},
      {"a failed rename", {.replace_error = EACCES}, kErrorAccessDenied},
  };
  for (const IniChange& change : IniChanges()) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(change.what) + ", " + fault.what);
      TempDir dir;
      const std::string f = dir.File("PavrixMt.INI");
      WriteFileBytes(f, kFaultSample);
      g_faults = fault.faults;
      Status st;
      {
        const SysCalls calls = FaultyCalls();
        ScopedSysCalls scope(calls);
        st = change.change(f);
      }
      EXPECT_FALSE(st.ok());
      EXPECT_EQ(st.code(), fault.code) << st.message();
      EXPECT_NE(st.message().find(f), std::string::npos) << st.message();
      EXPECT_EQ(ReadFileBytes(f), kFaultSample);
      EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"PavrixMt.INI"});
    }
  }
}

// Writes that move a few bytes at a time and calls interrupted by a signal still write it all.
TEST_F(IniFaults, ShortAndInterruptedCallsStillWriteItAll) {
  const Faults faults[] = {
      {.write_max = 3},
      {.eintr_every = 2},
      {.eintr_every = 3, .write_max = 1, .read_max = 2, .fsync_eintr = true},
  };
  for (const IniChange& change : IniChanges()) {
    TempDir dir;
    const std::string expected_file = dir.File("expected.ini");
    WriteFileBytes(expected_file, kFaultSample);
    ASSERT_TRUE(change.change(expected_file).ok());
    const std::string expected = ReadFileBytes(expected_file);
    ASSERT_NE(expected, kFaultSample);
    for (std::size_t i = 0; i < std::size(faults); ++i) {
      SCOPED_TRACE(std::string(change.what) + ", faults " + std::to_string(i));
      const std::string f = dir.File("PavrixMt" + std::to_string(i) + ".INI");
      WriteFileBytes(f, kFaultSample);
      g_faults = faults[i];
      Status st;
      {
        const SysCalls calls = FaultyCalls();
        ScopedSysCalls scope(calls);
        st = change.change(f);
      }
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(ReadFileBytes(f), expected);
      if (faults[i].eintr_every != 0 || faults[i].fsync_eintr) {
        EXPECT_GT(g_faults.interrupted, 0);
      }
    }
  }
}

// An account of its own for what "another account" does, made once (useradd) and kept: tests of
// several processes may use it at once. nullopt, with why, when it cannot be had.
std::optional<passwd> TestAccount(std::string* why) {
  constexpr const char* kName = "pavrixini";
  if (geteuid() != 0) {
    *why = "needs root, to act as another account";
    return std::nullopt;
  }
  if (getpwnam(kName) == nullptr &&
      std::system("useradd --system --no-create-home --shell /usr/sbin/nologin pavrixini "
                  ">/dev/null 2>&1") != 0 &&
      getpwnam(kName) == nullptr) {
    *why = "useradd pavrixini failed";
    return std::nullopt;
  }
  const passwd* pw = getpwnam(kName);
  if (pw == nullptr) {
    *why = "no account pavrixini";
    return std::nullopt;
  }
  return *pw;
}

// Runs a shell command as the test account (runuser); true when it exits 0.
bool RunAsTestAccount(const std::string& command) {
  const std::string line = "runuser -u pavrixini -- /bin/sh -c '" + command + "'";
  return std::system(line.c_str()) == 0;
}

// Runs `write` in a child process with the account's user and groups, as that writer would;
// gives back the status's code and message.
Status WriteAs(uid_t uid, gid_t gid, const std::function<Status()>& write) {
  int out[2];
  if (pipe(out) != 0) return Status(kErrorInvalidFunction, "pipe");
  const pid_t pid = fork();
  if (pid < 0) return Status(kErrorInvalidFunction, "fork");
  if (pid == 0) {
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    const Status st = write();
    const std::string report = std::to_string(st.code()) + "\n" + st.message();
    if (::write(out[1], report.data(), report.size()) < 0) _exit(3);
    _exit(0);
  }
  close(out[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.find('\n') == std::string::npos)
    return Status(kErrorInvalidFunction, "the writer as uid " + std::to_string(uid) + " failed");
  const std::size_t nl = report.find('\n');
  const int code = std::stoi(report.substr(0, nl));
  return code == 0 ? Status::Ok() : Status(code, report.substr(nl + 1));
}

// A writer of the ini: root, or an account that is neither root nor the test account.
struct Writer {
  const char* who;
  uid_t uid;
  gid_t gid;
};
std::vector<Writer> RootAndNobody() {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return {{"root", 0, 0}};
  return {{"root", 0, 0}, {"nobody", nobody->pw_uid, nobody->pw_gid}};
}

// "shared" in dir, a sticky folder open to all, with the server ini in it, of the writer's; the
// ini's path.
std::string StickyFolderWithIni(const pavrix_testing::ReachableTempDir& dir, const Writer& writer) {
  const std::string shared = dir.File("shared");
  EXPECT_EQ(mkdir(shared.c_str(), 0777), 0);
  EXPECT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string ini = shared + "/PavrixSr.INI";
  WriteFileBytes(ini, "[Servico]\r\nAtivo=SIM\r\n");
  EXPECT_EQ(chown(ini.c_str(), writer.uid, writer.gid), 0);
  return ini;
}

// What another account leaves at the lock's name, in a sticky folder open to all: never followed
// nor opened, it fails no write, root's or another account's, and delays none while no process
// holds it; root removes it, a writer that may not leaves it as it is.
TEST(IniWriteLock, WhatAnotherAccountLeavesAtTheLocksNameFailsNoWrite) {
  std::string why;
  const std::optional<passwd> account = TestAccount(&why);
  if (!account) GTEST_SKIP() << why;
  ASSERT_NE(getpwnam("nobody"), nullptr);
  struct Plant {
    const char* what;
    const char* command;  // as the other account, in the folder; LOCK is the lock's name
  };
  const Plant plants[] = {
      {"a symbolic link to a file only root may write", "ln -s \"$SECRET\" \"$LOCK\""},
      {"a named pipe", "mkfifo -m 644 \"$LOCK\""},
      {"a file others may open", "umask 022; : > \"$LOCK\""},
      {"a lock that a writer that ended left", "umask 077; : > \"$LOCK\""},
  };
  for (const Writer& writer : RootAndNobody()) {
    for (const Plant& plant : plants) {
      SCOPED_TRACE(std::string(writer.who) + " writing past " + plant.what);
      pavrix_testing::ReachableTempDir dir;
      if (!dir.ok()) GTEST_SKIP() << dir.why();
      const std::string ini = StickyFolderWithIni(dir, writer);
      const std::string shared = dir.File("shared");
      const std::string secret_folder = dir.File("root-only");
      ASSERT_EQ(mkdir(secret_folder.c_str(), 0700), 0);
      const std::string secret = secret_folder + "/secret";
      WriteFileBytes(secret, "root's own\n");
      ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
      const std::string lock = shared + "/.PavrixSr.INI.lock";
      ASSERT_TRUE(RunAsTestAccount("SECRET=" + secret + " LOCK=" + lock + "; " + plant.command));
      struct stat planted {};
      ASSERT_EQ(lstat(lock.c_str(), &planted), 0);
      ASSERT_EQ(planted.st_uid, account->pw_uid);

      SetIniFolderLockWait(std::chrono::hours(1));  // a wait would never end
      const Status st = WriteAs(writer.uid, writer.gid,
                                [&] { return IniWriteString(ini, "Servico", "Ativo", "NAO"); });
      SetIniFolderLockWait(std::chrono::milliseconds(10000));
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(IniFind(ini, "Servico", "Ativo"), "NAO");
      struct stat info {};
      ASSERT_EQ(lstat(ini.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_uid, writer.uid);
      EXPECT_EQ(ReadFileBytes(secret), "root's own\n") << "never followed";
      struct stat after {};
      if (writer.uid == 0) {
        EXPECT_NE(lstat(lock.c_str(), &after), 0) << "root removes it";
      } else {
        ASSERT_EQ(lstat(lock.c_str(), &after), 0) << "a writer that may not remove it leaves it";
        EXPECT_EQ(after.st_ino, planted.st_ino);
      }
    }
  }
}

// Writes `keys` keys of its own from each of two threads in each of two processes, all at once;
// the first failure, else Ok.
Status WriteKeysTogether(const std::string& ini, int keys) {
  const pid_t pid = fork();
  if (pid < 0) return Status(kErrorInvalidFunction, "fork");
  const std::string process = pid == 0 ? "child" : "parent";
  Status failed[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < keys && failed[t].ok(); ++i) {
        failed[t] = IniWriteString(ini, "Servico",
                                   process + std::to_string(t) + "_" + std::to_string(i), "v");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (pid == 0) _exit(failed[0].ok() && failed[1].ok() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  for (const Status& st : failed) {
    if (!st.ok()) return st;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Status(kErrorInvalidFunction, "the child's writes failed");
  return Status::Ok();
}

// The test account holding flock on each of `locks` (made 0600 where missing) until End or the
// end of the object. ok() once it says it holds them all.
class HeldByTestAccount {
 public:
  explicit HeldByTestAccount(const std::vector<std::string>& locks) {
    std::string script = "umask 077; exec";
    for (const std::string& lock : locks) script += " flock -x " + lock;
    script += " sh -c \"echo held; cat\"";
    int to_holder[2];
    int from_holder[2];
    if (pipe(to_holder) != 0) return;
    if (pipe(from_holder) != 0) {
      close(to_holder[0]);
      close(to_holder[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_holder[0], 0);
      dup2(from_holder[1], 1);
      close(to_holder[1]);
      close(from_holder[0]);
      execl("/usr/sbin/runuser", "runuser", "-u", "pavrixini", "--", "/bin/sh", "-c",
            script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_holder[0]);
    close(from_holder[1]);
    to_ = to_holder[1];
    from_ = from_holder[0];
    char said[8] = {};
    held_ = pid_ > 0 && read(from_, said, 5) == 5 && std::string(said) == "held\n";
  }
  ~HeldByTestAccount() { End(); }
  bool ok() const { return held_; }
  // Lets go of the locks and waits for the holder's end.
  void End() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    to_ = from_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool held_ = false;
};

// A lock that a process of another account holds, in a sticky folder open to all, is no lock of
// the writer's: never waited for, root's or another account's writes happen, and writers of one
// account, threads and processes, still lose nothing of each other's meanwhile. The held lock
// stays as it is; nothing else is left behind.
TEST(IniWriteLock, ALockAnotherAccountHoldsHoldsNoWriteUp) {
  std::string why;
  const std::optional<passwd> account = TestAccount(&why);
  if (!account) GTEST_SKIP() << why;
  ASSERT_NE(getpwnam("nobody"), nullptr);
  for (const Writer& writer : RootAndNobody()) {
    SCOPED_TRACE(writer.who);
    pavrix_testing::ReachableTempDir dir;
    if (!dir.ok()) GTEST_SKIP() << dir.why();
    const std::string ini = StickyFolderWithIni(dir, writer);
    const std::string shared = dir.File("shared");
    const std::string lock = shared + "/.PavrixSr.INI.lock";

    HeldByTestAccount holder({lock});
    ASSERT_TRUE(holder.ok());
    struct stat held {};
    ASSERT_EQ(lstat(lock.c_str(), &held), 0);

    constexpr int kKeys = 15;
    SetIniFolderLockWait(std::chrono::hours(1));  // a wait would never end
    const Status st = WriteAs(writer.uid, writer.gid, [&] {
      if (Status one = IniWriteString(ini, "Servico", "Ativo", "NAO"); !one) return one;
      return WriteKeysTogether(ini, kKeys);
    });
    SetIniFolderLockWait(std::chrono::milliseconds(10000));
    const std::vector<std::string> names = FolderNames(shared);
    holder.End();
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(IniFind(ini, "Servico", "Ativo"), "NAO");
    EXPECT_EQ(IniKeyNames(ini, "Servico").size(), 1u + 4 * kKeys) << "no write lost";
    struct stat info {};
    ASSERT_EQ(lstat(ini.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, writer.uid);
    struct stat after {};
    ASSERT_EQ(lstat(lock.c_str(), &after), 0) << "a lock held is never removed";
    EXPECT_EQ(after.st_ino, held.st_ino);
    EXPECT_EQ(names, (std::vector<std::string>{".PavrixSr.INI.lock", "PavrixSr.INI"}));
  }
}

// Another account holding a file at root's own lock name as well as at the shared one holds no
// write up and breaks no exclusion: root removes what lies at its own name, held or not, and its
// writers, threads and processes, lose nothing of each other's.
TEST(IniWriteLock, AnotherAccountHoldingBothNamesBreaksNoExclusionOfRoot) {
  std::string why;
  const std::optional<passwd> account = TestAccount(&why);
  if (!account) GTEST_SKIP() << why;
  // Quiet, and while other locks come and go by the hundred: the kernel's list of locks then
  // changes between the pages a reader takes of it.
  for (const bool churn : {false, true}) {
    SCOPED_TRACE(churn ? "other locks come and go" : "quiet");
    pavrix_testing::ReachableTempDir others;
    if (!others.ok()) GTEST_SKIP() << others.why();
    // Processes, not threads: the writers below fork. Ended on every way out, an assertion's
    // included.
    struct Churners {
      std::vector<pid_t> pids;
      ~Churners() {
        for (pid_t pid : pids) kill(pid, SIGKILL);
        for (pid_t pid : pids) waitpid(pid, nullptr, 0);
      }
    } churners;
    for (int t = 0; churn && t < 4; ++t) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        std::vector<int> fds;
        for (int i = 0; i < 50; ++i)
          fds.push_back(open(others.File(std::to_string(t) + "-" + std::to_string(i)).c_str(),
                             O_CREAT | O_RDWR | O_CLOEXEC, 0600));
        for (;;) {
          for (int fd : fds) flock(fd, LOCK_EX);
          for (int fd : fds) flock(fd, LOCK_UN);
        }
      }
      churners.pids.push_back(pid);
    }
    pavrix_testing::ReachableTempDir dir;
    if (!dir.ok()) GTEST_SKIP() << dir.why();
    const std::string ini = StickyFolderWithIni(dir, {"root", 0, 0});
    const std::string shared = dir.File("shared");
    const std::string lock = shared + "/.PavrixSr.INI.lock";
    const std::string own = shared + "/.PavrixSr.INI.0.lock";

    HeldByTestAccount holder({lock, own});
    ASSERT_TRUE(holder.ok());

    constexpr int kKeys = 40;
    SetIniFolderLockWait(std::chrono::hours(1));  // a wait would never end
    const Status st = WriteKeysTogether(ini, kKeys);
    SetIniFolderLockWait(std::chrono::milliseconds(10000));
    const std::vector<std::string> names = FolderNames(shared);
    holder.End();
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(IniKeyNames(ini, "Servico").size(), 1u + 4 * kKeys) << "no write lost";
    EXPECT_EQ(names, (std::vector<std::string>{".PavrixSr.INI.lock", "PavrixSr.INI"}))
        << "what lay at root's own name is gone; the shared one, held, stays";
  }
}

// Writes `keys` keys of its own ("w<n>_<i>") from each of `processes` processes at once. Ok, or
// the names of the keys whose write was reported failed, then the first failure.
Status WriteKeysFromProcesses(const std::string& ini, int processes, int keys) {
  std::vector<std::pair<pid_t, int>> writers;  // pid, read end of its report
  for (int w = 0; w < processes; ++w) {
    int out[2];
    if (pipe(out) != 0) return Status(kErrorInvalidFunction, "pipe");
    const pid_t pid = fork();
    if (pid < 0) return Status(kErrorInvalidFunction, "fork");
    if (pid == 0) {
      close(out[0]);
      std::string failed;
      std::string first;
      for (int i = 0; i < keys; ++i) {
        const std::string key = "w" + std::to_string(w) + "_" + std::to_string(i);
        const Status st = IniWriteString(ini, "Servico", key, "v");
        if (st.ok()) continue;
        failed += key + " ";
        if (first.empty()) first = st.message();
      }
      const std::string report = failed.empty() ? "" : failed + "\n" + first + "\n";
      if (!report.empty() && ::write(out[1], report.data(), report.size()) < 0) _exit(3);
      _exit(0);
    }
    close(out[1]);
    writers.emplace_back(pid, out[0]);
  }
  std::string failed;
  bool all_ended = true;
  for (const auto& [pid, fd] : writers) {
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) failed.append(buf, n);
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    all_ended &= WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!all_ended) return Status(kErrorInvalidFunction, "a writer process failed");
  return failed.empty() ? Status::Ok() : Status(kErrorInvalidFunction, failed);
}

// Another account that takes the lock's shared name, holds it a moment and removes it, again and
// again, in a sticky folder open to all: writers of one account in two processes still exclude
// each other however it comes and goes. No key is lost, and no write is reported made that is
// not in the file.
TEST(IniWriteLock, AForeignLockThatComesAndGoesLosesNoWrite) {
  std::string why;
  const std::optional<passwd> account = TestAccount(&why);
  if (!account) GTEST_SKIP() << why;
  ASSERT_NE(getpwnam("nobody"), nullptr);
  constexpr int kProcesses = 2;
  constexpr int kKeys = 300;
  for (const Writer& writer : RootAndNobody()) {
    SCOPED_TRACE(writer.who);
    pavrix_testing::ReachableTempDir dir;
    if (!dir.ok()) GTEST_SKIP() << dir.why();
    const std::string ini = StickyFolderWithIni(dir, writer);
    const std::string shared = dir.File("shared");
    const std::string lock = shared + "/.PavrixSr.INI.lock";

    // The other account's cycles: create (0600), flock, 2 ms, remove, let go; it says when its
    // first is done, and how many it made once its input ends.
    int to_cycler[2];
    int from_cycler[2];
    ASSERT_EQ(pipe(to_cycler), 0);
    ASSERT_EQ(pipe(from_cycler), 0);
    const pid_t cycler = fork();
    ASSERT_GE(cycler, 0);
    if (cycler == 0) {
      close(to_cycler[1]);
      close(from_cycler[0]);
      if (setgroups(0, nullptr) != 0 || setgid(account->pw_gid) != 0 ||
          setuid(account->pw_uid) != 0)
        _exit(2);
      long cycles = 0;
      for (;;) {
        pollfd stop{to_cycler[0], POLLIN, 0};
        if (poll(&stop, 1, 0) != 0) break;
        const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) continue;  // a writer's lock stands there
        if (flock(fd, LOCK_EX) == 0) {
          const timespec moment{0, 2'000'000};
          nanosleep(&moment, nullptr);
          unlink(lock.c_str());
          if (++cycles == 1 && ::write(from_cycler[1], "1", 1) != 1) _exit(3);
        }
        close(fd);
      }
      const std::string said = std::to_string(cycles);
      if (::write(from_cycler[1], said.data(), said.size()) < 0) _exit(3);
      _exit(0);
    }
    close(to_cycler[0]);
    close(from_cycler[1]);
    char first = 0;
    ASSERT_EQ(read(from_cycler[0], &first, 1), 1) << "the other account's first cycle";

    const Status st = WriteAs(writer.uid, writer.gid,
                              [&] { return WriteKeysFromProcesses(ini, kProcesses, kKeys); });
    close(to_cycler[1]);
    std::string cycles;
    char buf[32];
    for (ssize_t n; (n = read(from_cycler[0], buf, sizeof buf)) > 0;) cycles.append(buf, n);
    close(from_cycler[0]);
    int status = 0;
    waitpid(cycler, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(std::stol(cycles), 1) << "the other account's lock came and went meanwhile";

    const std::string failed = st.ok() ? "" : st.message();
    std::vector<std::string> lost;
    for (int w = 0; w < kProcesses; ++w) {
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = "w" + std::to_string(w) + "_" + std::to_string(i);
        if (failed.find(key + " ") == std::string::npos && !IniFind(ini, "Servico", key))
          lost.push_back(key);
      }
    }
    EXPECT_EQ(lost, std::vector<std::string>{}) << "writes reported made but lost";
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(IniKeyNames(ini, "Servico").size(), 1u + kProcesses * kKeys) << "no key lost";
  }
}

// A symbolic link at the ini's own name is followed when root or the writer owns it, never when
// another account does: the write is refused, naming the link, and its target stays as it was.
TEST(IniWrite, NeverThroughAnotherAccountsLink) {
  std::string why;
  const std::optional<passwd> account = TestAccount(&why);
  if (!account) GTEST_SKIP() << why;
  struct Case {
    const char* whose;
    std::optional<uid_t> owner;  // of the link; nullopt: the test account plants it
    bool followed;
  };
  const Case cases[] = {
      {"another account's link", std::nullopt, false},
      {"root's link", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.whose);
    pavrix_testing::ReachableTempDir dir;
    if (!dir.ok()) GTEST_SKIP() << dir.why();
    const std::string open_folder = dir.File("open");  // not sticky: others may plant and remove
    ASSERT_EQ(mkdir(open_folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open_folder.c_str(), 0777), 0);
    const std::string secret_folder = dir.File("root-only");
    ASSERT_EQ(mkdir(secret_folder.c_str(), 0700), 0);
    const std::string secret = secret_folder + "/secret";
    WriteFileBytes(secret, "[Original]\nx=1\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::string ini = open_folder + "/PavrixMt.INI";
    if (c.owner) {
      ASSERT_EQ(symlink(secret.c_str(), ini.c_str()), 0);
      ASSERT_EQ(lchown(ini.c_str(), *c.owner, static_cast<gid_t>(-1)), 0);
    } else {
      ASSERT_TRUE(RunAsTestAccount("ln -s " + secret + " " + ini));
    }

    const Status st = IniWriteString(ini, "JanelaMonitor", "Handle", "4242");
    struct stat link {};
    ASSERT_EQ(lstat(ini.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link stays";
    if (c.followed) {
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(IniFind(secret, "JanelaMonitor", "Handle"), "4242");
    } else {
      EXPECT_EQ(st.code(), kErrorAccessDenied) << st.message();
      EXPECT_NE(st.message().find(ini + " is a symbolic link of another account"),
                std::string::npos)
          << st.message();
      EXPECT_EQ(ReadFileBytes(secret), "[Original]\nx=1\n");
    }
    EXPECT_EQ(IniDeleteKey(ini, "JanelaMonitor", "Handle").ok(), c.followed);
  }
}

// A missing ini gives its defaults; one that is there but cannot be read (another account's of
// mode 0600, read as nobody; a folder in its place) is an error that names the file and why.
TEST(IniRead, AnIniThatCannotBeReadIsAnErrorNamingIt) {
  pavrix_testing::ReachableTempDir dir;
  if (!dir.ok()) GTEST_SKIP() << dir.why();
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  EXPECT_TRUE(IniCheckReadable(dir.File("missing.ini")).ok());
  const std::string folder = dir.File("folder.ini");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const Status st = IniCheckReadable(folder);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "read " + folder + ": Is a directory");

  if (geteuid() != 0) GTEST_SKIP() << "needs root, to read as nobody";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string ini = dir.File("PavrixMt.INI");
  WriteFileBytes(ini, "[TCPMonitor]\r\nPortaTcp=7777\r\n");
  ASSERT_EQ(chmod(ini.c_str(), 0600), 0);
  const Status as_nobody =
      WriteAs(nobody->pw_uid, nobody->pw_gid, [&] { return IniCheckReadable(ini); });
  EXPECT_EQ(as_nobody.code(), kErrorAccessDenied);
  EXPECT_EQ(as_nobody.message(), "read " + ini + ": Permission denied");
  EXPECT_TRUE(WriteAs(nobody->pw_uid, nobody->pw_gid, [&] {
                return IniCheckReadable(dir.File("missing.ini"));
              }).ok());
}

// A folder "server" of the account nobody, as a server's account has its own; "" when not made.
std::string NobodysFolder(const pavrix_testing::ReachableTempDir& dir) {
  const std::string server = dir.File("server");
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr || mkdir(server.c_str(), 0755) != 0 ||
      chown(server.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
    return "";
  return server;
}

// What a server's account leaves at its ini's name, in its own folder, as root reads it: a FIFO,
// a link to an endless device or an 8 GB sparse file. None blocks or is read past the bound;
// each is an error naming the ini and why, and its keys read as missing.
TEST(IniRead, AnIniAnotherAccountReplacedIsNeitherWaitedOnNorReadWhole) {
  const std::string why = pavrix_testing::WhyNoOtherAccount();
  if (!why.empty()) GTEST_SKIP() << why;
  struct Plant {
    const char* what;
    const char* command;  // as the account, in its folder; INI is the ini's name
    const char* why;
  };
  const Plant plants[] = {
      {"a FIFO", "mkfifo -m 644 \"$INI\"", "not a regular file"},
      {"a link to /dev/zero", "ln -s /dev/zero \"$INI\"", "a link in a folder"},
      {"an 8 GB sparse file", "truncate -s 8G \"$INI\"", "larger than 16777216 bytes"},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    pavrix_testing::ReachableTempDir dir;
    if (!dir.ok()) GTEST_SKIP() << dir.why();
    const std::string server = NobodysFolder(dir);
    ASSERT_FALSE(server.empty());
    const std::string ini = server + "/PavrixSr.INI";
    const std::string command = "INI=" + ini + "; " + plant.command;
    ASSERT_EQ(pavrix_testing::RunAsAccount(
                  "nobody", [&](std::string*) { return std::system(command.c_str()); })
                  .exit_code,
              0);
    const Status st = IniCheckReadable(ini);
    EXPECT_FALSE(st.ok());
    EXPECT_TRUE(st.message().starts_with("read " + ini + ": ")) << st.message();
    EXPECT_NE(st.message().find(plant.why), std::string::npos) << st.message();
    EXPECT_EQ(IniFind(ini, "Servico", "ServiceName"), std::nullopt);
    EXPECT_EQ(IniReadString(ini, "Servico", "ServiceName", "padrão"), "padrão");
  }
}

// The account's own ini in its own folder reads as ever; so does a link root put in a folder
// only root may write, by the administrator's choice.
TEST(IniRead, TheAccountsOwnIniAndRootsLinksAreRead) {
  const std::string why = pavrix_testing::WhyNoOtherAccount();
  if (!why.empty()) GTEST_SKIP() << why;
  pavrix_testing::ReachableTempDir dir;
  if (!dir.ok()) GTEST_SKIP() << dir.why();
  const std::string server = NobodysFolder(dir);
  ASSERT_FALSE(server.empty());
  const std::string ini = server + "/PavrixSr.INI";
  ASSERT_EQ(pavrix_testing::RunAsAccount(
                "nobody",
                [&](std::string*) {
                  return IniWriteString(ini, "Servico", "ServiceName", "SrvConta").ok() ? 0 : 1;
                })
                .exit_code,
            0);
  EXPECT_EQ(IniFind(ini, "Servico", "ServiceName"), "SrvConta");
  const std::string mine = dir.File("mine");
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(symlink(ini.c_str(), (mine + "/PavrixSr.INI").c_str()), 0);
  EXPECT_EQ(IniFind(mine + "/PavrixSr.INI", "Servico", "ServiceName"), "SrvConta");
}

}  // namespace
}  // namespace platform
