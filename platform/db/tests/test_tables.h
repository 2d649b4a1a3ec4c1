// The tables the dataset cases and the benchmark run on.
#pragma once

#include "platform/db/connection.h"

namespace platform::db::testing {

// Creates them in the empty database of `connection`, in its back end's own form: CARQUIVO (keyed
// on ISN, date-time and 64-bit columns, three indexes), CUSRARQU and CEXPURGO, and the key
// sequence SQ_CARQUIVO. Raises DbError naming the statement that failed.
void CreateTestTables(Connection& connection);

}  // namespace platform::db::testing
