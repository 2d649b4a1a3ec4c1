/*
 * Accepts only an optional sign followed by at least one digit, then leaves the 32-bit range check
 * and the conversion to shared::TryParseInt32.
 */
#include "monitor/decimal_number.h"

#include "shared/number_helpers.h"

namespace monitor {

bool ParseDecimal32(std::string_view text, std::int32_t* value) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return shared::TryParseInt32(text, value);
}

}  // namespace monitor
