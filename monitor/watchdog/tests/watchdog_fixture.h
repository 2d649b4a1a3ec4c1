// The watchdog's tests: a program folder of their own, a manual clock, the stand-in control
// registered, the stand-in mailer as the mail program, and recorders for the monitor's log and
// the service calls.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/watchdog/folder_monitor.h"
#include "monitor/watchdog/watchdog_services.h"
#include "platform/core/clock.h"
#include "platform/os/paths.h"
#include "platform/service/service_manager.h"
#include "platform/testing/testing.h"
#include "shared/config_records.h"

namespace watchdog_test {

// The record with the monitor's defaults, as the coordination window holds it.
shared::T_RegCfgMonitor DefaultMonitorConfig(const std::string& app_dir);

// Lines of a file; empty when it is missing.
std::vector<std::string> ReadLines(const std::string& path);
// The number of lines containing `what`.
int CountContaining(const std::vector<std::string>& lines, const std::string& what);

// Services recorded in memory: each name has a state; starts and stops are counted and move it.
struct FakeServices {
  std::map<std::string, int> state;
  std::vector<std::string> calls;  // "start X", "stop X", "sleep 15000"
  int status_queries = 0;
};

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest();
  ~WatchdogTest() override;

  // Services whose log goes to errors_/events_ and whose service calls go to fake_.
  monitor::WatchdogServices Services();
  // The same with the platform's service manager and the monitor's own service routines.
  monitor::WatchdogServices RealServices();

  // Writes a server ini with its [Servico] ServiceName and extra lines.
  std::string WriteServerIni(const std::string& name, const std::string& service,
                             const std::string& extra = "");
  void Advance(std::uint64_t ms) { clock_.Advance(ms); }

  // Installs the stand-in server as the service `name` and starts it (real services).
  void InstallServer(const std::string& name, const std::vector<std::string>& extra_args = {});
  std::vector<std::string> ServerLog() const { return ReadLines(server_log_); }

  // Waits (real time) until the watch has handed over every change made so far (one file write
  // may come in several batches) and runs the hand-overs, so that a change made before is seen
  // by the next Advance.
  static void HandOver(monitor::TFolderMonitor& watch);

  std::vector<std::string> ControlLog() const { return ReadLines(control_log_); }
  std::vector<std::string> MailerCalls() const;  // arguments of every call, "--" between calls

  int ErrorsContaining(const std::string& what) const { return CountContaining(errors_, what); }

  pavrix_testing::TempDir dir_;
  std::string app_;  // with its trailing "/"
  platform::ScopedAppFolder app_folder_;
  // 09/12/2025 12:00, the machine up for almost three hours.
  platform::ManualClock clock_{46000.5, 10000000};
  std::unique_ptr<platform::ScopedClock> scoped_clock_;
  std::string control_log_, mailer_log_, port_file_, server_log_;
  std::vector<std::unique_ptr<pavrix_testing::ScopedEnv>> env_;
  std::vector<std::string> errors_, events_;
  FakeServices fake_;
  shared::T_RegCfgMonitor cfg_;
  std::vector<std::string> installed_;
};

}  // namespace watchdog_test
