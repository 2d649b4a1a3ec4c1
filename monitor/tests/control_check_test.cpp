// The check of the client control at start, as an account that cannot read the class registry.
#include "monitor/control_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "platform/os/event_log.h"
#include "platform/os/registry.h"
#include "platform/testing/testing.h"

namespace monitor_test {
namespace {

// Runs InitCheckOcxRegistered as "nobody" against a class registry only its owner can read, and
// expects the event log text to be followed by the account, the registry and the read error.
TEST(ControlCheck, AClassRegistryTheAccountCannotReadIsNamedAfterThePartsText) {
  // Skips where the test cannot switch to another account.
  if (const std::string why = pavrix_testing::WhyNoOtherAccount(); !why.empty())
    GTEST_SKIP() << why;
  // A temp folder every account can reach, so that nobody can get to the platform folder and the
  // event log inside it.
  pavrix_testing::ReachableTempDir everyone;
  if (everyone.path().empty()) GTEST_SKIP() << everyone.why();
  const std::string platform_dir = everyone.File("platform");
  const std::string events = everyone.File("eventlog.txt");
  pavrix_testing::ScopedEnv env("PAVRIX_PLATFORM_DIR", platform_dir);
  pavrix_testing::ScopedEnv log("PAVRIX_EVENTLOG_FILE", events);
  // Root registered something else; its registry is root's alone, as an install left it.
  ASSERT_TRUE(platform::RegistryWriteString(platform::RegistryRoot::kClassesRoot,
                                            "CLSID\\{00000000-0000-0000-0000-00000000000A}", "",
                                            "x")
                  .ok());
  // The registry write above created this folder. The modes below let nobody pass through and list
  // it and take the lock, while the .reg file stays readable only by its owner (0600).
  const std::string folder = platform_dir + "/registry";
  ASSERT_EQ(::chmod(platform_dir.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder + "/HKEY_CLASSES_ROOT.lock").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((folder + "/HKEY_CLASSES_ROOT.reg").c_str(), 0600), 0);
  // The event log is emptied and made writable by all (0666), so nobody's entry lands there as its
  // last line.
  pavrix_testing::WriteFileBytes(events, "");
  ASSERT_EQ(::chmod(events.c_str(), 0666), 0);

  const auto run = pavrix_testing::RunAsAccount(
      "nobody", [](std::string*) { return monitor::InitCheckOcxRegistered() ? 0 : 1; });
  // Exit code 1 means the check returned false.
  ASSERT_EQ(run.exit_code, 1);

  std::istringstream lines(pavrix_testing::ReadFileBytes(events));
  std::string last;
  // Only the last line is kept: the entry written by this check.
  for (std::string line; std::getline(lines, line);) last = line;
  const auto e = platform::ParseEventLogLine(last);
  ASSERT_TRUE(e.has_value()) << last;
  ASSERT_EQ(e->strings.size(), 2u);
  EXPECT_EQ(e->strings[1],
            "ParvenkomApiXControl.OCX não registrado/não encontrado !! (the account \"nobody\" "
            "cannot read the registry HKEY_CLASSES_ROOT: read registry " +
                folder + "/HKEY_CLASSES_ROOT.reg: Permission denied)");
}

}  // namespace
}  // namespace monitor_test
