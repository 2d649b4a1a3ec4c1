// Test support: runs programs of the build as real processes and collects what they wrote.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/service/service_manager.h"

namespace service_testing {

// The path of a program built beside the test executable.
std::string BuiltProgram(const std::string& name);

struct ProgramResult {
  int exit_code = -1;  // 128 + signal when killed
  std::string out, err;
};

// Runs argv (argv[0] a path) to its end with `input` as standard input. `env` entries
// ("NAME=value", or "NAME" to remove it) change the environment of the child only.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::vector<std::string>& env = {});

// Runs `script` with /bin/sh as the account uid:gid for real (setpriv, which needs no PAM
// configuration, so it works inside the container too), to its end.
ProgramResult RunAsAccount(uid_t uid, gid_t gid, const std::string& script);

// The status of `service`, asked on a thread of its own so that a query that blocks fails the
// test instead of hanging it: nullopt when no answer came within timeout_ms, after `unblock` (a
// writer opening the FIFO the query waits on, say) has let the query end.
std::optional<platform::ServiceStatus> StatusWithin(platform::Service& service, int timeout_ms,
                                                    const std::function<void()>& unblock);

// Frees a query blocked in the open of the FIFO at `path`: a writer comes and goes.
void OpenFifoForWriting(const std::string& path);

// `refused` is a control refused because the socket is held by `holder`, not by `own`.
void ExpectControlRefused(const platform::Status& refused, pid_t holder, pid_t own);

// What the layer logs (SetServiceLayerLog) while the object lives.
class CapturedLayerLog {
 public:
  CapturedLayerLog();
  ~CapturedLayerLog();
  CapturedLayerLog(const CapturedLayerLog&) = delete;
  CapturedLayerLog& operator=(const CapturedLayerLog&) = delete;
  // The lines that hold `text`.
  std::vector<std::string> With(const std::string& text);

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A program running beside the test; killed and reaped at destruction when still running.
class BackgroundProgram {
 public:
  explicit BackgroundProgram(const std::vector<std::string>& argv);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once it ended within timeout_ms; nullopt when it still runs.
  std::optional<int> Wait(int timeout_ms);
  void Kill(int signal);
  std::string Output() const;  // standard output and error so far

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string output_path_;
};

// The machine's systemd, for the tests that run in the container of tools/test.d/systemd.sh.
// True when PAVRIX_TEST_SYSTEMD_REQUIRED=1: those tests must run, so they fail instead of skipping.
bool SystemdTestsRequired();
// systemctl with `args`, run to its end.
ProgramResult Systemctl(const std::vector<std::string>& args);
// What systemctl printed, without its last line break.
std::string SystemctlSays(const std::vector<std::string>& args);
// One property of a unit, as `systemctl show` gives it.
std::string UnitProperty(const std::string& unit, const std::string& name);
// The unit's main process, checked to be a real process of that unit before anyone signals it;
// 0 for none (a MainPID of 0 given to kill would end the caller's whole process group).
pid_t UnitMainPid(const std::string& unit);

// Polls pred every few milliseconds for up to timeout_ms; true once it holds.
template <typename Pred>
bool Eventually(Pred pred, int timeout_ms = 60000);

}  // namespace service_testing

#include <chrono>
#include <thread>

template <typename Pred>
bool service_testing::Eventually(Pred pred, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
