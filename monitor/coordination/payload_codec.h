// Packing and unpacking of coordination payloads: a fresh compressor per payload, in stream mode
// with the Good method (an unpacking reads either container method).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace monitor {

// Replaces payload by its packed or unpacked form. False (payload untouched, *error set) when
// the compressor fails, or when an unpacked form would not fit the 16384 payload bytes. An
// empty payload is left as it is.
[[nodiscard]] bool p_PackPayload(bool Decompress, std::vector<std::uint8_t>& payload,
                                 std::string* error);

}  // namespace monitor
