// PavrixMN: the environment menu of the client. Its arguments are handed on to the client.
#include "envmenu/qt/menu_main.h"

int main(int argc, char** argv) { return envmenu::MenuMain(argc, argv); }
