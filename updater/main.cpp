#include <string>
#include <vector>

#include "updater/update_run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return updater::UpdaterMain(args);
}
