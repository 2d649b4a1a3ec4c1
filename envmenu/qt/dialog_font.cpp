/*
 * Returns the application's font family set to kDialogFontPixels pixels.
 */
#include "envmenu/qt/dialog_font.h"

#include <QApplication>

namespace envmenu {

QFont DialogFont() {
  QFont font = QApplication::font();
  font.setPixelSize(kDialogFontPixels);
  return font;
}

}  // namespace envmenu
