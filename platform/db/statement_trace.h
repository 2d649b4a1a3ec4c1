// Benchmark builds only (cmake -DPAVRIX_DB_TRACE=ON): with PAVRIX_DB_TRACE_FILE=F set, every
// statement the layer hands to its driver is appended to F with its values, so that a benchmark
// can replay a program's run through the raw driver API. In other builds the call does nothing.
//
// A record: "<O|E> <max records> <value count> <bytes>\n<sql>\n" (O: opened for its rows, E:
// executed), then per value "<N|I|F|B|T|D> <bytes>\n<text>\n" (Null, integer, float, Boolean,
// text, date-time as "YYYY-MM-DD HH:MM:SS.mmm"). The SQL has the driver's placeholders.
#pragma once

#include <string>
#include <vector>

#include "platform/db/value.h"

namespace platform::db {

enum class TracedCall { kOpen, kExecute };

void TraceStatement(TracedCall call, const std::string& sql, const std::vector<Value>& values,
                    int max_records);

}  // namespace platform::db
