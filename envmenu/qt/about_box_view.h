// The Qt 6 about box over TfrSobre.
#pragma once

#include <QDialog>

#include "envmenu/about_box.h"

// Only pointers are held, so forward declarations are enough.
class QLabel;
class QPushButton;

namespace envmenu {

class AboutBoxView : public QDialog {
 public:
  static constexpr int kClientWidth = 334;
  static constexpr int kClientHeight = 269;
  static constexpr int kPictureHeight = 118;  // the program's picture across the top

  // Form is kept by reference and must outlive the box.
  AboutBoxView(TfrSobre& Form, QWidget* parent = nullptr);

  // The widgets made by the constructor, owned by the dialog through their parents.
  QLabel* VersionLabel() const { return version_; }
  QLabel* UrlLabel() const { return url_; }
  QPushButton* OkButton() const { return ok_; }

 protected:
  bool event(QEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void Activate();

  TfrSobre& form_;
  QLabel* version_ = nullptr;
  QLabel* url_ = nullptr;
  QPushButton* ok_ = nullptr;
};

}  // namespace envmenu
