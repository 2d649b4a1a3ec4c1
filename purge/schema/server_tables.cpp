/*
 * Builds the server schema by running the back end's own script first and then the shared
 * tables.sql, both from the folder named by PAVRIX_SERVER_SCHEMA_DIR.
 */
#include "purge/schema/server_tables.h"

#include <string>

#include "platform/db/script.h"

namespace purge {

void CreateServerTables(platform::db::Connection& connection) {
  const std::string folder = PAVRIX_SERVER_SCHEMA_DIR;
  const bool sqlite = connection.provider() == platform::db::Provider::kSQLite;
  platform::db::ExecScriptFile(connection, folder + (sqlite ? "/sqlite.sql" : "/postgresql.sql"));
  platform::db::ExecScriptFile(connection, folder + "/tables.sql");
}

}  // namespace purge
