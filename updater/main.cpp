#include <QApplication>
#include <cstdlib>
#include <string>
#include <vector>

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
  // Taken before Qt removes its own options from argv: the arguments are the updater's.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!HasDisplay()) return updater::UpdaterMain(args);
  QApplication app(argc, argv);
  platform::InstallQtDialogs();
  const int rc = updater::UpdaterMain(args);
  platform::RemoveQtDialogs();
  return rc;
}
