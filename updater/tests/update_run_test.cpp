// The update run inside the test process: the clock is manual (the backup names depend on it),
// the boxes go to a fake that records them and answers, and failures are injected where a real
// file system cannot be made to fail (the test runs as any user, root included).
#include "updater/update_run.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform/core/clock.h"
#include "platform/core/crash_point.h"
#include "platform/os/dialogs.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/sys_calls.h"
#include "platform/os/system_error.h"
#include "platform/os/system_info.h"
#include "updater/tests/updater_fixture.h"

namespace updater {
namespace {

using pavrix_testing::ReadFileBytes;
using pavrix_testing::ScopedEnv;
using pavrix_testing::WriteFileBytes;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

// Records every box; an OK box is answered OK, any other takes the next scripted answer.
class FakeDialogs : public platform::DialogBackend {
 public:
  // Every box is recorded in the order shown, OK boxes included, so tests can index into it, as
  // with boxes[0] for the opening box.
  std::vector<platform::MessageBoxRequest> boxes;
  // Answers are taken from the front, one per question. A box with only an OK button takes none.
  std::deque<int> answers;
  // The hook runs when a question is shown, before its answer is given. A test can change the
  // world between the question and the answer.
  std::function<void()> on_question;

  int ShowMessageBox(const platform::MessageBoxRequest& box) override {
    boxes.push_back(box);
    // A box whose buttons are only OK is answered at once, without the hook and without using a
    // scripted answer.
    if ((box.style & platform::kMbButtonsMask) == platform::kMbOk) return platform::kIdOk;
    if (on_question) on_question();
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected question: " << box.text;
      // A question with no scripted answer left fails the test but still returns the platform's
      // default for that style, so the run can go on.
      return platform::SafeDefault(box.style);
    }
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::optional<std::string> ShowInputBox(const platform::InputBoxRequest&) override {
    ADD_FAILURE() << "the updater asks for no input";
    return std::nullopt;
  }
  std::string Name() const override { return "fake"; }

  // Returns the texts of the boxes with exactly this caption, in the order they were shown.
  std::vector<std::string> Texts(std::string_view caption) const {
    std::vector<std::string> out;
    for (const auto& b : boxes) {
      if (b.caption == caption) out.push_back(b.text);
    }
    return out;
  }
};

// Beeps during a run are dropped, so none reach the machine running the tests.
void IgnoreBeep(std::uint32_t) {}

class UpdateRunTest : public testing::Test {
 protected:
  // The platform's reaper opens its descriptor at its first detached child; open it before the
  // descriptors are counted.
  static void SetUpTestSuite() {
    platform::SpawnRequest request;
    request.argv = {"/bin/true"};
    // Spawning /bin/true detached and waiting until it is reaped makes the reaper open its
    // descriptor here, before SetUp counts descriptors. Otherwise the first test would see one
    // descriptor more at TearDown.
    ASSERT_EQ(platform::SpawnDetached(request), 0);
    ASSERT_TRUE(updater_test::WaitUntil([] { return platform::PendingDetachedChildren() == 0; }));
  }

  void SetUp() override {
    auto fake = std::make_unique<FakeDialogs>();
    dialogs_ = fake.get();
    // The fake is installed and dialogs_ keeps a plain pointer to it. The platform owns it from
    // here on, and the pointer stays valid until TearDown replaces the backend.
    platform::SetDialogBackend(std::move(fake));
    platform::ResetDialogBackend();
    platform::SetBeepHandler(&IgnoreBeep);
    // The run's clock is fixed at 2024-03-05 14:07:09. The backups below are named
    // Old_05032024140709_..., with day, month, year, hour, minute and second in that order.
    clock_.SetNow(platform::EncodeDateTime({2024, 3, 5, 14, 7, 9, 0}));
    // The count is taken after the fixture's members are built, so only descriptors the run leaves
    // open change it.
    fds_ = pavrix_testing::OpenFdCount();
  }
  void TearDown() override {
    // Every program and script a run started is reaped, and the run left no descriptor open.
    EXPECT_TRUE(updater_test::WaitUntil([] { return platform::PendingDetachedChildren() == 0; }));
    EXPECT_EQ(pavrix_testing::OpenFdCount(), fds_);
    // Each hook a test may have set is cleared, so the next test starts from the real dialogs,
    // beeps, marker copy and script open.
    platform::SetDialogBackend(nullptr);
    platform::SetBeepHandler(nullptr);
    (void)SetMarkerCopyForTesting(nullptr);
    (void)SetScriptOpenForTesting(nullptr);
  }

  // UpdaterMain runs inside the test process, so the fake dialogs, the manual clock and the
  // injected system calls all apply to it.
  int Run(const std::vector<std::string>& args) { return UpdaterMain(args); }
  int Run() { return Run(f_.Args()); }
  // These are the closing boxes that list what was not installed: Atenção boxes whose text begins
  // "Atualização incompleta.".
  std::vector<std::string> ClosingBoxes() const {
    std::vector<std::string> out;
    for (const std::string& t : dialogs_->Texts("Atenção")) {
      if (t.starts_with("Atualização incompleta.")) out.push_back(t);
    }
    return out;
  }

  // Both variables are unset, so answers and logs from the environment do not replace the fake
  // dialogs.
  ScopedEnv no_answers_{"PAVRIX_DIALOG_ANSWERS", std::nullopt};
  ScopedEnv no_log_{"PAVRIX_DIALOG_LOG", std::nullopt};
  platform::ManualClock clock_;
  // scoped_clock_ refers to clock_, so it must be declared after it. It makes clock_ the run's
  // clock for the whole test.
  platform::ScopedClock scoped_clock_{clock_};
  updater_test::UpdateFolders f_;
  FakeDialogs* dialogs_ = nullptr;
  int fds_ = 0;
};

TEST_F(UpdateRunTest, OldFilesKeptAsDatedBackupsWithNumberedNamesWhenTaken) {
  WriteFileBytes(f_.TargetFile("abc.dll"), "old abc");
  // A backup for the same second already exists for both abc.dll and readme, so each new backup
  // needs a number.
  WriteFileBytes(f_.TargetFile("Old_05032024140709_abc.dll"), "earlier backup");
  WriteFileBytes(f_.TargetFile("Old_05032024140709_readme"), "earlier backup");
  WriteFileBytes(f_.TargetFile("readme"), "old readme");
  WriteFileBytes(f_.SourceFile("abc.dll"), "new abc");
  WriteFileBytes(f_.SourceFile("readme"), "new readme");
  WriteFileBytes(f_.SourceFile(".hidden"), "new hidden");
  WriteFileBytes(f_.SourceFile("fresh.txt"), "new fresh");
  // The subfolder is not a file to install, so it stays in the new-files folder. The final listing
  // shows it as the only thing left there.
  std::filesystem::create_directory(f_.SourceFile("subfolder"));

  // Without PavrixUG.bat beside the program the run still installs and starts the program, then
  // ends with 1.
  EXPECT_EQ(Run(f_.Args({"a"})), 1) << "no post-update script beside the program";

  EXPECT_EQ(updater_test::ListFolder(f_.Source()), std::vector<std::string>{"subfolder"});
  // The number goes before the extension. A name with no extension, such as readme, gets "(1)"
  // followed by a bare dot: "Old_05032024140709_readme(1).".
  EXPECT_EQ(updater_test::ListFolder(f_.Target()),
            (std::vector<std::string>{".hidden", "Old_05032024140709_abc(1).dll",
                                      "Old_05032024140709_abc.dll", "Old_05032024140709_readme",
                                      "Old_05032024140709_readme(1).", "abc.dll", "fresh.txt",
                                      "readme"}));
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("abc.dll")), "new abc");
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("Old_05032024140709_abc(1).dll")), "old abc");
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("Old_05032024140709_abc.dll")), "earlier backup");
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("Old_05032024140709_readme(1).")), "old readme");
  EXPECT_TRUE(ClosingBoxes().empty());

  ASSERT_TRUE(updater_test::WaitForLines(f_.ProgramRecord(), 1));
  EXPECT_EQ(updater_test::ReadLines(f_.ProgramRecord()), std::vector<std::string>{"[a]"});
  // There are at least the opening box and the missing-script error, which is the last box shown.
  ASSERT_GE(dialogs_->boxes.size(), 2u);
  EXPECT_EQ(dialogs_->boxes[0].text,
            "Caso exista algum programa do sistema ParvenKOM carregado neste momento, queira por "
            "favor encerrá-lo, para que seja possível concluir as atualizações.");
  EXPECT_EQ(dialogs_->boxes[0].style,
            platform::kMbOk | platform::kMbIconAsterisk | platform::kMbTaskModal);
  EXPECT_EQ(dialogs_->boxes.back().caption, "PavrixUG");
  EXPECT_EQ(dialogs_->boxes.back().text, "Não encontrou " + f_.Script());
}

TEST_F(UpdateRunTest, NamesWithWildcardCharactersAreBackedUpAndReplacedLikeAnyOther) {
  // Plain file names on Linux; the installed file is still there and must not block the update.
  for (const char* name : {"a*b.dat", "q?.txt"}) f_.WriteOldAndNew(name);
  f_.WriteScript();
  EXPECT_EQ(Run(), 0);
  for (const std::string name : {"a*b.dat", "q?.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFileBytes(f_.TargetFile(name)), "new");
    EXPECT_EQ(ReadFileBytes(f_.TargetFile("Old_05032024140709_" + name)), "old");
  }
  EXPECT_TRUE(updater_test::ListFolder(f_.Source()).empty());
  EXPECT_TRUE(ClosingBoxes().empty());
}

TEST_F(UpdateRunTest, MissingTargetFolderIsCreated) {
  // Both levels, novo and destino, are missing, and both are made before a.txt is installed.
  const std::string target = f_.File("novo/destino");
  WriteFileBytes(f_.SourceFile("a.txt"), "a");
  f_.WriteScript();
  EXPECT_EQ(Run({f_.Source(), target, f_.Program()}), 0);
  EXPECT_EQ(ReadFileBytes(target + "/a.txt"), "a");
}

TEST_F(UpdateRunTest, LibrariesRegisteredByTheirUpperCaseExtension) {
  const std::string log = f_.File("registered.txt");
  ScopedEnv register_log("UPDATER_REGISTER_LOG", log);
  // Every name gets the same probe library. When it is registered, it appends to the log the path
  // it was loaded from.
  const std::string library = ReadFileBytes(UPDATER_REGISTER_PROBE);
  // The names cover upper-case extensions of several kinds, lower-case .dll and .ocx, and a name
  // with no extension. The expected list shows that d.LL and e.X are registered as well.
  for (const char* name : {"a.DLL", "b.OCX", "c.dll", "d.LL", "e.X", "f", "g.ocx"}) {
    WriteFileBytes(f_.SourceFile(name), library);
  }
  f_.WriteScript();
  EXPECT_EQ(Run(), 0);
  std::vector<std::string> registered;
  for (const std::string& line : updater_test::ReadLines(log)) {
    registered.push_back(std::filesystem::path(line).filename().string());
    // Each logged path lies in the target folder, so registration loads the installed file and not
    // the one in the new-files folder.
    EXPECT_EQ(std::filesystem::path(line).parent_path(), f_.Target()) << "the installed file";
  }
  EXPECT_THAT(registered, UnorderedElementsAre("a.DLL", "b.OCX", "d.LL", "e.X"));
}

TEST_F(UpdateRunTest, FileInUseAsksUntilFreeAndRetryTestsAgain) {
  f_.WriteOldAndNew("x.bin");
  f_.WriteScript();
  updater_test::HeldLock lock(f_.TargetFile("x.bin"));
  // Two Retry answers are scripted. The hook frees the file when the second question is shown, so
  // the retry that follows it finds the file free and no third question is asked.
  dialogs_->answers = {platform::kIdRetry, platform::kIdRetry};
  int questions = 0;
  dialogs_->on_question = [&] {
    if (++questions == 2) lock.Release();
  };
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(questions, 2) << "the second Retry found the file free";
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("x.bin")), "new");
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("Old_05032024140709_x.bin")), "old");

  const auto questions_asked = dialogs_->Texts("Arquivo  em utilização");
  ASSERT_EQ(questions_asked.size(), 2u);
  EXPECT_EQ(questions_asked[0],
            "Arquivo " + f_.TargetFile("x.bin") +
                " é protegido contra alteração ou está sendo utilizado por outro processo. Encerre "
                "todos os programa para que esta atualização possa ser concluída. Ou proceda esta "
                "atualização utilizando um usuário com perfil de administrador nesta máquina");
  for (const auto& b : dialogs_->boxes) {
    if (b.caption == "Arquivo  em utilização") {
      // The in-use question carries exactly the AbortRetryIgnore buttons and no icon or modal
      // flag, unlike the opening box checked above.
      EXPECT_EQ(b.style, platform::kMbAbortRetryIgnore) << "no icon, not task-modal";
    }
  }
  // Once the file is installed, the update counts as complete and the script runs.
  ASSERT_TRUE(updater_test::WaitForLines(f_.ScriptRecord(), 1));
}

TEST_F(UpdateRunTest, IgnoreReplacesTheFileInUse) {
  f_.WriteOldAndNew("x.bin");
  f_.WriteScript();
  updater_test::HeldLock lock(f_.TargetFile("x.bin"));
  // Ignore goes on to replace the file while the lock is still held, and the file is not listed in
  // a closing box.
  dialogs_->answers = {platform::kIdIgnore};
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("x.bin")), "new");
  EXPECT_TRUE(ClosingBoxes().empty());
}

TEST_F(UpdateRunTest, AbortStopsTheFilesAndTheScriptButStartsTheProgram) {
  f_.WriteOldAndNew("x.bin");
  f_.WriteScript();
  updater_test::HeldLock lock(f_.TargetFile("x.bin"));
  dialogs_->answers = {platform::kIdAbort};
  EXPECT_EQ(Run(f_.Args({"b c"})), 0);
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("x.bin")), "old");
  EXPECT_EQ(ReadFileBytes(f_.SourceFile("x.bin")), "new");
  // The program folder holds only the program and the script. No marker means the script did not
  // run after the abort.
  EXPECT_EQ(updater_test::ListFolder(f_.ProgramDir()),
            (std::vector<std::string>{"Cliente", "PavrixUG.bat"}))
      << "no marker, no script run";
  const auto closing = ClosingBoxes();
  ASSERT_EQ(closing.size(), 1u);
  // The closing box names the held file, followed by the reason in parentheses.
  EXPECT_THAT(closing[0], HasSubstr(f_.TargetFile("x.bin") + " (atualização interrompida"));
  ASSERT_TRUE(updater_test::WaitForLines(f_.ProgramRecord(), 1));
  EXPECT_EQ(updater_test::ReadLines(f_.ProgramRecord()), std::vector<std::string>{"[b c]"});
}

// Every rename or link out of the update folder fails as it does from another file system.
std::string g_foreign_folder;
// A rename whose source lies in that folder fails with EXDEV, as across file systems, so the run
// must copy the file. Any other rename goes to the real call.
int RenameFromForeign(const char* from, const char* to) {
  if (std::string_view(from).starts_with(g_foreign_folder)) {
    errno = EXDEV;
    return -1;
  }
  return platform::RealSysCalls().rename_noreplace(from, to);
}
// Same as the rename above: a link out of the folder fails with EXDEV, and any other link goes to
// the real call.
int LinkFromForeign(const char* from, const char* to) {
  if (std::string_view(from).starts_with(g_foreign_folder)) {
    errno = EXDEV;
    return -1;
  }
  return platform::RealSysCalls().link(from, to);
}

// What the installed file must hold at every change of the run.
std::string g_watched_file;
// These are the only contents the installed file may hold at any step: the old bytes or the new.
std::vector<std::string> g_watched_versions;
std::vector<std::string> g_watch_failures;
// The observer runs before each step the run marks. An absent file reads as "<absent>", which is
// never an allowed version, so a moment with no installed file counts as a failure. Only the first
// 20 bytes of the contents are quoted.
void CheckWatchedFile(std::string_view what, std::string_view path) {
  const std::string now =
      platform::EntryExists(g_watched_file) ? ReadFileBytes(g_watched_file) : "<absent>";
  if (std::find(g_watched_versions.begin(), g_watched_versions.end(), now) ==
      g_watched_versions.end()) {
    g_watch_failures.push_back("before " + std::string(what) + " " + std::string(path) + ": " +
                               g_watched_file + " holds " + now.substr(0, 20));
  }
}

// While it exists, every rename and link out of the given folder fails across file systems. calls_
// is declared before scope_, so the set that scope_ installs is already built.
class ForeignUpdateFolder {
 public:
  explicit ForeignUpdateFolder(const std::string& folder)
      : calls_(ForeignCalls(folder)), scope_(calls_) {}

 private:
  static platform::SysCalls ForeignCalls(const std::string& folder) {
    // Setting the global is a side effect of building calls_. It must come before scope_ installs
    // the hooked calls.
    g_foreign_folder = folder + "/";
    platform::SysCalls calls = platform::RealSysCalls();
    calls.rename_noreplace = &RenameFromForeign;
    calls.link = &LinkFromForeign;
    return calls;
  }
  platform::SysCalls calls_;
  platform::ScopedSysCalls scope_;
};

TEST_F(UpdateRunTest, InstalledFileIsThereAtEveryStepOfAMoveFromAnotherFileSystem) {
  const std::string old_bytes(300000, 'o');
  const std::string new_bytes(400000, 'n');
  WriteFileBytes(f_.TargetFile("big.bin"), old_bytes);
  WriteFileBytes(f_.SourceFile("big.bin"), new_bytes);
  f_.WriteScript();
  ForeignUpdateFolder foreign(f_.Source());
  g_watched_file = f_.TargetFile("big.bin");
  g_watched_versions = {old_bytes, new_bytes};
  // Failures from an earlier test are cleared before this run's observer adds any.
  g_watch_failures.clear();
  (void)platform::SetCrashObserverForTesting(&CheckWatchedFile);
  const int rc = Run();
  (void)platform::SetCrashObserverForTesting(nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_THAT(g_watch_failures, testing::IsEmpty());
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("big.bin")), new_bytes);
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("Old_05032024140709_big.bin")), old_bytes);
  // After a copy across file systems only the new file and its backup remain: no temporary file of
  // the copy is left.
  EXPECT_EQ(updater_test::ListFolder(f_.Target()),
            (std::vector<std::string>{"Old_05032024140709_big.bin", "big.bin"}))
      << "no temporary file left";
  EXPECT_TRUE(updater_test::ListFolder(f_.Source()).empty());
  EXPECT_TRUE(ClosingBoxes().empty());
}

// Where the target's file system has no hard links, the backup is a copy that keeps what the
// second name would: the old file's owner, group and mode.
int LinkRefusedForBackups(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  // Only plain links to a name starting with Old_ fail, with EPERM. Every other linkat, and any
  // call with flags, goes through, so only the backup has to be a copy.
  if (flags == 0 && std::string_view(to).starts_with("Old_")) {
    errno = EPERM;
    return -1;
  }
  return platform::RealSysCalls().linkat(from_dir, from, to_dir, to, flags);
}

TEST_F(UpdateRunTest, ABackupCopiedWhereThereAreNoLinksKeepsTheOldFilesOwnerAndMode) {
  // Only root may give a file to another owner.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the old file to another account";
  f_.WriteOldAndNew("a.txt");
  f_.WriteScript();
  // The owner, group and mode are set to values no default would give, so the check below shows
  // the copy took them from the old file.
  ASSERT_EQ(::chown(f_.TargetFile("a.txt").c_str(), 54321, 54322), 0);
  ASSERT_EQ(::chmod(f_.TargetFile("a.txt").c_str(), 0640), 0);
  platform::SysCalls calls = platform::RealSysCalls();
  calls.linkat = &LinkRefusedForBackups;
  {
    platform::ScopedSysCalls scope(calls);
    EXPECT_EQ(Run(), 0);
  }
  const std::string backup = f_.TargetFile("Old_05032024140709_a.txt");
  EXPECT_EQ(ReadFileBytes(backup), "old");
  struct stat st {};
  ASSERT_EQ(::lstat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 54321u);
  EXPECT_EQ(st.st_gid, 54322u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A link count of 1 shows the backup is a copy of its own and not a second name for the old
  // file.
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("a.txt")), "new");
}

TEST_F(UpdateRunTest, LeftoverTemporaryFilesOfAKilledRunAreRemoved) {
  f_.WriteOldAndNew("a.txt");
  f_.WriteScript();
  // As a killed copy leaves them: the layer's temporary names, no process holding them.
  const std::string left_in_target = f_.TargetFile(".a.txt.4242.0.17.tmp");
  const std::string left_by_marker = f_.ProgramDir() + "/.PavrixUG.bat.x.CTL.4242.1.5.tmp";
  WriteFileBytes(left_in_target, "half a cop");
  WriteFileBytes(left_by_marker, "half");
  // One a live copy is still writing: it stays.
  const std::string live = f_.TargetFile(".b.txt.4242.2.9.tmp");
  WriteFileBytes(live, "being written");
  // The held lock marks this temporary file as still being written, so cleanup has to leave it.
  updater_test::HeldLock writer(live);
  // Not a temporary name of the layer: never touched.
  WriteFileBytes(f_.TargetFile(".keep.tmp"), "mine");

  EXPECT_EQ(Run(), 0);
  EXPECT_FALSE(platform::EntryExists(left_in_target));
  EXPECT_FALSE(platform::EntryExists(left_by_marker));
  EXPECT_TRUE(platform::EntryExists(live));
  EXPECT_EQ(ReadFileBytes(f_.TargetFile(".keep.tmp")), "mine");
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("a.txt")), "new");
}

// The copy of the new file stops at the file-size limit: EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // SIGXFSZ is ignored, so a write past the limit fails with EFBIG and does not kill the test
    // process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
    struct rlimit limited = old_;
    // Only the soft limit is lowered, and the hard limit stays. That lets the destructor raise it
    // back without privileges.
    limited.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  // The limit is restored before the signal handler, the reverse of the order in which they were
  // set.
  ~FileSizeLimit() {
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &old_), 0);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(UpdateRunTest, FailedReplaceKeepsTheOldFileAndNamesItWithTheSystemsReason) {
  WriteFileBytes(f_.TargetFile("abc.dll"), "old abc");
  WriteFileBytes(f_.SourceFile("abc.dll"), std::string(200000, 'n'));
  WriteFileBytes(f_.SourceFile("other.txt"), "other");
  f_.WriteScript();
  // The rename out of the folder fails, so the run has to copy the 200000 bytes. The copy passes
  // the 100000-byte limit and fails, while other.txt is small enough to install.
  ForeignUpdateFolder foreign(f_.Source());
  {
    FileSizeLimit limit(100000);
    EXPECT_EQ(Run(), 0);
  }
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("abc.dll")), "old abc");
  EXPECT_EQ(ReadFileBytes(f_.SourceFile("abc.dll")), std::string(200000, 'n'));
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("other.txt")), "other");
  // The failed copy leaves neither a backup nor a partial temporary file, and the old abc.dll is
  // untouched.
  EXPECT_EQ(updater_test::ListFolder(f_.Target()),
            (std::vector<std::string>{"abc.dll", "other.txt"}))
      << "no backup and no temporary file left";
  const auto closing = ClosingBoxes();
  ASSERT_EQ(closing.size(), 1u);
  // The system's reason for EFBIG appears in parentheses after the file's name.
  EXPECT_THAT(closing[0],
              HasSubstr(f_.TargetFile("abc.dll") +
                        " (O tamanho do arquivo excede o limite permitido e não pode ser salvo.)"));
  EXPECT_THAT(closing[0], testing::Not(HasSubstr("other.txt")));
}

TEST_F(UpdateRunTest, NamesThatAreNotPlainFilesAreNeverInstalledAndAreNamed) {
  std::filesystem::create_directory(f_.File("new"));
  // On Linux the backslashes are part of one file name. If the run treated them as separators, the
  // file would land in the "new" folder beside the target.
  WriteFileBytes(f_.SourceFile("..\\new\\payload"), "outside");
  WriteFileBytes(f_.SourceFile("a\\b"), "outside");
  // A FIFO is named without being opened (an open would wait for a writer); one reached
  // through a link is not a file either.
  ASSERT_EQ(::mkfifo(f_.SourceFile("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/etc/hostname", f_.SourceFile("link").c_str()), 0);
  WriteFileBytes(f_.SourceFile("fine.txt"), "fine");
  f_.WriteScript();

  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(f_.File("new"))) << "nothing outside the folder";
  EXPECT_EQ(updater_test::ListFolder(f_.Target()), std::vector<std::string>{"fine.txt"});
  EXPECT_EQ(updater_test::ListFolder(f_.Source()),
            (std::vector<std::string>{"..\\new\\payload", "a\\b", "link", "pipe"}));
  const auto closing = ClosingBoxes();
  ASSERT_EQ(closing.size(), 1u);
  const std::string bad_name = platform::SystemErrorText(platform::kErrorInvalidName);
  // The system text for an invalid name appears without its last two characters, between
  // parentheses after the target path.
  for (const std::string name : {"..\\new\\payload", "a\\b"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(closing[0], HasSubstr(f_.Target() + "/" + name + " (" +
                                      bad_name.substr(0, bad_name.size() - 2) + ")"));
  }
  EXPECT_THAT(closing[0], HasSubstr(f_.TargetFile("link") + " (não é um arquivo comum)"));
  EXPECT_THAT(closing[0], HasSubstr(f_.TargetFile("pipe") + " (não é um arquivo comum)"));
}

TEST_F(UpdateRunTest, AScriptThatIsAFifoIsReportedWithoutBlocking) {
  // The script itself is a FIFO. Copying it into a marker must fail and be reported, not wait for
  // a writer.
  ASSERT_EQ(::mkfifo(f_.Script().c_str(), 0600), 0);
  EXPECT_EQ(Run(), 0);
  const auto boxes = dialogs_->Texts("Atenção");
  ASSERT_FALSE(boxes.empty());
  EXPECT_THAT(boxes.back(), testing::StartsWith("Não gerou arquivo de controle \""));
  EXPECT_THAT(boxes.back(), testing::EndsWith(". Erro FileCopy=5"));
  // The copy error is reported, and the program is still started.
  ASSERT_TRUE(updater_test::WaitForLines(f_.ProgramRecord(), 1)) << "the program still starts";
}

int FailCopy(std::string_view, std::string_view dst) {
  // A partial file is left at the marker's path before the failure code is returned, so the test
  // shows the run removes what a failed copy leaves.
  WriteFileBytes(std::string(dst), "partial");  // a copy that failed half-way
  return 112;
}

TEST_F(UpdateRunTest, FailedMarkerCopyLeavesNoMarkerAndTheNextRunRunsTheScript) {
  f_.WriteScript();
  // A fixed modified time makes the marker name known in advance: 2024-03-05 10:00:00 gives
  // ".20240305_100000_23.CTL".
  updater_test::SetModifiedTime(f_.Script(), 2024, 3, 5, 10, 0, 0);
  const std::string ctl = f_.Script() + ".20240305_100000_23.CTL";
  (void)SetMarkerCopyForTesting(&FailCopy);
  EXPECT_EQ(Run(), 0);
  const auto boxes = dialogs_->Texts("Atenção");
  ASSERT_FALSE(boxes.empty());
  // The marker's full path and the code returned by the copy both appear in the message.
  EXPECT_EQ(boxes.back(), "Não gerou arquivo de controle \"" + ctl + "\". Erro FileCopy=112");
  EXPECT_FALSE(platform::EntryExists(ctl));

  (void)SetMarkerCopyForTesting(nullptr);
  // Without the hook the next run finds no marker, so it makes one and runs the script, which
  // writes "ran" once.
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(ReadFileBytes(ctl), ReadFileBytes(f_.Script()));
  ASSERT_TRUE(updater_test::WaitForLines(f_.ScriptRecord(), 1));
  EXPECT_EQ(updater_test::ReadLines(f_.ScriptRecord()), std::vector<std::string>{"ran"});
}

// Always fails to start the script, returning 2. The run puts that code at the front of its
// message as "2-".
int FailOpen(std::string_view, std::string_view, int) { return 2; }

TEST_F(UpdateRunTest, FailedScriptStartRemovesTheMarkerSoTheNextRunTriesAgain) {
  f_.WriteScript();
  updater_test::SetModifiedTime(f_.Script(), 2024, 3, 5, 10, 0, 0);
  const std::string ctl = f_.Script() + ".20240305_100000_23.CTL";
  (void)SetScriptOpenForTesting(&FailOpen);
  EXPECT_EQ(Run(), 0);
  const auto boxes = dialogs_->Texts("Atenção");
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back(), "2-Não conseguiu executar comando \"" + f_.Script() +
                              "\" após concluir atualização do sistema.");
  // The marker made before the failed start is removed, so the next run does not take the script
  // as already run.
  EXPECT_FALSE(platform::EntryExists(ctl));

  (void)SetScriptOpenForTesting(nullptr);
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(platform::EntryExists(ctl));
  ASSERT_TRUE(updater_test::WaitForLines(f_.ScriptRecord(), 1));
}

TEST_F(UpdateRunTest, ScriptFoundWithoutRegardToCaseAndOnlyBesideAnAbsoluteProgram) {
  // The script is found by name regardless of case, so pavrixug.BAT counts as PavrixUG.bat.
  pavrix_testing::WriteFileBytes(f_.ProgramDir() + "/pavrixug.BAT", "echo ran >> script.txt\n");
  EXPECT_EQ(Run(), 0);
  ASSERT_TRUE(updater_test::WaitForLines(f_.ScriptRecord(), 1));

  // A program named relative to the current folder: no script is looked for (none raised).
  updater_test::UpdateFolders other;
  // The program is named relative to the current folder. No script is looked for, so the missing
  // script raises no box and the run ends with 0.
  const std::string relative =
      std::filesystem::relative(other.Program(), std::filesystem::current_path()).string();
  ASSERT_NE(relative.front(), '/');
  EXPECT_EQ(Run({other.Source(), other.Target(), relative}), 0);
  ASSERT_TRUE(updater_test::WaitForLines(other.ProgramRecord(), 1));
}

TEST_F(UpdateRunTest, BadArgumentsRefusedWithAMessage) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string problem;
    bool program_started;
  };
  // Each case is refused with one box, and a.txt stays in the new-files folder. program_started
  // tells whether the program is still started: it is not with no arguments at all, nor with a
  // program named without its folder.
  const Case cases[] = {
      {"no arguments", {}, "A pasta dos arquivos novos não foi informada.", false},
      {"no source",
       {"", f_.Target(), f_.Program()},
       "A pasta dos arquivos novos não foi informada.",
       true},
      {"no target",
       {f_.Source(), "", f_.Program()},
       "A pasta a atualizar não foi informada.",
       true},
      {"same folder",
       {f_.Source(), f_.Source() + "/", f_.Program()},
       "A pasta dos arquivos novos \"" + f_.Source() + "\" é a própria pasta a atualizar.",
       true},
      {"same folder by another path",
       {f_.Source(), f_.Target() + "/../novos", f_.Program()},
       "é a própria pasta a atualizar.",
       true},
      {"program without folder",
       {f_.Source(), f_.Target(), "Cliente"},
       "O programa \"Cliente\" não foi informado com a sua pasta e não será executado.",
       false},
  };
  WriteFileBytes(f_.SourceFile("a.txt"), "new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs_->boxes.clear();
    // The record is removed, so a start in this case shows as a new file and not as an earlier
    // case's line.
    std::filesystem::remove(f_.ProgramRecord());
    EXPECT_EQ(Run(c.args), 0);
    ASSERT_EQ(dialogs_->boxes.size(), 1u) << "only the refusal";
    EXPECT_THAT(dialogs_->boxes[0].text, HasSubstr("Atualização não realizada."));
    EXPECT_THAT(dialogs_->boxes[0].text, HasSubstr(c.problem));
    EXPECT_EQ(ReadFileBytes(f_.SourceFile("a.txt")), "new");
    if (c.program_started) {
      EXPECT_TRUE(updater_test::WaitForLines(f_.ProgramRecord(), 1));
    } else {
      // This waits for any late start before checking that the program record was never written.
      ASSERT_TRUE(updater_test::SettleForStrayStarts());
      EXPECT_FALSE(platform::EntryExists(f_.ProgramRecord()));
    }
  }
}

TEST_F(UpdateRunTest, FailedFinalStartIsReported) {
  const std::string missing = f_.ProgramDir() + "/NaoExiste";
  // The script is present, so the only error left is the missing program.
  pavrix_testing::WriteFileBytes(f_.ProgramDir() + "/PavrixUG.bat", "true\n");
  EXPECT_EQ(Run({f_.Source(), f_.Target(), missing, "x"}), 0);
  const auto boxes = dialogs_->Texts("Atenção");
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back(), "Não conseguiu executar programa \"" + missing +
                              "\" após concluir atualização do sistema.");
}

TEST_F(UpdateRunTest, SelfUpdateThatCannotRelaunchEndsTheFilesAndStartsTheProgramItself) {
  struct Case {
    std::string name;
    std::function<void(const std::string& installed)> install;
    std::function<std::string(const std::string& installed, const std::string& copy)> message;
  };
  // Each case makes the installed PavrixUG unusable in its own way. The message is built from the
  // installed path and from the copy's path, which is Old_PavrixUG in the target folder.
  const Case cases[] = {
      {"copy fails: the installed updater is a folder",
       [](const std::string& installed) { std::filesystem::create_directory(installed); },
       [](const std::string& installed, const std::string& copy) {
         return "Não conseguiu fazer cópia de \"" + installed + "\" para \"" + copy +
                "\", para conseguir atualizar a si próprio.";
       }},
      {"start fails: the copy may not be executed",
       [](const std::string& installed) {
         // The file is neither executable nor a program, so the copy is made but its start fails.
         // The message quotes the system's text for that error.
         WriteFileBytes(installed, "not a program");
         std::filesystem::permissions(
             installed, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
       },
       [](const std::string&, const std::string& copy) {
         return "Não conseguiu executar programa \"" + copy +
                "\", para conseguir atualizar a si próprio (\"" + platform::SystemErrorText(5) +
                "\")";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets new folders, so what one case leaves does not affect the next.
    updater_test::UpdateFolders f;
    f.WriteScript();
    const std::string installed = f.TargetFile("PavrixUG");
    c.install(installed);
    WriteFileBytes(f.SourceFile("PavrixUG"), "new updater");
    dialogs_->boxes.clear();
    EXPECT_EQ(Run(f.Args({"q"})), 0);

    const auto boxes = dialogs_->Texts("Atenção");
    // boxes[0] is the opening box, boxes[1] the failure to relaunch, and boxes[2] the closing box
    // naming the updater as not processed.
    ASSERT_GE(boxes.size(), 3u);
    EXPECT_EQ(boxes[1], c.message(installed, f.TargetFile("Old_PavrixUG")));
    EXPECT_THAT(boxes[2], HasSubstr("Atualização incompleta."));
    EXPECT_THAT(boxes[2], HasSubstr(installed + " (não processado)"));
    EXPECT_EQ(ReadFileBytes(f.SourceFile("PavrixUG")), "new updater");
    ASSERT_TRUE(updater_test::WaitForLines(f.ProgramRecord(), 1)) << "no copy runs: we start it";
    // Without a relaunched copy to finish the update, the script is not run. The run starts the
    // program itself.
    EXPECT_FALSE(platform::EntryExists(f.ScriptRecord())) << "the script waits for the update";
  }
}

// New files in a folder of another account (nobody), installed by root.
class UpdateFromAnotherAccountTest : public UpdateRunTest {
 protected:
  void SetUp() override {
    UpdateRunTest::SetUp();
    // This test is skipped when another account cannot be used here, or when the temporary folder
    // cannot be reached by it.
    const std::string why = pavrix_testing::WhyNoOtherAccount();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!reachable_.ok()) GTEST_SKIP() << reachable_.why();
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    account_ = nobody->pw_uid;
    group_ = nobody->pw_gid;
    // The folder belongs to nobody, so that account can make files in it and root's files stay
    // outside it.
    ASSERT_EQ(::mkdir(Theirs().c_str(), 0755), 0);
    ASSERT_EQ(::chown(Theirs().c_str(), account_, group_), 0);
  }

  // A folder of the account's, where it makes what the cases need.
  std::string Theirs() const { return reachable_.File("deles"); }
  // The work runs as nobody and must exit with 0, so any failed step in it fails the test.
  void AsTheAccount(const std::function<int()>& make) {
    ASSERT_EQ(
        pavrix_testing::RunAsAccount("nobody", [&](std::string*) { return make(); }).exit_code, 0);
  }

  pavrix_testing::ReachableTempDir reachable_;
  uid_t account_ = 0;
  gid_t group_ = 0;
};

// A file of the account's with exactly `mode`.
int MakeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  // The file is created 0600 and then given its mode with fchmod. That way umask cannot strip bits
  // such as the group and other write bits the cases need. The result is 0 or 1, so callers can OR
  // results together.
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                  ::fchmod(fd, mode) == 0;
  return (::close(fd) == 0 && ok) ? 0 : 1;
}

TEST_F(UpdateFromAnotherAccountTest, EachNewFileIsAFreshCopyOfOursWithoutSetIdOrWriteForOthers) {
  struct Case {
    std::string name;
    mode_t mode;
    mode_t installed;
    std::string said;  // in the closing box, when bits were dropped
  };
  // Set-id bits and write bits for the group or for others are dropped, and the closing box
  // reports each change. Example: 0664 installs as 0644 and is reported as "(modo 0664 instalado
  // como 0644)". Modes without such bits install unchanged.
  const Case cases[] = {
      {"setuid.bin", 04755, 0755, "(modo 4755 instalado como 0755)"},
      {"setgid.bin", 02711, 0711, "(modo 2711 instalado como 0711)"},
      {"open.txt", 0666, 0644, "(modo 0666 instalado como 0644)"},
      {"group.txt", 0664, 0644, "(modo 0664 instalado como 0644)"},
      {"plain.txt", 0644, 0644, ""},
      {"private.bin", 0700, 0700, ""},
  };
  const std::string source = Theirs() + "/novos";
  AsTheAccount([&] {
    int failed = ::mkdir(source.c_str(), 0755);
    for (const Case& c : cases) failed |= MakeFile(source + "/" + c.name, "new " + c.name, c.mode);
    // The FIFO is not a regular file. It must be named in the closing box and left in the
    // new-files folder.
    return failed | ::mkfifo((source + "/pipe").c_str(), 0666);
  });
  // Only setuid.bin has an installed version, so one file goes through backup and replace while
  // the rest are new.
  WriteFileBytes(f_.TargetFile("setuid.bin"), "old");
  // The inodes of the account's files are recorded before the run, to show later that each
  // installed file is a different file.
  std::map<std::string, ino_t> new_inodes;
  for (const Case& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat((source + "/" + c.name).c_str(), &st), 0);
    new_inodes[c.name] = st.st_ino;
  }
  // A descriptor the account keeps on its new file would write into the installed program if
  // that were the same file.
  const int kept = ::open((source + "/setuid.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  f_.WriteScript();

  EXPECT_EQ(Run({source, f_.Target(), f_.Program()}), 0);
  ::close(kept);

  const auto boxes = dialogs_->Texts("Atenção");
  const auto closing = std::find_if(boxes.begin(), boxes.end(), [](const std::string& t) {
    return t.starts_with("Atualização incompleta.");
  });
  ASSERT_NE(closing, boxes.end()) << "the FIFO is named";
  EXPECT_THAT(*closing, HasSubstr(f_.TargetFile("pipe") + " (não é um arquivo comum)"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string installed = f_.TargetFile(c.name);
    EXPECT_EQ(ReadFileBytes(installed), "new " + c.name);
    struct stat st {};
    ASSERT_EQ(::lstat(installed.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Each installed file belongs to the account that ran the update, not to nobody.
    EXPECT_EQ(st.st_uid, ::geteuid()) << "owned by the installing account";
    EXPECT_EQ(st.st_nlink, 1u);
    // A different inode and a link count of 1 show the installed file is a copy of its own. The
    // descriptor kept above cannot write into it.
    EXPECT_NE(st.st_ino, new_inodes[c.name]) << "a new file, not the account's";
    EXPECT_EQ(st.st_mode & 07777, c.installed);
    EXPECT_FALSE(platform::EntryExists(source + "/" + c.name)) << "moved out of the new files";
    if (!c.said.empty()) {
      EXPECT_THAT(*closing, HasSubstr(installed + " " + c.said));
    } else {
      // A file whose mode is installed unchanged appears in the closing box neither with a mode
      // note nor with any other reason.
      EXPECT_THAT(*closing, testing::Not(HasSubstr(installed + " ")));
    }
  }
  EXPECT_TRUE(platform::EntryExists(source + "/pipe"));
  // The account cannot change what was installed from its files.
  const std::string installed = f_.TargetFile("open.txt");
  // nobody cannot open the installed open.txt for writing, since its other-write bit was dropped.
  EXPECT_EQ(
      pavrix_testing::RunAsAccount(
          "nobody", [&](std::string*) { return ::open(installed.c_str(), O_WRONLY) < 0 ? 0 : 1; })
          .exit_code,
      0);
}

TEST_F(UpdateFromAnotherAccountTest, AFolderOfNewFilesThatIsALinkOfAnotherAccountIsRefused) {
  // Root's own files, which the link leads to.
  const std::string roots = f_.File("raiz");
  ASSERT_EQ(::mkdir(roots.c_str(), 0700), 0);
  WriteFileBytes(roots + "/shadow", "root's");
  const std::string shared = reachable_.File("publica");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  // Mode 01777 makes the folder writable by all with the sticky bit set, so nobody can place a
  // link there.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  struct Case {
    std::string name;
    std::string link;
  };
  const Case cases[] = {
      {"a link in the account's folder", Theirs() + "/novos"},
      {"a link in a sticky folder open to all", shared + "/novos"},
      {"a folder beneath such a link", Theirs() + "/link/sub"},
  };
  ASSERT_EQ(::mkdir((roots + "/sub").c_str(), 0700), 0);
  WriteFileBytes(roots + "/sub/passwd", "root's");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the third case the link is Theirs()/link, and the path given to the run goes beneath it,
    // to its sub folder.
    const std::string link = c.link.ends_with("/sub") ? Theirs() + "/link" : c.link;
    // nobody makes a link to root's folder, where the run would otherwise take or move root's
    // files.
    AsTheAccount([&] { return ::symlink(roots.c_str(), link.c_str()); });
    dialogs_->boxes.clear();
    std::filesystem::remove(f_.ProgramRecord());

    EXPECT_EQ(Run({c.link, f_.Target(), f_.Program()}), 0);

    // Root's folder and its sub folder still hold their files, so nothing was moved out through
    // the link.
    EXPECT_EQ(updater_test::ListFolder(roots), (std::vector<std::string>{"shadow", "sub"}));
    EXPECT_EQ(updater_test::ListFolder(roots + "/sub"), std::vector<std::string>{"passwd"});
    EXPECT_TRUE(updater_test::ListFolder(f_.Target()).empty());
    ASSERT_EQ(dialogs_->boxes.size(), 1u) << "only the refusal";
    EXPECT_THAT(dialogs_->boxes[0].text, HasSubstr("Atualização não realizada."));
    EXPECT_THAT(dialogs_->boxes[0].text,
                HasSubstr("A pasta dos arquivos novos \"" + c.link + "\" foi recusada: " + link));
    EXPECT_TRUE(updater_test::WaitForLines(f_.ProgramRecord(), 1)) << "the program still starts";
    // The link is removed so the next case can make a link with the same name.
    ASSERT_EQ(::unlink(link.c_str()), 0);
  }
}

}  // namespace
}  // namespace updater
