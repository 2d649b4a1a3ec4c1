// The failure every database operation raises: a readable message naming what failed.
// Messages never hold a password or a connection string's secret values.
#pragma once

#include <string>

#include "platform/core/exception.h"

namespace platform::db {

class DbError : public Exception {
 public:
  explicit DbError(const std::string& message) : Exception(message) {}
};

}  // namespace platform::db
