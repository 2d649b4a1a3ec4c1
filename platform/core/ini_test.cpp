/*
 * Tests the INI functions against real files in a temporary folder. Lookups are checked to be
 * case-blind, to trim values and to take only the first matching section and key; a value can be
 * cut at a character count. Writes are checked to change only the affected line, to keep a file's
 * encoding and mode, to add missing keys, sections and files, and to refuse text that would change
 * the file's structure. Two forked processes and a folder lock held elsewhere check that
 * concurrent writes lose nothing and that a stuck lock only delays a write.
 */
#include "platform/core/ini.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/testing/testing.h"

namespace platform {
namespace {

using pavrix_testing::ReadFileBytes;
using pavrix_testing::TempDir;
using pavrix_testing::WriteFileBytes;

// CRLF sample with a comment, a padded value, an indented empty key, a line without '=', a
// repeated key, a commented key and a second [Servico] section that lookups must ignore.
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
  // Each case names a section and key as written in the lookup and the value expected, with
  // "<def>" standing for the default being returned.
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
  // A file that does not exist reads as if every key were missing, so the default comes back.
  EXPECT_EQ(IniReadString(dir.File("none.ini"), "a", "b", "d"), "d");
  // IniFind tells a missing key (nullopt) apart from a key present with an empty value, which
  // IniReadString cannot.
  EXPECT_FALSE(IniFind(f, "Servico", "Missing").has_value());
  EXPECT_EQ(IniFind(f, "Servico", "Vazio"), std::optional<std::string>(""));
}

TEST(IniRead, CutAtLengthCountsCharacters) {
  TempDir dir;
  std::string f = dir.File("a.ini");
  // The file has LF-only lines; k's value is 600 bytes and j's value starts with two non-ASCII
  // single bytes followed by "abc".
  WriteFileBytes(f, "[s]\nk=" + std::string(600, 'x') +
                        "\nj=\xE7\xE3"
                        "abc\n");
  // A limit of 511 keeps the first 511 of the 600 characters.
  EXPECT_EQ(IniReadString(f, "s", "k", "", 511).size(), 511u);
  // A limit of 2 yields the two accented characters and drops "abc", so the cut counts characters
  // after conversion from 1252, not bytes of the file.
  EXPECT_EQ(IniReadString(f, "s", "j", "", 2), "çã") << "LF-only lines and 1252 text";
}

TEST(IniWrite, UpdatesInPlaceAndKeepsEveryOtherLine) {
  TempDir dir;
  std::string f = dir.File("PavrixSr.INI");
  WriteFileBytes(f, kSample);
  ASSERT_TRUE(IniWriteString(f, "expurgo", "ativo", "NÃO").ok());
  std::string want = kSample;
  // Only the matched line changes: it takes the key spelling of the call, and the value's accented
  // letter is stored as a single 1252 byte.
  want.replace(want.find("Ativo=SIM"), 9, "ativo=N\xC3O");
  EXPECT_EQ(ReadFileBytes(f), want) << "1252 file stays 1252, byte for byte";
  EXPECT_EQ(IniReadString(f, "Expurgo", "Ativo", ""), "NÃO");
}

TEST(IniWrite, AppendsKeyAndSection) {
  TempDir dir;
  std::string f = dir.File("x.ini");
  WriteFileBytes(f, "[A]\nk1=1\n\n[B]\nz=9\n");
  // The new key goes right after A's last key, before the blank line that separates A from B.
  ASSERT_TRUE(IniWriteString(f, "A", "k2", "2").ok());
  // Section C does not exist, so it is appended after a blank line; every line of the rewritten
  // file ends in CRLF, including those that had LF only.
  ASSERT_TRUE(IniWriteString(f, "C", "k3", "3").ok());
  EXPECT_EQ(ReadFileBytes(f), "[A]\r\nk1=1\r\nk2=2\r\n\r\n[B]\r\nz=9\r\n\r\n[C]\r\nk3=3\r\n");
}

TEST(IniWrite, CreatesMissingFileButNotFolder) {
  TempDir dir;
  std::string f = dir.File("new.ini");
  ASSERT_TRUE(IniWriteString(f, "JanelaMonitor", "Encerrar", "SIM").ok());
  EXPECT_EQ(ReadFileBytes(f), "[JanelaMonitor]\r\nEncerrar=SIM\r\n");
  // The file may be created but its folder may not: a missing folder is reported as
  // kErrorPathNotFound.
  Status st = IniWriteString(dir.File("no/such/x.ini"), "a", "b", "c");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.code(), kErrorPathNotFound);
  EXPECT_NE(st.message().find("no/such/x.ini"), std::string::npos) << st.message();
}

TEST(IniWrite, SeveralKeysAtOnceGiveTheBytesOfOneWriteAfterAnother) {
  // The third entry names the first section in another case and overrides the first entry's value
  // with one that has spaces and accents, so the batch must apply entries in order just as
  // separate calls would.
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
  // Every starting file gets three copies: written key by key, written as one batch, and written
  // as one batch with kAtomic; all must end with the same bytes.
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
  // The second entry's value holds a line break and a section header; the whole batch is refused,
  // so the valid first entry is not written either.
  const Status st = IniWriteStrings(f, {{"A", "k", "2"}, {"A", "j", "x\r\n[B]"}});
  EXPECT_EQ(st.code(), kErrorInvalidParameter);
  EXPECT_EQ(ReadFileBytes(f), "[A]\r\nk=1\r\n");
  // An empty key is refused as well, and a refused batch leaves no new file behind.
  EXPECT_FALSE(IniWriteStrings(dir.File("new.ini"), {{"A", "", "1"}}).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.File("new.ini")));
}

TEST(IniWrite, NewFileIn1252AndUtf8FileKeptUtf8) {
  TempDir dir;
  std::string f = dir.File("n.ini");
  // A new file is written in 1252, so the accented letter becomes one byte.
  ASSERT_TRUE(IniWriteString(f, "Expurgo", "Programado", "NÃO").ok());
  EXPECT_EQ(ReadFileBytes(f), "[Expurgo]\r\nProgramado=N\xC3O\r\n");

  std::string u = dir.File("u.ini");
  WriteFileBytes(u, "[Opcoes]\nNome=Configuração\n");
  // The file already holds UTF-8 text, so the new value is stored in UTF-8 too, and the old LF
  // line ends become CRLF.
  ASSERT_TRUE(IniWriteString(u, "Opcoes", "Outro", "ação").ok());
  EXPECT_EQ(ReadFileBytes(u), "[Opcoes]\r\nNome=Configuração\r\nOutro=ação\r\n");

  std::string b = dir.File("b.ini");
  WriteFileBytes(b, "\xEF\xBB\xBF[s]\nk=v\n");
  // A leading UTF-8 byte-order mark survives the rewrite.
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
    // Each case gets its own file named after the case; the "new file" case leaves it absent.
    const std::string f = dir.File(std::string(c.name) + ".ini");
    if (!c.before.empty()) WriteFileBytes(f, c.before);
    // A's value is read before the write so that, whatever encoding the writer picks, both the
    // written key and A must read back unchanged.
    const std::string other = IniReadString(f, "S", "A", "<none>");
    ASSERT_TRUE(IniWriteString(f, "S", c.key, c.value).ok());
    EXPECT_EQ(IniReadString(f, "S", c.key, ""), c.value);
    EXPECT_EQ(IniReadString(f, "S", "A", "<none>"), other);
  }
  // Bytes that cannot be UTF-8 stay 1252.
  const std::string f = dir.File("plain.ini");
  // A value whose bytes cannot be read as UTF-8 is stored as its single 1252 byte.
  ASSERT_TRUE(IniWriteString(f, "S", "K", "é").ok());
  EXPECT_EQ(ReadFileBytes(f), "[S]\r\nK=\xE9\r\n");
}

TEST(IniWrite, DeleteKeyAndSection) {
  TempDir dir;
  std::string f = dir.File("d.ini");
  WriteFileBytes(f, "[A]\r\nk=1\r\nj=2\r\n[B]\r\nx=1\r\n[C]\r\ny=2\r\n");
  // Section and key match without regard to case, and deleting k leaves j in place.
  ASSERT_TRUE(IniDeleteKey(f, "a", "K").ok());
  // Deleting a section removes its header and every key line under it, up to the next header.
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
  // Each refused write leaves no file behind, which the stat below checks.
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
  // The file is set to 0640 so that the rewrite can be shown to keep a mode that differs from the
  // default.
  chmod(f.c_str(), 0640);
  ASSERT_TRUE(IniWriteString(f, "s", "k", "2").ok());
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  if (geteuid() != 0) {  // root writes anywhere
    // The folder loses its write permission while the file keeps it, so the write fails because of
    // the folder alone.
    chmod(dir.path().c_str(), 0500);
    Status s = IniWriteString(f, "s", "k", "3");
    chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(s.code(), kErrorAccessDenied);
    // The refused write leaves the earlier value 2 in place.
    EXPECT_EQ(IniReadString(f, "s", "k", ""), "2") << "nothing half-written";
  }
}

TEST(IniWrite, NewFileTakesTheUmaskWithoutChangingIt) {
  TempDir dir;
  // With umask 027 a file created with 0666 gets 0666 & ~027 = 0640; the value umask(old) returns
  // must still be 027, so the write did not change it.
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
  // Parent and child each add 40 keys with names prefixed by who wrote them, so no two writes
  // share a key.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  const char* who = pid == 0 ? "child" : "parent";
  bool all_ok = true;
  for (int i = 0; i < kKeys; ++i) {
    all_ok &= IniWriteString(f, "Expurgo", std::string(who) + std::to_string(i), "v").ok();
  }
  // _exit ends the child without destructors, atexit handlers or the test framework's own exit
  // handling.
  if (pid == 0) _exit(all_ok ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(all_ok);
  // The one key already in the file plus 2 × 40 new keys gives 81; a lost update would leave
  // fewer.
  EXPECT_EQ(IniKeyNames(f, "Expurgo").size(), 1u + 2 * kKeys);
}

// The folder lock is open to anyone who may read the folder; a lock another account never
// releases delays a write by the bound, never stops it.
TEST(IniWrite, ALockNeverReleasedDelaysButDoesNotStopAWrite) {
  TempDir dir;
  const std::string f = dir.File("held.ini");
  WriteFileBytes(f, "[Servico]\r\nAtivo=SIM\r\n");
  // This descriptor of the folder takes the folder lock itself and keeps it for the whole write.
  const int held = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  // The wait for the folder lock is bounded at 50 ms, so the write must go ahead once that time
  // has passed.
  SetIniFolderLockWait(std::chrono::milliseconds(50));
  const Status st = IniWriteString(f, "Servico", "Ativo", "NAO");
  // The bound and the lock are restored before the assertions, because a failing ASSERT returns at
  // once and would leave both in place for later tests.
  SetIniFolderLockWait(std::chrono::milliseconds(10000));
  close(held);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(IniFind(f, "Servico", "Ativo"), "NAO");
}

TEST(IniNames, SectionsAndKeysInFileOrder) {
  TempDir dir;
  std::string f = dir.File("n.ini");
  WriteFileBytes(f, kSample);
  // Names keep their file spelling and order, and the repeated section is listed twice.
  EXPECT_EQ(IniSectionNames(f), (std::vector<std::string>{"Servico", "expurgo", "Servico"}));
  // Key names come only from the first matching section, so Outro is absent and the line without
  // '=' is not a key.
  EXPECT_EQ(IniKeyNames(f, "servico"),
            (std::vector<std::string>{"ServiceName", "Vazio", "ServiceName"}));
}

TEST(FixedNames, FoundWithoutRegardToCase) {
  TempDir dir;
  WriteFileBytes(dir.File("PAVRIXSR.INI"), "");
  // The file exists only in upper case, and the lookup returns that real spelling.
  EXPECT_EQ(ResolveFixedName(dir.path(), "PavrixSr.INI"), dir.File("PAVRIXSR.INI"));
  // No file matches, so the given spelling is returned; the trailing slash on the folder does not
  // double the separator.
  EXPECT_EQ(ResolveFixedName(dir.path() + "/", "PavrixMt.INI"), dir.File("PavrixMt.INI"));
}

}  // namespace
}  // namespace platform
