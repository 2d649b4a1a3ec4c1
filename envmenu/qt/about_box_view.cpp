#include "envmenu/qt/about_box_view.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace envmenu {
namespace {

// A label that reports a click on it.
class LinkLabel : public QLabel {
 public:
  LinkLabel(const QString& text, std::function<void()> on_click)
      : QLabel(text), on_click_(std::move(on_click)) {}

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && on_click_) on_click_();
  }

 private:
  std::function<void()> on_click_;
};

}  // namespace

AboutBoxView::AboutBoxView(TfrSobre& Form, QWidget* parent) : QDialog(parent), form_(Form) {
  setWindowTitle(QString::fromStdString(form_.Caption));
  setFixedSize(334, 269);
  auto* panel = new QFrame(this);
  panel->setFrameShape(QFrame::NoFrame);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(panel);
  auto* column = new QVBoxLayout(panel);

  auto* program_icon = new QLabel(panel);
  program_icon->setObjectName("ProgramIcon");
  program_icon->setAlignment(Qt::AlignCenter);
  program_icon->setFixedHeight(118);
  program_icon->setPixmap(style()->standardIcon(QStyle::SP_DesktopIcon).pixmap(96, 96));
  column->addWidget(program_icon);

  auto* name_row = new QHBoxLayout();
  auto* image1 = new QLabel(panel);
  image1->setObjectName("Image1");
  image1->setPixmap(style()->standardIcon(QStyle::SP_FileDialogListView).pixmap(32, 32));
  auto* product = new QLabel(QString::fromStdString(form_.ProductName), panel);
  product->setObjectName("ProductName");
  QFont bold = product->font();
  bold.setBold(true);
  product->setFont(bold);
  name_row->addWidget(image1);
  name_row->addWidget(product, 1);
  column->addLayout(name_row);

  version_ = new QLabel(panel);
  version_->setObjectName("lbVersao");
  version_->setAlignment(Qt::AlignCenter);
  column->addWidget(version_);

  auto* notice = new QLabel(QString::fromStdString(form_.lbNotice), panel);
  notice->setAlignment(Qt::AlignCenter);
  column->addWidget(notice);

  url_ = new LinkLabel(QString::fromStdString(form_.lbUrlQel), [this] { form_.lbUrlQelClick(); });
  url_->setObjectName("lbUrlQel");
  url_->setAlignment(Qt::AlignCenter);
  url_->setCursor(Qt::PointingHandCursor);
  url_->setStyleSheet(QStringLiteral("color: blue; text-decoration: underline;"));
  column->addWidget(url_);

  ok_ = new QPushButton(QString::fromStdString(form_.btOk), panel);
  ok_->setObjectName("btOk");
  ok_->setDefault(true);
  ok_->setCursor(Qt::PointingHandCursor);
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  column->addWidget(ok_, 0, Qt::AlignHCenter);
}

void AboutBoxView::Activate() {
  form_.FormActivate();
  version_->setText(QString::fromStdString(form_.lbVersao));
}

bool AboutBoxView::event(QEvent* e) {
  if (e->type() == QEvent::WindowActivate) Activate();
  return QDialog::event(e);
}

void AboutBoxView::showEvent(QShowEvent* e) {
  Activate();
  QDialog::showEvent(e);
}

}  // namespace envmenu
