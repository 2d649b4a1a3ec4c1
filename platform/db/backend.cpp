/*
 * Default identifier quoting: wraps the name in double quotes, doubling each embedded quote.
 */
#include "platform/db/backend.h"

namespace platform::db {

std::string Backend::QuoteIdentifier(const std::string& name) const {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace platform::db
