// Starting programs from argv vectors (see command_line.h for command lines) with posix_spawn,
// never through a shell. The child gets the caller's environment without the variables that mark
// a service (service_identity.h), no descriptor above 2 and the default signal dispositions.
//
// Results follow the system's start conventions: 0 on success, else the Windows code of the
// failure, mapped from errno in one place: a missing program 2, a missing folder on its path 3,
// a file that may not be executed 5, a file that is not a program 11, a missing working folder
// 267.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct SpawnRequest {
  // argv[0] is the program: a path with a "/" is taken as it is (relative to the caller's current
  // folder); a bare name is looked for in the application folder, then along the absolute entries
  // of PATH (never in the current folder). Backslashes in
  // it are taken as "/" when the name as given does not exist, and a missing "X.exe" (any case)
  // falls back to "X".
  std::vector<std::string> argv;
  // The started program's current folder; "" keeps the caller's. The caller's own is never changed.
  std::string working_folder;
};

// A started process. Destroying a Process that was neither waited for to its end nor detached
// detaches it (it is reaped in the background, never left as a zombie).
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits up to timeout_ms (-1: no limit, 0: poll) for the end. True when the process has ended;
  // its exit code is then in ExitCode(). Reaps only this child.
  bool Wait(int timeout_ms);
  // The exit code once ended: the program's status, or 128 + the signal that ended it;
  // kStillActive (259) while it runs.
  int ExitCode() const { return exit_code_; }
  bool Ended() const { return ended_; }
  // False when the process ended but its status could not be collected (reaped elsewhere).
  bool ExitCodeKnown() const { return exit_code_known_; }

  // Gives the process to the background reaper; this object becomes empty.
  void Detach();

 private:
  friend int Spawn(const SpawnRequest& request, Process* out);
  void Reset();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool ended_ = false;
  bool exit_code_known_ = false;
  int exit_code_ = 259;
};

// Starts the program; 0 and *out filled, or the Windows code of the failure and *out untouched.
[[nodiscard]] int Spawn(const SpawnRequest& request, Process* out);
// Starts the program without waiting for it; it is reaped when it ends. 0 or the failure's code.
[[nodiscard]] int SpawnDetached(const SpawnRequest& request);
// Starts the program, waits for its end; 0 and *exit_code, or the failure's code.
[[nodiscard]] int SpawnAndWait(const SpawnRequest& request, int* exit_code);

// The program path Spawn would run for argv[0], or nullopt with *error set (2, 3).
std::optional<std::string> ResolveProgram(const std::string& program, int* error);

// The Windows start code for an errno from the start of program (one table for the layer).
int StartErrorFromErrno(int err, const std::string& program);

// Number of detached children not yet reaped (tests).
int PendingDetachedChildren();

// The process that started this one, while it runs. It is known by being this process's parent:
// a parent that ends hands its children to another process, so a process id recycled after its
// end is never taken for it. Where the system allows, a descriptor of that very process (a pidfd)
// is held, which tells its end without polling. Move-only.
class ParentProcess {
 public:
  // nullopt when there is no parent to hold (started by the system's first process).
  static std::optional<ParentProcess> Open();
  ~ParentProcess();
  ParentProcess(ParentProcess&& other) noexcept;
  ParentProcess& operator=(ParentProcess&& other) noexcept;
  ParentProcess(const ParentProcess&) = delete;
  ParentProcess& operator=(const ParentProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Ended() const;
  // True while it runs the program in the file at path (the same file, under whatever name).
  bool RunsFrom(const std::string& path) const;
  // Waits up to timeout_ms for its end; true once it has ended.
  bool WaitForEnd(int timeout_ms) const;

 private:
  ParentProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

}  // namespace platform
