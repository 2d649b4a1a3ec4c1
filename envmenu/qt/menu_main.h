// MenuMain, the body of PavrixMN: the application with its title, the window, and the message loop
// until the window closes.
#pragma once

namespace envmenu {

// argv[1..] are the menu's own arguments, handed on to the client exactly as given; Qt sees none
// of them (it would take out and act on its own options, such as -reverse or -platform). Returns
// the program's exit code; 1 when there is no display.
int MenuMain(int argc, char** argv);

}  // namespace envmenu
