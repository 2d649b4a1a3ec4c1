// The window's start, its list, the start of the client, its views and options. The environment
// commands are in menu_commands.cpp.
#include "envmenu/menu_window.h"

#include <utility>

#include "envmenu/client_command_line.h"
#include "envmenu/config_list.h"
#include "envmenu/config_sort.h"
#include "platform/os/ini.h"
#include "shared/dialogs.h"
#include "shared/path_helpers.h"
#include "shared/process_helpers.h"

namespace envmenu {

// AppDir_ comes from shared::AppDir(), and the ini path is derived from ExePath. The other paths
// stay empty until FormCreate runs.
TfrMenuAmbientes::TfrMenuAmbientes(std::vector<std::string> MenuArgs, std::string ExePath)
    : MenuArgs_(std::move(MenuArgs)), AppDir_(shared::AppDir()), IniPath_(MenuIniPath(ExePath)) {}

std::string TfrMenuAmbientes::DefaultIni() const {
  return platform::ResolveFixedName(shared::StripTrailingBackslash(AppDir_), "PavrixCl.INI");
}

// --- Start -------------------------------------------------------------------------------------

void TfrMenuAmbientes::FormCreate() {
  // -1 means no column is sorted yet, so the first click on any column sorts ascending.
  SortColumn_ = -1;
  const MenuOptions options = ReadMenuOptions(IniPath_);
  StayLoaded_ = options.StayLoaded;
  mnBarraDeStatus.Checked = options.StatusBar;
  mnBarraDeFerramentas.Checked = options.ToolBar;
  // The view is set before RefreshList fills the rows at the end of this method.
  SetView(options.View);
  // The bars are shown according to their menu checks, which were just set from the stored
  // options.
  tbFerramentas.Visible = mnBarraDeFerramentas.Checked;
  sbStatus.Visible = mnBarraDeStatus.Checked;
  ConfigsDir_ = AppDir_ + "Configs";
  // The client keeps its name with the extension; the platform's start finds "PavrixCl" for it.
  ClientExe_ = AppDir_ + "PavrixCl.EXE";
  HelpFile_ = platform::ResolveFixedName(shared::StripTrailingBackslash(AppDir_),
                                         shared::NameNoExt(ClientExe_) + ".hlp");
  RefreshList();
}

// --- The list ----------------------------------------------------------------------------------

void TfrMenuAmbientes::RefreshList() {
  lvAmbientes.Items.clear();
  lvAmbientes.Selected = -1;
  lvAmbientes.Focused = -1;
  // The default environment is always the first row, whether or not its file exists.
  AddConfigItem(DefaultIni());
  for (const auto& file : ListConfigFiles(ConfigsDir_)) AddConfigItem(file);
  // UpdateStatus selects and focuses the lone row when only the default environment is listed.
  UpdateStatus();
  lvAmbientesChange();
  // Once the rows, status and button state are complete, OnChange is raised.
  Changed();
}

void TfrMenuAmbientes::AddConfigItem(const std::string& FilePath) {
  lvAmbientes.Items.push_back(MakeConfigItem(FilePath, AppDir_));
}

void TfrMenuAmbientes::UpdateStatus() {
  const std::size_t count = lvAmbientes.Items.size();
  sbStatus.SimpleText = StatusTextFor(count);
  // A single row becomes selected and focused, so the commands that need SelectionFocused work at
  // once.
  if (count == 1) SelectItem(0, 0);
}

void TfrMenuAmbientes::SelectItem(int Selected, int Focused) {
  const int count = static_cast<int>(lvAmbientes.Items.size());
  // An index out of range, such as -1, clears that part of the selection instead of failing.
  lvAmbientes.Selected = Selected >= 0 && Selected < count ? Selected : -1;
  lvAmbientes.Focused = Focused >= 0 && Focused < count ? Focused : -1;
  lvAmbientesChange();
}

bool TfrMenuAmbientes::HasSelection() const { return lvAmbientes.Selected >= 0; }

bool TfrMenuAmbientes::SelectionFocused() const {
  // Commands that act on one item need the selected row to also be the focused row.
  return HasSelection() && lvAmbientes.Selected == lvAmbientes.Focused;
}

bool TfrMenuAmbientes::SelectionIsDefault() const {
  // The default row is recognised by its caption, kDefaultCaption.
  return HasSelection() && lvAmbientes.Items[lvAmbientes.Selected].Caption == kDefaultCaption;
}

// --- Enabling the commands ---------------------------------------------------------------------

void TfrMenuAmbientes::lvAmbientesChange() { btExecutar.Enabled = HasSelection(); }

void TfrMenuAmbientes::mnAmbienteClick() { mnExecutar.Enabled = HasSelection(); }

void TfrMenuAmbientes::mnEditarClick() {
  // Delete needs only a selection, while rename and copy also need the selected row focused. The
  // default row can be copied but never renamed or deleted.
  mnExcluir.Enabled = HasSelection() && !SelectionIsDefault();
  mnRenomear.Enabled = SelectionFocused() && !SelectionIsDefault();
  mnCopiar.Enabled = SelectionFocused();
}

void TfrMenuAmbientes::ShortCutDel() {
  // The Edit menu's enabling is recomputed first, so the shortcut acts only when that menu item
  // would be enabled.
  mnEditarClick();
  if (mnExcluir.Enabled) mnExcluirClick();
}

void TfrMenuAmbientes::ShortCutCtrlC() {
  mnEditarClick();
  if (mnCopiar.Enabled) mnCopiarClick();
}

void TfrMenuAmbientes::mnPopUpPopup() {
  // The popup needs a focused selection even for delete, which is stricter than the Edit menu.
  mnExecutarPopUp.Enabled = SelectionFocused();
  mnExcluirPopup.Enabled = SelectionFocused() && !SelectionIsDefault();
  mnRenomearPopup.Enabled = mnExcluirPopup.Enabled;
  mnCopiarPopup.Enabled = SelectionFocused();
}

// --- Starting the client -----------------------------------------------------------------------

void TfrMenuAmbientes::FormKeyPress(char Key) {
  // Enter starts the client only with a selection; ExecuteConfiguration also requires focus.
  if (Key == '\r' && HasSelection()) ExecuteConfiguration();
}

void TfrMenuAmbientes::lvAmbientesDblClick() { ExecuteConfiguration(); }
void TfrMenuAmbientes::btExecutarClick() { ExecuteConfiguration(); }
void TfrMenuAmbientes::mnExecutarClick() { ExecuteConfiguration(); }
void TfrMenuAmbientes::mnExecutarPopUpClick() { ExecuteConfiguration(); }

void TfrMenuAmbientes::ExecuteConfiguration() {
  // Waiting_ blocks a second start while the menu waits for the client.
  if (!SelectionFocused() || Waiting_) return;
  const ConfigItem& item = lvAmbientes.Items[lvAmbientes.Selected];
  std::optional<std::string> config;
  // The file as it lies in the folder: its extension may be in any case.
  if (!item.IsDefault) config = item.FilePath;
  const auto cmd = BuildClientCommandLine(ClientExe_, MenuArgs_, config);
  if (!cmd) {
    // Code 11 gives the "inválido" text for a client path that the command line cannot carry.
    ShowMessage(StartFailureText(11, ClientExe_, StayLoaded_));
    return;
  }
  int result = 0;
  if (StayLoaded_) {
    const int old_top = Top;
    // While the client runs, the window is moved off screen instead of hidden, and its old
    // position is restored afterwards.
    SetTop(kOffScreenTop);
    // While Waiting_ is set, Close only records the request; it is carried out once the wait ends.
    Waiting_ = true;
    result = shared::RunAndWaitSimple(*cmd, shared::kShowNormal);
    Waiting_ = false;
    SetTop(old_top);
    if (result == 0) {
      // After the client ends, the list is read again.
      RefreshList();
      if (ClosePending_) Close();
      return;
    }
  } else {
    // Without stay-loaded, a successful start closes the menu at once.
    result = shared::StartProcessSimple(*cmd, shared::kShowNormal);
    if (result == 0) {
      Close();
      return;
    }
  }
  // Only failures reach this line. For example, 2 gives the client's path followed by "não
  // encontrado", and 8 without stay-loaded gives the memory text.
  ShowMessage(StartFailureText(result, ClientExe_, StayLoaded_));
  // A close requested during the wait is carried out after the message.
  if (ClosePending_) Close();
}

// --- Views, bars and the stay-loaded option ----------------------------------------------------

void TfrMenuAmbientes::SetView(ViewStyle View) {
  lvAmbientes.View = View;
  // Exactly one view item is checked, the one matching lvAmbientes.View.
  mnIconesGrandes.Checked = View == ViewStyle::kIcon;
  mnIconesPequenos.Checked = View == ViewStyle::kSmallIcon;
  mnLista.Checked = View == ViewStyle::kList;
  mnDetalhes.Checked = View == ViewStyle::kReport;
}

void TfrMenuAmbientes::SaveViewStyle() {
  ReportFailedWrite(WriteViewStyleOption(IniPath_, lvAmbientes.View));
}

void TfrMenuAmbientes::ChooseView(ViewStyle View) {
  SetView(View);
  SaveViewStyle();
}

void TfrMenuAmbientes::mnIconesGrandesClick() { ChooseView(ViewStyle::kIcon); }
void TfrMenuAmbientes::mnIconesPequenosClick() { ChooseView(ViewStyle::kSmallIcon); }
void TfrMenuAmbientes::mnListaClick() { ChooseView(ViewStyle::kList); }
void TfrMenuAmbientes::mnDetalhesClick() { ChooseView(ViewStyle::kReport); }

void TfrMenuAmbientes::ToggleBar(TMenuItem& Item, bool& Visible, std::string_view Key) {
  // The menu item's check decides; the bar's visibility and the stored option both follow it.
  Item.Checked = !Item.Checked;
  Visible = Item.Checked;
  ReportFailedWrite(WriteYesNoOption(IniPath_, Key, Item.Checked));
}

void TfrMenuAmbientes::mnBarraDeFerramentasClick() {
  ToggleBar(mnBarraDeFerramentas, tbFerramentas.Visible, kKeyToolBar);
}

void TfrMenuAmbientes::mnBarraDeStatusClick() {
  ToggleBar(mnBarraDeStatus, sbStatus.Visible, kKeyStatusBar);
}

void TfrMenuAmbientes::tbFerramentasMouseDown(bool Shift, bool Ctrl, bool Alt) {
  // Only a mouse press with Shift, Ctrl and Alt all held asks about the stay-loaded option.
  if (!(Shift && Ctrl && Alt)) return;
  // Answering yes turns the option on; the question shows its current value.
  StayLoaded_ =
      shared::AskYesNo(platform::kNoWindow, "Menu permanece carregado na execução do Parvenkom?",
                       "Configuração atual: " + YesNoText(StayLoaded_));
  ReportFailedWrite(WriteYesNoOption(IniPath_, kKeyStayLoaded, StayLoaded_));
}

// --- Sorting -----------------------------------------------------------------------------------

void TfrMenuAmbientes::lvAmbientesColumnClick(int Column) {
  // The selected and focused items stay the same items after the sort.
  const auto& items = lvAmbientes.Items;
  // Rows are remembered by file path, and an empty path stands for none.
  const std::string selected = HasSelection() ? items[lvAmbientes.Selected].FilePath : "";
  const std::string focused = lvAmbientes.Focused >= 0 ? items[lvAmbientes.Focused].FilePath : "";
  // Clicking the same column again sorts it descending and resets SortColumn_ to -1, so a third
  // click sorts ascending again.
  SortConfigItems(lvAmbientes.Items, Column, Column == SortColumn_);
  SortColumn_ = SortColumn_ == Column ? -1 : Column;
  // After the sort, a linear search gives each remembered path its new index, or -1.
  auto index_of = [&](const std::string& path) {
    if (path.empty()) return -1;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].FilePath == path) return static_cast<int>(i);
    }
    return -1;
  };
  lvAmbientes.Selected = index_of(selected);
  lvAmbientes.Focused = index_of(focused);
}

// --- Other commands ----------------------------------------------------------------------------

void TfrMenuAmbientes::brSairClick() { Close(); }
void TfrMenuAmbientes::mnFecharClick() { Close(); }

void TfrMenuAmbientes::Close() {
  // While the client runs, a close only sets ClosePending_; ExecuteConfiguration calls Close again
  // when the wait ends.
  if (Waiting_) {
    ClosePending_ = true;
    return;
  }
  ClosePending_ = false;
  // Closed_ makes OnClose run at most once, however many close commands arrive.
  if (Closed_) return;
  Closed_ = true;
  if (OnClose) OnClose();
}

void TfrMenuAmbientes::mnConteudoClick() {
  // Linux has no help viewer that opens a topic: the help file opens with its default program.
  const int rc = shared::ShellOpenDocument(HelpFile_, "", shared::kShowNormal);
  // A code below 32 counts as a failure and is shown with its number and the file's path.
  if (rc < 32) ShowMessage(std::to_string(rc) + " - Não conseguiu abrir " + HelpFile_);
}

void TfrMenuAmbientes::mnHPClick() {
  const int rc = shared::ShellOpenDocument(kMakerUrl, "", shared::kShowNormal);
  // The maker's address follows the same rule: a code below 32 is reported with its number.
  if (rc < 32) ShowMessage(std::to_string(rc) + " - Não conseguiu abrir " + std::string(kMakerUrl));
}

void TfrMenuAmbientes::mnSobreClick() {
  if (OnShowAbout) OnShowAbout();
}

void TfrMenuAmbientes::mnCadastrarNovoClick() { CreateConfiguration(); }
void TfrMenuAmbientes::mnCopiarClick() { CopyConfiguration(); }
void TfrMenuAmbientes::mnCopiarPopupClick() { CopyConfiguration(); }
void TfrMenuAmbientes::mnRenomearClick() { RenameConfiguration(); }
void TfrMenuAmbientes::mnRenomearPopupClick() { RenameConfiguration(); }
void TfrMenuAmbientes::mnExcluirClick() { DeleteConfiguration(); }
void TfrMenuAmbientes::mnExcluirPopupClick() { DeleteConfiguration(); }

// --- Helpers -----------------------------------------------------------------------------------

void TfrMenuAmbientes::SetTop(int NewTop) {
  // Each move of the window is announced through OnChange.
  Top = NewTop;
  Changed();
}

void TfrMenuAmbientes::Changed() {
  if (OnChange) OnChange();
}

void TfrMenuAmbientes::ShowMessage(std::string_view Text) {
  shared::ShowInfoPlain(platform::kNoWindow, Text, true);
}

bool TfrMenuAmbientes::ReportFailure(const platform::Status& Done, std::string_view Action,
                                     const std::string& Path) {
  // Returns true only after a failure message. For example, code 5 while deleting gives "Erro 5 ao
  // excluir" followed by the path.
  if (Done) return false;
  ShowMessage("Erro " + std::to_string(Done.code()) + " ao " + std::string(Action) + " " + Path);
  return true;
}

void TfrMenuAmbientes::ReportFailedWrite(const platform::Status& Written) {
  (void)ReportFailure(Written, "gravar", IniPath_);
}

}  // namespace envmenu
