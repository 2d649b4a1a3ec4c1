// Test support: temporary folders, environment overrides, and a private platform folder per test
// process (PAVRIX_PLATFORM_DIR), so tests never touch the machine and can run in parallel.
#pragma once

#include <optional>
#include <string>

namespace pavrix_testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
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
// A TCP port on 127.0.0.1 that was free a moment ago (the system's pick).
int FreeLoopbackPort();

}  // namespace pavrix_testing
