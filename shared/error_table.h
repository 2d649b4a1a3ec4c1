// The product's table of error texts, indexed by error code (1 to 174).
//
// Each text fits a fixed-length short string of 80 Windows-1252 bytes (the coordination packets
// carry them that way); the texts are held here in UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace shared {

inline constexpr int kErrorTableSize = 174;
// Capacity of a text in Windows-1252 bytes.
inline constexpr std::size_t kErrorTextCapacity = 80;
// Not an entry: the caller supplies the whole text itself.
inline constexpr int kCallerSuppliedTextCode = 999;
// What the watchdog writes for a code above the table.
inline constexpr std::string_view kUnknownErrorText = "Erro desconhecido";

// Entry N is element [N - 1]. Entry 54 ends with a blank that belongs to the text.
extern const std::array<std::string_view, kErrorTableSize> ErrorMessageTable;

// The text of code 1 to 174; nullopt for any other code (there is no entry 0, 999 is no entry).
std::optional<std::string_view> ErrorMessageText(int code);

}  // namespace shared
