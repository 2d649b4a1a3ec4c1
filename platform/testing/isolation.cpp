#include "platform/testing/isolation.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace pavrix_testing {
namespace {

// Inherited by a death test's child (a new run of this program), which keeps its files there.
constexpr const char* kRootVariable = "PAVRIX_TEST_ROOT";

struct Isolation {
  std::mutex mutex;
  std::vector<std::function<void()>> resets;
  std::string root;
  bool own_root = false;
};

Isolation& TheIsolation() {
  static Isolation* isolation = new Isolation();  // registrations may come from any static
  return *isolation;
}

// Others may pass through, not list: a service under test may run as another account.
std::string MakeFolder(const std::string& parent, const std::string& prefix) {
  std::string tmpl = parent + "/" + prefix + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("cannot make a test folder in " + parent);
  }
  if (chmod(tmpl.c_str(), 0711) != 0) throw std::runtime_error("cannot chmod " + tmpl);
  return tmpl;
}

bool IsDeathTestChild() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

// Points the platform folder and the event log into `folder`, and keeps services in the
// file-backed manager there: a test never writes a unit of the machine's systemd.
void UseFolder(const std::string& folder) {
  setenv("PAVRIX_PLATFORM_DIR", (folder + "/platform").c_str(), 1);
  setenv("PAVRIX_EVENTLOG_FILE", (folder + "/eventlog.txt").c_str(), 1);
  setenv("PAVRIX_SERVICE_MANAGER", "file", 1);
}

class PerTestFolders : public ::testing::EmptyTestEventListener {
 public:
  explicit PerTestFolders(std::string root) : root_(std::move(root)) {}

  void OnTestStart(const ::testing::TestInfo&) override {
    folder_ = MakeFolder(root_, "test-");
    UseFolder(folder_);
    std::vector<std::function<void()>> resets;
    {
      Isolation& iso = TheIsolation();
      std::lock_guard lock(iso.mutex);
      resets = iso.resets;
    }
    for (const auto& reset : resets) reset();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    UseFolder(root_);
    RemoveTestTree(folder_);
    folder_.clear();
  }

 private:
  std::string root_;
  std::string folder_;
};

}  // namespace

bool ResetBeforeEachTest(std::function<void()> reset) {
  Isolation& iso = TheIsolation();
  std::lock_guard lock(iso.mutex);
  iso.resets.push_back(std::move(reset));
  return true;
}

std::string ProcessTestRoot() {
  Isolation& iso = TheIsolation();
  std::lock_guard lock(iso.mutex);
  if (!iso.root.empty()) return iso.root;
  return std::filesystem::temp_directory_path().string();
}

void RemoveTestTree(const std::string& path) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path, ec);
}

namespace internal {

void InstallIsolation() {
  std::string root;
  bool own = true;
  const char* inherited = getenv(kRootVariable);
  if (IsDeathTestChild() && inherited != nullptr && *inherited == '/') {
    root = inherited;
    own = false;
  } else {
    root = MakeFolder(std::filesystem::temp_directory_path().string(), "pavrix-tests-");
    setenv(kRootVariable, root.c_str(), 1);
  }
  {
    Isolation& iso = TheIsolation();
    std::lock_guard lock(iso.mutex);
    iso.root = root;
    iso.own_root = own;
  }
  // Outside any test (suite set-ups, environments) the process's own folder is used.
  UseFolder(root);
  ::testing::UnitTest::GetInstance()->listeners().Append(new PerTestFolders(root));
}

void RemoveProcessRoot() {
  Isolation& iso = TheIsolation();
  std::lock_guard lock(iso.mutex);
  if (iso.own_root && !iso.root.empty()) RemoveTestTree(iso.root);
}

}  // namespace internal
}  // namespace pavrix_testing
