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

// The entries the programs name: the service manager's failures, and two of the coordination
// protocol's. Texts and numbers are the table's.
inline constexpr int kCodeManagerUnavailable = 46;  // "Erro - Gerenciamento Service nao disponível"
inline constexpr int kCodeNotInstalled = 47;        // "Erro - Service nao instalado"
inline constexpr int kCodeAlreadyRunning = 48;      // "Erro - Service ja estah rodando"
inline constexpr int kCodeNotRunning = 49;          // "Erro - Service nao estah rodando"
inline constexpr int kCodeCannotStart = 50;         // "Erro - Nao eh possivel startar service"
inline constexpr int kCodeStartFailed = 51;         // "Erro - Startando service"
inline constexpr int kCodeCannotStop = 52;          // "Erro - Nao eh possivel parar service"
inline constexpr int kCodeStopFailed = 53;          // "Erro - Parando service"
inline constexpr int kCodeFileTransfer = 54;        // "Erro - Transferência arquivo "
inline constexpr int kCodeExecProg = 55;            // "Erro - ExecProg"

// Entry N is element [N - 1]. Entry 54 ends with a blank that belongs to the text.
extern const std::array<std::string_view, kErrorTableSize> ErrorMessageTable;

// The text of code 1 to 174; nullopt for any other code (there is no entry 0, 999 is no entry).
std::optional<std::string_view> ErrorMessageText(int code);

}  // namespace shared
