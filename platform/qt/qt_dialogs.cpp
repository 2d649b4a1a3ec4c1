/*
 * Shows the platform's message and input boxes with Qt widgets and routes the platform beep to the
 * application's beep. QtDialogBackend sends each request through OnGuiThread, which runs the
 * widget code on the QApplication's thread and hands the result back through a promise.
 * ShowBoxHere turns the style bits into an icon, buttons, a default button and an escape button,
 * then maps the clicked button back to a platform id. Without a QApplication, message boxes return
 * SafeDefault, input boxes return no text and the beep does nothing. InstallQtDialogs and
 * RemoveQtDialogs set and clear the back end and the beep handler together.
 */
#include "platform/qt/qt_dialogs.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <exception>
#include <future>
#include <optional>
#include <string>

#include "platform/os/system_info.h"

namespace platform {
namespace {

QString ToQt(const std::string& utf8) { return QString::fromStdString(utf8); }

// The system's texts break lines with CR, CR LF or LF; Qt wants LF.
QString DisplayText(const std::string& utf8) {
  QString s = ToQt(utf8);
  // CR LF is replaced before lone CR; in the other order "a\r\nb" would become "a\n\nb" instead of
  // "a\nb".
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.replace(QChar('\r'), QChar('\n'));
  return s;
}

QMessageBox::Icon IconOf(std::uint32_t style) {
  // Only the bits under kMbIconMask are compared, so any other style bits are ignored, and an
  // unlisted icon value gets no icon.
  switch (style & platform::kMbIconMask) {
    case platform::kMbIconHand:
      return QMessageBox::Critical;
    case platform::kMbIconQuestion:
      return QMessageBox::Question;
    case platform::kMbIconExclamation:
      return QMessageBox::Warning;
    case platform::kMbIconAsterisk:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

// The Portuguese captions of the system's buttons.
QString ButtonText(int id) {
  switch (id) {
    case platform::kIdOk:
      return QStringLiteral("OK");
    case platform::kIdCancel:
      return QStringLiteral("Cancelar");
    case platform::kIdAbort:
      return QStringLiteral("&Anular");
    case platform::kIdRetry:
      return QStringLiteral("&Repetir");
    case platform::kIdIgnore:
      return QStringLiteral("&Ignorar");
    case platform::kIdYes:
      return QStringLiteral("&Sim");
    case platform::kIdNo:
      return QStringLiteral("&Não");
    default:
      return QStringLiteral("?");
  }
}

// Retry counts as accepting and Abort as rejecting; Ignore and unknown ids fall to ActionRole.
QMessageBox::ButtonRole RoleOf(int id) {
  switch (id) {
    case platform::kIdOk:
    case platform::kIdRetry:
      return QMessageBox::AcceptRole;
    case platform::kIdYes:
      return QMessageBox::YesRole;
    case platform::kIdNo:
      return QMessageBox::NoRole;
    case platform::kIdCancel:
    case platform::kIdAbort:
      return QMessageBox::RejectRole;
    default:
      return QMessageBox::ActionRole;
  }
}

int ShowBoxHere(const platform::MessageBoxRequest& request) {
  const std::vector<int> ids = platform::ButtonsOf(request.style);
  QMessageBox box(IconOf(request.style), ToQt(request.caption), DisplayText(request.text));
  if (request.style & platform::kMbTaskModal) box.setWindowModality(Qt::ApplicationModal);
  std::vector<QPushButton*> buttons;
  for (int id : ids) buttons.push_back(box.addButton(ButtonText(id), RoleOf(id)));
  // The default-button field, shifted down, is an index into the added buttons: a masked value of
  // 0x100 selects the second button. An index past the last button sets no default.
  const std::size_t def = (request.style & platform::kMbDefButtonMask) >> 8;
  if (def < buttons.size()) box.setDefaultButton(buttons[def]);
  // Escape gives Cancel where the box has it, else the box's safe answer.
  const int escape_id = platform::SafeDefault(request.style);
  // When the box has no button with the SafeDefault id, no escape button is set.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == escape_id) box.setEscapeButton(buttons[i]);
  }
  box.exec();
  // If the box closed without any of the added buttons being clicked, no id matches and the
  // SafeDefault id is returned.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (box.clickedButton() == buttons[i]) return ids[i];
  }
  return escape_id;
}

std::optional<std::string> AskTextHere(const platform::InputBoxRequest& request) {
  QInputDialog dialog;
  dialog.setWindowTitle(ToQt(request.caption));
  dialog.setLabelText(DisplayText(request.prompt));
  dialog.setTextValue(ToQt(request.default_value));
  dialog.setOkButtonText(QStringLiteral("OK"));
  dialog.setCancelButtonText(QStringLiteral("Cancelar"));
  dialog.setWindowModality(Qt::ApplicationModal);
  // Any close other than OK, including Escape, is reported as no text rather than an empty string.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.textValue().toStdString();
}

// Runs fn on the application's thread and gives its result. The hand-back is a promise, not a
// blocking queued call: that one waits inside Qt, where a race checker cannot see the ordering.
template <typename Fn>
auto OnGuiThread(Fn fn) -> decltype(fn()) {
  QCoreApplication* app = QCoreApplication::instance();
  // Called on the application's own thread, fn runs directly: queuing it there and then waiting on
  // the future would block the very event loop that has to run it.
  if (app == nullptr || QThread::currentThread() == app->thread()) return fn();
  std::promise<decltype(fn())> done;
  std::future<decltype(fn())> result = done.get_future();
  QMetaObject::invokeMethod(
      app,
      [&] {
        try {
          done.set_value(fn());
        } catch (...) {
          // An exception thrown by fn is carried across, so result.get() rethrows it on the
          // calling thread.
          done.set_exception(std::current_exception());
        }
      },
      Qt::QueuedConnection);
  return result.get();
}

class QtDialogBackend final : public platform::DialogBackend {
 public:
  int ShowMessageBox(const platform::MessageBoxRequest& box) override {
    // With no QApplication, no box is shown and the answer is the style's safe default.
    if (QApplication::instance() == nullptr) return platform::SafeDefault(box.style);
    return OnGuiThread([&] { return ShowBoxHere(box); });
  }
  std::optional<std::string> ShowInputBox(const platform::InputBoxRequest& box) override {
    if (QApplication::instance() == nullptr) return std::nullopt;
    return OnGuiThread([&] { return AskTextHere(box); });
  }
  std::string Name() const override { return "qt"; }
};

// The beep type is ignored; every beep is the application's single beep.
void QtBeep(std::uint32_t) {
  if (QApplication::instance() != nullptr) QApplication::beep();
}

}  // namespace

std::unique_ptr<platform::DialogBackend> MakeQtDialogBackend() {
  return std::make_unique<QtDialogBackend>();
}

void InstallQtDialogs() {
  platform::SetDialogBackend(MakeQtDialogBackend());
  platform::SetBeepHandler(&QtBeep);
}

// Clears both hooks so that nothing refers to Qt once the QApplication is gone.
void RemoveQtDialogs() {
  platform::SetDialogBackend(nullptr);
  platform::SetBeepHandler(nullptr);
}

}  // namespace platform
