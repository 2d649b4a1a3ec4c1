// Entries in the system's event log.
#pragma once

#include <cstdint>
#include <string_view>

namespace shared {

// One entry of the error type from Source, category Code, with the strings
// ErrText + ": Codigo do erro=" + Code + ". " and Text. Does nothing when the source cannot be
// registered.
void WriteEventLog(std::string_view Source, std::uint16_t Code, std::string_view Text,
                   std::string_view ErrText);

}  // namespace shared
