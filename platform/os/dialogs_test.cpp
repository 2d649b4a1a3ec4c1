/*
 * Tests of the dialog front door and its back ends, steered through the environment. Each fixture
 * test points PAVRIX_DIALOG_LOG at a fresh temporary file and resets the back-end choice before
 * and after, so the scripted, service and installed paths are each picked again from the variables
 * that test sets. Scripted runs are checked twice: by the ids MessageBox and InputBox return, and
 * by reading the log back with ParseDialogLogLine. The terminal and headless back ends are built
 * directly on pipes. The two death tests check that a missing or wrong scripted answer ends the
 * process with kDialogAnswersExhaustedExit.
 */
#include "platform/os/dialogs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/testing/testing.h"

namespace platform {
namespace {

using pavrix_testing::ScopedEnv;
using pavrix_testing::TempDir;

// A line that does not parse fails the test and is left out, so a later size check also shows the
// gap.
std::vector<DialogLogEntry> ReadLog(const std::string& path) {
  std::vector<DialogLogEntry> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::optional<DialogLogEntry> e = ParseDialogLogLine(line);
    EXPECT_TRUE(e.has_value()) << line;
    if (e) out.push_back(*e);
  }
  return out;
}

class DialogsTest : public ::testing::Test {
 protected:
  // The back-end choice is kept once made, so it is reset here and on teardown; otherwise a choice
  // made under one test's variables would serve the next test.
  void SetUp() override { ResetDialogBackend(); }
  void TearDown() override { ResetDialogBackend(); }
  TempDir dir_;
  // Declared after dir_, so it is built only once the folder it names exists.
  ScopedEnv log_{"PAVRIX_DIALOG_LOG", dir_.File("boxes.log")};
};

TEST_F(DialogsTest, AScriptedRunRecordsEveryBox) {
  // Six answers for six boxes, used in order: the blanks around "Ignore" are trimmed, case is
  // ignored, 7 is the id of No, "ok" gives an input box its default and "cancel" cancels it.
  ScopedEnv answers("PAVRIX_DIALOG_ANSWERS", "retry, Ignore ,7,=Novo ambiente,ok,cancel");
  // The tab and newline must survive the log's escaping; log[0].text is compared with this exact
  // string.
  const std::string text = "Arquivo /srv/x.dll é protegido\tcontra alteração\nlinha 2";
  EXPECT_EQ(MessageBox({"Arquivo  em utilização", text, kMbAbortRetryIgnore}), kIdRetry);
  EXPECT_EQ(MessageBox({"Arquivo  em utilização", text, kMbAbortRetryIgnore}), kIdIgnore);
  EXPECT_EQ(MessageBox({"Confirma", "Excluir?", kMbYesNo | kMbIconQuestion | kMbTaskModal}), kIdNo);
  EXPECT_EQ(InputBox({"Novo", "Nome:", "x"}), "Novo ambiente");
  // The answer "ok" takes the default, so the result is the default passed in this call.
  EXPECT_EQ(InputBox({"Novo", "Nome:", "padrão"}), "padrão");
  EXPECT_EQ(InputBox({"Novo", "Nome:", "x"}), std::nullopt);

  std::vector<DialogLogEntry> log = ReadLog(dir_.File("boxes.log"));
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].kind, "msgbox");
  EXPECT_EQ(log[0].caption, "Arquivo  em utilização");
  EXPECT_EQ(log[0].text, text);
  EXPECT_EQ(log[0].buttons, "AbortRetryIgnore");
  EXPECT_EQ(log[0].icon, "none");
  EXPECT_EQ(log[0].answer, "Retry");
  EXPECT_EQ(log[1].answer, "Ignore");
  EXPECT_EQ(log[2].buttons, "YesNo");
  EXPECT_EQ(log[2].icon, "question");
  EXPECT_EQ(log[2].answer, "No");
  EXPECT_EQ(log[3].kind, "inputbox");
  EXPECT_EQ(log[3].answer, "=Novo ambiente");
  EXPECT_EQ(log[4].answer, "=padrão");
  EXPECT_EQ(log[5].answer, "Cancel");
}

TEST_F(DialogsTest, ExhaustedAnswersEndTheProgramLoudly) {
  // The threadsafe style re-runs the binary for the child, so the child resets the back end itself
  // to read PAVRIX_DIALOG_ANSWERS; one answer for two boxes leaves the second without one, and the
  // message names its caption and text.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv answers("PAVRIX_DIALOG_ANSWERS", "ok");
  EXPECT_EXIT(
      {
        ResetDialogBackend();
        (void)MessageBox({"Atenção", "primeira", kMbOk});
        (void)MessageBox({"Atenção", "segunda", kMbOk});
      },
      ::testing::ExitedWithCode(kDialogAnswersExhaustedExit),
      "no answer left for the box \"Atenção\": segunda");
}

TEST_F(DialogsTest, AnAnswerThatIsNotAButtonOfTheBoxFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // "yes" parses as a button, but not as one of Abort, Retry and Ignore, so the box fails with the
  // same exit code as when answers run out.
  ScopedEnv answers("PAVRIX_DIALOG_ANSWERS", "yes");
  EXPECT_EXIT(
      {
        ResetDialogBackend();
        (void)MessageBox({"Atenção", "t", kMbAbortRetryIgnore});
      },
      ::testing::ExitedWithCode(kDialogAnswersExhaustedExit), "\"yes\" is not a button");
}

TEST_F(DialogsTest, HeadlessBoxesTakeTheirSafeDefault) {
  ScopedEnv answers("PAVRIX_DIALOG_ANSWERS", std::nullopt);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The pipe is read only after all six boxes, so everything they print has to fit in the pipe's
  // buffer without blocking.
  std::unique_ptr<DialogBackend> headless = MakeHeadlessDialogBackend(fds[1]);
  EXPECT_EQ(headless->ShowMessageBox({"C", "info", kMbOk | kMbIconAsterisk}), kIdOk);
  // Each box takes SafeDefault: YesNo gives No, a Cancel button wins when present,
  // AbortRetryIgnore gives Abort.
  EXPECT_EQ(headless->ShowMessageBox({"C", "q", kMbYesNo}), kIdNo);
  EXPECT_EQ(headless->ShowMessageBox({"C", "q", kMbYesNoCancel}), kIdCancel);
  EXPECT_EQ(headless->ShowMessageBox({"C", "q", kMbAbortRetryIgnore}), kIdAbort);
  EXPECT_EQ(headless->ShowMessageBox({"C", "q", kMbRetryCancel}), kIdCancel);
  // With nobody to answer, an input box is cancelled rather than given its default.
  EXPECT_EQ(headless->ShowInputBox({"C", "p", "d"}), std::nullopt);
  close(fds[1]);
  char buf[512] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf).substr(0, 8), "C: info\n");
}

TEST_F(DialogsTest, TheTerminalReadsAnswersAndDefaults) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  // "2" picks Retry, the second button (its id is 4), so the number is a position. The empty line
  // takes the kMbDefButton2 default, No. "bogus" is refused and the box asks again, and the test
  // expects Yes for the "sim" that follows. The next empty line gives the input box its default,
  // then "Nome novo".
  const std::string typed = "2\n\nbogus\nsim\n\nNome novo\n";
  ASSERT_EQ(write(in[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // Closing the write end makes reads past the typed text hit end of file, which the last two
  // boxes rely on.
  close(in[1]);
  std::unique_ptr<DialogBackend> term = MakeTerminalDialogBackend(in[0], out[1]);
  EXPECT_EQ(term->ShowMessageBox({"C", "q", kMbAbortRetryIgnore}), kIdRetry);
  EXPECT_EQ(term->ShowMessageBox({"C", "q", kMbYesNo | kMbDefButton2}),
            kIdNo);                                               // empty: the default
  EXPECT_EQ(term->ShowMessageBox({"C", "q", kMbYesNo}), kIdYes);  // "bogus" asks again
  EXPECT_EQ(term->ShowInputBox({"C", "Nome:", "antigo"}), "antigo");
  EXPECT_EQ(term->ShowInputBox({"C", "Nome:", "antigo"}), "Nome novo");
  EXPECT_EQ(term->ShowInputBox({"C", "Nome:", "antigo"}), std::nullopt);  // end of input
  EXPECT_EQ(term->ShowMessageBox({"C", "q", kMbYesNo}), kIdNo);           // end of input: safe
  close(in[0]);
  close(out[1]);
  close(out[0]);
}

TEST_F(DialogsTest, AServiceShowsNoBoxAndReportsIt) {
  // The sink is a plain function pointer, so the lambda cannot capture; it records into a static
  // instead, cleared because it outlives the test.
  static std::vector<std::string> seen;
  seen.clear();
  SetServiceDialogSink([](const MessageBoxRequest& box, int answer) {
    seen.push_back(box.text + "=" + ButtonName(answer));
  });
  // An empty answer list would end the process at the first box, so passing the check shows the
  // sink took the box.
  ScopedEnv answers("PAVRIX_DIALOG_ANSWERS", "");  // would fail if a box were asked for
  EXPECT_EQ(MessageBox({"C", "pergunta", kMbYesNo}), kIdNo);
  SetServiceDialogSink(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"pergunta=No"}));
}

// An installed back end (the Qt boxes) whose box runs an event loop in which another box is shown.
class NestingBackend final : public DialogBackend {
 public:
  int ShowMessageBox(const MessageBoxRequest& box) override {
    shown.push_back(box.text);
    // The inner box goes through the front door while the outer one is still open, as a modal
    // box's event loop can do; the front door has to let that call in again.
    if (box.text == "outer") MessageBox({"C", "inner", kMbOk});
    // The last button, so a YesNo box answers No.
    return ButtonsOf(box.style).back();
  }
  std::optional<std::string> ShowInputBox(const InputBoxRequest& box) override {
    return box.default_value;
  }
  std::string Name() const override { return "nesting"; }
  static inline std::vector<std::string> shown;
};

TEST_F(DialogsTest, AnInstalledBackEndIsUsedAndMayNestBoxes) {
  ScopedEnv answers("PAVRIX_DIALOG_ANSWERS", std::nullopt);
  NestingBackend::shown.clear();
  SetDialogBackend(std::make_unique<NestingBackend>());
  EXPECT_EQ(MessageBox({"C", "outer", kMbYesNo}), kIdNo);
  EXPECT_EQ(InputBox({"C", "p", "d"}), "d");
  {
    // Scripted answers win over the installed back end.
    ScopedEnv scripted("PAVRIX_DIALOG_ANSWERS", "yes");
    // The choice is made again with the scripted variable set, which takes precedence over the
    // installed back end.
    ResetDialogBackend();
    EXPECT_EQ(MessageBox({"C", "scripted", kMbYesNo}), kIdYes);
  }
  SetDialogBackend(nullptr);
  EXPECT_EQ(NestingBackend::shown, (std::vector<std::string>{"outer", "inner"}));
  std::vector<DialogLogEntry> log = ReadLog(dir_.File("boxes.log"));
  // Inner, outer, the input box and the scripted box.
  ASSERT_EQ(log.size(), 4u);
  // Inner is answered first while outer waits, so it is logged first.
  EXPECT_EQ(log[0].text, "inner");  // logged when answered
  EXPECT_EQ(log[1].text, "outer");
}

TEST(DialogFormatTest, AnswersAndLogLines) {
  EXPECT_EQ(ParseScriptedAnswer(" 6 ")->button, kIdYes);
  EXPECT_EQ(ParseScriptedAnswer("ABORT")->button, kIdAbort);
  // A single item is taken whole, comma included.
  EXPECT_EQ(ParseScriptedAnswer("=a,b")->text, "a,b");
  // 8 is past the largest id, kIdNo = 7; "talvez" names no button.
  EXPECT_FALSE(ParseScriptedAnswer("8").has_value());
  EXPECT_FALSE(ParseScriptedAnswer("talvez").has_value());
  // The caption holds a backslash followed by t, which must come back distinct from a tab; the
  // text has a tab, a CR and an LF.
  DialogLogEntry e{"msgbox", "c\\t", "a\tb\r\nc", "OK", "warning", "OK"};
  std::string line = FormatDialogLogLine(e);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  std::optional<DialogLogEntry> back = ParseDialogLogLine(line);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->caption, e.caption);
  EXPECT_EQ(back->text, e.text);
  EXPECT_EQ(IconName(kMbIconExclamation), "warning");
  EXPECT_EQ(IconName(kMbIconHand), "error");
}

}  // namespace
}  // namespace platform
