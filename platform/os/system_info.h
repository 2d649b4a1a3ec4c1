// Facts about the machine and the process, and the message beep.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The host name (gethostname), "" when it fails.
std::string ComputerName();
// Bytes the process may still allocate: the address-space limit less what it uses when a limit
// is set, else the memory the system reports available (MemAvailable + SwapFree).
std::int64_t AvailVirtualMemory();

// The message beep of a type (0, 0x10, 0x20, 0x30, 0x40, 0xFFFFFFFF): the bell on a terminal
// standard error, else nothing; a handler set by SetBeepHandler (Qt, tests) takes over.
void MessageBeep(std::uint32_t type);
void SetBeepHandler(void (*handler)(std::uint32_t type));

}  // namespace platform
