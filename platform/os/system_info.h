// Facts about the machine and the process, and the message beep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/descriptor.h"

namespace platform {

// The host name (gethostname), "" when it fails.
std::string ComputerName();
// Bytes the process may still allocate: the address-space limit less what it uses when a limit
// is set, else the memory the system reports available (MemAvailable + SwapFree).
std::int64_t AvailVirtualMemory();

// How many descriptors the process may have open (the soft RLIMIT_NOFILE); 1024, what a service
// gets by default, when there is no finite limit to read.
std::size_t DescriptorLimit();

// Descriptors held spare, so that a step that must not fail for want of one (accepting a
// connection and telling its peer) can have them: Release before the step, Refill after.
class DescriptorReserve {
 public:
  explicit DescriptorReserve(std::size_t count) : count_(count) {}
  // Takes back as many as the process can give, up to the count.
  void Refill();
  void Release() { held_.clear(); }
  std::size_t Held() const { return held_.size(); }

 private:
  std::size_t count_;
  std::vector<Descriptor> held_;
};

// The message beep of a type (0, 0x10, 0x20, 0x30, 0x40, 0xFFFFFFFF): the bell on a terminal
// standard error, else nothing; a handler set by SetBeepHandler (Qt, tests) takes over.
void MessageBeep(std::uint32_t type);
void SetBeepHandler(void (*handler)(std::uint32_t type));

}  // namespace platform
