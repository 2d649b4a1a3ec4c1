// Creating, renaming, copying and deleting environments, on real files.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "envmenu/menu_window.h"
#include "envmenu/tests/menu_fixture.h"
#include "platform/core/clock.h"
#include "platform/core/status.h"
#include "platform/os/ini.h"
#include "platform/os/sys_calls.h"

namespace envmenu {
namespace {

namespace fs = std::filesystem;
using pavrix_testing::ReadFileBytes;
using testing::MenuFolderTest;

class MenuCommandsTest : public MenuFolderTest {
 protected:
  // Selects and focuses the item with that caption. A missing caption records a test failure; FAIL
  // only leaves this helper, so the test itself goes on.
  void Select(TfrMenuAmbientes& form, const std::string& caption) {
    for (std::size_t i = 0; i < form.lvAmbientes.Items.size(); ++i) {
      if (form.lvAmbientes.Items[i].Caption == caption) {
        form.SelectItem(static_cast<int>(i), static_cast<int>(i));
        return;
      }
    }
    FAIL() << "no item " << caption;
  }
  // Names of the files in Configs, sorted so the comparisons do not depend on directory order;
  // empty when the folder does not exist.
  std::vector<std::string> ConfigFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(ConfigsDir())) return names;
    for (const auto& e : fs::directory_iterator(ConfigsDir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // 16/12/2026 10:20:30
  platform::ManualClock clock_{platform::EncodeDateTime({2026, 12, 16, 10, 20, 30, 0})};
  // Installs clock_ for as long as the fixture lives, so every creation stamp the commands write
  // is the fixed time above.
  platform::ScopedClock scoped_clock_{clock_};
};

TEST_F(MenuCommandsTest, CreateTrimsTheNameAndStampsTheNewFile) {
  // The name is given with blanks and a TAB around it; it is trimmed to Teste before the file is
  // made.
  Answers("=  Teste \t");
  auto form = MakeForm();
  form->mnCadastrarNovoClick();
  ASSERT_EQ(ConfigFiles(), std::vector<std::string>{"Teste.ini"});
  // The new file holds only a Configuracao section with the creation stamp, in CRLF lines.
  EXPECT_EQ(ReadFileBytes(ConfigsDir() + "/Teste.ini"),
            "[Configuracao]\r\nCriacao=16/12/2026 10:20:30\r\n");
  // Two items: the default one plus the new one.
  EXPECT_EQ(form->sbStatus.SimpleText, "2 configurações encontradas");
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, "inputbox");
  EXPECT_EQ(boxes[0].caption, "Nova configuração");
  EXPECT_EQ(boxes[0].text, "Qual o nome para a configuração?");

  // The same name in another case is taken; the box comes back until it is cancelled.
  Answers("=teste,OK,Cancel");
  form->CreateConfiguration();
  const auto more = Boxes();
  ASSERT_EQ(more.size(), 4u);
  EXPECT_EQ(more[2].text,
            "Já existe configuração com este nome! Por favor, informe nome diferente.");
  EXPECT_EQ(more[2].caption, "Atenção");
  EXPECT_EQ(more[3].kind, "inputbox");
  EXPECT_EQ(ConfigFiles(), std::vector<std::string>{"Teste.ini"});
  EXPECT_EQ(Beeps(), 1);
}

TEST_F(MenuCommandsTest, InvalidNamesAreRefusedAndAskedAgain) {
  for (const char* name : {"a.b", "x:y", "a/b", "a<b", "a>b", "a|b", "a*b", "a?b", "a\\b", "a\"b",
                           "a\x01"
                           "b"}) {
    SCOPED_TRACE(name);
    // Each name gets a fresh box log: the input, the 'invalid' warning, then a second input whose
    // valid name is created.
    fs::remove(Path("dialogs.log"));
    Answers(std::string("=") + name + ",OK,=Valido,");
    auto form = MakeForm();
    form->CreateConfiguration();
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[1].text, "Nome inválido! Informe nome válido para arquivo.");
    EXPECT_EQ(boxes[2].kind, "inputbox");
    EXPECT_EQ(ConfigFiles(), std::vector<std::string>{"Valido.ini"});
    // Configs is removed so the next name starts from an empty folder.
    fs::remove_all(ConfigsDir());
  }
}

TEST_F(MenuCommandsTest, CancelOrBlanksEndTheCommandQuietly) {
  // Cancel and names that trim to nothing end the command without a warning. Each loop logs one
  // input box and renaming the default adds none, hence three boxes in all.
  for (const char* answer : {"Cancel", "=   ", "=\t"}) {
    SCOPED_TRACE(answer);
    Answers(answer);
    auto form = MakeForm();
    form->CreateConfiguration();
    Select(*form, "** PADRÃO **");
    form->RenameConfiguration();  // the default environment is never renamed: no box
  }
  EXPECT_EQ(Boxes().size(), 3u);
  EXPECT_FALSE(fs::exists(ConfigsDir()));
}

TEST_F(MenuCommandsTest, AFolderThatCannotBeMadeIsTold) {
  // A plain file named Configs blocks making the folder. The warning names the folder and the list
  // keeps only the default item.
  pavrix_testing::WriteFileBytes(Path("Configs"), "a file in the way");
  Answers("=Novo,OK");
  auto form = MakeForm();
  form->CreateConfiguration();
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, "Não conseguiu criar diretório " + ConfigsDir());
  EXPECT_EQ(form->lvAmbientes.Items.size(), 1u);
}

TEST_F(MenuCommandsTest, AFileThatCannotBeWrittenIsTold) {
  // A 300-character name passes the name check but is too long for a file name, so the write fails
  // with a numbered error and leaves no file.
  const std::string name(300, 'a');  // longer than a file name may be
  Answers("=" + name + ",OK");
  auto form = MakeForm();
  form->CreateConfiguration();
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text.substr(0, 5), "Erro ");
  EXPECT_NE(boxes[1].text.find(" ao criar " + ConfigsDir() + "/" + name + ".ini"),
            std::string::npos);
  EXPECT_TRUE(ConfigFiles().empty());  // nothing half-made is left behind
}

TEST_F(MenuCommandsTest, CopiesTakeTheFirstFreeNumberAndKeepTheBytes) {
  const std::string content =
      "[Configuracao]\r\nCriacao=01/01/2024 00:00:00\r\n[Cliente]\r\nX=\xE7\r\n";
  // The content has a byte above 127, so the copy is checked byte for byte.
  WriteEnvironment("Teste.ini", content);
  auto form = MakeForm();
  Select(*form, "Teste");
  // Three copies, through the menu, the popup and Ctrl+C. The two copies of Teste take numbers 1
  // and 2, while the copy of 'Teste(Copia 1)' appends its own suffix, giving a doubled one.
  form->mnCopiarClick();
  Select(*form, "Teste");
  form->mnCopiarPopupClick();
  Select(*form, "Teste(Copia 1)");
  form->ShortCutCtrlC();
  EXPECT_EQ(ConfigFiles(),
            (std::vector<std::string>{"Teste(Copia 1)(Copia 1).ini", "Teste(Copia 1).ini",
                                      "Teste(Copia 2).ini", "Teste.ini"}));
  EXPECT_EQ(ReadFileBytes(ConfigsDir() + "/Teste(Copia 2).ini"), content);
  // Five items: the default plus four files.
  EXPECT_EQ(form->sbStatus.SimpleText, "5 configurações encontradas");
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(MenuCommandsTest, CopyOfTheDefaultGoesIntoConfigsWithTheClientIniExtension) {
  pavrix_testing::WriteFileBytes(Path("PavrixCl.INI"), "[Cliente]\r\n");
  Answers("OK");
  auto form = MakeForm();
  // The default item is selected at start, so PavrixCl.INI is the source; error 3 is reported
  // because the target folder is missing.
  form->CopyConfiguration();  // Configs does not exist: the copy fails with the missing path
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Erro 3 ao copiar " + Path("PavrixCl.INI"));
  fs::create_directories(ConfigsDir());
  form->CopyConfiguration();
  // The copy is named Padrao and keeps the uppercase INI extension of its source.
  EXPECT_EQ(ConfigFiles(), std::vector<std::string>{"Padrao(Copia 1).INI"});
  EXPECT_EQ(ReadFileBytes(ConfigsDir() + "/Padrao(Copia 1).INI"), "[Cliente]\r\n");
  EXPECT_EQ(form->lvAmbientes.Items.size(), 2u);  // matched as "*.ini" in any case
}

TEST_F(MenuCommandsTest, RenameMovesTheFileUnlessTheNameIsTaken) {
  WriteEnvironment("Teste.ini", "[Configuracao]\r\nCriacao=x\r\n");
  WriteEnvironment("Outra.ini", "");
  // OUTRA collides with Outra.ini in another case and is refused; after the OK, the answer Novo is
  // used.
  Answers("=OUTRA,OK,=Novo");
  auto form = MakeForm();
  Select(*form, "Teste");
  form->mnRenomearClick();
  EXPECT_EQ(ConfigFiles(), (std::vector<std::string>{"Novo.ini", "Outra.ini"}));
  // The rename moves the file, so its content is unchanged.
  EXPECT_EQ(ReadFileBytes(ConfigsDir() + "/Novo.ini"), "[Configuracao]\r\nCriacao=x\r\n");
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].caption, "Renomear configuração");
  EXPECT_EQ(boxes[0].text, "Qual o novo nome para a configuração?");
  EXPECT_EQ(boxes[1].text,
            "Já existe configuração com este nome! Por favor, informe nome diferente.");
  EXPECT_EQ(form->lvAmbientes.Items.size(), 3u);
}

TEST_F(MenuCommandsTest, AFailedRenameIsTold) {
  WriteEnvironment("Teste.ini", "");
  Answers("=Novo,OK");
  auto form = MakeForm();
  Select(*form, "Teste");
  // The file vanished after the list was read. The rename reports error 2 with the old path and
  // creates nothing.
  fs::remove(ConfigsDir() + "/Teste.ini");  // gone since the list was read
  form->RenameConfiguration();
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, "Erro 2 ao renomear " + ConfigsDir() + "/Teste.ini");
  EXPECT_TRUE(ConfigFiles().empty());
}

// The file-system changes of a command in order: each rename without replacing ("rename <to>")
// and each flush of a folder ("flush <folder>"); a folder flush fails while g_fail_flush is set.
std::vector<std::string> g_changes;
// Folders opened through RecordingOpen, keyed by descriptor, so RecordingFsync can tell a folder
// flush from a file flush.
std::map<int, std::string> g_open_folders;
bool g_fail_flush = false;
int RecordingOpen(const char* path, int flags, mode_t mode) {
  const int fd = platform::RealSysCalls().open(path, flags, mode);
  // Only descriptors opened with O_DIRECTORY are remembered; files pass through untouched.
  if (fd >= 0 && (flags & O_DIRECTORY) != 0) g_open_folders[fd] = path;
  return fd;
}
int RecordingFsync(int fd) {
  auto it = g_open_folders.find(fd);
  if (it == g_open_folders.end()) return platform::RealSysCalls().fsync(fd);
  g_changes.push_back("flush " + it->second);
  // The entry is dropped at its first flush, so a descriptor number the system hands out again is
  // not taken for the folder.
  g_open_folders.erase(it);
  // The flush is recorded before it fails, so the order of changes still shows it.
  if (g_fail_flush) {
    errno = EIO;
    return -1;
  }
  return platform::RealSysCalls().fsync(fd);
}
int RecordingRename(const char* from, const char* to) {
  // The target is recorded before the call, whether the rename succeeds or not.
  g_changes.push_back("rename " + std::string(to));
  return platform::RealSysCalls().rename_noreplace(from, to);
}

TEST_F(MenuCommandsTest, ARenameIsDoneOnlyOnceTheNewNameIsOnDisk) {
  WriteEnvironment("Teste.ini", "");
  WriteEnvironment("Outra.ini", "");
  Answers("=Novo,=Nova,OK");
  auto form = MakeForm();
  g_changes.clear();
  g_open_folders.clear();
  g_fail_flush = false;
  // Starts from the real calls and replaces only open, fsync and rename_noreplace.
  platform::SysCalls calls = platform::RealSysCalls();
  calls.open = &RecordingOpen;
  calls.fsync = &RecordingFsync;
  calls.rename_noreplace = &RecordingRename;
  platform::ScopedSysCalls scope(calls);

  Select(*form, "Teste");
  form->RenameConfiguration();
  // The rename to the new name comes first and the flush of Configs after it, so the rename is on
  // disk before it counts as done.
  EXPECT_EQ(g_changes, (std::vector<std::string>{"rename " + ConfigsDir() + "/Novo.ini",
                                                 "flush " + ConfigsDir()}));
  EXPECT_EQ(Boxes().size(), 1u) << "no failure to tell";

  // A folder that cannot be flushed: the rename is not reported as done.
  g_changes.clear();
  g_fail_flush = true;
  Select(*form, "Outra");
  form->RenameConfiguration();
  g_fail_flush = false;
  EXPECT_EQ(g_changes, (std::vector<std::string>{"rename " + ConfigsDir() + "/Nova.ini",
                                                 "flush " + ConfigsDir()}));
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 3u);
  // The flush failure is reported as the rename's error: WinErrorFromErrno turns EIO into the
  // menu's error number, and the old path is named.
  EXPECT_EQ(boxes[2].text, "Erro " + std::to_string(platform::WinErrorFromErrno(EIO)) +
                               " ao renomear " + ConfigsDir() + "/Outra.ini");
}

TEST_F(MenuCommandsTest, DeleteAsksAndNoKeepsEverything) {
  WriteEnvironment("Teste.ini", "");
  Answers("No,Yes");
  auto form = MakeForm();
  Select(*form, "Teste");
  // Cleared so the check below proves the status is written again even when No keeps the file.
  form->sbStatus.SimpleText = "";
  form->mnExcluirClick();
  EXPECT_EQ(ConfigFiles(), std::vector<std::string>{"Teste.ini"});
  EXPECT_EQ(form->lvAmbientes.Items.size(), 2u);
  EXPECT_EQ(form->sbStatus.SimpleText, "2 configurações encontradas");  // written again
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Confirme Exclusão do Usuário \"Teste\"");
  // The YesNo box names the environment in its caption; No keeps both the file and the item.
  EXPECT_EQ(boxes[0].text, "Deseja realmente excluir esta configuração? \r\r");
  EXPECT_EQ(boxes[0].buttons, "YesNo");

  // The Del shortcut asks again and Yes deletes. The default item, now the only one, becomes
  // selected.
  form->ShortCutDel();
  EXPECT_TRUE(ConfigFiles().empty());
  ASSERT_EQ(form->lvAmbientes.Items.size(), 1u);
  EXPECT_EQ(form->sbStatus.SimpleText, "1 configuração encontrada");
  EXPECT_EQ(form->lvAmbientes.Selected, 0);  // the one item left is selected
}

TEST_F(MenuCommandsTest, TheDefaultEnvironmentIsNeverDeleted) {
  pavrix_testing::WriteFileBytes(Path("PavrixCl.INI"), "");
  auto form = MakeForm();
  ASSERT_EQ(form->lvAmbientes.Selected, 0);
  // Three delete commands with the default item selected: none asks anything or touches
  // PavrixCl.INI.
  form->ShortCutDel();
  form->DeleteConfiguration();
  form->mnExcluirPopupClick();
  EXPECT_TRUE(Boxes().empty());
  EXPECT_TRUE(fs::exists(Path("PavrixCl.INI")));
}

TEST_F(MenuCommandsTest, AFileNamedWithABackslashIsNotListedSoNoCommandReachesAnotherFile) {
  // "a\\b.ini" would be taken as the file b.ini of a folder a by every path of the menu.
  WriteEnvironment("a\\b.ini", "[Configuracao]\r\nCriacao=01/01/2024 00:00:00\r\n");
  fs::create_directories(ConfigsDir() + "/a");
  pavrix_testing::WriteFileBytes(ConfigsDir() + "/a/b.ini", "other");
  Answers("Yes");
  auto form = MakeForm();
  EXPECT_EQ(form->lvAmbientes.Items.size(), 1u);
  for (std::size_t i = 0; i < form->lvAmbientes.Items.size(); ++i) {
    if (form->lvAmbientes.Items[i].Caption != "b") continue;
    form->SelectItem(static_cast<int>(i), static_cast<int>(i));
    form->DeleteConfiguration();
  }
  EXPECT_EQ(ReadFileBytes(ConfigsDir() + "/a/b.ini"), "other");
  EXPECT_TRUE(fs::exists(ConfigsDir() + "/a\\b.ini"));
}

TEST_F(MenuCommandsTest, AFailedDeleteKeepsTheItemAndIsTold) {
  WriteEnvironment("Teste.ini", "");
  Answers("Yes,OK");
  auto form = MakeForm();
  Select(*form, "Teste");
  fs::remove(ConfigsDir() + "/Teste.ini");
  // A folder in place of the file makes the delete fail. The numbered error names the file and
  // both items stay.
  fs::create_directories(ConfigsDir() + "/Teste.ini");  // a folder cannot be deleted as a file
  form->DeleteConfiguration();
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text.substr(0, 5), "Erro ");
  EXPECT_NE(boxes[1].text.find(" ao excluir " + ConfigsDir() + "/Teste.ini"), std::string::npos);
  EXPECT_EQ(form->lvAmbientes.Items.size(), 2u);
}

}  // namespace
}  // namespace envmenu
