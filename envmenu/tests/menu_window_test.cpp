/*
 * Drives the menu form directly, without a window, inside the fixture's temporary folder. Each
 * test writes ini files, builds the form through MakeForm, which runs FormCreate, and then checks
 * several things. These are the list items, the enabled and checked states of the commands, and
 * what those commands write back to the menu's ini. Boxes and beeps are read back afterwards to
 * show side effects that the form's fields do not hold.
 */
#include "envmenu/menu_window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "envmenu/tests/menu_fixture.h"
#include "platform/core/loop.h"
#include "platform/os/ini.h"

namespace envmenu {
namespace {

namespace fs = std::filesystem;
using testing::MenuFolderTest;

class MenuWindowTest : public MenuFolderTest {};

TEST_F(MenuWindowTest, FreshFolderShowsOnlyTheDefaultEnvironment) {
  auto form = MakeForm();
  ASSERT_EQ(form->lvAmbientes.Items.size(), 1u);
  const ConfigItem& item = form->lvAmbientes.Items[0];
  EXPECT_EQ(item.Caption, "** PADRÃO **");
  EXPECT_EQ(item.ImageIndex, kImageDefault);
  EXPECT_EQ(item.Modified, "");  // PavrixCl.INI does not exist
  // Without the client's ini there is no creation date, so the placeholder n/d is shown.
  EXPECT_EQ(item.Created, "n/d");
  // The only item is both selected and focused, and that is what leaves btExecutar enabled.
  EXPECT_EQ(form->lvAmbientes.Selected, 0);
  EXPECT_EQ(form->lvAmbientes.Focused, 0);
  EXPECT_EQ(form->sbStatus.SimpleText, "1 configuração encontrada");
  EXPECT_TRUE(form->btExecutar.Enabled);
  // With no menu ini the view defaults to the report style, and the details menu item carries the
  // check.
  EXPECT_EQ(form->lvAmbientes.View, ViewStyle::kReport);
  EXPECT_TRUE(form->mnDetalhes.Checked);
  EXPECT_FALSE(form->mnIconesGrandes.Checked);
  EXPECT_TRUE(form->tbFerramentas.Visible);
  EXPECT_TRUE(form->sbStatus.Visible);
  EXPECT_TRUE(form->StayLoaded());
  EXPECT_EQ(form->SortColumn(), -1);
  EXPECT_EQ(form->ConfigsDir(), Path("Configs"));
  EXPECT_EQ(form->ClientExe(), Path("PavrixCl.EXE"));
  EXPECT_EQ(form->HelpFile(), Path("PavrixCl.hlp"));
  EXPECT_EQ(form->IniPath(), Path("PavrixMN.ini"));
  EXPECT_FALSE(fs::exists(Path("PavrixMN.ini")));  // reading writes nothing
}

TEST_F(MenuWindowTest, ListsEveryIniFileOfConfigs) {
  // This file goes in the menu folder itself, not in Configs, and it supplies the default item's
  // dates.
  pavrix_testing::WriteFileBytes(Path("PavrixCl.ini"),
                                 "[Configuracao]\r\nCriacao=01/02/2020 03:04:05\r\n");
  WriteEnvironment("Teste.ini", "[Configuracao]\r\nCriacao=16/12/2026 09:00:00\r\n");
  WriteEnvironment("SemData.ini", "[Outra]\r\nx=1\r\n");
  WriteEnvironment("Maiusc.INI", "[Configuracao]\r\nCriacao=\r\n");
  // Only files with an ini extension are listed, matched without regard to case, so notas.txt is
  // skipped.
  WriteEnvironment("notas.txt", "x");
  WriteEnvironment("com\"aspas.ini", "");  // its name cannot reach the client's command line
  // A directory whose name ends in .ini must not be taken for an environment.
  fs::create_directories(ConfigsDir() + "/pasta.ini");
  auto form = MakeForm();
  const auto& items = form->lvAmbientes.Items;
  // The four items are the default plus Teste, SemData and Maiusc. The text file, the quoted name
  // and the directory are all left out.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(form->sbStatus.SimpleText, "4 configurações encontradas");
  // With more than one item nothing is selected, so the start button stays disabled.
  EXPECT_EQ(form->lvAmbientes.Selected, -1);
  EXPECT_FALSE(form->btExecutar.Enabled);
  EXPECT_EQ(items[0].Caption, "** PADRÃO **");  // the client's ini, found in any case
  EXPECT_EQ(items[0].Created, "01/02/2020 03:04:05");
  // The modification time is formatted in 19 characters, the same shape as the creation dates. The
  // check on Teste below finds the slash after the day.
  EXPECT_EQ(items[0].Modified.size(), 19u);
  std::map<std::string, ConfigItem> by_name;
  // Named items are keyed by caption so that the test does not depend on the order in which they
  // were listed.
  for (std::size_t i = 1; i < items.size(); ++i) by_name[items[i].Caption] = items[i];
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["Teste"].Created, "16/12/2026 09:00:00");
  // Both a file without a Configuracao section and an empty Criacao value show n/d.
  EXPECT_EQ(by_name["SemData"].Created, "n/d");
  EXPECT_EQ(by_name["Maiusc"].Created, "n/d");
  EXPECT_EQ(by_name["Maiusc"].FilePath, ConfigsDir() + "/Maiusc.INI");
  EXPECT_EQ(by_name["Teste"].ImageIndex, kImageNamed);
  EXPECT_EQ(by_name["Teste"].Modified.substr(2, 1), "/");
}

TEST_F(MenuWindowTest, OptionsAreReadFromTheMenuIni) {
  struct Case {
    std::string ini;
    ViewStyle view;
    bool status, tools, stay;
  };
  // An unknown ViewStyle falls back to icons, but an empty one keeps the report default. A
  // yes-or-no value that is present counts as on only when IsYes accepts it, so N and nao turn
  // options off. A missing key leaves its option on.
  const Case cases[] = {
      {"ViewStyle=7\r\n", ViewStyle::kIcon, true, true, true},
      {"ViewStyle=dois\r\n", ViewStyle::kIcon, true, true, true},
      {"ViewStyle=2\r\nBarraStatus=sim\r\n", ViewStyle::kList, true, true, true},
      {"ViewStyle=1\r\nBarraStatus=NÃO\r\nBarraFerramentas=N\r\nPermanecerCarregado=nao\r\n",
       ViewStyle::kSmallIcon, false, false, false},
      {"ViewStyle=\r\n", ViewStyle::kReport, true, true, true},  // empty: the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    // The ini is rewritten before each MakeForm because options are read at FormCreate. Each case
    // therefore needs a new form.
    pavrix_testing::WriteFileBytes(Path("PavrixMN.ini"), "[Opcoes]\r\n" + c.ini);
    auto form = MakeForm();
    EXPECT_EQ(form->lvAmbientes.View, c.view);
    EXPECT_EQ(form->mnIconesGrandes.Checked, c.view == ViewStyle::kIcon);
    EXPECT_EQ(form->mnIconesPequenos.Checked, c.view == ViewStyle::kSmallIcon);
    EXPECT_EQ(form->mnLista.Checked, c.view == ViewStyle::kList);
    EXPECT_EQ(form->sbStatus.Visible, c.status);
    EXPECT_EQ(form->mnBarraDeStatus.Checked, c.status);
    EXPECT_EQ(form->tbFerramentas.Visible, c.tools);
    EXPECT_EQ(form->StayLoaded(), c.stay);
  }
}

TEST_F(MenuWindowTest, ViewAndBarCommandsWriteTheirOptions) {
  auto form = MakeForm();
  const std::string ini = Path("PavrixMN.ini");
  // Each view command writes its numeric style at once: list 2, small icons 1, large icons 0,
  // details 3.
  form->mnListaClick();
  EXPECT_EQ(form->lvAmbientes.View, ViewStyle::kList);
  EXPECT_TRUE(form->mnLista.Checked);
  EXPECT_FALSE(form->mnDetalhes.Checked);
  EXPECT_EQ(platform::IniFind(ini, "Opcoes", "ViewStyle"), "2");
  form->mnIconesPequenosClick();
  EXPECT_EQ(platform::IniFind(ini, "Opcoes", "ViewStyle"), "1");
  form->mnIconesGrandesClick();
  EXPECT_EQ(platform::IniFind(ini, "Opcoes", "ViewStyle"), "0");
  form->mnDetalhesClick();
  EXPECT_EQ(platform::IniFind(ini, "Opcoes", "ViewStyle"), "3");

  // Bar commands toggle. The second status click turns the bar back on and writes SIM.
  form->mnBarraDeStatusClick();
  EXPECT_FALSE(form->sbStatus.Visible);
  EXPECT_FALSE(form->mnBarraDeStatus.Checked);
  EXPECT_EQ(platform::IniFind(ini, "Opcoes", "BarraStatus"), "NÃO");
  form->mnBarraDeFerramentasClick();
  EXPECT_FALSE(form->tbFerramentas.Visible);
  EXPECT_EQ(platform::IniFind(ini, "Opcoes", "BarraFerramentas"), "NÃO");
  form->mnBarraDeStatusClick();
  EXPECT_TRUE(form->sbStatus.Visible);
  EXPECT_EQ(platform::IniFind(ini, "Opcoes", "BarraStatus"), "SIM");
  // The file is the family's 8-bit text.
  EXPECT_NE(pavrix_testing::ReadFileBytes(ini).find("BarraFerramentas=N\xC3O"), std::string::npos);
  // A new window reads what the commands wrote.
  auto again = MakeForm();
  // Details was the last view written. The tool bar was left off, while the status bar was turned
  // back on.
  EXPECT_EQ(again->lvAmbientes.View, ViewStyle::kReport);
  EXPECT_FALSE(again->tbFerramentas.Visible);
  EXPECT_TRUE(again->sbStatus.Visible);
  // Writes that succeed show no box.
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(MenuWindowTest, AnOptionThatCannotBeWrittenIsReported) {
  Answers("OK");
  // The program path lies in folders that do not exist, so writing its ini fails.
  TfrMenuAmbientes form({}, Path("sem/pasta/PavrixMN"));
  form.FormCreate();
  form.mnListaClick();
  EXPECT_EQ(form.lvAmbientes.View, ViewStyle::kList);  // the window still follows the command
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Atenção");
  // The failure shows as an Atenção box whose text starts with Erro and names the ini's path. It
  // comes with one beep, and the scripted OK closes it.
  EXPECT_EQ(boxes[0].text.substr(0, 5), "Erro ");
  EXPECT_NE(boxes[0].text.find(" ao gravar " + Path("sem/pasta/PavrixMN.ini")), std::string::npos);
  EXPECT_EQ(Beeps(), 1);
}

TEST_F(MenuWindowTest, CommandsAreEnabledByTheSelection) {
  WriteEnvironment("Teste.ini", "");
  auto form = MakeForm();
  ASSERT_EQ(form->lvAmbientes.Items.size(), 2u);
  // The row of Teste is looked up rather than assumed, and the default item takes the other row.
  const int named = form->lvAmbientes.Items[1].Caption == "Teste" ? 1 : 0;
  const int other = 1 - named;
  struct Case {
    const char* what;
    int selected, focused;
    bool run, del, rename, copy, prun, pdel;
  };
  // Start and delete depend on the selection alone. Rename and copy also need the focus on the
  // selected item, and the popup needs that for all four of its items. Delete and rename are never
  // enabled for the default item.
  const Case cases[] = {
      {"nothing", -1, -1, false, false, false, false, false, false},
      {"default", other, other, true, false, false, true, true, false},
      {"named", named, named, true, true, true, true, true, true},
      {"named, focus elsewhere", named, other, true, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SelectItem sets selection and focus separately, which lets the last case point them at
    // different items.
    form->SelectItem(c.selected, c.focused);
    EXPECT_EQ(form->btExecutar.Enabled, c.run);
    // Menu states are computed in each menu's open handler, so the handler is called before that
    // menu's items are checked.
    form->mnAmbienteClick();
    EXPECT_EQ(form->mnExecutar.Enabled, c.run);
    form->mnEditarClick();
    EXPECT_EQ(form->mnExcluir.Enabled, c.del);
    EXPECT_EQ(form->mnRenomear.Enabled, c.rename);
    EXPECT_EQ(form->mnCopiar.Enabled, c.copy);
    form->mnPopUpPopup();
    EXPECT_EQ(form->mnExecutarPopUp.Enabled, c.prun);
    EXPECT_EQ(form->mnExcluirPopup.Enabled, c.pdel);
    EXPECT_EQ(form->mnRenomearPopup.Enabled, c.pdel);
    EXPECT_EQ(form->mnCopiarPopup.Enabled, c.prun);
  }
}

TEST_F(MenuWindowTest, StayLoadedIsAskedOnlyWithShiftCtrlAndAlt) {
  auto form = MakeForm();
  // Two of the three keys are not enough, so no box is shown.
  form->tbFerramentasMouseDown(true, true, false);
  form->tbFerramentasMouseDown(false, true, true);
  EXPECT_TRUE(Boxes().empty());
  // The first box is answered No and the second Yes, which turns the option off and then on again.
  // Each answer is written to the ini at once.
  Answers("No,Yes");
  form->tbFerramentasMouseDown(true, true, true);
  EXPECT_FALSE(form->StayLoaded());
  EXPECT_EQ(platform::IniFind(Path("PavrixMN.ini"), "Opcoes", "PermanecerCarregado"), "NÃO");
  form->tbFerramentasMouseDown(true, true, true);
  EXPECT_TRUE(form->StayLoaded());
  EXPECT_EQ(platform::IniFind(Path("PavrixMN.ini"), "Opcoes", "PermanecerCarregado"), "SIM");
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  // The caption shows the value held before the answer. That is why the second box reads NÃO after
  // the first turned the option off.
  EXPECT_EQ(boxes[0].caption, "Configuração atual: SIM");
  EXPECT_EQ(boxes[0].text, "Menu permanece carregado na execução do Parvenkom?");
  EXPECT_EQ(boxes[0].buttons, "YesNo");
  EXPECT_EQ(boxes[1].caption, "Configuração atual: NÃO");
}

// Returns the captions in list order, so that a whole ordering can be compared after a sort.
std::vector<std::string> Captions(const TfrMenuAmbientes& form) {
  std::vector<std::string> out;
  for (const auto& item : form.lvAmbientes.Items) out.push_back(item.Caption);
  return out;
}

TEST_F(MenuWindowTest, ColumnClicksSortUpThenDownAndTheDefaultStaysFirst) {
  // a.ini has no creation date. d and b fall on the same day one second apart, so sorting by
  // column 2 must compare the time as well as the date.
  WriteEnvironment("b.ini", "[Configuracao]\r\nCriacao=05/01/2025 08:00:00\r\n");
  WriteEnvironment("a.ini", "");
  WriteEnvironment("c.ini", "[Configuracao]\r\nCriacao=20/12/2024 23:59:59\r\n");
  WriteEnvironment("d.ini", "[Configuracao]\r\nCriacao=05/01/2025 07:59:59\r\n");
  auto form = MakeForm();
  const std::string def = "** PADRÃO **";
  form->lvAmbientesColumnClick(2);
  EXPECT_EQ(form->SortColumn(), 2);
  // This is ascending by creation date: c in 2024, then d one second before b, and a, with n/d,
  // last.
  EXPECT_EQ(Captions(*form), (std::vector<std::string>{def, "c", "d", "b", "a"}));
  form->lvAmbientesColumnClick(2);
  // A second click on the same column reverses the order, and SortColumn then reports -1 instead
  // of the column.
  EXPECT_EQ(form->SortColumn(), -1);
  EXPECT_EQ(Captions(*form), (std::vector<std::string>{def, "a", "b", "d", "c"}));
  form->lvAmbientesColumnClick(2);
  EXPECT_EQ(form->SortColumn(), 2);
  EXPECT_EQ(Captions(*form), (std::vector<std::string>{def, "c", "d", "b", "a"}));
  // A click on another column sorts it ascending. The default item stays first in every order
  // shown.
  form->lvAmbientesColumnClick(0);
  EXPECT_EQ(form->SortColumn(), 0);
  EXPECT_EQ(Captions(*form), (std::vector<std::string>{def, "a", "b", "c", "d"}));
  form->lvAmbientesColumnClick(0);
  EXPECT_EQ(Captions(*form), (std::vector<std::string>{def, "d", "c", "b", "a"}));
}

TEST_F(MenuWindowTest, TheSelectionFollowsItsItemThroughASort) {
  WriteEnvironment("b.ini", "");
  WriteEnvironment("a.ini", "");
  auto form = MakeForm();
  form->lvAmbientesColumnClick(0);
  form->SelectItem(2, 2);  // "b"
  // Reversing puts b right after the default, at row 1, and both selection and focus move with it.
  form->lvAmbientesColumnClick(0);
  ASSERT_EQ(form->lvAmbientes.Selected, 1);
  EXPECT_EQ(form->lvAmbientes.Items[1].Caption, "b");
  EXPECT_EQ(form->lvAmbientes.Focused, 1);
}

}  // namespace
}  // namespace envmenu
