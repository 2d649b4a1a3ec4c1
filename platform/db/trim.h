// Blanks and control characters off both ends, for the layer's readers of settings and scripts.
#pragma once

#include <string_view>

namespace platform::db {

inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

}  // namespace platform::db
