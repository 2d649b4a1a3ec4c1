/*
 * Builds a fixed-size Qt dialog over a TfrSobre. The title, product name, notice, link and button
 * texts are read from the form once, at construction. The version text is read again on every show
 * and every activation, each time after form_.FormActivate() has run. A left click on the link
 * label calls form_.lbUrlQelClick(), and the OK button accepts the dialog. Its pictures are the
 * style's standard icons, drawn at fixed sizes by PictureOf.
 */
#include "envmenu/qt/about_box_view.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "envmenu/qt/dialog_font.h"

namespace envmenu {
namespace {

// A label that reports a click on it.
class LinkLabel : public QLabel {
 public:
  // An empty on_click is allowed; clicks are then ignored.
  LinkLabel(const QString& text, std::function<void()> on_click)
      : QLabel(text), on_click_(std::move(on_click)) {}

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    // Only the left button reports; QLabel's own press handling is not called.
    if (e->button() == Qt::LeftButton && on_click_) on_click_();
  }

 private:
  std::function<void()> on_click_;
};

// The icon drawn at size x size pixels, enlarged when it has no picture that large.
QPixmap PictureOf(const QIcon& icon, int size) {
  // actualSize gives the largest available size up to size, so this picture is never larger than
  // asked: with 16 and 32 pixel pictures and size 118, it is the 32 pixel one.
  const QPixmap largest = icon.pixmap(icon.actualSize(QSize(size, size)));
  if (largest.height() == size) return largest;
  // Enlarged keeping its shape, so 32x32 becomes 118x118.
  return largest.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

// Only a reference to Form is kept, so Form must outlive the dialog.
AboutBoxView::AboutBoxView(TfrSobre& Form, QWidget* parent) : QDialog(parent), form_(Form) {
  setWindowTitle(QString::fromStdString(form_.Caption));
  setFixedSize(kClientWidth, kClientHeight);
  setFont(DialogFont());
  auto* panel = new QFrame(this);
  panel->setFrameShape(QFrame::NoFrame);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(panel);
  auto* column = new QVBoxLayout(panel);
  // No top margin, so the program's picture starts at the dialog's top edge.
  column->setContentsMargins(8, 0, 8, 8);
  column->setSpacing(4);

  auto* program_icon = new QLabel(panel);
  program_icon->setObjectName("ProgramIcon");
  program_icon->setAlignment(Qt::AlignCenter);
  program_icon->setFixedHeight(kPictureHeight);
  program_icon->setPixmap(PictureOf(style()->standardIcon(QStyle::SP_DesktopIcon), kPictureHeight));
  column->addWidget(program_icon);

  auto* name_row = new QHBoxLayout();
  auto* image1 = new QLabel(panel);
  image1->setObjectName("Image1");
  image1->setPixmap(PictureOf(style()->standardIcon(QStyle::SP_FileDialogListView), 32));
  auto* product = new QLabel(QString::fromStdString(form_.ProductName), panel);
  product->setObjectName("ProductName");
  QFont bold = font();
  bold.setBold(true);
  product->setFont(bold);
  product->setWordWrap(true);
  name_row->addWidget(image1);
  name_row->addWidget(product, 1);
  column->addLayout(name_row);

  version_ = new QLabel(panel);
  version_->setObjectName("lbVersao");
  version_->setAlignment(Qt::AlignCenter);
  version_->setWordWrap(true);
  column->addWidget(version_);

  auto* notice = new QLabel(QString::fromStdString(form_.lbNotice), panel);
  notice->setAlignment(Qt::AlignCenter);
  notice->setWordWrap(true);
  column->addWidget(notice);

  url_ = new LinkLabel(QString::fromStdString(form_.lbUrlQel), [this] { form_.lbUrlQelClick(); });
  url_->setObjectName("lbUrlQel");
  url_->setAlignment(Qt::AlignCenter);
  url_->setCursor(Qt::PointingHandCursor);
  // A style sheet would give the label the application's font instead of the box's.
  QPalette blue = url_->palette();
  blue.setColor(QPalette::WindowText, Qt::blue);
  url_->setPalette(blue);
  // font() is the dialog's DialogFont, so the link keeps the box's pixel size.
  QFont underlined = font();
  underlined.setUnderline(true);
  url_->setFont(underlined);
  column->addWidget(url_);

  ok_ = new QPushButton(QString::fromStdString(form_.btOk), panel);
  ok_->setObjectName("btOk");
  // As the default button, OK is pressed by Enter.
  ok_->setDefault(true);
  ok_->setCursor(Qt::PointingHandCursor);
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  column->addWidget(ok_, 0, Qt::AlignHCenter);
}

void AboutBoxView::Activate() {
  // FormActivate runs first, since lbVersao is read from the form only after it.
  form_.FormActivate();
  version_->setText(QString::fromStdString(form_.lbVersao));
}

bool AboutBoxView::event(QEvent* e) {
  // Refreshes the version whenever the dialog is activated again; the event still reaches QDialog.
  if (e->type() == QEvent::WindowActivate) Activate();
  return QDialog::event(e);
}

void AboutBoxView::showEvent(QShowEvent* e) {
  // Fills the version before the first paint; showing may also activate the dialog, so Activate
  // can run twice.
  Activate();
  QDialog::showEvent(e);
}

}  // namespace envmenu
