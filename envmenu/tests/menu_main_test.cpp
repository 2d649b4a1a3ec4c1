// The program's body, MenuMain, run in this process on the offscreen platform: what reaches the
// client from the menu's command line.
#include "envmenu/qt/menu_main.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <string>
#include <vector>

#include "envmenu/qt/menu_window_view.h"
#include "envmenu/tests/menu_fixture.h"

namespace envmenu {
namespace {

// What the driver saw of the running program.
Qt::LayoutDirection g_direction = Qt::RightToLeft;
bool g_clicked = false;

// Installed before the program's application exists; runs as soon as it does. Once the window
// shows, it starts the client (the only item, the default one, is selected) and closes the window.
void DriveTheWindow() {
  auto* poll = new QTimer(QCoreApplication::instance());
  QObject::connect(poll, &QTimer::timeout, poll, [poll, tries = 0]() mutable {
    if (++tries > 1000) {  // the window never became ready: end the program, and the test fails
      poll->stop();
      QApplication::exit(2);
      return;
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* view = dynamic_cast<MenuWindowView*>(w);
      if (view == nullptr || !view->isVisible() || !view->ExecuteButton()->isEnabled()) continue;
      poll->stop();
      g_direction = QApplication::layoutDirection();
      g_clicked = true;
      view->ExecuteButton()->click();  // returns when the client has ended
      view->close();
      return;
    }
  });
  poll->start(10);
}

class MenuMainTest : public testing::MenuFolderTest {};

TEST_F(MenuMainTest, TheClientGetsTheMenusArgumentsExactlyAsGiven) {
  InstallClient();
  pavrix_testing::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  // Options Qt would take out and act on ("-reverse" would mirror the window).
  std::vector<std::string> args = {
      "PavrixMN", "-reverse",  "-session",  "S",     "-style",
      "X",        "-platform", "offscreen", "a b",   "-qwindowgeometry",
      "1x1",      "-display",  ":9",        "-name", "n"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  qAddPreRoutine(&DriveTheWindow);
  EXPECT_EQ(MenuMain(int(args.size()), argv.data()), 0);
  EXPECT_TRUE(g_clicked);
  EXPECT_EQ(g_direction, Qt::LeftToRight);
  ASSERT_EQ(ClientStarts().size(), 1u);
  EXPECT_EQ(ClientStarts()[0], std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace
}  // namespace envmenu
