/*
 * Sets the signal policy, only printing a failure, then runs MonitorMain on the arguments after
 * argv[0].
 */
#include <cstdio>
#include <string>
#include <vector>

#include "monitor/monitor_main.h"
#include "platform/os/stop_signals.h"

int main(int argc, char** argv) {
  if (!platform::SetProcessSignalPolicy()) std::perror("PavrixMt: signal policy");
  std::vector<std::string> args(argv + 1, argv + argc);
  return monitor::MonitorMain(args);
}
