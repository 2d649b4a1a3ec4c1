// PavrixMN: the environment menu of the client. Its arguments are handed on to the client.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "envmenu/menu_window.h"
#include "envmenu/qt/menu_window_view.h"
#include "platform/qt/qt_dialogs.h"
#include "shared/path_helpers.h"

namespace {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// MenuMain: the application with its title, the window, the message loop until it closes.
int MenuMain(int argc, char** argv) {
  if (!HasDisplay()) {
    std::fprintf(stderr,
                 "PavrixMN: no display to show the window on (set DISPLAY or WAYLAND_DISPLAY, or "
                 "QT_QPA_PLATFORM=offscreen)\n");
    return 1;
  }
  QApplication app(argc, argv);  // takes Qt's own options out of argv
  // The name, not the display name: Qt would append a display name to every window title.
  QApplication::setApplicationName(QString::fromStdString(std::string(envmenu::kApplicationTitle)));
  platform::InstallQtDialogs();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string exe = shared::AppExeName();
  int rc = 0;
  {
    envmenu::TfrMenuAmbientes form(args, exe);
    form.FormCreate();
    envmenu::MenuWindowView view(form, exe);
    view.show();
    rc = QApplication::exec();
  }
  platform::RemoveQtDialogs();
  return rc;
}

}  // namespace

int main(int argc, char** argv) { return MenuMain(argc, argv); }
