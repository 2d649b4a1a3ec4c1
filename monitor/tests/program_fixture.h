// Runs the real PavrixMt in a folder of its own: the program and the stand-in control are copied
// into a temporary folder (the program's folder is where its ini, log and instance folder live).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/testing.h"

namespace monitor_test {

struct RunResult {
  int exit_code = -1;
  std::string out;  // standard output and error
};

class PavrixMtFolder {
 public:
  // with_control false leaves the stand-in control out of the folder.
  explicit PavrixMtFolder(bool with_control = true);
  // In `folder`, which the caller made (one another account can reach, say) and removes.
  explicit PavrixMtFolder(std::string folder, bool with_control = true);
  ~PavrixMtFolder();

  const std::string& dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  std::string Exe() const { return File("PavrixMt"); }
  std::string Ini() const { return File("PavrixMt.INI"); }
  // Writes PavrixMt.INI with these lines (CR LF added).
  void WriteIni(const std::vector<std::string>& lines) const;

  // Runs to the end (at most timeout) with stdin_text as standard input.
  RunResult Run(const std::vector<std::string>& args, const std::string& stdin_text = "",
                std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Starts in the background, its standard input read from `input`; the returned pid is stopped
  // (SIGKILL) by the destructor if still running.
  pid_t Start(const std::vector<std::string>& args, const std::string& input = "/dev/null");
  // Waits for the end of a background process; its exit code, or nullopt on time-out.
  std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout);
  // Output of a background process so far.
  std::string Output(pid_t pid) const;

  // The day's monitor log (default ArqErros).
  std::string LogPath() const;
  std::string ReadLog() const;

 private:
  pid_t Spawn(const std::vector<std::string>& args, const std::string& in, const std::string& out);

  std::unique_ptr<pavrix_testing::TempDir> temp_;  // unless a folder was given
  std::string dir_;
  std::vector<pid_t> children_;
  std::map<pid_t, std::string> out_of_;
  int runs_ = 0;
};

// A move of a file over the coordination port (transaction 2066) that the monitor begins and
// never ends: the process stops for good at the move's first change (PAVRIX_CRASH_HOLD, in the
// programs started while this lives).
class HeldMove {
 public:
  explicit HeldMove(const PavrixMtFolder& mt);
  HeldMove(const HeldMove&) = delete;
  HeldMove& operator=(const HeldMove&) = delete;
  ~HeldMove();

  const std::string& source() const { return source_; }
  const std::string& target() const { return target_; }
  static constexpr const char* kSourceBytes = "the moved file, whole";
  // Sends the request on a connection of its own.
  bool Send(int port);
  // The process held in the move, once one is; -1 after timeout.
  pid_t WaitHeld(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  std::string source_, target_, trace_;
  pavrix_testing::ScopedEnv hold_env_, trace_env_;
  int fd_ = -1;
};

// The day's audit trail of transactions beside the log.
std::string ReadAuditLog(const PavrixMtFolder& mt);

// Polls cond every 20 ms until it holds or timeout passes.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A TCP port that nothing listens on right now.
int FreePort();
// A socket listening on every address at port (so the monitor cannot), closed by the destructor.
class PortBlocker {
 public:
  explicit PortBlocker(int port);
  ~PortBlocker();
  void Release();
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
// True when a connection to 127.0.0.1:port is accepted.
bool CanConnect(int port);

// Lines of the event-log file of this test process.
std::vector<std::string> EventLogLines();

}  // namespace monitor_test
