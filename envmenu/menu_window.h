// The environment list window TfrMenuAmbientes: its state as plain data (what a view draws and a
// test reads) and its event handlers. Drawing is left to a view (see qt/menu_window_view.h), which
// forwards the user's actions to the handlers and draws the state again after each of them.
// Single-threaded: every member is used on the thread that created the window.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "envmenu/config_item.h"
#include "envmenu/config_name.h"
#include "envmenu/menu_options.h"
#include "platform/core/status.h"

namespace envmenu {

inline constexpr std::string_view kWindowCaption = "Parvenkom - Menu de Configurações";
inline constexpr std::string_view kApplicationTitle = "Menu de Configurações Parvenkom";
inline constexpr std::string_view kMakerName = "Parvenkom";
inline constexpr std::string_view kMakerUrl = "https://www.parvenkom.com.br";
inline constexpr std::string_view kHelpTopic = "bot_menu_usuario";
// The top position that takes the window off the screen while the client runs.
inline constexpr int kOffScreenTop = 10000;

// A menu item or a button.
struct TMenuItem {
  explicit TMenuItem(std::string caption, bool enabled = true, bool checked = false,
                     std::string hint = {})
      : Caption(std::move(caption)), Enabled(enabled), Checked(checked), Hint(std::move(hint)) {}

  std::string Caption;
  bool Enabled = true;
  bool Checked = false;
  std::string Hint;
};

struct TListView {
  std::vector<ConfigItem> Items;
  int Selected = -1;  // the selected item, -1: none
  int Focused = -1;   // the focused item, -1: none
  ViewStyle View = ViewStyle::kReport;
};

struct TStatusBar {
  std::string SimpleText;
  bool Visible = true;
};

struct TPanel {
  bool Visible = true;
};

class TfrMenuAmbientes {
 public:
  // MenuArgs: the menu's own command-line arguments, handed on to the client. ExePath: the
  // program's path, which names the options file (PavrixMN.ini beside PavrixMN). The folder of the
  // environments and of the client is the application folder (shared::AppDir).
  TfrMenuAmbientes(std::vector<std::string> MenuArgs, std::string ExePath);

  // --- What the window shows -------------------------------------------------------------------
  std::string Caption{kWindowCaption};
  int Top = 0;  // 0: where the view placed it; kOffScreenTop while the client runs
  TPanel tbFerramentas;
  TMenuItem btExecutar{"Executar", false, false,
                       "Executa Parvenkom para a configuração selecionada"};
  TMenuItem brSair{"Sair", true, false, "Sair deste programa"};
  TListView lvAmbientes;
  TStatusBar sbStatus;
  // "&Configuração"
  TMenuItem mnExecutar{"&Executar", false};
  TMenuItem mnCadastrarNovo{"&Criar nova configuração..."};
  TMenuItem mnFechar{"&Fechar"};
  // "&Editar"
  TMenuItem mnCopiar{"&Criar Copia", false};
  TMenuItem mnRenomear{"&Renomear..."};
  TMenuItem mnExcluir{"E&xcluir...", false};
  // "E&xibir"
  TMenuItem mnIconesGrandes{"Ícones &Grandes"};
  TMenuItem mnIconesPequenos{"Ícones &Pequenos"};
  TMenuItem mnLista{"&Lista"};
  TMenuItem mnDetalhes{"&Detalhes"};
  TMenuItem mnBarraDeFerramentas{"Barra de Ferramentas", true, true};
  TMenuItem mnBarraDeStatus{"Barra de Status", true, true};
  // "A&juda"
  TMenuItem mnConteudo{"&Conteúdo..."};
  TMenuItem mnHP{"&Home page " + std::string(kMakerName)};
  TMenuItem mnSobre{"&Sobre..."};
  // The list's pop-up menu
  TMenuItem mnExecutarPopUp{"&Executar"};
  TMenuItem mnCopiarPopup{"&Criar copia"};
  TMenuItem mnRenomearPopup{"&Renomear..."};
  TMenuItem mnExcluirPopup{"E&xcluir..."};

  // --- Hooks of the view -----------------------------------------------------------------------
  // The state changed inside a handler that waits (the window leaves or comes back).
  std::function<void()> OnChange;
  // The window closes: the program ends.
  std::function<void()> OnClose;
  // "&Sobre...": show the about box modally.
  std::function<void()> OnShowAbout;

  // --- Event handlers --------------------------------------------------------------------------
  void FormCreate();
  // Keys seen by the window before its controls: Enter starts the client.
  void FormKeyPress(char Key);
  // The view's selection moved: Selected and Focused are item indexes or -1.
  void SelectItem(int Selected, int Focused);
  void lvAmbientesChange();
  void lvAmbientesDblClick();
  void lvAmbientesColumnClick(int Column);
  // A mouse button on the tool panel (not on its buttons) with these keys held.
  void tbFerramentasMouseDown(bool Shift, bool Ctrl, bool Alt);
  void btExecutarClick();
  void brSairClick();
  void mnAmbienteClick();  // "&Configuração" opens
  void mnExecutarClick();
  void mnCadastrarNovoClick();
  void mnFecharClick();
  void mnEditarClick();  // "&Editar" opens
  void mnCopiarClick();
  void mnRenomearClick();
  void mnExcluirClick();
  void mnIconesGrandesClick();
  void mnIconesPequenosClick();
  void mnListaClick();
  void mnDetalhesClick();
  void mnBarraDeFerramentasClick();
  void mnBarraDeStatusClick();
  void mnConteudoClick();
  void mnHPClick();
  void mnSobreClick();
  void mnPopUpPopup();  // the pop-up menu opens
  void mnExecutarPopUpClick();
  void mnCopiarPopupClick();
  void mnRenomearPopupClick();
  void mnExcluirPopupClick();
  // The shortcuts of the edit commands (Del, Ctrl+C): the "&Editar" menu updates its items first,
  // as when it opens, and the command runs when its item is enabled.
  void ShortCutDel();
  void ShortCutCtrlC();
  // A close request from outside (the window's close box): carried out after a running wait.
  void Close();

  // --- The list and the client -----------------------------------------------------------------
  void RefreshList();
  void AddConfigItem(const std::string& FilePath);
  void UpdateStatus();
  void ExecuteConfiguration();
  void SaveViewStyle();

  // --- Environment commands --------------------------------------------------------------------
  void CreateConfiguration();
  void RenameConfiguration();
  void CopyConfiguration();
  void DeleteConfiguration();
  // True when the name is refused (the refusal already told to the user).
  bool InvalidConfigName(std::string_view Name, const std::string& Candidate);

  // --- Read-only state -------------------------------------------------------------------------
  bool StayLoaded() const { return StayLoaded_; }
  int SortColumn() const { return SortColumn_; }
  bool WaitingForClient() const { return Waiting_; }
  bool Closed() const { return Closed_; }
  const std::string& ConfigsDir() const { return ConfigsDir_; }
  const std::string& ClientExe() const { return ClientExe_; }
  const std::string& HelpFile() const { return HelpFile_; }
  const std::string& IniPath() const { return IniPath_; }
  // The client's own ini beside the menu (the default environment).
  std::string DefaultIni() const;

 private:
  bool HasSelection() const;
  bool SelectionFocused() const;
  bool SelectionIsDefault() const;
  void SetView(ViewStyle View);
  void SetTop(int NewTop);
  void Changed();
  void ShowMessage(std::string_view Text);
  void ChooseView(ViewStyle View);
  void ToggleBar(TMenuItem& Item, bool& Visible, std::string_view Key);
  // "Erro <code> ao <Action> <Path>" when Done failed; true then.
  bool ReportFailure(const platform::Status& Done, std::string_view Action,
                     const std::string& Path);
  // Tells the user when an option could not be written.
  void ReportFailedWrite(const platform::Status& Written);
  // Asks for a name until the name test accepts it; "" when cancelled or empty.
  std::string AskConfigName(std::string_view Caption, std::string_view Prompt);

  std::vector<std::string> MenuArgs_;
  std::string AppDir_;
  std::string IniPath_;
  std::string ConfigsDir_;
  std::string ClientExe_;
  std::string HelpFile_;
  bool StayLoaded_ = true;
  int SortColumn_ = -1;
  bool Waiting_ = false;
  bool ClosePending_ = false;
  bool Closed_ = false;
};

}  // namespace envmenu
