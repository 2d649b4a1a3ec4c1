// Running a script of statements, such as the DDL that lays out a database.
#pragma once

#include <string>
#include <string_view>

#include "platform/db/connection.h"

namespace platform::db {

// Runs each statement of `script` in order (statements end with ";" outside quotes and comments;
// "--" comments are dropped). Raises DbError naming the statement that failed.
void ExecScript(Connection& connection, std::string_view script);
// Reads `path` and runs it with ExecScript. Raises DbError when it cannot be read.
void ExecScriptFile(Connection& connection, const std::string& path);

}  // namespace platform::db
