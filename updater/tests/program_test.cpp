// The real PavrixUG run as a process, its boxes answered from PAVRIX_DIALOG_ANSWERS and logged to
// PAVRIX_DIALOG_LOG.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/core/clock.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "updater/command_line.h"
#include "updater/tests/updater_fixture.h"
#include "updater/update_run.h"

extern char** environ;

namespace {

using pavrix_testing::ReadFileBytes;
using pavrix_testing::ScopedEnv;
using pavrix_testing::WriteFileBytes;
using testing::HasSubstr;
using updater_test::ReadDialogLog;
using updater_test::ReadLines;
using updater_test::WaitForLines;

// Each test gets its own folders in f_ and its own dialog log. Every child the test starts
// inherits PAVRIX_DIALOG_LOG, so the boxes of every updater process in a test land in one file
// that Boxes() reads back.
class UpdaterProgramTest : public testing::Test {
 protected:
  // Runs exe (the built program unless given) to its end; its exit code, -1 on a time-out.
  int RunUpdater(const std::vector<std::string>& args, const std::string& answers,
                 const std::string& exe = UPDATER_PAVRIXUG_PATH) {
    ScopedEnv answer_env("PAVRIX_DIALOG_ANSWERS", answers);
    platform::SpawnRequest request;
    request.argv = {exe};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    platform::Process process;
    // A failed spawn and a run that outlasts the wait both come back as -1. A test that expects a
    // real exit code then fails on the comparison, not on a hang.
    if (platform::Spawn(request, &process) != 0) return -1;
    if (!process.Wait(60000)) return -1;
    return process.ExitCode();
  }
  std::vector<platform::DialogLogEntry> Boxes() const { return ReadDialogLog(log_); }
  std::vector<std::string> TargetNamesMatching(const std::string& pattern) const {
    std::vector<std::string> out;
    // The regex is built again for each name, and regex_match must match the whole name. So a
    // pattern such as Old_\d{14}_.* only takes names that begin with Old_.
    for (const std::string& n : updater_test::ListFolder(f_.Target())) {
      if (std::regex_match(n, std::regex(pattern))) out.push_back(n);
    }
    return out;
  }

  // f_ is declared first so that it is built before log_ asks it for a path, and log_ is built
  // before log_env_ exports it. Members are built in declaration order, so moving these lines
  // would read an unbuilt object.
  updater_test::UpdateFolders f_;
  std::string log_ = f_.File("dialogs.log");
  ScopedEnv log_env_{"PAVRIX_DIALOG_LOG", log_};
};

TEST_F(UpdaterProgramTest, ReplacesFilesKeepsBackupsAndStartsTheProgramWithItsArguments) {
  f_.WriteOldAndNew("a.txt");
  WriteFileBytes(f_.SourceFile("b.txt"), "b");
  f_.WriteScript();
  // The arguments include a blank, a double quote and an empty string. The program writes each
  // argument between brackets, so the record "[a][b c][d\"e][]" shows that all four reached it
  // unchanged, the empty one included.
  ASSERT_EQ(RunUpdater(f_.Args({"a", "b c", "d\"e", ""}), "OK"), 0);

  EXPECT_EQ(ReadFileBytes(f_.TargetFile("a.txt")), "new");
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("b.txt")), "b");
  const auto backups = TargetNamesMatching(R"(Old_\d{14}_.*)");
  // The right-hand side is a one-element list built from the result itself. This asserts exactly
  // one backup without indexing an empty vector when there is none.
  ASSERT_EQ(backups, std::vector<std::string>{backups.empty() ? "" : backups[0]});
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(Old_\d{14}_a\.txt)"))) << backups[0];
  EXPECT_EQ(ReadFileBytes(f_.TargetFile(backups[0])), "old");

  // The run starts the program and does not wait for it, so the program's record can appear after
  // the updater has exited.
  ASSERT_TRUE(WaitForLines(f_.ProgramRecord(), 1));
  EXPECT_EQ(ReadLines(f_.ProgramRecord()), std::vector<std::string>{"[a][b c][d\"e][]"});
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Atenção");
  EXPECT_EQ(boxes[0].icon, "information");
  EXPECT_THAT(boxes[0].text, HasSubstr("programa do sistema ParvenKOM carregado"));
}

// Started with its output on a pipe whose reader has gone (a closed terminal, a log reader that
// ended), the run still installs its files and starts the program: no death by SIGPIPE.
TEST_F(UpdaterProgramTest, AnOutputWhoseReaderHasGoneStopsNothing) {
  // Three files make several moves, each a chance for a write to the dead output to end the
  // process.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) f_.WriteOldAndNew(name);
  f_.WriteScript();
  int output[2];
  // O_CLOEXEC keeps these ends out of other children. The read end is closed at once, so every
  // write the updater makes to its standard output or error goes into a pipe with no reader.
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ::close(output[0]);
  // No answers and no terminal: the boxes are written to the output, as a program run in the
  // background shows them.
  ScopedEnv answer_env("PAVRIX_DIALOG_ANSWERS", std::nullopt);
  std::vector<std::string> args = {UPDATER_PAVRIXUG_PATH};
  for (const std::string& a : f_.Args({"x"})) args.push_back(a);
  // Standard input from /dev/null gives the child no terminal to answer from.
  const int no_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(no_input, 0);
  // The child gets its own copies of both descriptors. The parent then closes its copies, leaving
  // the child as the only holder of the write end.
  const pid_t pid = pavrix_testing::SpawnWithStandardFiles(args, no_input, output[1], output[1]);
  ::close(no_input);
  ::close(output[1]);
  ASSERT_GT(pid, 0);
  // A death by SIGPIPE would come back here as a negative code, not 0.
  EXPECT_EQ(pavrix_testing::WaitForEnd(pid), 0) << "a negative code is a signal";
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFileBytes(f_.TargetFile(name)), "new");
  }
  ASSERT_TRUE(WaitForLines(f_.ProgramRecord(), 1));
  EXPECT_EQ(ReadLines(f_.ProgramRecord()), std::vector<std::string>{"[x]"});
  // This waits long enough for a second start to show before the box count is taken. Without it a
  // late box could land after the check.
  ASSERT_TRUE(updater_test::SettleForStrayStarts());
  ASSERT_EQ(Boxes().size(), 1u);  // the box that once ended the run
  EXPECT_THAT(Boxes()[0].text, HasSubstr("programa do sistema ParvenKOM carregado"));
}

TEST_F(UpdaterProgramTest, OptionsQtWouldTakeAreTheUpdatersOwnArguments) {
  // With a display, Qt runs; "-platform" naming no platform would end it before any work.
  ScopedEnv display("DISPLAY", ":0");
  ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  f_.WriteOldAndNew("a.txt");
  f_.WriteScript();
  // If the updater left these to Qt, "-platform nowhere" would end it. The record shows that all
  // five reach the program in order.
  const std::vector<std::string> passed = {"-platform", "nowhere", "-style", "X", "-reverse"};
  ASSERT_EQ(RunUpdater(f_.Args(passed), "OK"), 0);
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("a.txt")), "new");
  ASSERT_TRUE(WaitForLines(f_.ProgramRecord(), 1));
  EXPECT_EQ(ReadLines(f_.ProgramRecord()),
            std::vector<std::string>{"[-platform][nowhere][-style][X][-reverse]"});
}

TEST_F(UpdaterProgramTest, BackupNameTakenInThatSecondGetsANumber) {
  // Earlier backups for every second the run may start in.
  const platform::TDateTime now = platform::SystemClock().Now();
  // Twenty backups are written, for now and for each of the next 19 seconds. Adding s / 86400.0
  // steps the date-time by s seconds, so whichever second the run stamps, its plain backup name is
  // already taken.
  for (int s = 0; s < 20; ++s) {
    const std::string stamp = updater::FormatStamp(now + s / 86400.0);
    WriteFileBytes(f_.TargetFile("Old_" + stamp + "_a.txt"), "earlier");
  }
  f_.WriteOldAndNew("a.txt");
  f_.WriteScript();
  ASSERT_EQ(RunUpdater(f_.Args(), "OK"), 0);
  // The number goes before the extension, so "Old_<stamp>_a.txt" taken becomes
  // "Old_<stamp>_a(1).txt".
  const auto numbered = TargetNamesMatching(R"(Old_\d{14}_a\(1\)\.txt)");
  ASSERT_EQ(numbered.size(), 1u);
  EXPECT_EQ(ReadFileBytes(f_.TargetFile(numbered[0])), "old");
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("a.txt")), "new");
}

TEST_F(UpdaterProgramTest, ProgramWithBlanksInItsPathIsStartedAsOneProgram) {
  // Both the folder and the program name contain blanks. If the start split the path at a blank,
  // it would try to run a program that does not exist.
  const std::string dir = f_.File("com espaço");
  std::filesystem::create_directory(dir);
  const std::string program = dir + "/PAVRIXSF Cliente";
  std::filesystem::copy_file(f_.Program(), program);
  // The script beside the program does nothing, so the run does not end with the missing-script
  // error.
  WriteFileBytes(dir + "/PavrixUG.bat", "true\n");
  ASSERT_EQ(RunUpdater({f_.Source(), f_.Target(), program, "x y"}, "OK"), 0);
  ASSERT_TRUE(WaitForLines(f_.ProgramRecord(), 1));
  EXPECT_EQ(ReadLines(f_.ProgramRecord()), std::vector<std::string>{"[x y]"});
  // For this program the opening box names VextrONA, not the ParvenKOM seen with the fixture's
  // program.
  EXPECT_THAT(Boxes().at(0).text, HasSubstr("programa do sistema VextrONA carregado"));
}

TEST_F(UpdaterProgramTest, ScriptRunsOncePerVersionThroughItsMarkers) {
  f_.WriteScript();
  ASSERT_EQ(RunUpdater(f_.Args(), "OK"), 0);
  ASSERT_TRUE(WaitForLines(f_.ScriptRecord(), 1));
  // The lambda lists the folder again on each call, so the later checks see markers written by
  // later runs.
  auto markers = [&] {
    std::vector<std::string> out;
    for (const std::string& n : updater_test::ListFolder(f_.ProgramDir())) {
      if (n.ends_with(".CTL")) out.push_back(n);
    }
    return out;
  };
  ASSERT_EQ(markers().size(), 1u);
  // The marker takes the script's name, a date and a time, and ends in .CTL. The run that ends
  // below checks an exact name built from the script's modified time.
  EXPECT_TRUE(std::regex_match(markers()[0], std::regex(R"(PavrixUG\.bat\.\d{8}_\d{6}_23\.CTL)")))
      << markers()[0];
  // The marker holds a copy of the script as it ran.
  EXPECT_EQ(ReadFileBytes(f_.ProgramDir() + "/" + markers()[0]), ReadFileBytes(f_.Script()));

  ASSERT_EQ(RunUpdater(f_.Args(), "OK"), 0);
  // Waiting for the second program start shows the second run has ended. The settle then gives a
  // stray script start time to show before the record is counted.
  ASSERT_TRUE(WaitForLines(f_.ProgramRecord(), 2));
  ASSERT_TRUE(updater_test::SettleForStrayStarts());
  EXPECT_EQ(ReadLines(f_.ScriptRecord()).size(), 1u) << "the same version runs once";

  // Rewriting the script gives a new version, which runs once more and leaves a second marker
  // beside the first.
  f_.WriteScript("# versão 2\n");
  ASSERT_EQ(RunUpdater(f_.Args(), "OK"), 0);
  ASSERT_TRUE(WaitForLines(f_.ScriptRecord(), 2));
  EXPECT_EQ(markers().size(), 2u);
}

TEST_F(UpdaterProgramTest, MissingScriptEndsWithExitCodeOneAfterStartingTheProgram) {
  WriteFileBytes(f_.SourceFile("a.txt"), "new");
  // Two answers are given, one for the opening box and one for the missing-script error that ends
  // the run with 1. The files are still installed and the program still started.
  ASSERT_EQ(RunUpdater(f_.Args(), "OK,OK"), 1);
  ASSERT_TRUE(WaitForLines(f_.ProgramRecord(), 1));
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("a.txt")), "new");
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].caption, "PavrixUG");
  EXPECT_EQ(boxes[1].text, "Não encontrou " + f_.Script());
  EXPECT_EQ(boxes[1].icon, "error");
}

TEST_F(UpdaterProgramTest, FileInUseRetryAsksAgainIgnoreReplaces) {
  f_.WriteOldAndNew("x.dll");
  f_.WriteScript();
  updater_test::HeldLock lock(f_.TargetFile("x.dll"));
  // The answers are taken in order: OK for the opening box, Retry for the first in-use question,
  // and Ignore for the second. The lock is released only after the run, so Retry finds the file
  // still held.
  const int rc = RunUpdater(f_.Args(), "OK,Retry,Ignore");
  lock.Release();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("x.dll")), "new");
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 3u);
  for (int i : {1, 2}) {
    // The caption holds two blanks between "Arquivo" and "em", and the updater must give it
    // exactly so.
    EXPECT_EQ(boxes[i].caption, "Arquivo  em utilização");
    EXPECT_EQ(boxes[i].buttons, "AbortRetryIgnore");
    EXPECT_EQ(boxes[i].icon, "none");
  }
  EXPECT_EQ(boxes[2].answer, "Ignore");
}

TEST_F(UpdaterProgramTest, FileInUseAbortLeavesItAndNamesItInTheClosingBox) {
  f_.WriteOldAndNew("x.dll");
  f_.WriteScript();
  updater_test::HeldLock lock(f_.TargetFile("x.dll"));
  // Abort leaves x.dll as it was, but the run still shows the closing box, answered by the third
  // OK, and still starts the program with "z".
  const int rc = RunUpdater(f_.Args({"z"}), "OK,Abort,OK");
  lock.Release();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("x.dll")), "old");
  EXPECT_EQ(ReadFileBytes(f_.SourceFile("x.dll")), "new");
  ASSERT_TRUE(WaitForLines(f_.ProgramRecord(), 1));
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[2].icon, "warning");
  EXPECT_THAT(boxes[2].text, HasSubstr("Atualização incompleta."));
  EXPECT_THAT(boxes[2].text, HasSubstr(f_.TargetFile("x.dll")));
  // An aborted update does not run the script.
  EXPECT_FALSE(platform::EntryExists(f_.ScriptRecord()));
}

TEST_F(UpdaterProgramTest, SelfUpdateRelaunchesACopyThatFinishesTheUpdate) {
  const std::string installed = f_.TargetFile("PavrixUG");
  // The installed updater is a real copy of the program, so the run starts from the target folder,
  // sees a new PavrixUG among the new files and takes the self-update path.
  std::filesystem::copy_file(UPDATER_PAVRIXUG_PATH, installed);
  const std::string old_bytes = ReadFileBytes(installed);
  // The new updater: any other file will do, it is only moved in.
  const std::string new_bytes = old_bytes + "new version";
  WriteFileBytes(f_.SourceFile("PavrixUG"), new_bytes);
  WriteFileBytes(f_.SourceFile("one.txt"), "1");
  WriteFileBytes(f_.SourceFile("two.txt"), "2");
  f_.WriteScript();

  // The installed file, not the built program, is run, so its own file is the one the update
  // replaces.
  ASSERT_EQ(RunUpdater(f_.Args({"a b"}), "OK", installed), 0);
  // The copy finishes: it starts the program last.
  ASSERT_TRUE(WaitForLines(f_.ProgramRecord(), 1));
  ASSERT_TRUE(updater_test::SettleForStrayStarts());
  EXPECT_EQ(ReadLines(f_.ProgramRecord()), std::vector<std::string>{"[a b]"})
      << "started once, by the copy";

  // Old_PavrixUG is the copy that was relaunched, and it still holds the first updater's bytes.
  // The dated backup holds those same bytes under its Old_ name.
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("Old_PavrixUG")), old_bytes);
  EXPECT_EQ(ReadFileBytes(installed), new_bytes);
  const auto backups = TargetNamesMatching(R"(Old_\d{14}_PavrixUG)");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFileBytes(f_.TargetFile(backups[0])), old_bytes);
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("one.txt")), "1");
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("two.txt")), "2");
  // The new-files folder is emptied, so the updater and both other files were all moved in.
  EXPECT_TRUE(updater_test::ListFolder(f_.Source()).empty());
  ASSERT_TRUE(WaitForLines(f_.ScriptRecord(), 1));
  const auto boxes = Boxes();
  // The first process shows its opening box, and the copy shows one more. No in-use question is
  // asked.
  EXPECT_EQ(boxes.size(), 2u) << "one box from each process";
}

// What a file of /proc holds; "" once its process or descriptor has gone.
std::string ReadProcFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // A file that cannot be opened leaves `in` false and yields "". This covers a process that ends
  // between the listing and the read.
  return in ? bytes.str() : "";
}

// The processes whose parent is pid, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  // ec takes the error of a missing or unreadable /proc, so the loop then finds no children rather
  // than throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names in /proc are processes. Entries such as "self" or "meminfo" are
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadProcFile(entry.path().string() + "/stat");
    // The fields after the command name: state, then the parent's id.
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    pid_t parent = 0;
    // The parent field must parse and equal pid. A stat that is cut short fails the extraction and
    // is skipped.
    if (fields >> state >> parent && parent == pid) children.push_back(std::stoi(name));
  }
  return children;
}

// True when process holds a descriptor that stands for the process target (a pidfd).
bool HoldsHandleOf(pid_t process, pid_t target) {
  const std::string fdinfo = "/proc/" + std::to_string(process) + "/fdinfo";
  std::error_code ec;
  // A process that has gone has no fdinfo, so ec ends the loop and the answer is false.
  for (const auto& fd : std::filesystem::directory_iterator(fdinfo, ec)) {
    std::istringstream in(ReadProcFile(fd.path().string()));
    for (std::string line; std::getline(in, line);) {
      // The fdinfo of a pidfd carries a line "Pid:" and a tab before the process id. Other
      // descriptors have no such line.
      if (line == "Pid:\t" + std::to_string(target)) return true;
    }
  }
  return false;
}

TEST_F(UpdaterProgramTest, TheCopyStartedWhileTheFirstProcessRunsWaitsForItsEndAndFinishes) {
  // The first process runs from the installed updater and has relaunched the copy (the real
  // updater as Old_PavrixUG, with the command line the updater gives it); it ends only when the
  // test closes its input, however long the copy takes to start.
  const std::string installed = f_.TargetFile("PavrixUG");
  // The installed PavrixUG is the test program built from first_process.c. It stays alive until
  // the test closes its input, so the copy has to wait for a process whose end the test controls.
  std::filesystem::copy_file(UPDATER_FIRST_PROCESS, installed);
  const std::string first_bytes = ReadFileBytes(installed);
  const std::string copy = f_.TargetFile("Old_PavrixUG");
  // The copy is the real updater placed as Old_PavrixUG, the name a self-update relaunches.
  std::filesystem::copy_file(UPDATER_PAVRIXUG_PATH, copy);
  WriteFileBytes(f_.SourceFile("PavrixUG"), "new updater");
  WriteFileBytes(f_.SourceFile("one.txt"), "1");
  f_.WriteScript();

  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ScopedEnv answers("PAVRIX_DIALOG_ANSWERS", "OK");
  // The first process passes everything from args[1] on to the copy, with the copy's path as its
  // argv[0].
  std::vector<std::string> args = {installed, copy, "/$"};
  for (const std::string& a : f_.Args({"x"})) args.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The read end of the pipe becomes the first process's standard input. It reads until end of
  // file, which comes only when every write end is closed.
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  pid_t first = -1;
  const int spawned =
      ::posix_spawn(&first, installed.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  // end_first closes the write end and reaps the first process. Both steps are set to -1 after
  // use, so a second call does nothing.
  auto end_first = [&] {
    if (input[1] >= 0) ::close(input[1]);
    input[1] = -1;
    int status = 0;
    if (first > 0) ::waitpid(first, &status, 0);
    first = -1;
  };
  ASSERT_EQ(spawned, 0);

  // The copy has started and holds the first process, which still runs.
  pid_t copy_pid = -1;
  // This polls until one child of the first process holds a pidfd of its parent, which shows the
  // copy has started and is waiting on it.
  const bool holds = updater_test::WaitUntil([&] {
    for (pid_t child : ChildrenOf(first)) {
      if (HoldsHandleOf(child, first)) copy_pid = child;
    }
    return copy_pid > 0;
  });
  EXPECT_TRUE(holds) << "the copy never waited for the first process";
  // The installed file still holds the first process's bytes. The copy must not replace a file
  // whose process is still running.
  EXPECT_EQ(ReadFileBytes(installed), first_bytes) << "replaced while the first process ran";
  // The copy waits through its handle and does not ask about the file in use.
  for (const auto& box : Boxes()) EXPECT_NE(box.caption, updater::kInUseCaption);
  end_first();

  ASSERT_TRUE(WaitForLines(f_.ProgramRecord(), 1));
  ASSERT_TRUE(updater_test::SettleForStrayStarts());
  // Once the first process has ended, the copy finishes the update. The installed updater holds
  // the new bytes, and the dated backup keeps the first process's bytes.
  EXPECT_EQ(ReadFileBytes(installed), "new updater");
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("one.txt")), "1");
  const auto backups = TargetNamesMatching(R"(Old_\d{14}_PavrixUG)");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFileBytes(f_.TargetFile(backups[0])), first_bytes);
  EXPECT_TRUE(updater_test::ListFolder(f_.Source()).empty());
  EXPECT_TRUE(WaitForLines(f_.ScriptRecord(), 1));
  const auto boxes = Boxes();
  // The first process is not the real updater and shows no box, so the only box is the copy's
  // opening one.
  ASSERT_EQ(boxes.size(), 1u) << "the copy's opening box, and no question";
  EXPECT_EQ(boxes[0].caption, "Atenção");
}

TEST_F(UpdaterProgramTest, NewUpdaterWithoutAnInstalledOneIsMovedInLikeAnyFile) {
  WriteFileBytes(f_.SourceFile("PavrixUG"), "new updater");
  f_.WriteScript();
  ASSERT_EQ(RunUpdater(f_.Args(), "OK"), 0);
  EXPECT_EQ(ReadFileBytes(f_.TargetFile("PavrixUG")), "new updater");
  // With no installed updater there is nothing to relaunch, so no Old_PavrixUG is made.
  EXPECT_FALSE(platform::EntryExists(f_.TargetFile("Old_PavrixUG")));
  ASSERT_TRUE(WaitForLines(f_.ProgramRecord(), 1));
}

}  // namespace
