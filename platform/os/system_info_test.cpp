/*
 * Checks ComputerName against gethostname, that some memory is reported, and that a beep handler
 * receives each beep until it is cleared.
 */
#include "platform/os/system_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace platform {
namespace {

TEST(SystemInfoTest, ComputerNameAndMemory) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(ComputerName(), host);
  EXPECT_GT(AvailVirtualMemory(), 0);
}

TEST(SystemInfoTest, AnInstalledBeepHandlerTakesEveryBeep) {
  // Static because the handler must be a captureless lambda to become a function pointer.
  static std::vector<std::uint32_t> beeps;
  beeps.clear();
  SetBeepHandler([](std::uint32_t type) { beeps.push_back(type); });
  MessageBeep(0);
  MessageBeep(0xFFFFFFFF);
  SetBeepHandler(nullptr);
  MessageBeep(0x40);  // back to the terminal bell (or nothing)
  EXPECT_EQ(beeps, (std::vector<std::uint32_t>{0, 0xFFFFFFFF}));
}

}  // namespace
}  // namespace platform
