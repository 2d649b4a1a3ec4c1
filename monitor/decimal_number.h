// Decimal numbers as the monitor reads them from switches and ini keys: an optional sign and
// decimal digits only, within 32 bits ("x15" or "$F" are not decimal numbers).
#pragma once

#include <cstdint>
#include <string_view>

namespace monitor {

[[nodiscard]] bool ParseDecimal32(std::string_view text, std::int32_t* value);

}  // namespace monitor
