// Per-test isolation, installed by the tests' main(): every test gets a platform folder and an
// event-log file of its own (PAVRIX_PLATFORM_DIR, PAVRIX_EVENTLOG_FILE, whatever the environment
// says), services go to the file-backed manager (PAVRIX_SERVICE_MANAGER=file) and the process-wide
// state registered below is reset before it runs, so a whole test binary run in one process behaves
// as each test run alone. Everything the tests of a process make under the temporary folder lives
// in one folder of the process, removed at its end (a death test's child process reuses its
// parent's).
#pragma once

#include <functional>
#include <string>

namespace pavrix_testing {

// Runs reset before every test, after its folders are set; for state that outlives a test
// (caches, registries, hooks). Returns true, so that a support file may register at load time:
//   const bool kReset = pavrix_testing::ResetBeforeEachTest([] { ... });
bool ResetBeforeEachTest(std::function<void()> reset);

// The folder of this test process, where TempDir makes its folders; the system's temporary
// folder outside a test process.
std::string ProcessTestRoot();

// Removes a tree the tests made, read-only folders included. Failures are ignored.
void RemoveTestTree(const std::string& path);

namespace internal {
// Called by main(): creates or adopts the process folder and installs the per-test listener.
void InstallIsolation();
// Called by main() after the run: removes the process folder unless it is the parent's.
void RemoveProcessRoot();
}  // namespace internal

}  // namespace pavrix_testing
