/*
 * Runs a script one statement at a time through a single Query. The text is split at semicolons
 * outside quoted runs, and each "--" comment is replaced by a line break. Each statement is
 * trimmed and, unless empty, run with ExecSql, so any :name in it binds as Null.
 */
#include "platform/db/script.h"

#include <fstream>
#include <sstream>

#include "platform/core/text.h"
#include "platform/db/error.h"
#include "platform/db/query.h"

namespace platform::db {

void ExecScript(Connection& connection, std::string_view script) {
  Query q(connection);
  std::string stmt;
  auto run = [&] {
    std::string_view t = TrimControls(stmt);
    if (!t.empty()) {
      q.SetSql(t);
      try {
        (void)q.ExecSql();
      } catch (const DbError& e) {
        // Only the first 120 characters of the failing statement go into the message.
        throw DbError(std::string(e.what()) + " (in: " + std::string(t.substr(0, 120)) + ")");
      }
    }
    stmt.clear();
  };
  for (std::size_t i = 0; i < script.size(); ++i) {
    char c = script[i];
    if (c == '\'' || c == '"') {
      std::size_t j = script.find(c, i + 1);
      // An unclosed quote takes the rest of the script into the current statement.
      j = j == std::string_view::npos ? script.size() - 1 : j;
      stmt.append(script.substr(i, j - i + 1));
      i = j;
    } else if (c == '-' && i + 1 < script.size() && script[i + 1] == '-') {
      std::size_t j = script.find('\n', i);
      // The newline that ends the comment is skipped by the loop's step; the appended "\n" stands
      // in for it.
      i = j == std::string_view::npos ? script.size() : j;
      stmt += '\n';
    } else if (c == ';') {
      run();
    } else {
      stmt += c;
    }
  }
  run();
}

void ExecScriptFile(Connection& connection, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DbError("cannot read the script \"" + path + "\"");
  std::ostringstream text;
  text << in.rdbuf();
  ExecScript(connection, text.str());
}

}  // namespace platform::db
