// A stand-in for the mail program: it records its arguments, one per line, in the file named by
// PAVRIX_STANDIN_MAILER_LOG (else Quirell.args beside itself), then a line "--" ending the call.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* env = std::getenv("PAVRIX_STANDIN_MAILER_LOG");
  std::string file = env != nullptr ? env : "";
  if (file.empty()) {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    file = std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0) + ".args";
  }
  std::ofstream out(file, std::ios::app);
  for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  out << "--\n";
  return out ? 0 : 1;
}
