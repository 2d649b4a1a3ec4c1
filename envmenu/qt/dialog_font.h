// The small font of the menu's windows. Their sizes (the window, the list's columns, the about
// box) were made for a small dialog font; with a desktop's larger font their texts would be cut.
#pragma once

#include <QFont>

namespace envmenu {

inline constexpr int kDialogFontPixels = 11;
// No text is made smaller than this to fit; below it, a text may be cut.
inline constexpr int kSmallestFontPixels = 7;

// The application's font family at kDialogFontPixels.
QFont DialogFont();

}  // namespace envmenu
