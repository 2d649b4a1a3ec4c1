// PavrixMN: the environment menu of the client. Its arguments are handed on to the client.
#include <cstdio>

#include "envmenu/qt/menu_main.h"
#include "platform/os/stop_signals.h"

int main(int argc, char** argv) {
  if (!platform::SetProcessSignalPolicy()) std::perror("PavrixMN: signal policy");
  return envmenu::MenuMain(argc, argv);
}
