// PavrixEx, the purge executor.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/os/stop_signals.h"
#include "platform/service/window_messages.h"
#include "purge/executor_main.h"
#include "purge/executor_state.h"
#include "shared/path_helpers.h"

// Sets the signal policy, the ini paths and the window endpoints, then hands the arguments,
// program name left out, to ExecutorMain. A failed policy or endpoint setup is only reported on
// stderr.
int main(int argc, char** argv) {
  if (!platform::SetProcessSignalPolicy()) std::perror("PavrixEx: signal policy");
  purge::InitIniPaths(shared::AppDir(), shared::AppExeName());
  const platform::Status endpoints = platform::InstallWindowEndpoints();
  if (!endpoints.ok()) std::cerr << "PavrixEx: " << endpoints.message() << std::endl;
  std::vector<std::string> args(argv + 1, argv + argc);
  return purge::ExecutorMain(args);
}
