// The general exception of the transport components; their own exception classes derive from it.
#pragma once

#include <string>

#include "platform/core/exception.h"

namespace transport {

class Exception : public platform::Exception {
 public:
  explicit Exception(const std::string& message) : platform::Exception(message) {}
};

}  // namespace transport
