// Starting the client from the window, with a stand-in client that records its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "envmenu/menu_window.h"
#include "envmenu/tests/menu_fixture.h"
#include "platform/core/loop.h"

namespace envmenu {
namespace {

namespace fs = std::filesystem;
using testing::MenuFolderTest;

// Finds environments by caption in the form's list, so the tests do not depend on the list's sort
// order.
class ClientStartTest : public MenuFolderTest {
 protected:
  int IndexOf(const TfrMenuAmbientes& form, const std::string& caption) {
    for (std::size_t i = 0; i < form.lvAmbientes.Items.size(); ++i) {
      if (form.lvAmbientes.Items[i].Caption == caption) return static_cast<int>(i);
    }
    return -1;
  }
  void Select(TfrMenuAmbientes& form, const std::string& caption) {
    const int i = IndexOf(form, caption);
    ASSERT_GE(i, 0) << caption;
    // Passing the same index twice makes the item both selected and focused, which every start
    // command requires, as EveryStartCommandGoesThroughTheSameChecks shows.
    form.SelectItem(i, i);
  }
};

TEST_F(ClientStartTest, NamedAndDefaultEnvironmentsWithTheMenuArguments) {
  InstallClient();
  WriteEnvironment("Teste.ini", "");
  WriteEnvironment("Com Espaço.INI", "");
  auto form = MakeForm({"a", "b", "c d"});
  int changes = 0;
  bool off_screen_seen = false;
  // Counts the form's state changes; seeing Top at kOffScreenTop in one of them proves the window
  // left the screen while the client ran.
  form->OnChange = [&] {
    ++changes;
    if (form->Top == kOffScreenTop) off_screen_seen = true;
  };
  Select(*form, "Teste");
  // Three start commands, the button, the Enter key and a double click, each on a different item.
  // The menu's own arguments go first and /CFG: with the file's full path goes last; the switch is
  // left out for the default environment.
  form->btExecutarClick();
  Select(*form, "Com Espaço");
  form->FormKeyPress('\r');
  Select(*form, "** PADRÃO **");
  form->lvAmbientesDblClick();
  const auto starts = ClientStarts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0],
            (std::vector<std::string>{"a", "b", "c d", "/CFG:" + ConfigsDir() + "/Teste.ini"}));
  EXPECT_EQ(starts[1], (std::vector<std::string>{"a", "b", "c d",
                                                 "/CFG:" + ConfigsDir() + "/Com Espaço.INI"}));
  EXPECT_EQ(starts[2], (std::vector<std::string>{"a", "b", "c d"}));
  // Each wait left the screen, came back, beeped at the client's end and reloaded the list.
  EXPECT_TRUE(off_screen_seen);
  EXPECT_EQ(form->Top, 0);
  EXPECT_EQ(Beeps(), 3);
  // After each wait the list is read again, which leaves nothing selected.
  EXPECT_EQ(form->lvAmbientes.Selected, -1);
  EXPECT_FALSE(form->Closed());
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(ClientStartTest, TheClientsOwnExitCodeDoesNotMatter) {
  InstallClient();
  // Exit codes 7 and 259 are both ignored: the client's end still gives one beep, no box is shown
  // and the window is back at Top 0.
  for (const char* code : {"7", "259"}) {
    SCOPED_TRACE(code);
    pavrix_testing::ScopedEnv exit_code("ENVMENU_STANDIN_EXIT", code);
    auto form = MakeForm();
    const int beeps = Beeps();
    form->btExecutarClick();
    EXPECT_EQ(Beeps(), beeps + 1);  // the end of the client
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(form->Top, 0);
  }
  EXPECT_EQ(ClientStarts().size(), 2u);
}

TEST_F(ClientStartTest, EveryStartCommandGoesThroughTheSameChecks) {
  InstallClient();
  WriteEnvironment("Teste.ini", "");
  auto form = MakeForm();
  form->FormKeyPress('\r');  // nothing selected
  Select(*form, "Teste");
  // Selected stays on Teste while the focus moves to the other of the two items.
  form->SelectItem(form->lvAmbientes.Selected, 1 - form->lvAmbientes.Selected);
  form->FormKeyPress('\r');  // the focus lies on another item
  form->mnExecutarClick();
  form->mnExecutarPopUpClick();
  form->FormKeyPress('x');
  // None of the five attempts above started the client: none had the selected item focused, and
  // 'x' is not Enter.
  EXPECT_TRUE(ClientStarts().empty());
  Select(*form, "Teste");
  form->mnExecutarPopUpClick();
  EXPECT_EQ(ClientStarts().size(), 1u);
}

// With PermanecerCarregado set to NÃO the form closes as soon as the client has started, without
// waiting for it. The test therefore waits for the start to be recorded.
TEST_F(ClientStartTest, WithoutStayLoadedTheMenuEndsOnceTheClientStarted) {
  InstallClient();
  pavrix_testing::WriteFileBytes(Path("PavrixMN.ini"), "[Opcoes]\r\nPermanecerCarregado=NÃO\r\n");
  auto form = MakeForm({"x"});
  int closes = 0;
  form->OnClose = [&] { ++closes; };
  form->btExecutarClick();
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(form->Closed());
  EXPECT_EQ(form->Top, 0);
  ASSERT_TRUE(WaitForClientStarts(1));
  EXPECT_EQ(ClientStarts()[0], (std::vector<std::string>{"x"}));
}

TEST_F(ClientStartTest, FailedStartsAreToldAndTheMenuStaysAsItWas) {
  struct Case {
    const char* what;
    std::string client;  // what PavrixCl is: "" none, else its content (made executable)
    bool stay;
    std::string text;
  };
  const std::string exe = Path("PavrixCl.EXE");
  const Case cases[] = {
      {"missing, waiting", "", true, exe + " não encontrado"},
      {"missing, not waiting", "", false, exe + " não encontrado"},
      {"not a program",
       "\x7F"
       "ELFgarbage",
       true, exe + " inválido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no client file. A missing file and a file that is not a program each
    // give one information box captioned Atenção. The form stays open and the selection stays at
    // 0, because the list is not read again.
    fs::remove(Path("PavrixCl"));
    if (!c.client.empty()) {
      pavrix_testing::WriteFileBytes(Path("PavrixCl"), c.client);
      ::chmod(Path("PavrixCl").c_str(), 0755);
    }
    pavrix_testing::WriteFileBytes(
        Path("PavrixMN.ini"),
        std::string("[Opcoes]\r\nPermanecerCarregado=") + (c.stay ? "SIM" : "NAO") + "\r\n");
    fs::remove(Path("dialogs.log"));
    Answers("OK");
    auto form = MakeForm();
    int closes = 0;
    form->OnClose = [&] { ++closes; };
    form->btExecutarClick();
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Atenção");
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].icon, "information");
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(form->Top, 0);
    EXPECT_EQ(form->lvAmbientes.Selected, 0);  // no reload
  }
}

TEST_F(ClientStartTest, ACloseRequestWhileTheClientRunsIsCarriedOutAfterIt) {
  InstallClient();
  pavrix_testing::ScopedEnv release("ENVMENU_STANDIN_RELEASE", Path("release"));
  auto form = MakeForm();
  int closes = 0;
  bool closed_during_wait = true;
  form->OnClose = [&] { ++closes; };
  // Runs inside the wait, which keeps the thread's loop going.
  platform::MessageLoop::Current().Post([&] {
    // A close asked for during the wait is held back: Closed stays false until the client ends.
    // The second start is refused, so only one start is recorded.
    EXPECT_TRUE(form->WaitingForClient());
    form->brSairClick();
    form->btExecutarClick();  // a second start while waiting is refused
    closed_during_wait = form->Closed();
    // Creating the release file lets the client finish, which ends the wait; the held close then
    // runs exactly once.
    pavrix_testing::WriteFileBytes(Path("release"), "");
  });
  form->btExecutarClick();
  EXPECT_FALSE(closed_during_wait);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(form->Closed());
  EXPECT_EQ(ClientStarts().size(), 1u);
}

TEST_F(ClientStartTest, HelpAndHomePageGoToTheShell) {
  InstallFakeOpener();
  pavrix_testing::WriteFileBytes(Path("PavrixCl.hlp"), "help");
  auto form = MakeForm();
  EXPECT_EQ(form->mnHP.Caption, "&Home page Parvenkom");
  form->mnHPClick();
  EXPECT_EQ(WaitForOpened(), std::string(kMakerUrl));
  fs::remove(Path("opened.log"));
  form->mnConteudoClick();
  // The help file is PavrixCl.hlp in the menu folder, handed to the shell's opener like the home
  // page.
  EXPECT_EQ(WaitForOpened(), Path("PavrixCl.hlp"));
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(ClientStartTest, AHelpFileWithExecuteBitsIsOpenedNeverRun) {
  // Files copied from shares or unpacked from archives often carry 0755.
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"a shell script", "#!/bin/sh\necho ran > '" + Path("ran.txt") + "'\n"},
      {"a binary", std::string("\x7f"
                               "ELF\x02\x01\x01\0\0\0 not a program",
                               20)},
  };
  InstallFakeOpener();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Path("opened.log"));
    // The help file is found whatever the case of its name. Giving it to the opener never executes
    // it, even with execute bits set; ran.txt would appear if the script were run.
    pavrix_testing::WriteFileBytes(Path("pavrixcl.HLP"), c.bytes);
    ASSERT_EQ(::chmod(Path("pavrixcl.HLP").c_str(), 0755), 0);
    auto form = MakeForm();
    form->mnConteudoClick();
    EXPECT_EQ(WaitForOpened(), Path("pavrixcl.HLP"));
    EXPECT_TRUE(Boxes().empty());
    EXPECT_FALSE(fs::exists(Path("ran.txt"))) << "the help file was run";
  }
}

TEST_F(ClientStartTest, AShellThatCannotOpenIsTold) {
  InstallFakeOpener();
  // Without the opener both commands fail, and each failure shows a numbered box naming its
  // target, with 31 for the address.
  fs::remove(Path("bin/xdg-open"));
  Answers("OK,OK");
  auto form = MakeForm();
  form->mnHPClick();
  form->mnConteudoClick();
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "31 - Não conseguiu abrir " + std::string(kMakerUrl));
  EXPECT_EQ(boxes[1].text.substr(boxes[1].text.find(" - ")),
            " - Não conseguiu abrir " + Path("PavrixCl.hlp"));
}

}  // namespace
}  // namespace envmenu
