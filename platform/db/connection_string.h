// Reading an ADO-style connection string into the settings of one provider.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/dialect.h"

namespace platform::db {

// key=value pairs in order; keys as written, values unquoted. Raises DbError on a malformed
// string (an unterminated quote, a pair without "="); the message names the key, never a value.
std::vector<std::pair<std::string, std::string>> ParseConnectionString(std::string_view s);

struct ConnectionSettings {
  Provider provider = Provider::kSQLite;
  // SQLite
  std::string file;
  int busy_timeout_ms = 10000;
  bool create = false;
  // PostgreSQL (libpq keywords and values, in order; credentials among them)
  std::vector<std::pair<std::string, std::string>> pg;
  std::string search_path;  // schema names, checked to be identifiers
  // How long a connection attempt may wait for the server, in seconds; 0 or less: no bound.
  int connect_timeout_s = 15;
  // Not from the string: the connection's abandon check (Connection::SetAbandonCheck).
  std::function<bool()> abandon;
};

// The settings of `s`, with the credentials given to Open (when use_credentials) placed where the
// string asks for them or added. Raises DbError for an unknown or unavailable provider, a missing
// data source or an unknown key.
ConnectionSettings ReadConnectionSettings(std::string_view s, std::string_view user,
                                          std::string_view password, bool use_credentials);

}  // namespace platform::db
