// Sections: the tool panel; construction (menus, list, bars); drawing; user actions.
#include "envmenu/qt/menu_window_view.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "envmenu/about_box.h"
#include "envmenu/qt/about_box_view.h"
#include "envmenu/qt/dialog_font.h"

namespace envmenu {

// --- The tool panel: a click on the panel itself (not on a button) reports its keys -------------

class ToolPanel : public QFrame {
 public:
  // on_press receives Shift, Ctrl and Alt in that order; it is called without a check, so it must
  // hold a callable.
  explicit ToolPanel(std::function<void(bool, bool, bool)> on_press)
      : on_press_(std::move(on_press)) {}

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    const Qt::KeyboardModifiers mods = e->modifiers();
    // Every mouse button reports, and the press is not passed to QFrame; the panel's buttons take
    // their own clicks, so only presses on the bare panel arrive here.
    on_press_(mods.testFlag(Qt::ShiftModifier), mods.testFlag(Qt::ControlModifier),
              mods.testFlag(Qt::AltModifier));
  }

 private:
  std::function<void(bool, bool, bool)> on_press_;
};

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The keys that move the current row in a list or tree view.
bool MovesInTheList(int key) {
  switch (key) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
      return true;
    default:
      return false;
  }
}

// A list whose first moving key selects. With nothing selected, a view only makes its first row
// current (when it gets the focus); a key that leads to the current row (Home, or Up on the first
// row) would then select nothing.
template <typename View>
class FirstKeySelects : public View {
 public:
  using View::View;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    QItemSelectionModel* selection = this->selectionModel();
    // Whether any row was selected before the base view handles the key.
    const bool had_none = selection->selectedRows().isEmpty();
    View::keyPressEvent(e);
    // Acts only when nothing was selected before or after and the key moves. Example: no
    // selection, current row 0; Home leaves row 0 current but unselected, so row 0 is selected
    // here.
    if (!had_none || !MovesInTheList(e->key()) || !selection->selectedRows().isEmpty()) return;
    const QModelIndex current = this->currentIndex();
    if (current.isValid()) {
      selection->select(current, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
  }
};

// Interval of the wait pump in milliseconds, about fifty ticks a second.
constexpr int kWaitPumpMs = 20;
// The sides of the pictures of the two image lists: the large-icon view's, and every other view's.
constexpr int kLargeImage = 32;
constexpr int kSmallImage = 16;

}  // namespace

// --- Construction ------------------------------------------------------------------------------

MenuWindowView::MenuWindowView(TfrMenuAmbientes& Form, std::string ExePath)
    : form_(Form), exe_path_(std::move(ExePath)) {
  setFont(DialogFont());
  resize(476, 279);
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // A press on the bare panel goes to the form, then the window is redrawn.
  tool_panel_ = new ToolPanel([this](bool shift, bool ctrl, bool alt) {
    form_.tbFerramentasMouseDown(shift, ctrl, alt);
    Render();
  });
  tool_panel_->setObjectName("tbFerramentas");
  tool_panel_->setFixedHeight(39);
  tool_panel_->setFrameShape(QFrame::StyledPanel);
  auto* tools = new QHBoxLayout(tool_panel_);
  tools->setContentsMargins(4, 2, 4, 2);
  execute_ = new QPushButton(Q(form_.btExecutar.Caption), tool_panel_);
  execute_->setObjectName("btExecutar");
  execute_->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
  exit_ = new QPushButton(Q(form_.brSair.Caption), tool_panel_);
  exit_->setObjectName("brSair");
  exit_->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
  // Flat and never focused, so a click does not take the focus from the list.
  for (QPushButton* b : {execute_, exit_}) {
    b->setFlat(true);
    b->setFocusPolicy(Qt::NoFocus);
  }
  tools->addWidget(execute_);
  tools->addStretch(1);
  tools->addWidget(exit_);
  connect(execute_, &QPushButton::clicked, this,
          [this] { Run(&TfrMenuAmbientes::btExecutarClick); });
  connect(exit_, &QPushButton::clicked, this, [this] { Run(&TfrMenuAmbientes::brSairClick); });
  column->addWidget(tool_panel_);

  BuildList();
  FitListFont();
  column->addWidget(stack_, 1);
  setCentralWidget(central);

  status_ = new QLabel(this);
  status_->setObjectName("sbStatus");
  statusBar()->addWidget(status_, 1);
  statusBar()->setSizeGripEnabled(false);

  BuildMenus();

  // Keys the window sees before its controls.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    // Window-level shortcuts, so Enter reaches the form whichever control has the focus; '\r' is
    // the key passed to FormKeyPress.
    auto* enter = new QShortcut(QKeySequence(key), this);
    connect(enter, &QShortcut::activated, this, [this] {
      form_.FormKeyPress('\r');
      Render();
    });
  }
  // The menu items only show these keys (see Bind); these shortcuts run the commands.
  auto* del = new QShortcut(QKeySequence(Qt::Key_Delete), this);
  connect(del, &QShortcut::activated, this, [this] { Run(&TfrMenuAmbientes::ShortCutDel); });
  auto* copy = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_C), this);
  connect(copy, &QShortcut::activated, this, [this] { Run(&TfrMenuAmbientes::ShortCutCtrlC); });

  // Lets the form redraw while a handler is still waiting, before Run can call Render.
  form_.OnChange = [this] { Render(); };
  // Deferred with a zero-time timer, so close() runs after the form's handler and the current
  // Render have returned.
  form_.OnClose = [this] { QTimer::singleShot(0, this, [this] { close(); }); };
  form_.OnShowAbout = [this] { ShowAbout(); };
  // The pump ticks for the view's whole life and does work only while the form waits for the
  // client.
  wait_pump_ = std::make_unique<platform::Timer>();
  wait_pump_->SetInterval(kWaitPumpMs);
  wait_pump_->OnTimer = [this] { PumpWhileWaiting(); };
  wait_pump_->SetEnabled(true);

  if (const QScreen* screen = QApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // Centred on the primary screen's free area; without a screen, Qt's own placement stays.
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  Render();
}

MenuWindowView::~MenuWindowView() {
  // The hooks point at this view; they are cleared so the form never calls a destroyed view.
  form_.OnChange = nullptr;
  form_.OnClose = nullptr;
  form_.OnShowAbout = nullptr;
}

QWidget* MenuWindowView::ToolBarPanel() const { return tool_panel_; }

QAction* MenuWindowView::Bind(QMenu* menu, TMenuItem& item, void (TfrMenuAmbientes::*handler)(),
                              const QString& shortcut_text) {
  // The shortcut is only shown here: the window's own shortcuts run it (see ShortCutDel).
  QString text = Q(item.Caption);
  // Text after a tab is drawn in the menu's shortcut column.
  if (!shortcut_text.isEmpty()) text += QChar('\t') + shortcut_text;
  QAction* action = menu->addAction(text);
  // Each trigger runs the handler and then redraws through Run.
  connect(action, &QAction::triggered, this, [this, handler] { Run(handler); });
  // Render walks these pairs to copy Enabled and Checked onto the actions; ActionOf finds an item
  // by its address.
  actions_.emplace_back(&item, action);
  return action;
}

void MenuWindowView::BuildMenus() {
  using F = TfrMenuAmbientes;
  config_menu_ = menuBar()->addMenu(QStringLiteral("&Configuração"));
  QAction* exec = Bind(config_menu_, form_.mnExecutar, &F::mnExecutarClick);
  QFont bold = exec->font();
  bold.setBold(true);  // the default item
  exec->setFont(bold);
  config_menu_->addSeparator();
  Bind(config_menu_, form_.mnCadastrarNovo, &F::mnCadastrarNovoClick);
  config_menu_->addSeparator();
  Bind(config_menu_, form_.mnFechar, &F::mnFecharClick);
  // The form updates the menu's items as it opens; Run's Render copies them onto the actions
  // before the menu shows.
  connect(config_menu_, &QMenu::aboutToShow, this, [this] { Run(&F::mnAmbienteClick); });

  edit_menu_ = menuBar()->addMenu(QStringLiteral("&Editar"));
  Bind(edit_menu_, form_.mnCopiar, &F::mnCopiarClick, QStringLiteral("Ctrl+C"));
  Bind(edit_menu_, form_.mnRenomear, &F::mnRenomearClick);
  Bind(edit_menu_, form_.mnExcluir, &F::mnExcluirClick, QStringLiteral("Del"));
  connect(edit_menu_, &QMenu::aboutToShow, this, [this] { Run(&F::mnEditarClick); });

  view_menu_ = menuBar()->addMenu(QStringLiteral("E&xibir"));
  // An exclusive group, so one view style at a time shows checked.
  view_group_ = new QActionGroup(this);
  for (auto [item, handler] : {std::pair{&form_.mnIconesGrandes, &F::mnIconesGrandesClick},
                               std::pair{&form_.mnIconesPequenos, &F::mnIconesPequenosClick},
                               std::pair{&form_.mnLista, &F::mnListaClick},
                               std::pair{&form_.mnDetalhes, &F::mnDetalhesClick}}) {
    QAction* a = Bind(view_menu_, *item, handler);
    a->setCheckable(true);
    view_group_->addAction(a);
  }
  view_menu_->addSeparator();
  // Checkable but outside the group: each bar toggles on its own.
  Bind(view_menu_, form_.mnBarraDeFerramentas, &F::mnBarraDeFerramentasClick)->setCheckable(true);
  Bind(view_menu_, form_.mnBarraDeStatus, &F::mnBarraDeStatusClick)->setCheckable(true);

  help_menu_ = menuBar()->addMenu(QStringLiteral("A&juda"));
  Bind(help_menu_, form_.mnConteudo, &F::mnConteudoClick);
  help_menu_->addSeparator();
  Bind(help_menu_, form_.mnHP, &F::mnHPClick);
  help_menu_->addSeparator();
  Bind(help_menu_, form_.mnSobre, &F::mnSobreClick);

  popup_ = new QMenu(this);
  QAction* pexec = Bind(popup_, form_.mnExecutarPopUp, &F::mnExecutarPopUpClick);
  pexec->setFont(bold);
  popup_->addSeparator();
  Bind(popup_, form_.mnCopiarPopup, &F::mnCopiarPopupClick);
  Bind(popup_, form_.mnRenomearPopup, &F::mnRenomearPopupClick);
  Bind(popup_, form_.mnExcluirPopup, &F::mnExcluirPopupClick, QStringLiteral("Del"));
}

void MenuWindowView::BuildList() {
  stack_ = new QStackedWidget(this);
  // The tree serves the report style; the icon list serves large icons, small icons and list; the
  // stack shows one of them.
  details_ = new FirstKeySelects<QTreeWidget>(stack_);
  details_->setObjectName("lvAmbientes");
  details_->setRootIsDecorated(false);
  details_->setColumnCount(3);
  details_->setHeaderLabels({QStringLiteral("Descrição"), QStringLiteral("Última Modificação"),
                             QStringLiteral("Criada em")});
  // 200 + 120 + 120 pixels; FitListFont shrinks the font to these widths instead of widening them.
  details_->setColumnWidth(0, 200);
  details_->setColumnWidth(1, 120);
  details_->setColumnWidth(2, 120);
  // Without stretching, the last column keeps its 120 pixels.
  details_->header()->setStretchLastSection(false);
  details_->setSortingEnabled(false);  // the form sorts
  details_->header()->setSectionsClickable(true);
  details_->setIconSize(QSize(kSmallImage, kSmallImage));
  // The form reorders its items for the column; Render then draws them in that order.
  connect(details_->header(), &QHeaderView::sectionClicked, this, [this](int column) {
    form_.lvAmbientesColumnClick(column);
    Render();
  });
  icons_ = new FirstKeySelects<QListWidget>(stack_);
  icons_->setObjectName("lvAmbientesIcons");
  // Items are laid out again when the view is resized, and cannot be dragged.
  icons_->setResizeMode(QListView::Adjust);
  icons_->setMovement(QListView::Static);
  for (QAbstractItemView* v : std::initializer_list<QAbstractItemView*>{details_, icons_}) {
    v->setSelectionMode(QAbstractItemView::SingleSelection);
    v->setEditTriggers(QAbstractItemView::NoEditTriggers);
    v->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(v, &QWidget::customContextMenuRequested, this, [this, v](const QPoint& at) {
      // Enables the pop-up's items for the current selection before exec shows it; exec blocks
      // until the menu closes.
      PreparePopup();
      popup_->exec(v->viewport()->mapToGlobal(at));
    });
    connect(v, &QAbstractItemView::doubleClicked, this,
            [this] { Run(&TfrMenuAmbientes::lvAmbientesDblClick); });
  }
  // Current-row changes are forwarded as well as selection changes, since a key can move the
  // current row without selecting.
  connect(details_, &QTreeWidget::itemSelectionChanged, this, [this] { SelectionFromView(); });
  connect(details_, &QTreeWidget::currentItemChanged, this, [this] { SelectionFromView(); });
  connect(icons_, &QListWidget::itemSelectionChanged, this, [this] { SelectionFromView(); });
  connect(icons_, &QListWidget::currentItemChanged, this, [this] { SelectionFromView(); });
  stack_->addWidget(details_);
  stack_->addWidget(icons_);
}

void MenuWindowView::FitListFont() {
  // The columns keep their widths; the font gets as small as the headers and a date need.
  QStandardItemModel sample(1, 1);
  // A sample cell holding a date in the list's format, measured through the tree's delegate like a
  // real cell.
  sample.setItem(0, 0, new QStandardItem(QStringLiteral("00/00/0000 00:00:00")));
  QFont font = details_->font();
  // Steps down one pixel at a time from the font's size: from 11 it tries 11, 10, 9… and keeps the
  // first that fits; if none fits, the lists stay at kSmallestFontPixels.
  for (int pixels = font.pixelSize(); pixels >= kSmallestFontPixels; --pixels) {
    font.setPixelSize(pixels);
    details_->setFont(font);
    icons_->setFont(font);
    if (ListTextsFit(sample.index(0, 0))) return;
  }
}

bool MenuWindowView::ListTextsFit(const QModelIndex& date) const {
  for (int c = 0; c < details_->columnCount(); ++c) {
    // Fails when any header text is wider than its column.
    if (details_->header()->sectionSizeHint(c) > details_->columnWidth(c)) return false;
  }
  QStyleOptionViewItem option;
  option.initFrom(details_);
  option.widget = details_;
  option.font = details_->font();
  option.fontMetrics = QFontMetrics(option.font);
  // The option is set up as for the tree's own cells, so the hint includes the delegate's margins.
  const int needed = details_->itemDelegate()->sizeHint(option, date).width();
  // The date must fit in the narrower of the two date columns.
  return needed <= std::min(details_->columnWidth(1), details_->columnWidth(2));
}

// --- Drawing -----------------------------------------------------------------------------------

QAction* MenuWindowView::ActionOf(const TMenuItem& Item) const {
  for (const auto& [item, action] : actions_) {
    if (item == &Item) return action;
  }
  return nullptr;
}

void MenuWindowView::Render() {
  // Guards against re-entry: setting the views' selection below emits their signals, and
  // SelectionFromView returns while this flag is set, so drawing never feeds back into the form.
  if (rendering_) return;
  rendering_ = true;
  setWindowTitle(Q(form_.Caption));
  tool_panel_->setVisible(form_.tbFerramentas.Visible);
  statusBar()->setVisible(form_.sbStatus.Visible);
  status_->setText(Q(form_.sbStatus.SimpleText));
  execute_->setEnabled(form_.btExecutar.Enabled);
  execute_->setToolTip(Q(form_.btExecutar.Hint));
  exit_->setEnabled(form_.brSair.Enabled);
  exit_->setToolTip(Q(form_.brSair.Hint));
  // Only the view styles and the two bars are checkable; the other actions take only Enabled.
  for (const auto& [item, action] : actions_) {
    action->setEnabled(item->Enabled);
    if (action->isCheckable()) action->setChecked(item->Checked);
  }
  // Items first, since RenderSelection indexes the rows RenderItems created.
  RenderItems();
  RenderSelection();
  // Off the screen while the client runs: on Linux the window is hidden, since a window manager
  // may keep a window on the screen whatever position it asks for.
  if (form_.Top >= kOffScreenTop && isVisible()) {
    hidden_for_client_ = true;
    hide();
  } else if (form_.Top < kOffScreenTop && hidden_for_client_) {
    // Shown again only when Render itself hid it.
    hidden_for_client_ = false;
    show();
  }
  rendering_ = false;
}

void MenuWindowView::RenderItems() {
  const bool details = form_.lvAmbientes.View == ViewStyle::kReport;
  stack_->setCurrentWidget(details ? static_cast<QWidget*>(details_) : icons_);
  switch (form_.lvAmbientes.View) {
    case ViewStyle::kIcon:
      icons_->setViewMode(QListView::IconMode);
      icons_->setFlow(QListView::LeftToRight);
      icons_->setIconSize(QSize(kLargeImage, kLargeImage));
      break;
    case ViewStyle::kSmallIcon:
      icons_->setViewMode(QListView::ListMode);
      icons_->setFlow(QListView::LeftToRight);
      icons_->setIconSize(QSize(kSmallImage, kSmallImage));
      break;
    case ViewStyle::kList:
      icons_->setViewMode(QListView::ListMode);
      icons_->setFlow(QListView::TopToBottom);
      icons_->setIconSize(QSize(kSmallImage, kSmallImage));
      break;
    case ViewStyle::kReport:
      break;
  }
  // Set after the mode and flow on every draw, so every list style wraps: kList, flowing top to
  // bottom, fills further columns.
  icons_->setWrapping(true);
  // kIcon uses 32 pixel pictures; every other style, and the tree always, uses 16.
  const int icon_size = form_.lvAmbientes.View == ViewStyle::kIcon ? kLargeImage : kSmallImage;
  // Rebuilt only when the items or the picture size changed since the last draw.
  if (items_drawn_ && drawn_items_ == form_.lvAmbientes.Items && drawn_icon_size_ == icon_size) {
    return;
  }
  details_->clear();
  icons_->clear();
  for (const ConfigItem& item : form_.lvAmbientes.Items) {
    // Rows are appended in the form's order, so a row's index is its item's index in Items, which
    // RenderSelection and SelectionFromView rely on; the views own the items and clear() deletes
    // them.
    auto* row = new QTreeWidgetItem(details_, {Q(item.Caption), Q(item.Modified), Q(item.Created)});
    row->setIcon(0, ListImage(item.ImageIndex, kSmallImage));
    new QListWidgetItem(ListImage(item.ImageIndex, icon_size), Q(item.Caption), icons_);
  }
  // Kept to compare against the form's items on the next Render.
  drawn_items_ = form_.lvAmbientes.Items;
  drawn_icon_size_ = icon_size;
  items_drawn_ = true;
}

QIcon MenuWindowView::ListImage(int Index, int Size) const {
  // A style may have its picture in one size only, and a list never enlarges a picture: each is
  // drawn here at exactly its list's size, centred on a clear square.
  const QIcon source =
      style()->standardIcon(Index == kImageDefault ? QStyle::SP_ComputerIcon : QStyle::SP_FileIcon);
  // Asked at device pixel ratio 1, then scaled, keeping its shape, to fit Size: a 16x12 picture at
  // Size 32 becomes 32x24.
  const QPixmap picture = source.pixmap(QSize(Size, Size), 1.0)
                              .scaled(Size, Size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QPixmap square(Size, Size);
  square.fill(Qt::transparent);
  QPainter painter(&square);
  // Centred: a 32x24 picture in a 32 square is drawn at (0, 4).
  painter.drawPixmap((Size - picture.width()) / 2, (Size - picture.height()) / 2, picture);
  painter.end();
  return QIcon(square);
}

void MenuWindowView::RenderSelection() {
  const int selected = form_.lvAmbientes.Selected;
  const int focused = form_.lvAmbientes.Focused;
  // Both views are cleared and set alike, so switching styles keeps the selection.
  details_->clearSelection();
  icons_->clearSelection();
  // NoUpdate moves the current row without touching the selection; -1 leaves no current row.
  details_->setCurrentItem(focused >= 0 ? details_->topLevelItem(focused) : nullptr, 0,
                           QItemSelectionModel::NoUpdate);
  icons_->setCurrentRow(focused, QItemSelectionModel::NoUpdate);
  if (selected >= 0) {
    // Selected must index an existing item, since the row is used without a check.
    details_->topLevelItem(selected)->setSelected(true);
    icons_->item(selected)->setSelected(true);
  }
}

// --- User actions ------------------------------------------------------------------------------

void MenuWindowView::Run(void (TfrMenuAmbientes::*handler)()) {
  (form_.*handler)();
  Render();
}

// Reads the visible view only; the Render that follows copies its state onto the hidden view.
void MenuWindowView::SelectionFromView() {
  if (rendering_) return;
  QAbstractItemView* view = stack_->currentWidget() == details_
                                ? static_cast<QAbstractItemView*>(details_)
                                : static_cast<QAbstractItemView*>(icons_);
  const QModelIndexList rows = view->selectionModel()->selectedRows();
  // Single selection, so the first selected row is the selection; -1 when there is none.
  const int selected = rows.isEmpty() ? -1 : rows.first().row();
  const QModelIndex current = view->currentIndex();
  const int focused = current.isValid() ? current.row() : -1;
  form_.SelectItem(selected, focused);
  Render();
}

// Run's Render copies the pop-up's updated items onto its actions.
void MenuWindowView::PreparePopup() { Run(&TfrMenuAmbientes::mnPopUpPopup); }

void MenuWindowView::ShowAbout() {
  // A new about form each time; declared before the box, so it is destroyed after the box that
  // refers to it.
  TfrSobre about(exe_path_);
  AboutBoxView box(about, this);
  box.exec();
}

void MenuWindowView::PumpWhileWaiting() {
  // User input stays queued while the form waits for the client; other events, such as painting,
  // are processed.
  if (form_.WaitingForClient()) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void MenuWindowView::closeEvent(QCloseEvent* event) {
  // The form decides: while the client runs, Close is deferred and the event is ignored; OnClose
  // later calls close() again, and the event is accepted once Closed() is true.
  if (!form_.Closed()) form_.Close();  // deferred while the client runs
  if (form_.Closed()) {
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace envmenu
