// The failure every database operation raises: a readable message naming what failed.
// Messages never hold a password or a connection string's secret values.
#pragma once

#include <stdexcept>
#include <string>

namespace platform::db {

class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace platform::db
