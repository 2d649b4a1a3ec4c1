// The Qt boxes, answered by a timer that finds the modal box and acts on it as a user would.
#include "platform/qt/qt_dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <functional>
#include <thread>

#include "envmenu/tests/qt_app.h"

namespace envmenu {
namespace {

using platform::InstallQtDialogs;
using platform::MakeQtDialogBackend;
using platform::RemoveQtDialogs;

// Calls act with the modal box once it is up (bounded: gives up after 5 s).
void WhenModalShows(std::function<void(QWidget*)> act) {
  // The timer has no parent and deletes itself through deleteLater once stopped, so it outlives
  // this function and fires from whatever event loop is running, including the one a modal box
  // runs.
  auto* timer = new QTimer();
  // The counter is shared, so every copy of the lambda counts the same polls. At 10 ms a poll, 500
  // polls give the 5 s bound.
  auto tries = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [timer, tries, act] {
    QWidget* box = QApplication::activeModalWidget();
    // While no box is up and fewer than 500 polls have passed, it waits for the next tick. At the
    // limit it stops without calling act.
    if (box == nullptr && ++*tries < 500) return;
    timer->stop();
    timer->deleteLater();
    if (box != nullptr) act(box);
  });
  timer->start(10);
}

// Returns the first button whose text matches exactly, including the "&" mnemonic marker, or
// nullptr when none does.
QPushButton* ButtonWithText(QWidget* box, const QString& text) {
  for (QPushButton* b : box->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

class QtDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::EnsureQtApplication(); }
  // Each test gets a fresh backend.
  std::unique_ptr<platform::DialogBackend> backend_ = MakeQtDialogBackend();
};

TEST_F(QtDialogsTest, MessageBoxShowsTheRequestAndGivesThePressedButton) {
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QStringList buttons;
  // The answer is queued before the call, since ShowMessageBox blocks in the box's event loop
  // until a button is pressed.
  WhenModalShows([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    text = box->text();
    icon = box->icon();
    for (QAbstractButton* b : box->buttons()) buttons << b->text();
    ButtonWithText(box, QStringLiteral("&Não"))->click();
  });
  platform::MessageBoxRequest request;
  request.caption = "Confirme Exclusão do Usuário \"Teste\"";
  request.text = "Deseja realmente excluir esta configuração? \r\r";
  request.style = platform::kMbYesNo | platform::kMbIconQuestion | platform::kMbTaskModal;
  EXPECT_EQ(backend_->ShowMessageBox(request), platform::kIdNo);
  EXPECT_EQ(title.toStdString(), request.caption);
  // The request's "\r" line breaks are expected back as "\n" in the box text.
  EXPECT_EQ(text.toStdString(), "Deseja realmente excluir esta configuração? \n\n");
  EXPECT_EQ(icon, QMessageBox::Question);
  EXPECT_TRUE(buttons.contains(QStringLiteral("&Sim")));
  EXPECT_TRUE(buttons.contains(QStringLiteral("&Não")));
  EXPECT_EQ(backend_->Name(), "qt");
}

TEST_F(QtDialogsTest, EnterTakesTheDefaultButtonAndEscapeTheSafeOne) {
  struct Case {
    std::uint32_t style;
    Qt::Key key;
    int want;
  };
  // Return picks the default button, which kMbDefButton2 or kMbDefButton3 moves to the second or
  // third button. Escape picks No for Yes/No and Cancel where there is one.
  const Case cases[] = {
      {platform::kMbOk | platform::kMbIconAsterisk, Qt::Key_Return, platform::kIdOk},
      {platform::kMbYesNo, Qt::Key_Return, platform::kIdYes},
      {platform::kMbYesNo | platform::kMbDefButton2, Qt::Key_Return, platform::kIdNo},
      {platform::kMbYesNo, Qt::Key_Escape, platform::kIdNo},
      {platform::kMbAbortRetryIgnore | platform::kMbDefButton3, Qt::Key_Return,
       platform::kIdIgnore},
      {platform::kMbYesNoCancel, Qt::Key_Escape, platform::kIdCancel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    // Capturing c by reference holds because ShowMessageBox below blocks until the timer has
    // answered this case.
    WhenModalShows([&](QWidget* box) { QTest::keyClick(box, c.key); });
    platform::MessageBoxRequest request;
    request.caption = "Atenção";
    request.text = "texto";
    request.style = c.style;
    EXPECT_EQ(backend_->ShowMessageBox(request), c.want);
  }
}

TEST_F(QtDialogsTest, InputBoxGivesTheTextOrNothingWhenCancelled) {
  QString title, label;
  WhenModalShows([&](QWidget* w) {
    auto* dialog = qobject_cast<QInputDialog*>(w);
    ASSERT_NE(dialog, nullptr);
    title = dialog->windowTitle();
    label = dialog->labelText();
    // The leading and trailing spaces check that the text comes back untrimmed.
    dialog->findChild<QLineEdit*>()->setText(QStringLiteral("  Produção "));
    dialog->accept();
  });
  platform::InputBoxRequest request;
  request.caption = "Nova configuração";
  request.prompt = "Qual o nome para a configuração?";
  EXPECT_EQ(backend_->ShowInputBox(request), "  Produção ");
  EXPECT_EQ(title.toStdString(), "Nova configuração");
  EXPECT_EQ(label.toStdString(), "Qual o nome para a configuração?");

  // A cancelled box gives nullopt rather than an empty string.
  WhenModalShows([](QWidget* w) { ButtonWithText(w, QStringLiteral("Cancelar"))->click(); });
  EXPECT_EQ(backend_->ShowInputBox(request), std::nullopt);
}

TEST_F(QtDialogsTest, BoxesFromAnotherThreadAreShownOnTheApplicationThread) {
  WhenModalShows([](QWidget* w) { ButtonWithText(w, QStringLiteral("OK"))->click(); });
  int answer = 0;
  std::atomic<bool> done{false};
  // The main thread keeps its event loop turning with qWait meanwhile, so the timer and the box
  // can run while the worker waits for its answer.
  std::thread worker([&] {
    platform::MessageBoxRequest request;
    request.caption = "Atenção";
    request.text = "de outra linha";
    answer = backend_->ShowMessageBox(request);
    done = true;
  });
  // Bounded at 500 waits of 10 ms. join then waits for the worker either way.
  for (int i = 0; i < 500 && !done; ++i) QTest::qWait(10);
  worker.join();
  EXPECT_EQ(answer, platform::kIdOk);
}

TEST_F(QtDialogsTest, InstalledBoxesServeThePlatformFrontDoor) {
  ::unsetenv("PAVRIX_DIALOG_ANSWERS");
  // The Qt boxes are installed only for this test and removed at its end.
  InstallQtDialogs();
  WhenModalShows([](QWidget* w) { ButtonWithText(w, QStringLiteral("&Sim"))->click(); });
  platform::MessageBoxRequest request;
  request.caption = "Pergunta";
  request.text = "Sim?";
  request.style = platform::kMbYesNo;
  // The front door is called without the fixture's backend_, so the kIdYes answer can only come
  // through the installed boxes.
  EXPECT_EQ(platform::MessageBox(request), platform::kIdYes);
  RemoveQtDialogs();
}

}  // namespace
}  // namespace envmenu
