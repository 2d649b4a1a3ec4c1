#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os/stop_signals.h"
#include "platform/qt/qt_dialogs.h"
#include "updater/update_run.h"

namespace {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!platform::SetProcessSignalPolicy()) std::perror("PavrixUG: signal policy");
  // Every argument is the updater's: Qt must not take or act on any ("-platform", "-style" ...).
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!HasDisplay()) return updater::UpdaterMain(args);
  // Qt gets the program name alone; it keeps a reference to these for its whole life.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);
  platform::InstallQtDialogs();
  const int rc = updater::UpdaterMain(args);
  platform::RemoveQtDialogs();
  return rc;
}
