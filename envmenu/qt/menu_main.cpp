#include "envmenu/qt/menu_main.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "envmenu/menu_window.h"
#include "envmenu/qt/menu_window_view.h"
#include "platform/qt/qt_dialogs.h"
#include "shared/path_helpers.h"

namespace envmenu {
namespace {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace

int MenuMain(int argc, char** argv) {
  if (!HasDisplay()) {
    std::fprintf(stderr,
                 "PavrixMN: no display to show the window on (set DISPLAY or WAYLAND_DISPLAY, or "
                 "QT_QPA_PLATFORM=offscreen)\n");
    return 1;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Qt gets the program name alone; it keeps a reference to these for its whole life.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);
  // The name, not the display name: Qt would append a display name to every window title.
  QApplication::setApplicationName(QString::fromStdString(std::string(kApplicationTitle)));
  platform::InstallQtDialogs();
  const std::string exe = shared::AppExeName();
  int rc = 0;
  {
    TfrMenuAmbientes form(args, exe);
    form.FormCreate();
    MenuWindowView view(form, exe);
    view.show();
    rc = QApplication::exec();
  }
  platform::RemoveQtDialogs();
  return rc;
}

}  // namespace envmenu
