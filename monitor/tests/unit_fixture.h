// In-process tests of the monitor: the program's folder points at a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "monitor/console.h"
#include "monitor/start_switches.h"
#include "platform/os/paths.h"
#include "platform/testing/testing.h"
#include "shared/path_helpers.h"
#include "shared/product_constants.h"

namespace monitor_test {

class MonitorFolderTest : public ::testing::Test {
 protected:
  MonitorFolderTest() : app_(dir_.path()) {
    monitor::StartSwitches() = monitor::StartSwitchesData{};
    shared::ProductConstants() = shared::ProductConstantsData{};
    shared::ServiceNames() = shared::ServiceNamesData{};
    monitor::SetConsoleForTesting(&console_, &console_in_);
  }
  ~MonitorFolderTest() override { monitor::SetConsoleForTesting(nullptr, nullptr); }

  std::string File(const std::string& name) const { return dir_.File(name); }
  // The monitor's default ini in the program's folder (named after the test program).
  std::string Ini() const { return monitor::DefaultMonitorIniName(); }
  void WriteIni(const std::string& text) const { pavrix_testing::WriteFileBytes(Ini(), text); }

  pavrix_testing::TempDir dir_;
  platform::ScopedAppFolder app_;
  std::ostringstream console_;
  std::istringstream console_in_;
};

}  // namespace monitor_test
