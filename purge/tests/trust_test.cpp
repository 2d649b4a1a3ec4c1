// A purge run as root on a data folder and a log folder that another account owns: what that
// account plants there (links into a root-only folder, FIFOs, endless link files, a folder
// swapped for a link while the run goes) reaches nothing outside them.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/ini.h"
#include "platform/os/locale_format.h"
#include "purge/excluded_area.h"
#include "purge/excluded_purge.h"
#include "purge/file_purge.h"
#include "purge/tests/purge_fixture.h"

namespace purge::testing {
namespace {

namespace fs = std::filesystem;
using platform::db::Value;

// What a folder holds, names and bytes, to tell that nothing in it changed.
std::string Snapshot(const std::string& folder) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    out += e.path().string() + "|";
    if (fs::is_regular_file(fs::symlink_status(e.path()))) out += ReadAll(e.path().string());
    out += "\n";
  }
  return out;
}

// The data folder and a log folder in a place the account nobody reaches, both its own; a
// root-only 0700 folder beside them holds root's files.
class TrustTest : public PurgeTest {
 protected:
  void SetUp() override {
    PurgeTest::SetUp();
    const std::string why = pavrix_testing::WhyNoOtherAccount();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!reach_.ok()) GTEST_SKIP() << reach_.why();
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    data_dir_ = reach_.File("dados");
    logs_ = reach_.File("logs");
    secret_ = reach_.File("secreto");
    for (const std::string& f : {data_dir_, logs_}) {
      ASSERT_EQ(mkdir(f.c_str(), 0755), 0);
      ASSERT_EQ(chown(f.c_str(), uid_, gid_), 0);
    }
    ASSERT_EQ(mkdir(secret_.c_str(), 0700), 0);
    Ini("ARQUIVOS", "Caminho", data_dir_);
    Ini("Expurgo", "Individual", "Sim");
    Ini("Expurgo", "DeleteNoDataSet", "Sim");
  }

  // Runs fn as the account; 0 expected.
  void AsAccount(const std::function<int()>& fn) {
    const pavrix_testing::AccountRun run =
        pavrix_testing::RunAsAccount("nobody", [&](std::string*) { return fn(); });
    ASSERT_EQ(run.exit_code, 0) << run.text;
  }
  void Secret(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(secret_ + "/" + rel).parent_path());
    std::ofstream(secret_ + "/" + rel, std::ios::binary) << bytes;
  }
  void RunPurge() {
    LoadSettings();
    ASSERT_TRUE(edb_->AbreBanco("teste"));
    ASSERT_TRUE(edb_->TestTables(0));
    FilePurge(Env()).p_ExpurgoAutomaticoArquivos("CARQUIVO", "CUSRARQU");
    ExcludedPurge(Env()).p_ExclusaoAutomaticaConexoesArqExpurgados();
  }
  // Makes the folders of path, as the account (in its child) or as root.
  static int MakeFolders(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    return ec ? 1 : 0;
  }
  std::string ErrorText() {
    std::string all;
    for (const std::string& l : ErrorLines()) all += l + "\n";
    return all;
  }

  pavrix_testing::ReachableTempDir reach_;
  std::string logs_, secret_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Setups that sites use every day, purged as any other: a hard-link snapshot of the data folder
// beside it (a second name of each data file), a set-group-id folder that the account shares with
// a group (a member's file), and a folder of root's that an ACL entry lets the account write (its
// files the account's). Each data file reaches the excluded area with its owner, nothing is
// refused, and the rows are done.
TEST_F(TrustTest, TheSafeSetupsOfSitesArePurged) {
  constexpr gid_t kShared = 54320;
  constexpr uid_t kMember = 54322;
  Ini("LOGS", "LogEventos", "NAO");
  AddRule(1, "CTX", 10);
  const std::string snapshot = reach_.File("dados.0");
  ASSERT_EQ(mkdir(snapshot.c_str(), 0755), 0);
  ASSERT_EQ(chown(snapshot.c_str(), uid_, gid_), 0);
  const std::string shared = data_dir_ + "/grupo", roots = data_dir_ + "/raiz";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chown(shared.c_str(), uid_, kShared), 0);
  ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
  ASSERT_EQ(mkdir(roots.c_str(), 0755), 0);
  // user:nobody:rwx, the mask rwx: the mode shows 0775 and the group stays root's.
  std::string acl("\x02\x00\x00\x00", 4);
  auto entry = [&acl](unsigned tag, unsigned perm, unsigned id) {
    for (unsigned v : {tag, perm}) acl += {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
    for (int i = 0; i < 4; ++i) acl += static_cast<char>((id >> (8 * i)) & 0xff);
  };
  entry(0x01, 7, ~0u);
  entry(0x02, 7, uid_);
  entry(0x04, 5, ~0u);
  entry(0x10, 7, ~0u);
  entry(0x20, 5, ~0u);
  ASSERT_EQ(setxattr(roots.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);

  const struct {
    std::string name;  // under the data folder
    uid_t owner;
    gid_t group;
  } files[] = {
      {"f1.dat", uid_, gid_}, {"grupo/f2.dat", kMember, kShared}, {"raiz/f3.dat", uid_, gid_}};
  int isn = 0;
  for (const auto& f : files) {
    AddFile(++isn, "CTX", f.name, 30);
    ASSERT_EQ(chown((data_dir_ + "/" + f.name).c_str(), f.owner, f.group), 0);
  }
  const std::string d = data_dir_, snap = snapshot;
  AsAccount([&] { return link((d + "/f1.dat").c_str(), (snap + "/f1.dat").c_str()); });

  RunPurge();
  EXPECT_EQ(ErrorText(), "");
  EXPECT_EQ(Count("CARQUIVO"), 0);
  EXPECT_EQ(ReadAll(snapshot + "/f1.dat"), "conteudo 1");
  isn = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    ++isn;
    EXPECT_FALSE(fs::exists(data_dir_ + "/" + f.name));
    bool moved = false;
    for (const auto& e : fs::recursive_directory_iterator(data_dir_ + "/EXCLUIDOS")) {
      if (!fs::is_regular_file(fs::symlink_status(e.path())) ||
          ReadAll(e.path().string()) != "conteudo " + std::to_string(isn))
        continue;
      struct stat st {};
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, f.owner);
      EXPECT_EQ(st.st_gid, f.group);
      moved = true;
    }
    EXPECT_TRUE(moved);
  }
}

// The account puts a link at EXCLUIDOS, or at a dated folder under it, into root's folder, which
// holds what a run would touch there: the placeholder and link file of a shared data file, a
// stale link file, a leftover temporary and an excluded file past its grace.
TEST_F(TrustTest, ALinkAtTheExcludedAreaOrADatedFolderIsRefusedAndNothingOutsideChanges) {
  const std::string entered = ExcludedDateFolder(clock_->Now() - 30);   // "yyyy\mm\dd\"
  const std::string excluded = ExcludedDateFolder(clock_->Now() - 40);  // of the excluded row
  auto native = [](std::string s) {
    for (char& c : s) c = c == '\\' ? '/' : c;
    return s;
  };
  const std::string year = native(entered).substr(0, 4);
  const struct {
    const char* name;
    std::string link_at;  // under the data folder
    std::string target;   // in root's folder, which holds files at their names under EXCLUIDOS
  } cases[] = {
      {"EXCLUIDOS", "EXCLUIDOS", secret_},
      {"the year folder", "EXCLUIDOS/" + year, secret_ + "/" + year},
  };
  std::int64_t isn = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir_);
    fs::remove_all(secret_);
    ASSERT_EQ(mkdir(data_dir_.c_str(), 0755), 0);
    ASSERT_EQ(chown(data_dir_.c_str(), uid_, gid_), 0);
    ASSERT_EQ(mkdir(secret_.c_str(), 0700), 0);
    for (const char* table : {"CARQUIVO", "CARQEXCL", "CEXPURGO", "CCONTEXT"})
      Exec(std::string("delete from ") + table);
    Ini("Expurgo", CutOffKey("Dados", "CTX"), "0");
    Ini("Expurgo", CutOffKey("Registros", "CTX"), "0");
    AddContext(1, "CTX", 30, 2, 5);
    AddRule(1, "CTX", 10);
    const std::int64_t moved = isn++, shared1 = isn++, shared2 = isn++, old = isn++;
    AddFile(moved, "CTX", "a\\f1.dat", 30);
    AddFile(shared1, "CTX", "comum.dat", 30);
    AddFile(shared2, "CTX", "comum.dat", 1, "1", false);
    Exec(
        "insert into CARQEXCL (ISN, CONTEXTO, ARX_DATAENTRADA, ARX_DATAEXCLUSAO, "
        "ARX_TAMCOMPACTADO) values (:I, 'CTX', :E, :X, 10)",
        {{"I", Value(static_cast<long long>(old))},
         {"E", Value::DateTime(clock_->Now() - 40)},
         {"X", Value::DateTime(clock_->Now() - 10)}});
    // Root's files at the names the run would use, behind the link.
    auto in_secret = [&](const std::string& excl_rel) { return native(excl_rel); };
    Secret(in_secret(entered + Hex8(shared1) + ".dat"), "root placeholder");
    Secret(in_secret(entered + "comum.dat.00001234.LK1"), "[LinkArquivo]\r\nCaminho=*\r\n");
    Secret(in_secret(entered + "velho.dat.00000001.LK1"),
           "[LinkArquivo]\r\nCaminho=EXCLUIDOS\\nada.dat\r\n");
    Secret(in_secret(entered + ".x.dat.1.2.3.tmp"), "root temporary");
    Secret(in_secret(excluded + Hex8(old) + ".dat"), "root excluded file");
    if (c.link_at != "EXCLUIDOS") {
      AsAccount([&] { return mkdir((data_dir_ + "/EXCLUIDOS").c_str(), 0755); });
    }
    const std::string link = data_dir_ + "/" + c.link_at;
    AsAccount([&] { return symlink(c.target.c_str(), link.c_str()); });
    const std::string before = Snapshot(secret_);
    const std::string f1 = ReadAll(data_dir_ + "/a/f1.dat");

    RunPurge();

    EXPECT_EQ(Snapshot(secret_), before);
    EXPECT_NE(ErrorText().find(link), std::string::npos) << ErrorText();
    // The data file stays where it was (nowhere else it may go).
    EXPECT_EQ(ReadAll(data_dir_ + "/a/f1.dat"), f1);
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// While root purges 150 marked files of the folder "a", the account swaps "a" for a link into
// root's folder, which holds files of the same names, and back, again and again.
TEST_F(TrustTest, AFolderSwappedForALinkDuringTheRunMovesNoneOfRootsFiles) {
  Ini("LOGS", "LogEventos", "NAO");
  AddRule(1, "CTX", 10);
  ASSERT_EQ(mkdir((data_dir_ + "/a").c_str(), 0755), 0);
  ASSERT_EQ(chown((data_dir_ + "/a").c_str(), uid_, gid_), 0);
  for (int i = 1; i <= 150; ++i) {
    const std::string name = "f" + std::to_string(i) + ".dat";
    AddFile(i, "CTX", "a\\" + name, 30);
    Secret("a/" + name, "root's " + name);
  }
  const std::string before = Snapshot(secret_);
  const std::string stop = data_dir_ + "/pare";
  const std::string a = data_dir_ + "/a", real = data_dir_ + "/a.real", to = secret_ + "/a";
  const std::string started = data_dir_ + "/comecou";
  std::atomic<int> swaps{-1};
  std::atomic<bool> ended{false};
  std::thread account([&] {
    const pavrix_testing::AccountRun run =
        pavrix_testing::RunAsAccount("nobody", [&](std::string*) {
          const int fd = open(started.c_str(), O_CREAT | O_WRONLY, 0644);
          if (fd < 0) return 4;
          close(fd);
          int n = 0;
          // Bounded, and ended by root's stop file once the run is over.
          for (; n < 2000000 && access(stop.c_str(), F_OK) != 0; ++n) {
            if (rename(a.c_str(), real.c_str()) != 0 || symlink(to.c_str(), a.c_str()) != 0)
              return 1;
            if (unlink(a.c_str()) != 0 || rename(real.c_str(), a.c_str()) != 0) return 2;
          }
          return n > 0 ? 0 : 3;
        });
    swaps = run.exit_code;
    ended = true;
  });
  // The purge starts once the account's loop does (and no fork happens while it runs).
  while (access(started.c_str(), F_OK) != 0 && !ended) std::this_thread::yield();
  RunPurge();
  std::ofstream(stop) << "";
  account.join();
  EXPECT_EQ(swaps.load(), 0);

  EXPECT_EQ(Snapshot(secret_), before);
  // Every data file still in "a" or in the real excluded area, root's in neither.
  int found = 0;
  for (const auto& e : fs::recursive_directory_iterator(data_dir_)) {
    if (!fs::is_regular_file(fs::symlink_status(e.path()))) continue;
    const std::string bytes = ReadAll(e.path().string());
    EXPECT_EQ(bytes.find("root's"), std::string::npos) << e.path();
    if (bytes.rfind("conteudo ", 0) == 0) ++found;
  }
  EXPECT_EQ(found, 150);
}

// Links at either log, or at the day folder above them, into root's folder, and a FIFO at either
// name: nothing reaches root's folder or the FIFO, the write returns, and the log that cannot be
// written is said on standard error, in the other log and in the event log.
TEST_F(TrustTest, APlantInTheLogFolderIsNotFollowedAndItsFailureIsSaid) {
  const std::string day = platform::FormatDateTime("yyyy/mm/dd", clock_->Now());
  const struct {
    const char* name;
    const char* failing;  // the log that cannot take lines
    const char* other;
    std::function<int(const std::string& logs, const std::string& secret)> plant;
  } cases[] = {
      {"a link at the events log", "Eventos_Expurgo.log", "Erros_Expurgo.log",
       [&](const std::string& l, const std::string& s) {
         return symlink((s + "/raiz.log").c_str(),
                        (l + "/" + day + "/Eventos_Expurgo.log").c_str());
       }},
      {"a link at the errors log", "Erros_Expurgo.log", "Eventos_Expurgo.log",
       [&](const std::string& l, const std::string& s) {
         return symlink((s + "/raiz.log").c_str(), (l + "/" + day + "/Erros_Expurgo.log").c_str());
       }},
      {"a FIFO at the events log", "Eventos_Expurgo.log", "Erros_Expurgo.log",
       [&](const std::string& l, const std::string&) {
         return mkfifo((l + "/" + day + "/Eventos_Expurgo.log").c_str(), 0666);
       }},
      {"a FIFO at the errors log", "Erros_Expurgo.log", "Eventos_Expurgo.log",
       [&](const std::string& l, const std::string&) {
         return mkfifo((l + "/" + day + "/Erros_Expurgo.log").c_str(), 0666);
       }},
  };
  const char* events_log = std::getenv("PAVRIX_EVENTLOG_FILE");
  ASSERT_NE(events_log, nullptr);
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logs = logs_ + "/" + std::to_string(++index);
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    ASSERT_EQ(chown(logs.c_str(), uid_, gid_), 0);
    const std::string s = secret_;
    AsAccount([&] { return MakeFolders(logs + "/" + day) | c.plant(logs, s); });
    Secret("raiz.log", "root's log\n");
    const std::string before = Snapshot(secret_);
    const std::string fifo = logs + "/" + day + "/" + c.failing;
    // A reader of the FIFO, so that a writer that opened it would not wait, and its bytes show.
    const int reader = fs::is_fifo(fifo) ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    ExecutorLog log;
    log.Configure(true, logs + "/Eventos.log", true, logs + "/Erros.log");
    ::testing::internal::CaptureStderr();
    log.LogEvent(0, "evento");
    log.LogError("erro", "");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Snapshot(secret_), before);
    if (reader >= 0) {
      char b[16];
      EXPECT_LE(read(reader, b, sizeof b), 0) << "a line went into the FIFO";
      close(reader);
    }
    const std::string path = logs + "/" + day + "/" + c.failing;
    EXPECT_NE(err.find("Não gravou o log " + path), std::string::npos) << err;
    EXPECT_NE(ReadAll(logs + "/" + day + "/" + c.other).find("Não gravou o log " + path),
              std::string::npos);
    EXPECT_NE(ReadAll(events_log).find("Não gravou o log " + path), std::string::npos);
  }
  // A link in place of the day folder: no folder nor log made in root's folder.
  const std::string logs = logs_ + "/dia";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  ASSERT_EQ(chown(logs.c_str(), uid_, gid_), 0);
  const std::string year = day.substr(0, 4);
  AsAccount([&] { return symlink(secret_.c_str(), (logs + "/" + year).c_str()); });
  const std::string before = Snapshot(secret_);
  ExecutorLog log;
  log.Configure(true, logs + "/Eventos.log", true, logs + "/Erros.log");
  ::testing::internal::CaptureStderr();
  log.LogEvent(0, "evento");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Snapshot(secret_), before);
  EXPECT_NE(err.find("Não gravou o log " + logs + "/" + day + "/Eventos_Expurgo.log"),
            std::string::npos)
      << err;
  EXPECT_NE(ReadAll(events_log).find(logs + "/" + year), std::string::npos);
}

// An 8 GB sparse link file under EXCLUIDOS is not read: refused, logged, and the run goes on
// (the stale link file beside it goes).
TEST_F(TrustTest, AnEndlessLinkFileIsRefusedAndTheRunGoesOn) {
  AddContext(1, "CTX", 30, 100, 100);
  const std::string folder = data_dir_ + "/EXCLUIDOS/2009/04/07";
  const std::string big = folder + "/grande.dat.00000001.LK1";
  const std::string stale = folder + "/velho.dat.00000001.LK1";
  AsAccount([&] {
    if (MakeFolders(folder) != 0) return 1;
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || ftruncate(fd, 8LL << 30) != 0) return 2;
    close(fd);
    std::ofstream(stale) << "[LinkArquivo]\r\nCaminho=EXCLUIDOS\\nada.dat\r\n";
    return 0;
  });
  LoadSettings();
  ASSERT_TRUE(edb_->AbreBanco("teste"));
  ASSERT_TRUE(edb_->TestTables(0));
  ExcludedPurge(Env()).p_ExclusaoAutomaticaConexoesArqExpurgados();
  EXPECT_TRUE(fs::exists(big));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_NE(ErrorText().find(big), std::string::npos) << ErrorText();
}

}  // namespace
}  // namespace purge::testing
