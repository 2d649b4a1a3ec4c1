// Test support: temporary folders, environment overrides and file helpers. Each test has its own
// platform folder (isolation.h), so tests never touch the machine and can run in parallel.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pavrix_testing {

// A fresh folder in the test process's folder (isolation.h), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// A fresh folder that every account may pass through (mode 0711, and so every folder above it),
// for tests that run a child as another account: where TempDir makes its folders when the
// folders above allow it (a TMPDIR inside a home folder of mode 0700 does not), else in /tmp,
// /var/tmp or /dev/shm. When there is no such place, path() is empty and why() says so: the test
// skips with it. Removed with everything in it.
class ReachableTempDir {
 public:
  ReachableTempDir();
  ~ReachableTempDir();
  ReachableTempDir(const ReachableTempDir&) = delete;
  ReachableTempDir& operator=(const ReachableTempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }
  std::string File(const std::string& name) const;

 private:
  std::string path_;
  std::string why_;
};

// Why the tests of what another account may do cannot run here (they need root, to become the
// account nobody), or empty.
std::string WhyNoOtherAccount();
// Runs fn in a child process that became the account `user` for real (its uid and group, no
// other groups): its exit code, and what fn put in its text. exit_code -1 when the child could
// not become the account or did not end on its own.
struct AccountRun {
  int exit_code = -1;
  std::string text;
};
AccountRun RunAsAccount(const std::string& user, const std::function<int(std::string* text)>& fn);

// Sets (or with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
// Number of open descriptors of this process.
int OpenFdCount();
// The folder of the test executable (the build folder of its module).
std::string TestBinaryDir();
// A TCP port, free on every address a moment ago, that neither the system nor another test
// process of the machine hands out while this process runs (its last 256 picks are kept).
int FreeLoopbackPort();

// A TCP listener on 127.0.0.1 that completes every connection (the system's backlog) and never
// reads or writes: a server that accepts and then says nothing. Closed with the object, which
// ends the connections made to it.
class SilentLoopbackListener {
 public:
  SilentLoopbackListener();
  ~SilentLoopbackListener();
  SilentLoopbackListener(const SilentLoopbackListener&) = delete;
  SilentLoopbackListener& operator=(const SilentLoopbackListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Starts argv (argv[0] a path) with `in`, `out` and `err` as its standard input, output and
// error (-1: this process's own) and this process's environment; its pid, or -1.
pid_t SpawnWithStandardFiles(const std::vector<std::string>& argv, int in, int out, int err);
// Waits for the end of the child pid: its exit code, or minus the signal that ended it; -1000
// when it cannot be waited for.
int WaitForEnd(pid_t pid);

// The libpq connection string that `variable` (PAVRIX_TEST_PG, PAVRIX_TEST_PG_WIN1252) gives the
// PostgreSQL cases, or nullopt when it is unset: the case then skips (GTEST_SKIP() <<
// kNoPostgresServer) and the reason is printed once per process. Where the server is required
// (PAVRIX_TEST_PG_REQUIRED set, as tools/test.sh does) an unset variable also fails the case.
std::optional<std::string> PostgresServer(const char* variable);
inline constexpr const char* kNoPostgresServer = "no PostgreSQL server for the tests";

}  // namespace pavrix_testing
