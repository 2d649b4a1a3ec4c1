// The program body of PavrixMt.
#pragma once

#include <string>
#include <vector>

namespace monitor {

// Runs the program for args (without the program itself); the process's exit code.
int MonitorMain(const std::vector<std::string>& args);

}  // namespace monitor
