// The base of every exception the transport components raise; callers catch it to log the text.
#pragma once

#include <stdexcept>

namespace transport {

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace transport
