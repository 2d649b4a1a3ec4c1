// Small helpers the purge steps share for their queries and values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/text.h"
#include "platform/db/query.h"
#include "platform/db/value.h"

namespace purge {

// S without blanks and control characters at both ends.
inline std::string TrimBlanksAndControls(std::string_view s) {
  return std::string(platform::TrimControls(s));
}

// Closes the query quietly, clears its statement and parameters, and sets its lock type.
inline void ResetQuery(platform::db::Query& q, platform::db::LockType lock) {
  q.CloseQuiet();
  q.ClearSql();
  q.ClearParams();
  q.SetLockType(lock);
}

inline platform::db::Value IntValue(std::int64_t v) {
  return platform::db::Value(static_cast<long long>(v));
}

}  // namespace purge
