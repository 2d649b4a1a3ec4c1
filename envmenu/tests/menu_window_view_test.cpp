// The Qt window over the form, drawn offscreen: what it shows and what a user's action does.
#include "envmenu/qt/menu_window_view.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>

#include "envmenu/qt/about_box_view.h"
#include "envmenu/tests/menu_fixture.h"
#include "envmenu/tests/qt_app.h"
#include "platform/core/loop.h"
#include "platform/os/ini.h"

namespace envmenu {
namespace {

namespace fs = std::filesystem;

// The longer side of what is drawn (not transparent) in picture.
int DrawnSide(const QPixmap& picture) {
  const QImage image = picture.toImage();
  // The bounds start inverted, so the first opaque pixel sets all four. If right is still -1,
  // nothing was drawn and the result is 0.
  int left = image.width(), right = -1, top = image.height(), bottom = -1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) == 0) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  // The sides are inclusive, hence the +1. A single opaque pixel measures 1, and pixels from
  // columns 2 to 13 measure 12.
  return right < 0 ? 0 : std::max(right - left, bottom - top) + 1;
}

class MenuWindowViewTest : public testing::MenuFolderTest {
 protected:
  // The base class constructor has already made the folder and environment, so the shared
  // QApplication is created after them and before each test body.
  void SetUp() override { testing::EnsureQtApplication(); }
  std::unique_ptr<MenuWindowView> MakeView(TfrMenuAmbientes& form) {
    auto view = std::make_unique<MenuWindowView>(form, ENVMENU_PROGRAM);
    view->show();
    QApplication::setActiveWindow(view.get());  // the window's shortcuts work in the active one
    return view;
  }
  // Returns the index of the first top-level item whose column-0 text is caption, or -1. Rows are
  // looked up because the order of the ini files is not assumed.
  int Row(QTreeWidget* tree, const QString& caption) {
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      if (tree->topLevelItem(i)->text(0) == caption) return i;
    }
    return -1;
  }
};

TEST_F(MenuWindowViewTest, DrawsTheFormState) {
  WriteEnvironment("Teste.ini", "[Configuracao]\r\nCriacao=16/12/2026 09:00:00\r\n");
  auto form = MakeForm();
  auto view = MakeView(*form);
  EXPECT_EQ(view->windowTitle().toStdString(), "Parvenkom - Menu de Configurações");
  EXPECT_EQ(view->StatusLabel()->text().toStdString(), "2 configurações encontradas");
  QTreeWidget* tree = view->DetailsList();
  EXPECT_TRUE(tree->isVisible());
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->headerItem()->text(0).toStdString(), "Descrição");
  EXPECT_EQ(tree->headerItem()->text(1).toStdString(), "Última Modificação");
  EXPECT_EQ(tree->headerItem()->text(2).toStdString(), "Criada em");
  // Only the first column's width is checked here. All three widths are checked under two fonts
  // further down.
  EXPECT_EQ(tree->columnWidth(0), 200);
  // Teste and the default may come in either order, so the default's row is 1 - row.
  const int row = Row(tree, "Teste");
  ASSERT_GE(row, 0);
  EXPECT_EQ(tree->topLevelItem(row)->text(2).toStdString(), "16/12/2026 09:00:00");
  EXPECT_EQ(tree->topLevelItem(1 - row)->text(0).toStdString(), "** PADRÃO **");
  // There are two items and none is selected, so the start button is disabled.
  EXPECT_FALSE(view->ExecuteButton()->isEnabled());
  EXPECT_EQ(view->ExecuteButton()->toolTip().toStdString(),
            "Executa Parvenkom para a configuração selecionada");
  EXPECT_TRUE(view->ToolBarPanel()->isVisible());
  // ActionOf maps a form menu item to its QAction. The ampersand in the text marks the mnemonic
  // letter, as Qt uses it.
  EXPECT_EQ(view->ActionOf(form->mnHP)->text().toStdString(), "&Home page Parvenkom");
}

TEST_F(MenuWindowViewTest, ClickingARowSelectsItAndEnablesTheStart) {
  WriteEnvironment("Teste.ini", "");
  auto form = MakeForm();
  auto view = MakeView(*form);
  QTreeWidget* tree = view->DetailsList();
  const int row = Row(tree, "Teste");
  const QRect rect = tree->visualItemRect(tree->topLevelItem(row));
  // A real mouse click at the row's centre passes through the view's selection handling into the
  // form, and it sets both Selected and Focused.
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
  EXPECT_EQ(form->lvAmbientes.Selected, row);
  EXPECT_EQ(form->lvAmbientes.Focused, row);
  EXPECT_TRUE(view->ExecuteButton()->isEnabled());
  // aboutToShow is emitted directly, so the Edit menu updates its actions without being opened.
  view->EditMenu()->aboutToShow();
  EXPECT_TRUE(view->ActionOf(form->mnExcluir)->isEnabled());
  EXPECT_TRUE(view->ActionOf(form->mnRenomear)->isEnabled());
  // PreparePopup brings the popup's actions up to date before they are checked.
  view->PreparePopup();
  EXPECT_TRUE(view->ActionOf(form->mnExcluirPopup)->isEnabled());
  // Selecting the default item disables what it may not do.
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                    tree->visualItemRect(tree->topLevelItem(1 - row)).center());
  view->EditMenu()->aboutToShow();
  EXPECT_FALSE(view->ActionOf(form->mnExcluir)->isEnabled());
  EXPECT_TRUE(view->ActionOf(form->mnCopiar)->isEnabled());
}

TEST_F(MenuWindowViewTest, HeaderClicksSortThroughTheForm) {
  WriteEnvironment("b.ini", "");
  WriteEnvironment("a.ini", "");
  auto form = MakeForm();
  auto view = MakeView(*form);
  QHeaderView* header = view->DetailsList()->header();
  // The header's signal is emitted as a click would emit it, so the sort goes through the form's
  // column handler and then back into the tree.
  header->sectionClicked(0);
  EXPECT_EQ(form->SortColumn(), 0);
  QTreeWidget* tree = view->DetailsList();
  EXPECT_EQ(tree->topLevelItem(0)->text(0).toStdString(), "** PADRÃO **");
  EXPECT_EQ(tree->topLevelItem(1)->text(0).toStdString(), "a");
  // The second click reverses the order, and the default item stays in row 0 both times.
  header->sectionClicked(0);
  EXPECT_EQ(tree->topLevelItem(1)->text(0).toStdString(), "b");
  EXPECT_EQ(tree->topLevelItem(0)->text(0).toStdString(), "** PADRÃO **");
}

TEST_F(MenuWindowViewTest, ViewAndBarItemsChangeTheWindowAndTheIni) {
  auto form = MakeForm();
  auto view = MakeView(*form);
  // Large icons hide the details tree and show the icon list in icon mode at 32 pixels. The choice
  // is written to the ini as 0.
  view->ActionOf(form->mnIconesGrandes)->trigger();
  EXPECT_TRUE(view->IconList()->isVisible());
  EXPECT_FALSE(view->DetailsList()->isVisible());
  EXPECT_EQ(view->IconList()->viewMode(), QListView::IconMode);
  EXPECT_EQ(view->IconList()->iconSize(), QSize(32, 32));
  EXPECT_TRUE(view->ActionOf(form->mnIconesGrandes)->isChecked());
  EXPECT_FALSE(view->ActionOf(form->mnDetalhes)->isChecked());
  EXPECT_EQ(platform::IniFind(Path("PavrixMN.ini"), "Opcoes", "ViewStyle"), "0");
  view->ActionOf(form->mnLista)->trigger();
  // The list view reuses the icon list with a top-to-bottom flow and 16-pixel icons.
  EXPECT_EQ(view->IconList()->flow(), QListView::TopToBottom);
  EXPECT_EQ(view->IconList()->iconSize(), QSize(16, 16));
  view->ActionOf(form->mnBarraDeFerramentas)->trigger();
  EXPECT_FALSE(view->ToolBarPanel()->isVisible());
  EXPECT_FALSE(view->ActionOf(form->mnBarraDeFerramentas)->isChecked());
  // Hiding the status bar also writes NÃO to BarraStatus.
  view->ActionOf(form->mnBarraDeStatus)->trigger();
  EXPECT_FALSE(view->StatusLabel()->isVisible());
  EXPECT_EQ(platform::IniFind(Path("PavrixMN.ini"), "Opcoes", "BarraStatus"), "NÃO");
}

TEST_F(MenuWindowViewTest, LargeIconsDrawEveryPictureAt32By32AndTheOtherViewsAt16By16) {
  WriteEnvironment("Teste.ini", "");
  auto form = MakeForm();
  auto view = MakeView(*form);
  struct Row {
    const char* view;
    const TMenuItem& item;
    int size;
  };
  // Large icons are visited twice, so the return from 16-pixel to 32-pixel pictures is checked as
  // well.
  const Row rows[] = {{"large icons", form->mnIconesGrandes, 32},
                      {"small icons", form->mnIconesPequenos, 16},
                      {"list", form->mnLista, 16},
                      {"large icons again", form->mnIconesGrandes, 32}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.view);
    view->ActionOf(row.item)->trigger();
    QListWidget* list = view->IconList();
    const QSize size(row.size, row.size);
    EXPECT_EQ(list->iconSize(), size);
    ASSERT_EQ(list->count(), 2);
    for (int i = 0; i < list->count(); ++i) {
      SCOPED_TRACE(list->item(i)->text().toStdString());
      // The picture as the list draws it: at most the size it has, never blown up.
      const QPixmap picture = list->item(i)->icon().pixmap(size);
      EXPECT_EQ(picture.size(), size);
      // More than half the side must be drawn: over 16 pixels out of 32. A 16-pixel picture
      // centred on a clear 32-pixel square would fail this.
      EXPECT_GT(DrawnSide(picture), row.size / 2) << "a smaller picture on a clear square";
    }
  }
  view->ActionOf(form->mnDetalhes)->trigger();
  QTreeWidget* tree = view->DetailsList();
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    // In the details view each row's picture must span more than 8 of its 16 pixels.
    const QPixmap picture = tree->topLevelItem(i)->icon(0).pixmap(QSize(16, 16));
    EXPECT_EQ(picture.size(), QSize(16, 16));
    EXPECT_GT(DrawnSide(picture), 8);
  }
}

TEST_F(MenuWindowViewTest, ToolPanelClickAsksOnlyWithAllThreeKeys) {
  auto form = MakeForm();
  auto view = MakeView(*form);
  QWidget* panel = view->ToolBarPanel();
  const QPoint free_spot(panel->width() / 2, panel->height() / 2);
  // Shift and Ctrl without Alt bring up no box.
  QTest::mouseClick(panel, Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier, free_spot);
  EXPECT_TRUE(Boxes().empty());
  // With all three keys exactly one box appears, and answering No turns the option off.
  Answers("No");
  QTest::mouseClick(panel, Qt::LeftButton,
                    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier, free_spot);
  EXPECT_EQ(Boxes().size(), 1u);
  EXPECT_FALSE(form->StayLoaded());
}

TEST_F(MenuWindowViewTest, TheWindowLeavesWhileTheClientRunsAndComesBack) {
  InstallClient();
  pavrix_testing::ScopedEnv release("ENVMENU_STANDIN_RELEASE", Path("release"));
  WriteEnvironment("Teste.ini", "");
  // -x is passed to the menu. The second start shows it arriving first, followed by /CFG: with the
  // chosen ini path.
  auto form = MakeForm({"-x"});
  auto view = MakeView(*form);
  QTreeWidget* tree = view->DetailsList();
  auto select_teste = [&] {
    const int row = Row(tree, "Teste");
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                      tree->visualItemRect(tree->topLevelItem(row)).center());
  };
  // Runs inside the wait, which keeps only the platform's loop going.
  auto during_wait = [&](bool close_it, bool* hidden) {
    // The task is posted to the platform's loop, so it runs while the click is still waiting for
    // the client. It records whether the window was hidden, may close the window, and writes the
    // release file.
    platform::MessageLoop::Current().Post([&, close_it, hidden] {
      *hidden = !view->isVisible();
      if (close_it) view->close();  // carried out after the wait
      pavrix_testing::WriteFileBytes(Path("release"), "");
    });
  };
  bool hidden = false;
  select_teste();
  during_wait(false, &hidden);
  // The click returns only after the wait ends, so hidden has been set by the time it is checked.
  QTest::mouseClick(view->ExecuteButton(), Qt::LeftButton);
  EXPECT_TRUE(hidden);
  // Once the client ends, the window is shown again.
  EXPECT_TRUE(view->isVisible());
  EXPECT_FALSE(view->ExecuteButton()->isEnabled());  // the list was read again

  // The release file is removed, so the second run waits again until the posted task writes it.
  fs::remove(Path("release"));
  hidden = false;
  select_teste();
  during_wait(true, &hidden);
  QTest::mouseClick(view->ExecuteButton(), Qt::LeftButton);
  EXPECT_TRUE(hidden);
  ASSERT_EQ(ClientStarts().size(), 2u);
  EXPECT_EQ(ClientStarts()[1],
            (std::vector<std::string>{"-x", "/CFG:" + ConfigsDir() + "/Teste.ini"}));
  // The form records the close at once. The window only disappears after Qt's loop has run, hence
  // the short qWait.
  EXPECT_TRUE(form->Closed());
  QTest::qWait(20);
  EXPECT_FALSE(view->isVisible());
}

TEST_F(MenuWindowViewTest, KeysOfTheWindow) {
  InstallClient();
  WriteEnvironment("Teste.ini", "");
  auto form = MakeForm();
  auto view = MakeView(*form);
  QTreeWidget* tree = view->DetailsList();
  tree->setFocus();
  QTest::keyClick(tree, Qt::Key_Return);  // nothing selected: nothing happens
  EXPECT_TRUE(ClientStarts().empty());
  const int row = Row(tree, "Teste");
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                    tree->visualItemRect(tree->topLevelItem(row)).center());
  // Yes confirms the deletion box that the Delete key brings up.
  Answers("Yes");
  QTest::keyClick(tree, Qt::Key_Delete);
  // The file is gone and the list has been read again, leaving only the default item.
  EXPECT_FALSE(fs::exists(ConfigsDir() + "/Teste.ini"));
  EXPECT_EQ(tree->topLevelItemCount(), 1);
  EXPECT_EQ(view->StatusLabel()->text().toStdString(), "1 configuração encontrada");
  QTest::keyClick(tree, Qt::Key_Return);  // the default item, selected by the status update
  EXPECT_EQ(ClientStarts().size(), 1u);
}

// At start nothing is selected; the first key that moves in the list selects, as a click does.
TEST_F(MenuWindowViewTest, KeyboardSelectionWorksFromTheFirstKey) {
  struct Case {
    const char* name;
    bool details;
    Qt::Key key;
    int row;  // the row selected afterwards
  };
  // From no selection, Up lands on row 0 just as Home does. End lands on row 2 of the three items:
  // the default, a and b. In the icon list, Left likewise selects row 0.
  const Case cases[] = {
      {"details, Home", true, Qt::Key_Home, 0},      {"details, Up", true, Qt::Key_Up, 0},
      {"details, Down", true, Qt::Key_Down, 1},      {"details, End", true, Qt::Key_End, 2},
      {"large icons, Home", false, Qt::Key_Home, 0}, {"large icons, Left", false, Qt::Key_Left, 0}};
  WriteEnvironment("a.ini", "");
  WriteEnvironment("b.ini", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = MakeForm();
    auto view = MakeView(*form);
    // Large icons replace the tree with the icon list, so the focus and the key go to that widget
    // instead.
    if (!c.details) view->ActionOf(form->mnIconesGrandes)->trigger();
    QAbstractItemView* list = c.details ? static_cast<QAbstractItemView*>(view->DetailsList())
                                        : static_cast<QAbstractItemView*>(view->IconList());
    // Every case builds a new form and view, so nothing is selected before the key is pressed.
    ASSERT_EQ(form->lvAmbientes.Selected, -1);
    list->setFocus();
    QTest::keyClick(list, c.key);
    EXPECT_EQ(form->lvAmbientes.Selected, c.row);
    EXPECT_EQ(form->lvAmbientes.Focused, c.row);
    EXPECT_TRUE(view->ExecuteButton()->isEnabled());
    // Qt's own selection must agree with the form, with exactly one selected row.
    ASSERT_EQ(list->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(list->selectionModel()->selectedRows().first().row(), c.row);
    if (!c.details) view->ActionOf(form->mnDetalhes)->trigger();  // the view style is kept
  }
}

// Every text label of window shows its whole text inside itself (wrapped where it wraps), and
// lies inside window.
void ExpectLabelsShowTheirWholeText(QWidget& window) {
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    // Hidden and empty labels are skipped, because nothing of them is shown.
    if (!label->isVisible() || label->text().isEmpty()) continue;
    SCOPED_TRACE(label->text().toStdString());
    const QRect room = label->contentsRect();
    const QFontMetrics metrics = label->fontMetrics();
    if (label->wordWrap()) {
      // With wrapping on, each word must fit the width by itself. A word wider than the label
      // cannot be broken and would be clipped.
      for (const QString& word : label->text().split(' ', Qt::SkipEmptyParts)) {
        EXPECT_LE(metrics.horizontalAdvance(word), room.width()) << word.toStdString();
      }
      // The height is measured in a very tall rectangle, so only the width limits the layout. The
      // label's alignment is passed along with word wrap so that the text is laid out as the label
      // lays it out.
      const QRect needed =
          metrics.boundingRect(QRect(0, 0, room.width(), 10000),
                               int(label->alignment()) | Qt::TextWordWrap, label->text());
      EXPECT_LE(needed.height(), room.height());
    } else {
      EXPECT_LE(metrics.horizontalAdvance(label->text()), room.width());
      EXPECT_LE(metrics.height(), room.height());
    }
    // The label's rectangle, mapped into the window's coordinates, must lie inside the window, so
    // no text is cut at the window's edge.
    EXPECT_TRUE(window.rect().contains(QRect(label->mapTo(&window, QPoint(0, 0)), label->size())));
  }
}

// Whatever the desktop's font, the windows keep their sizes and their texts are whole: the about
// box, its picture, and the list's headers and columns.
TEST_F(MenuWindowViewTest, TextsFitTheirPlacesWhateverTheDesktopFont) {
  // With the client's ini present, the default row gets a modification date, so column 1 is
  // measured with real text.
  pavrix_testing::WriteFileBytes(Path("PavrixCl.INI"), "");
  WriteEnvironment("Teste.ini", "[Configuracao]\r\nCriacao=16/12/2026 09:00:00\r\n");
  const QFont desktop = QApplication::font();
  // 0 leaves the desktop font as it is, and 16 forces a 16-pixel font. The sizes checked below
  // must hold under both.
  for (const int pixels : {0, 16}) {
    SCOPED_TRACE(pixels == 0 ? "the platform's font" : "a 16-pixel font");
    QFont font = desktop;
    if (pixels > 0) font.setPixelSize(pixels);
    QApplication::setFont(font);

    TfrSobre about(ENVMENU_PROGRAM);
    AboutBoxView box(about);
    box.show();
    // The box is grabbed once shown, so the picture can be measured in the pixels actually drawn.
    const QImage shot = box.grab().toImage();
    EXPECT_EQ(box.size(), QSize(AboutBoxView::kClientWidth, AboutBoxView::kClientHeight));
    ExpectLabelsShowTheirWholeText(box);
    const auto* picture = box.findChild<QLabel*>("ProgramIcon");
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->height(), AboutBoxView::kPictureHeight);
    EXPECT_EQ(picture->pixmap().height(), AboutBoxView::kPictureHeight);
    // What is drawn there fills the picture's height, not a small icon's.
    const QRect area(picture->mapTo(&box, QPoint(0, 0)), picture->size());
    // The top-left pixel of the picture's area is taken as the background, and any other colour
    // counts as drawn.
    const QRgb background = shot.pixel(area.topLeft());
    // Top and bottom start outside the area, so a picture with nothing drawn gives a height below
    // 1 and fails the check below.
    int top = area.bottom() + 1, bottom = area.top() - 1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) {
        if (shot.pixel(x, y) == background) continue;
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    // More than three quarters of kPictureHeight must be drawn, which a small icon centred in the
    // label would fall short of.
    EXPECT_GT(bottom - top + 1, AboutBoxView::kPictureHeight * 3 / 4);

    auto form = MakeForm();
    auto view = MakeView(*form);
    (void)view->grab();
    // The grab just before this makes the window lay out and paint, so the labels have their final
    // geometry when they are measured.
    ExpectLabelsShowTheirWholeText(*view);
    QTreeWidget* tree = view->DetailsList();
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    // These are fixed pixel widths for the description, last modification and creation columns.
    // Neither the header text nor any item may need more, at either font.
    const int widths[] = {200, 120, 120};
    for (int c = 0; c < 3; ++c) {
      SCOPED_TRACE(tree->headerItem()->text(c).toStdString());
      EXPECT_EQ(tree->columnWidth(c), widths[c]);
      EXPECT_LE(tree->header()->sectionSizeHint(c), widths[c]);
      // What the column's items need, as the view measures it.
      EXPECT_LE(static_cast<const QAbstractItemView*>(tree)->sizeHintForColumn(c), widths[c]);
    }
    EXPECT_EQ(tree->topLevelItem(Row(tree, "Teste"))->text(2).toStdString(), "16/12/2026 09:00:00");
  }
  // The desktop font is put back, because the application is shared with the tests that follow.
  QApplication::setFont(desktop);
}

TEST_F(MenuWindowViewTest, AboutBoxShowsTheVersion) {
  TfrSobre about(ENVMENU_PROGRAM);
  AboutBoxView box(about);
  EXPECT_EQ(box.windowTitle().toStdString(), "Sobre Menu de Usuários");
  box.show();
  // The label shows the form's lbVersao text unchanged, and that text begins with Versão.
  EXPECT_EQ(box.VersionLabel()->text().toStdString(), about.lbVersao);
  EXPECT_TRUE(about.lbVersao.starts_with("Versão "));
  EXPECT_EQ(box.UrlLabel()->text().toStdString(), std::string(kMakerUrl));
  // Clicking OK accepts the dialog, and result reports Accepted afterwards.
  QTest::mouseClick(box.OkButton(), Qt::LeftButton);
  EXPECT_EQ(box.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace envmenu
