/*
 * Builds SystemError's message from the caller's text, a colon and strerror's description of the
 * errno.
 */
#include "platform/core/exception.h"

#include <cstring>

namespace platform {

SystemError::SystemError(int error, const std::string& what)
    : Exception(what + ": " + std::strerror(error)), errno_(error) {}

}  // namespace platform
