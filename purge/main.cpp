// PavrixEx, the purge executor.
#include <iostream>
#include <string>
#include <vector>

#include "platform/service/window_messages.h"
#include "purge/executor_main.h"
#include "purge/executor_state.h"
#include "shared/path_helpers.h"

int main(int argc, char** argv) {
  purge::InitIniPaths(shared::AppDir(), shared::AppExeName());
  const platform::Status endpoints = platform::InstallWindowEndpoints();
  if (!endpoints.ok()) std::cerr << "PavrixEx: " << endpoints.message() << std::endl;
  std::vector<std::string> args(argv + 1, argv + argc);
  return purge::ExecutorMain(args);
}
