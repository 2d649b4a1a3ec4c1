// The general exception of the transport components; their own exception classes derive from it.
#pragma once

#include <stdexcept>
#include <string>

namespace transport {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace transport
