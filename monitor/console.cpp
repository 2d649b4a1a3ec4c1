/*
 * Picks the streams for console text on each call: the pointer a test stored, or std::cout and
 * std::cin when it is null.
 */
#include "monitor/console.h"

#include <atomic>
#include <iostream>

namespace monitor {
namespace {
std::atomic<std::ostream*> g_out{nullptr};
std::atomic<std::istream*> g_in{nullptr};
}  // namespace

std::ostream& ConsoleOut() {
  std::ostream* out = g_out.load();
  return out != nullptr ? *out : std::cout;
}

std::istream& ConsoleIn() {
  std::istream* in = g_in.load();
  return in != nullptr ? *in : std::cin;
}

void SetConsoleForTesting(std::ostream* out, std::istream* in) {
  g_out = out;
  g_in = in;
}

}  // namespace monitor
