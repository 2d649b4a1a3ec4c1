#include <string>
#include <vector>

#include "monitor/monitor_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return monitor::MonitorMain(args);
}
