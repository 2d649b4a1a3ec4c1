// The server's tables, which the purge executor reads and changes: schema/tables.sql for both back
// ends, after schema/sqlite.sql or schema/postgresql.sql for what differs. For the tests and
// benchmarks that build a database of their own (the programs never create tables).
#pragma once

#include "platform/db/connection.h"

namespace purge {

// Creates the server's tables, indexes and key sequences in the empty database of `connection`.
// Raises DbError naming the statement that failed or the file that could not be read.
void CreateServerTables(platform::db::Connection& connection);

}  // namespace purge
