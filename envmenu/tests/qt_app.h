// The one QApplication of a Qt test program, on the offscreen platform (no display needed).
#pragma once

namespace envmenu::testing {

// Creates the application on first use; it lives until the program ends.
void EnsureQtApplication();

}  // namespace envmenu::testing
