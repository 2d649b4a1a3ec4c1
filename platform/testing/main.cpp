#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A private platform folder for this process, unless the caller chose one.
  std::string dir;
  if (getenv("PAVRIX_PLATFORM_DIR") == nullptr) {
    char tmpl[] = "/tmp/pavrix-platform-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) {
      dir = tmpl;
      setenv("PAVRIX_PLATFORM_DIR", tmpl, 1);
    }
  }
  if (getenv("PAVRIX_EVENTLOG_FILE") == nullptr && !dir.empty()) {
    setenv("PAVRIX_EVENTLOG_FILE", (dir + "/eventlog.txt").c_str(), 1);
  }
  int rc = RUN_ALL_TESTS();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return rc;
}
