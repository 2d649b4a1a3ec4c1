#include "envmenu/tests/qt_app.h"

#include <QApplication>
#include <cstdlib>

namespace envmenu::testing {
namespace {

QtMessageHandler g_default_handler = nullptr;

// The offscreen platform says on every window that it cannot do what only a real screen does.
void QuietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains(QStringLiteral("does not support propagateSizeHints"))) return;
  if (g_default_handler != nullptr) g_default_handler(type, context, message);
}

}  // namespace

void EnsureQtApplication() {
  if (QApplication::instance() != nullptr) return;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  g_default_handler = qInstallMessageHandler(&QuietOffscreen);
  static int argc = 1;
  static char name[] = "envmenu_qt_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
}

}  // namespace envmenu::testing

// Fontconfig keeps its caches for the life of the process, which the leak checker would report
// at the end of every test program that draws text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }
