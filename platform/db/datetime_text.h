// Date-times as the fixed-width text "YYYY-MM-DD HH:MM:SS.mmm" that SQLite stores and both back
// ends take as parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.h"

namespace platform::db {

// Rounded to the millisecond.
std::string DateTimeToIsoText(TDateTime t);
// Accepts "YYYY-MM-DD", "YYYY-MM-DD HH:MM", "YYYY-MM-DD HH:MM:SS" with an optional fraction of up
// to 6 digits ("T" also separates date and time); an offset or " BC" after it is not accepted.
std::optional<TDateTime> IsoTextToDateTime(std::string_view s);
// True only for the exact fixed-width form (23 characters).
bool IsFixedWidthDateTime(std::string_view s);
// "dd/mm/yyyy hh:mm:ss", or "dd/mm/yyyy" alone at midnight.
std::string DateTimeToDisplayText(TDateTime t);
std::optional<TDateTime> DisplayTextToDateTime(std::string_view s);

}  // namespace platform::db
