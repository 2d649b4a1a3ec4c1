/*
 * Starts programs with posix_spawn and tracks each child in a Process, which holds its pid and,
 * where the kernel allows, a pidfd so waits can block in poll instead of sleeping. Spawn resolves
 * argv[0] through ResolveProgram and builds a SpawnAttributes with default signal handling, an
 * optional chdir and a request to close descriptors above 2. It then passes an environment without
 * the service identity. A Process dropped or detached while its child runs hands it to the
 * process-wide Reaper, which collects each child by its own pid so a status that Wait expects is
 * never consumed. ParentProcess watches the starting process the same way: by pidfd when
 * available, otherwise by a change of getppid.
 */
#include "platform/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/core/text.h"
#include "platform/os/paths.h"
#include "platform/os/service_identity.h"
#include "platform/os/sys_calls.h"
#include "platform/os/system_error.h"

namespace platform {
namespace {

// Returns a close-on-exec pidfd for pid, or -1 when the syscall number is unknown at build time or
// the call fails; on -1, callers fall back to polling waitpid or getppid.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Maps a waitpid status to the code the header documents: a normal exit gives its status, and a
// signal gives 128 plus its number, so SIGKILL (9) gives 137; any other status reads as still
// active.
int ExitCodeFromStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kStillActive;
}

// Reaps detached children: one thread polls their pidfds and collects each one by its own pid,
// so children that other code waits for are never taken. Never destroyed: it may still be
// polling while the process exits.
class Reaper {
 public:
  // Allocated and never freed, so no static destructor runs while the detached Run thread still
  // uses the members; the function-local static makes the first call thread-safe.
  static Reaper& Get() {
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  // Ownership of pidfd passes to the Reaper, which closes it in Collect; pending_ counts children
  // on helper threads too, so Pending covers both kinds.
  void Add(pid_t pid, int pidfd) {
    if (pidfd < 0) {
      // No pidfd (old kernel): a thread of its own waits for this child alone.
      {
        std::lock_guard lock(mutex_);
        ++pending_;
      }
      // Capturing this is sound because the Reaper is never destroyed; a blocking waitpid on this
      // pid alone, retried on EINTR, ends once the child is collected or the call fails.
      std::thread([this, pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(mutex_);
        --pending_;
      }).detach();
      return;
    }
    std::lock_guard lock(mutex_);
    children_.push_back({pid, pidfd});
    ++pending_;
    // The poll thread starts on the first pidfd child only, and setting started_ under the mutex
    // keeps it to one thread.
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // Wakes Run so its next pass snapshots children_ with the new pidfd; without this, poll would
    // keep waiting on the old set. The eventfd sums writes, so several Adds before one pass need
    // only one read.
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  int Pending() {
    std::lock_guard lock(mutex_);
    return pending_;
  }

 private:
  struct Child {
    pid_t pid;
    int pidfd;
  };

  // Nonblocking so Run's drain read never blocks, and close-on-exec so spawned programs do not
  // inherit it.
  Reaper() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Rebuilds the poll set each pass from a copy of children_, so Add and Collect can change the
  // vector while poll blocks without the lock. Slot 0 is the wake eventfd and slot i maps to
  // snapshot[i - 1]; a failed poll such as EINTR just retries.
  void Run() {
    std::vector<pollfd> fds;
    std::vector<Child> snapshot;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        snapshot = children_;
      }
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      for (const Child& c : snapshot) fds.push_back(pollfd{c.pidfd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        std::uint64_t n = 0;
        (void)!read(wake_fd_, &n, sizeof n);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // A readable pidfd means that child ended; Collect reaps it by pid, so unrelated children
        // are untouched.
        Collect(snapshot[i - 1]);
      }
    }
  }

  void Collect(const Child& c) {
    int status = 0;
    // WNOHANG keeps a not-yet-ended child in the list; any nonzero result, a pid or -1, closes the
    // pidfd and drops the entry.
    pid_t r = waitpid(c.pid, &status, WNOHANG);
    if (r == 0) return;  // not yet (spurious wake)
    close(c.pidfd);
    std::lock_guard lock(mutex_);
    for (auto it = children_.begin(); it != children_.end(); ++it) {
      if (it->pid == c.pid) {
        children_.erase(it);
        break;
      }
    }
    --pending_;
  }

  // Guards children_, pending_ and started_; wake_fd_ is set once in the constructor and needs no
  // lock.
  std::mutex mutex_;
  std::vector<Child> children_;
  int pending_ = 0;
  bool started_ = false;
  int wake_fd_;
};

// True only for names longer than four characters ending in ".exe" in any case, so "tool.EXE"
// matches and a bare ".exe" does not.
bool EndsWithExe(const std::string& s) {
  return s.size() > 4 && EqualsNoCase(std::string_view(s).substr(s.size() - 4), ".exe");
}

// The names tried for one candidate path: as given, then without ".exe".
bool FindCandidate(const std::string& path, std::string* found) {
  struct stat st {};
  if (platform::Sys().stat(path.c_str(), &st) == 0) {
    *found = path;
    return true;
  }
  // Example: "/opt/app/Tool.exe" missing but "/opt/app/Tool" present yields "/opt/app/Tool".
  if (EndsWithExe(path)) {
    std::string bare = path.substr(0, path.size() - 4);
    if (platform::Sys().stat(bare.c_str(), &st) == 0) {
      *found = bare;
      return true;
    }
  }
  return false;
}

// Lookup order for bare names: the app folder when AppFolder is nonempty, then each absolute PATH
// entry in order, or the fixed list when PATH is unset. Example: PATH ":bin:/usr/bin" adds only
// /usr/bin; a set but empty PATH adds nothing.
std::vector<std::string> SearchFolders() {
  std::vector<std::string> folders;
  std::string app = AppFolder();
  if (!app.empty()) folders.push_back(app);
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty or relative PATH entry would mean the current folder; skip it.
    if (!dir.empty() && dir.front() == '/') folders.emplace_back(dir);
    // The last entry has no colon after it; a trailing colon leaves rest empty and ends the loop
    // on the next check.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

// Owns the spawn attributes and file actions, so every return in Spawn after construction frees
// them.
class SpawnAttributes {
 public:
  // The child starts with an empty signal mask and every catchable signal at its default
  // disposition; SIGKILL and SIGSTOP are taken out because their dispositions cannot be set.
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

// Missing-file and missing-folder errors both go to WinErrorForPath with program, so the path
// decides between the two codes; permission errors and a directory give access denied, and
// unlisted errnos use the general table.
int StartErrorFromErrno(int err, const std::string& program) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return WinErrorForPath(ENOENT, program);
    case EACCES:
    case EPERM:
    case EISDIR:
      return kErrorAccessDenied;
    case ENOEXEC:
    case ELIBBAD:
      return kErrorBadFormat;
    case ETXTBSY:
      return kErrorSharingViolation;
    case ENOMEM:
    case EAGAIN:
      return kErrorNotEnoughMemory;
    default:
      return WinErrorFromErrno(err);
  }
}

// *error is set before any return, so an empty name and an unfound bare name both report
// file-not-found. A name with a slash or backslash skips the folder search: it is tried as given,
// then in its ToNativePath form when that differs.
std::optional<std::string> ResolveProgram(const std::string& program, int* error) {
  *error = kErrorFileNotFound;
  if (program.empty()) return std::nullopt;
  std::string found;
  bool has_folder =
      program.find('/') != std::string::npos || program.find('\\') != std::string::npos;
  if (has_folder) {
    if (FindCandidate(program, &found)) return found;
    std::string native = ToNativePath(program);
    if (native != program && FindCandidate(native, &found)) return found;
    *error = WinErrorForPath(ENOENT, native);
    return std::nullopt;
  }
  // The first folder where stat succeeds for the name or its form without ".exe" wins; a found
  // file that is not executable is rejected later by posix_spawn.
  for (const std::string& folder : SearchFolders()) {
    if (FindCandidate(folder + "/" + program, &found)) return found;
  }
  return std::nullopt;
}

Process::~Process() { Reset(); }

// Members start at their defaults, so the Reset inside the assignment sees an empty object.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

// Reset releases what this object held, detaching a still-running child; the source is left empty,
// so its destructor does nothing.
Process& Process::operator=(Process&& other) noexcept {
  if (this == &other) return *this;
  Reset();
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::exchange(other.pidfd_, -1);
  ended_ = std::exchange(other.ended_, false);
  exit_code_known_ = std::exchange(other.exit_code_known_, false);
  exit_code_ = std::exchange(other.exit_code_, kStillActive);
  return *this;
}

// A child never waited to its end goes to the reaper through Detach; otherwise only the pidfd is
// closed, and the status fields stay as they are.
void Process::Reset() {
  if (pid_ > 0 && !ended_) {
    Detach();
    return;
  }
  if (pidfd_ >= 0) close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
}

// A child that may still run moves to the Reaper with its pidfd; an ended child was already reaped
// by Wait, so only its pidfd is closed. Either way the object ends empty and valid() turns false.
void Process::Detach() {
  if (pid_ <= 0) return;
  if (!ended_) {
    Reaper::Get().Add(pid_, pidfd_);
  } else if (pidfd_ >= 0) {
    close(pidfd_);
  }
  pid_ = -1;
  pidfd_ = -1;
  ended_ = false;
  exit_code_known_ = false;
  exit_code_ = kStillActive;
}

// An empty object returns false and an ended one true. With a pidfd the wait happens in poll and
// waitpid only collects; without one, an unlimited wait blocks in waitpid and a bounded one
// retries WNOHANG every millisecond. Example: timeout 5 without a pidfd sleeps at most five times
// before returning false.
bool Process::Wait(int timeout_ms) {
  if (pid_ <= 0 || ended_) return ended_;
  if (pidfd_ >= 0 && timeout_ms != 0) {
    pollfd p{pidfd_, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) < 0 && errno == EINTR) {
    }
  }
  int status = 0;
  int flags = (pidfd_ < 0 && timeout_ms < 0) ? 0 : WNOHANG;
  pid_t r;
  std::uint64_t waited = 0;
  for (;;) {
    r = waitpid(pid_, &status, flags);
    if (r < 0 && errno == EINTR) continue;
    // Without a pidfd a bounded wait polls in short steps.
    if (r == 0 && pidfd_ < 0 && timeout_ms > 0 && waited < static_cast<std::uint64_t>(timeout_ms)) {
      usleep(1000);
      ++waited;
      continue;
    }
    break;
  }
  // Zero from WNOHANG means the child still runs; nothing is changed.
  if (r == 0) return false;
  ended_ = true;
  // A failed waitpid still counts as the end so callers never wait forever, and ExitCode keeps
  // kStillActive.
  if (r < 0) {
    exit_code_known_ = false;  // collected by someone else
    return true;
  }
  exit_code_known_ = true;
  exit_code_ = ExitCodeFromStatus(status);
  return true;
}

// Empty argv, an unresolvable program or a working folder that is not an existing directory fails
// before anything starts, leaving *out untouched. The chdir is a file action run in the child, so
// the caller's folder never changes.
int Spawn(const SpawnRequest& request, Process* out) {
  if (request.argv.empty()) return kErrorInvalidParameter;
  int error = 0;
  std::optional<std::string> program = ResolveProgram(request.argv[0], &error);
  if (!program) return error;
  SpawnAttributes sa;
  if (!request.working_folder.empty()) {
    struct stat st {};
    if (platform::Sys().stat(request.working_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return kErrorDirectory;
    if (posix_spawn_file_actions_addchdir_np(sa.actions(), request.working_folder.c_str()) != 0) {
      return kErrorNotEnoughMemory;
    }
  }
  (void)posix_spawn_file_actions_addclosefrom_np(sa.actions(), 3);
  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const std::string& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // env owns the strings that envp points at and must stay alive until posix_spawn returns.
  std::vector<std::string> env = EnvironmentWithoutServiceIdentity();
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value, not errno.
  int err = posix_spawn(&pid, program->c_str(), sa.actions(), sa.attr(), argv.data(), envp.data());
  if (err != 0) return StartErrorFromErrno(err, *program);
  Process p;
  p.pid_ = pid;
  // A pidfd of -1 makes Wait use its waitpid polling path for this child.
  p.pidfd_ = OpenPidFd(pid);
  *out = std::move(p);
  return 0;
}

int SpawnDetached(const SpawnRequest& request) {
  Process p;
  int rc = Spawn(request, &p);
  // Only a started child is handed to the reaper; on failure p stays empty.
  if (rc == 0) p.Detach();
  return rc;
}

int SpawnAndWait(const SpawnRequest& request, int* exit_code) {
  Process p;
  int rc = Spawn(request, &p);
  if (rc != 0) return rc;
  p.Wait(-1);
  // The unlimited wait always ends true; -1 is reported when the status was collected elsewhere.
  if (exit_code != nullptr) *exit_code = p.ExitCodeKnown() ? p.ExitCode() : -1;
  return 0;
}

int PendingDetachedChildren() { return Reaper::Get().Pending(); }

std::optional<ParentProcess> ParentProcess::Open() {
  const pid_t parent = getppid();
  // A parent pid of 1 means the system's first process holds this one, either from the start or
  // after the real parent ended.
  if (parent <= 1) return std::nullopt;
  int pidfd = OpenPidFd(parent);
  // Taken while it was still our parent: the descriptor is of that very process.
  if (pidfd >= 0 && getppid() != parent) {
    close(pidfd);
    pidfd = -1;
  }
  // A pidfd of -1 makes Ended fall back on comparing getppid.
  return ParentProcess(parent, pidfd);
}

ParentProcess::~ParentProcess() {
  if (pidfd_ >= 0) close(pidfd_);
}

ParentProcess::ParentProcess(ParentProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}

ParentProcess& ParentProcess::operator=(ParentProcess&& other) noexcept {
  if (this == &other) return *this;
  if (pidfd_ >= 0) close(pidfd_);
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::exchange(other.pidfd_, -1);
  return *this;
}

// Without a pidfd, reparenting changes getppid, so a different value means the parent ended; with
// one, a zero-timeout poll shows POLLIN once it has exited.
bool ParentProcess::Ended() const {
  if (pidfd_ < 0) return getppid() != pid_;
  pollfd p{pidfd_, POLLIN, 0};
  while (poll(&p, 1, 0) < 0 && errno == EINTR) {
  }
  return (p.revents & POLLIN) != 0;
}

// Compares device and inode of /proc/<pid>/exe with those of path, so another name for the same
// file matches; any stat failure gives false.
bool ParentProcess::RunsFrom(const std::string& path) const {
  struct stat program {};
  struct stat file {};
  if (platform::Sys().stat(("/proc/" + std::to_string(pid_) + "/exe").c_str(), &program) != 0 ||
      platform::Sys().stat(path.c_str(), &file) != 0) {
    return false;
  }
  // Read while it still ran: afterwards its id may name another process.
  return program.st_dev == file.st_dev && program.st_ino == file.st_ino && !Ended();
}

// Without a pidfd each pass sleeps at most 10 ms: a 25 ms timeout checks after sleeps of 10, 10
// and 5 ms. With one, each pass blocks in poll for the time left. A timeout of 0 or less returns
// Ended() at once.
bool ParentProcess::WaitForEnd(int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (Ended()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ < 0) {
      // Without a descriptor, the change of parent is polled.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
      continue;
    }
    pollfd p{pidfd_, POLLIN, 0};
    (void)poll(&p, 1, static_cast<int>(left.count()));
  }
}

}  // namespace platform
