// The datagram a posted message travels in between processes.
#pragma once

#include <cstdint>

namespace platform::service_internal {

inline constexpr std::uint32_t kWindowPacketMagic = 0x5056574D;  // "PVWM"

struct WindowPacket {
  std::uint32_t magic;
  std::uint32_t handle;
  std::uint32_t msg;
  std::uint32_t reserved;
  std::uint64_t wParam;
  std::int64_t lParam;
};

}  // namespace platform::service_internal
