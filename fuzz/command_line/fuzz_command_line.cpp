// The command-line splitter and its inverse. The input is read twice: as a command line, and as
// an argv vector (items separated by zero bytes).
//
// Properties: split(build(argv)) == argv for every argv whose program holds no double quote (the
// others are refused by build); a split line built again splits the same; each argument written
// alone by the quoting comes back alone and unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/os/command_line.h"

namespace {

using pavrix_fuzz::Fail;
using pavrix_fuzz::Hex;

std::string Shown(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) out += "[" + Hex(a) + "]";
  return out;
}

void CheckRoundTrip(const std::vector<std::string>& argv) {
  const std::optional<std::string> line = platform::BuildCommandLine(argv);
  const bool refusable = argv.empty() || argv[0].find('"') != std::string::npos;
  if (!line) {
    if (!refusable) Fail("build refused an argv it can write", Shown(argv));
    return;
  }
  if (refusable) Fail("build wrote an argv it cannot", Shown(argv));
  const std::vector<std::string> back = platform::SplitCommandLine(*line);
  if (back != argv)
    Fail("split(build(argv)) != argv", Shown(argv) + " -> " + Hex(*line) + " -> " + Shown(back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string> split = platform::SplitCommandLine(text);
  if (!split.empty() && split[0].find('"') != std::string::npos) {
    Fail("a split program holds a quote", Shown(split));
  }
  if (!split.empty()) CheckRoundTrip(split);

  std::vector<std::string> argv;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    argv.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  CheckRoundTrip(argv);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::vector<std::string> one =
        platform::SplitCommandLine("p " + platform::QuoteArgument(argv[i]));
    if (one.size() != 2 || one[1] != argv[i])
      Fail("one quoted argument", Hex(argv[i]) + " -> " + Shown(one));
  }
  return 0;
}
