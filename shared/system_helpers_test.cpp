// Dialogs, beeps, events, processes, the event log, file versions and the class registry.
#include "shared/system_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/core/loop.h"
#include "platform/os/dialogs.h"
#include "platform/os/event_log.h"
#include "platform/os/library.h"
#include "platform/os/registry.h"
#include "platform/os/system_info.h"
#include "platform/os/version.h"
#include "platform/testing/testing.h"
#include "shared/com_helpers.h"
#include "shared/dialogs.h"
#include "shared/event_log.h"
#include "shared/file_version.h"
#include "shared/process_helpers.h"

namespace shared {
namespace {

using pavrix_testing::ReadFileBytes;
using pavrix_testing::ScopedEnv;
using pavrix_testing::TempDir;

// Records the beeps of the test.
std::mutex g_beep_mutex;
// Every read and write of g_beeps takes g_beep_mutex; Beeps() returns a copy, so the comparisons
// run without the lock.
std::vector<std::uint32_t> g_beeps;
void RecordBeep(std::uint32_t type) {
  std::lock_guard<std::mutex> lock(g_beep_mutex);
  g_beeps.push_back(type);
}
std::vector<std::uint32_t> Beeps() {
  std::lock_guard<std::mutex> lock(g_beep_mutex);
  return g_beeps;
}

// Each test starts with an empty record and the recorder installed; TearDown removes the handler,
// so beeps after the test are not added to the shared vector.
class BeepRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_beep_mutex);
      g_beeps.clear();
    }
    platform::SetBeepHandler(&RecordBeep);
  }
  void TearDown() override { platform::SetBeepHandler(nullptr); }
};

// Boxes answered from a script and logged to a file.
class DialogTest : public BeepRecordingTest {
 protected:
  void Answer(const std::string& answers) {
    // The answer script goes into PAVRIX_DIALOG_ANSWERS and the backend is reset afterwards, so
    // the boxes that follow take their answers from it in order.
    answers_.emplace(std::string("PAVRIX_DIALOG_ANSWERS"), answers);
    platform::ResetDialogBackend();
  }
  void TearDown() override {
    answers_.reset();
    platform::ResetDialogBackend();
    BeepRecordingTest::TearDown();
  }
  std::vector<platform::DialogLogEntry> Shown() {
    std::vector<platform::DialogLogEntry> out;
    std::istringstream in(ReadFileBytes(log_path_));
    for (std::string line; std::getline(in, line);) {
      if (auto e = platform::ParseDialogLogLine(line)) out.push_back(*e);
    }
    return out;
  }

  // Members are built in declaration order: log_path_ needs dir_ and log_ needs log_path_, so this
  // order has to stay.
  TempDir dir_;
  std::string log_path_ = dir_.File("dialogs.log");
  ScopedEnv log_{"PAVRIX_DIALOG_LOG", log_path_};
  std::optional<ScopedEnv> answers_;
};

TEST_F(DialogTest, InformationBoxesAreCaptionedAtencao) {
  Answer("OK,OK,OK");
  // ShowInfo with true shows the warning icon and beeps type 0; with false it shows the
  // information icon and stays silent.
  ShowInfo(platform::kNoWindow, "Erro na inicialização", true);
  ShowInfo(platform::kNoWindow, "Pronto", false);
  ShowInfoPlain(platform::kNoWindow, "Ambiente criado", true);
  const auto shown = Shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].caption, "Atenção");
  EXPECT_EQ(shown[0].text, "Erro na inicialização");
  EXPECT_EQ(shown[0].buttons, "OK");
  EXPECT_EQ(shown[0].icon, "warning");
  EXPECT_EQ(shown[1].icon, "information");
  EXPECT_EQ(shown[2].icon, "information");  // the menu's form: a beep but the information icon
  // The warning and the menu's beep sound the default sound; the plain information box is silent.
  EXPECT_EQ(Beeps(), (std::vector<std::uint32_t>{0, 0}));
}

TEST_F(DialogTest, QuestionsAndPlainBoxes) {
  Answer("Yes,No,Retry");
  // Answers are consumed in order: Yes makes AskYesNo true, No makes it false, and Retry comes
  // back from MsgBox as kIdRetry.
  EXPECT_TRUE(AskYesNo(platform::kNoWindow, "Deseja Encerrar?", "Atenção"));
  EXPECT_FALSE(AskYesNo(platform::kNoWindow, "Deseja Encerrar?", "Atenção"));
  // Only the low 16 bits are the style.
  EXPECT_EQ(MsgBox(platform::kNoWindow, "Arquivo em uso", "Arquivo  em utilização",
                   0x10000 | platform::kMbAbortRetryIgnore),
            platform::kIdRetry);
  const auto shown = Shown();
  ASSERT_EQ(shown.size(), 3u);
  // Question boxes show YesNo with the question icon; MsgBox with only AbortRetryIgnore shows no
  // icon and keeps the caller's caption.
  EXPECT_EQ(shown[0].buttons, "YesNo");
  EXPECT_EQ(shown[0].icon, "question");
  EXPECT_EQ(shown[2].caption, "Arquivo  em utilização");
  EXPECT_EQ(shown[2].buttons, "AbortRetryIgnore");
  EXPECT_EQ(shown[2].icon, "none");
  EXPECT_TRUE(Beeps().empty());
}

TEST_F(BeepRecordingTest, DefaultBeepIsType65535) {
  BeepDefault();
  EXPECT_EQ(Beeps(), (std::vector<std::uint32_t>{65535}));
}

TEST(EventTest, AutoResetSignalAndTimeOut) {
  // The event starts unsignalled, one SetEvent lets exactly one wait through, and a signal from
  // another thread wakes the waiting thread.
  EventHandle ev = NewEvent();
  EXPECT_EQ(WaitEvent(ev, 1), WaitResult::kTimeout);  // not signalled at first
  SetEvent(ev);
  EXPECT_EQ(WaitEvent(ev, 1000), WaitResult::kSignaled);
  EXPECT_EQ(WaitEvent(ev, 1), WaitResult::kTimeout);  // the wait consumed the signal

  // The lambda copies the shared_ptr, so the event stays alive while either thread uses it.
  std::thread other([ev] { ev->Signal(); });
  EXPECT_EQ(WaitEvent(ev, 5000), WaitResult::kSignaled);
  other.join();
}

TEST(EventTest, NoHandleJustWaits) {
  const auto start = std::chrono::steady_clock::now();
  // A null handle waits on a temporary event that nothing signals, so the call lasts at least the
  // full 20 ms and reports kTimeout.
  EXPECT_EQ(WaitEvent(nullptr, 20), WaitResult::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(DelayTest, ZeroReturnsAtOnceAndTheManualClockMoves) {
  // With the manual clock in use, Delay(0) leaves the time unchanged and Delay(250) moves it on by
  // at least 250 ms.
  platform::ManualClock clock;
  platform::ScopedClock use(clock);
  const std::uint64_t before = clock.MonotonicMs();
  Delay(0);
  EXPECT_EQ(clock.MonotonicMs(), before);
  Delay(250);
  EXPECT_GE(clock.MonotonicMs(), before + 250);
}

TEST(SystemInfoTest, MemoryAndComputerName) {
  EXPECT_GT(AvailVirtualMemory(), 0);
  EXPECT_EQ(ComputerNameText(), platform::ComputerName());
  EXPECT_FALSE(ComputerNameText().empty());
}

TEST(EventLogTest, OneErrorEntryWithTheCodedText) {
  const char* file = std::getenv("PAVRIX_EVENTLOG_FILE");
  // The event log file comes from the environment; without it the test stops here.
  ASSERT_NE(file, nullptr);
  WriteEventLog("PavrixMt", 2, "T", "E");
  std::istringstream in(ReadFileBytes(file));
  std::optional<platform::EventLogEntry> last;
  // Only the last entry is checked, since the file can already hold entries from earlier writes.
  for (std::string line; std::getline(in, line);) last = platform::ParseEventLogLine(line);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->source, "PavrixMt");
  EXPECT_EQ(last->type, platform::EventType::kError);
  EXPECT_EQ(last->category, 2);
  // The entry's first string is the message followed by ": Codigo do erro=2. ", and its second
  // string is the title.
  EXPECT_EQ(last->strings, (std::vector<std::string>{"E: Codigo do erro=2. ", "T"}));
}

TEST(EventLogTest, NoSourceWritesNothing) {
  const char* file = std::getenv("PAVRIX_EVENTLOG_FILE");
  ASSERT_NE(file, nullptr);
  auto contents = [file] { return std::filesystem::exists(file) ? ReadFileBytes(file) : ""; };
  const std::string before = contents();
  WriteEventLog("", 1, "T", "E");
  EXPECT_EQ(contents(), before);
}

class ProcessTest : public BeepRecordingTest {};

TEST_F(ProcessTest, MissingProgramFailsAtOnceWithoutABeep) {
  // A program that cannot be found gives 2 and a missing folder gives 3; nothing waits and no beep
  // sounds.
  EXPECT_EQ(RunAndWait("no_such_program_pavrix_x", kShowNormal, 0, false), 2);
  EXPECT_EQ(RunAndWaitSimple("/no/such/folder/prog", kShowNormal), 3);
  ProcessInformation info;
  info.ProcessId = 12345;
  // A failed StartProcess leaves the caller's ProcessInformation as it was, and an empty command
  // line also gives 2.
  EXPECT_EQ(StartProcess("no_such_program_pavrix_x /a", kShow, info), 2);
  EXPECT_EQ(info.ProcessId, 12345);  // untouched
  EXPECT_EQ(info.Process, nullptr);
  EXPECT_EQ(StartProcessSimple("", kShow), 2);
  EXPECT_TRUE(Beeps().empty());
}

TEST_F(ProcessTest, WaitsForTheEndWhateverTheExitCodeAndBeepsOnce) {
  TempDir dir;
  const std::string marker = dir.File("ran");
  // The call returns 0 although the child exits with 3, and only after the child has ended, as the
  // marker file shows; one 65535 beep follows.
  EXPECT_EQ(RunAndWaitSimple("/bin/sh -c \"echo x > '" + marker + "'; exit 3\"", kShowNormal), 0);
  EXPECT_EQ(ReadFileBytes(marker), "x\n");  // it had ended when the call returned
  EXPECT_EQ(Beeps(), (std::vector<std::uint32_t>{65535}));
}

TEST_F(ProcessTest, AQuotedProgramPathWithBlanksGetsItsArgumentsUnchanged) {
  // The menu starts its client as "<path with blanks>" <switches> "/CFG:<path>".
  TempDir dir;
  const std::string folder = dir.File("pasta com espaço");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string program = folder + "/cliente.sh";
  // The script writes each argument it receives on its own line, into a file next to itself, so
  // the file shows how the command line was split.
  pavrix_testing::WriteFileBytes(program,
                                 "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // The quoted program path with blanks is one token, and the quoted "/CFG:" switch reaches the
  // child as one argument with its backslashes and blank intact.
  EXPECT_EQ(RunAndWaitSimple("\"" + program + "\" /x \"/CFG:C:\\amb 1\\a.ini\"", kShowNormal), 0);
  EXPECT_EQ(ReadFileBytes(folder + "/args"), "/x\n/CFG:C:\\amb 1\\a.ini\n");
}

TEST_F(ProcessTest, AnUnreadableExitCodeEndsTheWaitWithoutABeep) {
  // With SIGCHLD ignored the system reaps the child itself, so its exit code can never be read.
  struct IgnoreChildSignals {
    // The destructor restores the saved handler, so the change does not outlive this test even
    // when an expectation fails.
    void (*saved)(int) = std::signal(SIGCHLD, SIG_IGN);
    ~IgnoreChildSignals() { std::signal(SIGCHLD, saved); }
  } ignore;
  // The wait still ends with 0, but without the beep that follows a normal end.
  EXPECT_EQ(RunAndWait("/bin/sh -c \"exit 0\"", kShowNormal, 5, false), 0);
  EXPECT_TRUE(Beeps().empty());
}

TEST_F(ProcessTest, MessagesRunWhileWaitingUnlessNoMessages) {
  std::atomic<int> ran{0};
  // The posted task runs only while RunAndWait keeps the message loop turning: it is still 0 after
  // the NoMessages call and 1 after the other call.
  platform::MessageLoop::Current().Post([&] { ++ran; });
  EXPECT_EQ(RunAndWait("/bin/sh -c \"sleep 0.05\"", kShowNormal, 5, /*NoMessages=*/true), 0);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(RunAndWait("/bin/sh -c \"sleep 0.05\"", kShowNormal, 5, /*NoMessages=*/false), 0);
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(ProcessTest, StartProcessDoesNotWait) {
  TempDir dir;
  ProcessInformation info;
  // StartProcess returns 0 at once and fills in the process id and handle; the test then waits up
  // to 10000 ms itself and reads exit code 0.
  ASSERT_EQ(StartProcess("/bin/sh -c \"exit 0\"", kShow, info), 0);
  EXPECT_GT(info.ProcessId, 0);
  ASSERT_NE(info.Process, nullptr);
  EXPECT_TRUE(info.Process->Process.Wait(10000));
  EXPECT_EQ(info.Process->Process.ExitCode(), 0);
  EXPECT_EQ(StartProcessSimple("/bin/sh -c \"exit 0\"", kShow), 0);
  EXPECT_TRUE(Beeps().empty());
}

TEST(ShellOpenTest, MissingFileIsAnErrorValue) {
  TempDir dir;
  // A value of 32 or less means the open failed.
  EXPECT_LE(ShellOpen(dir.File("missing.txt"), dir.path(), kShowNormal), 32);
}

TEST(SystemErrorTextTest, TextWithItsLineEnd) {
  // Code 2 gives a text that ends in a carriage return and line feed; an unknown code gives an
  // empty text.
  const std::string text = SystemErrorText(2);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_EQ(SystemErrorText(987654), "");
}

// A file carrying the version record the reader looks for.
void WriteVersionRecord(const std::string& path, std::uint16_t major, std::uint16_t minor,
                        std::uint16_t release, std::uint16_t build) {
  std::uint32_t words[13] = {platform::kVersionRecordSignature,
                             platform::kVersionRecordStructVersion,
                             (std::uint32_t{major} << 16) | minor,
                             (std::uint32_t{release} << 16) | build,
                             (std::uint32_t{major} << 16) | minor,
                             (std::uint32_t{release} << 16) | build,
                             0x3F,
                             0,
                             4,
                             1,
                             0,
                             0,
                             0};
  // The bytes before and after the record mean the reader has to locate it inside the file; each
  // word goes in least significant byte first.
  std::string bytes = "some leading bytes";
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((w >> (8 * i)) & 0xFF);
  }
  bytes += "trailer";
  pavrix_testing::WriteFileBytes(path, bytes);
}

class FileVersionTest : public BeepRecordingTest {};

TEST_F(FileVersionTest, VersionTexts) {
  TempDir dir;
  WriteVersionRecord(dir.File("prog"), 2, 5, 3, 117);
  EXPECT_EQ(FileVersionText(dir.File("prog")), "2.5.3.117");
  EXPECT_EQ(VersionMajorMinor(dir.File("prog")), "2.5");
  EXPECT_EQ(VersionReleaseBuild(dir.File("prog")), "3.117");
  EXPECT_EQ(VersionText(dir.File("prog")), "Versão 2.5 (R.3.117)");

  pavrix_testing::WriteFileBytes(dir.File("plain"), "no record here");
  EXPECT_EQ(FileVersionText(dir.File("plain")), "0.0.0.0");
  EXPECT_EQ(VersionText(dir.File("plain")), "Versão 0.0 (R.0.0)");
  EXPECT_EQ(FileVersionText(dir.File("missing")), "0.0.0.0");
  EXPECT_TRUE(Beeps().empty());
}

TEST(RegistryHelpersTest, ClassRegistrationAndReads) {
  const std::string cls = "{11111111-2222-3333-4444-555555555555}";
  // A class counts as registered only once its key has a non-empty default value; the id is
  // accepted with or without braces.
  EXPECT_FALSE(IsClassRegistered(cls));
  ASSERT_TRUE(platform::RegistryCreateKey(RegistryRoot::kClassesRoot, "CLSID\\" + cls).ok());
  EXPECT_FALSE(IsClassRegistered(cls));  // the key exists, its default value is empty
  ASSERT_TRUE(
      platform::RegistryWriteString(RegistryRoot::kClassesRoot, "CLSID\\" + cls, "", "Controle")
          .ok());
  EXPECT_TRUE(IsClassRegistered(cls));
  EXPECT_TRUE(IsClassRegistered("11111111-2222-3333-4444-555555555555"));  // braces optional
  EXPECT_EQ(ReadRegString(RegistryRoot::kClassesRoot, "CLSID\\" + cls, ""), "Controle");
  EXPECT_EQ(ReadRegString(RegistryRoot::kClassesRoot, "CLSID\\" + cls, "Nada"), "");
  EXPECT_EQ(ReadRegString(RegistryRoot::kClassesRoot, "CLSID\\{missing}", ""), "");
  EXPECT_FALSE(platform::RegistryKeyExists(RegistryRoot::kClassesRoot, "CLSID\\{missing}"));
  // Registered already: the library is not even looked at.
  EXPECT_TRUE(EnsureServerRegistered(cls, "/no/such/library.so"));
  // An unregistered class whose library cannot be loaded gives false.
  EXPECT_FALSE(
      EnsureServerRegistered("{99999999-2222-3333-4444-555555555555}", "/no/such/library.so"));
}

TEST(RegisterServerTest, ResultOfTheExportAndTheLibraryIsUnloaded) {
  // Blanks around the library path are ignored, a DllRegisterServer that returns 0 gives true, and
  // the library is unloaded afterwards.
  EXPECT_TRUE(RegisterServer(std::string("  ") + SHARED_TEST_REGISTER_OK + " "));
  EXPECT_FALSE(platform::LibraryLoaded(SHARED_TEST_REGISTER_OK));
  // A failing return value, a library without the export, and a library that cannot be found all
  // give false; the library without the export is unloaded as well.
  EXPECT_FALSE(RegisterServer(SHARED_TEST_REGISTER_FAILS));
  EXPECT_FALSE(RegisterServer(SHARED_TEST_REGISTER_NONE));
  EXPECT_FALSE(platform::LibraryLoaded(SHARED_TEST_REGISTER_NONE));
  EXPECT_FALSE(RegisterServer("/no/such/library.so"));
}

}  // namespace
}  // namespace shared
