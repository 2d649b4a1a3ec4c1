// The Qt 6 window over TfrMenuAmbientes: it draws the form's state and forwards the user's actions
// to its handlers, drawing the state again after each. The form stays the owner of every decision.
#pragma once

#include <QIcon>
#include <QMainWindow>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "envmenu/menu_window.h"
#include "platform/core/loop.h"

class QAction;
class QActionGroup;
class QCloseEvent;
class QLabel;
class QListWidget;
class QMenu;
class QModelIndex;
class QPushButton;
class QStackedWidget;
class QTreeWidget;

namespace envmenu {

class ToolPanel;

class MenuWindowView : public QMainWindow {
 public:
  // Form must outlive the view; ExePath names the program whose version the about box shows.
  MenuWindowView(TfrMenuAmbientes& Form, std::string ExePath);
  ~MenuWindowView() override;

  // Draws the form's state.
  void Render();

  // The parts, for tests.
  QTreeWidget* DetailsList() const { return details_; }
  QListWidget* IconList() const { return icons_; }
  QWidget* ToolBarPanel() const;
  QPushButton* ExecuteButton() const { return execute_; }
  QPushButton* ExitButton() const { return exit_; }
  QLabel* StatusLabel() const { return status_; }
  QMenu* ConfigMenu() const { return config_menu_; }
  QMenu* EditMenu() const { return edit_menu_; }
  QMenu* ViewMenu() const { return view_menu_; }
  QMenu* HelpMenu() const { return help_menu_; }
  QMenu* PopupMenu() const { return popup_; }
  // The action drawn for a menu item of the form (nullptr for none).
  QAction* ActionOf(const TMenuItem& Item) const;
  // Opens the pop-up menu's state as a right click does, without showing it.
  void PreparePopup();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QAction* Bind(QMenu* menu, TMenuItem& item, void (TfrMenuAmbientes::*handler)(),
                const QString& shortcut_text = {});
  void Run(void (TfrMenuAmbientes::*handler)());
  void BuildMenus();
  void BuildList();
  void FitListFont();
  // The headers and the date of an item are whole in their columns.
  bool ListTextsFit(const QModelIndex& date) const;
  void RenderItems();
  // Image Index of the window's image lists (see ConfigItem), Size pixels square.
  QIcon ListImage(int Index, int Size) const;
  void RenderSelection();
  void SelectionFromView();
  void ShowAbout();
  void PumpWhileWaiting();

  TfrMenuAmbientes& form_;
  std::string exe_path_;
  ToolPanel* tool_panel_ = nullptr;
  QPushButton* execute_ = nullptr;
  QPushButton* exit_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QTreeWidget* details_ = nullptr;
  QListWidget* icons_ = nullptr;
  QLabel* status_ = nullptr;
  QMenu* config_menu_ = nullptr;
  QMenu* edit_menu_ = nullptr;
  QMenu* view_menu_ = nullptr;
  QMenu* help_menu_ = nullptr;
  QMenu* popup_ = nullptr;
  QActionGroup* view_group_ = nullptr;
  std::vector<std::pair<const TMenuItem*, QAction*>> actions_;
  std::vector<ConfigItem> drawn_items_;
  int drawn_icon_size_ = 0;
  bool items_drawn_ = false;
  bool rendering_ = false;
  bool hidden_for_client_ = false;
  // Runs inside the wait for the client, which pumps only the platform's loop: keeps the window
  // drawn without taking input.
  std::unique_ptr<platform::Timer> wait_pump_;
};

}  // namespace envmenu
