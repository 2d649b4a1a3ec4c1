// A stand-in for the product's client, for the menu's tests: it appends its arguments to the file
// named by ENVMENU_STANDIN_LOG (one line per start, arguments separated by a TAB), then waits for
// the file named by ENVMENU_STANDIN_RELEASE to appear when that is set, and ends with the code in
// ENVMENU_STANDIN_EXIT (default 0).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (const char* log = std::getenv("ENVMENU_STANDIN_LOG")) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
      if (i > 1) line += '\t';
      line += argv[i];
    }
    line += '\n';
    if (FILE* f = std::fopen(log, "ab")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  if (const char* release = std::getenv("ENVMENU_STANDIN_RELEASE")) {
    // Bounded: a test that forgets to release it does not leave it running.
    for (int i = 0; i < 3000 && access(release, F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const char* code = std::getenv("ENVMENU_STANDIN_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
