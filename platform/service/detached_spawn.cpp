/*
 * Starts a program fully detached and reports whether its exec succeeded. All vectors are built
 * before fork. The child then starts a new session, forks the grandchild, reports the grandchild's
 * id over a close-on-exec pipe and exits, so the grandchild is reparented away from the caller.
 * The grandchild redirects its standard streams, drops to the service account and execs, sending a
 * tagged errno for any failure. The parent reaps the child and reads reports until end of file,
 * which comes only once every write end has closed, by exec or by exit. A missing pid or any
 * failure report becomes the error.
 */
#include "platform/service/detached_spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/service_identity.h"
#include "platform/os/sys_calls.h"
#include "platform/service/environment_block.h"

namespace platform::service_internal {
namespace {

// Messages on the report pipe: which step, and a value (a process id or an errno).
enum ReportTag : int { kReportPid = 1, kReportSetupError = 2, kReportExecError = 3 };
struct Report {
  int tag;
  int value;
};

// Retries only on EINTR; any other write failure is ignored, since the sender is about to exit
// either way.
void SendReport(int fd, int tag, int value) {
  Report r{tag, value};
  ssize_t n;
  do {
    n = ::write(fd, &r, sizeof r);  // below PIPE_BUF: written whole
  } while (n < 0 && errno == EINTR);
}

// Runs in the grandchild after fork: only async-signal-safe calls.
[[noreturn]] void ExecGrandchild(const DetachedProgram& program, const std::vector<gid_t>& groups,
                                 char* const* argv, char* const* envp, int report_fd) {
  int in = platform::Sys().open("/dev/null", O_RDONLY, 0);
  // O_NOFOLLOW makes the open fail when a symbolic link sits at the output path.
  int out = platform::Sys().open(program.output_path.c_str(),
                                 O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  // Standard output and standard error both go to the one log descriptor.
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
    SendReport(report_fd, kReportSetupError, errno);
    ::_exit(127);
  }
  // When open returned 0, 1 or 2, that number is already a standard stream after dup2, so only
  // descriptors above 2 are closed.
  if (in > 2) ::close(in);
  if (out > 2) ::close(out);
  if (program.uid) {
    // Groups and gid are set before uid: once the uid is no longer root, setgroups and setgid
    // would be refused.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(program.gid.value_or(0)) != 0 ||
        ::setuid(*program.uid) != 0) {
      SendReport(report_fd, kReportSetupError, errno);
      ::_exit(127);
    }
  }
  ::execve(program.path.c_str(), argv, envp);
  SendReport(report_fd, kReportExecError, errno);
  ::_exit(127);
}

}  // namespace

Status StartDaemon(const DetachedProgram& program, ProcessIdentity* started) {
  // Everything the children need is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> args = program.argv;
  std::vector<std::string> env =
      WithChanges(platform::EnvironmentWithoutServiceIdentity(), program.extra_env);
  std::vector<gid_t> groups;
  if (program.uid) {
    int count = 64;
    groups.resize(static_cast<std::size_t>(count));
    // When 64 slots are too few, one retry is made with the size the first call reported.
    if (::getgrouplist(program.user_name.c_str(), program.gid.value_or(0), groups.data(), &count) <
        0) {
      groups.resize(static_cast<std::size_t>(count));
      ::getgrouplist(program.user_name.c_str(), program.gid.value_or(0), groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  // These pointers point into args and env, which stay unchanged until the exec, as CStringArray
  // requires.
  std::vector<char*> argv = CStringArray(args);
  std::vector<char*> envp = CStringArray(env);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return Status::FromErrno("pipe for " + program.path, errno);
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return Status::FromErrno("fork for " + program.path, err);
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The fresh child is not a process-group leader, so setsid is expected to succeed; the
    // grandchild it forks is not a session leader and so does not gain a controlling terminal by
    // opening one.
    if (::setsid() < 0) {
      SendReport(pipe_fds[1], kReportSetupError, errno);
      ::_exit(127);
    }
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      SendReport(pipe_fds[1], kReportSetupError, errno);
      ::_exit(127);
    }
    if (grandchild == 0) ExecGrandchild(program, groups, argv.data(), envp.data(), pipe_fds[1]);
    // The child exits right after reporting the pid, so the grandchild is reparented and the
    // caller has nothing left to reap.
    SendReport(pipe_fds[1], kReportPid, grandchild);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int wstatus = 0;
  // Reaps the intermediate child so that no zombie is left behind.
  while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }

  // Reads until every copy of the write end is closed: by exec (close-on-exec) or by exit.
  pid_t pid = 0;
  int failure_tag = 0, failure_errno = 0;
  Report r{};
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    // End of file, or a short or failed read, ends the loop.
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.tag == kReportPid) {
      pid = r.value;
    } else if (failure_tag == 0) {
      failure_tag = r.tag;
      failure_errno = r.value;
    }
  }
  ::close(pipe_fds[0]);
  if (failure_tag == kReportExecError) {
    return Status::FromErrno("run " + program.path, failure_errno);
  }
  // A setup failure, or a child that died before reporting a pid, lands here, with ECHILD standing
  // in when no errno was sent.
  if (failure_tag != 0 || pid <= 0) {
    return Status::FromErrno("prepare the process of " + program.path,
                             failure_errno != 0 ? failure_errno : ECHILD);
  }
  auto identity = IdentifyProcess(pid);
  if (!identity) {
    // It ran and already ended; the start time is gone with it.
    *started = ProcessIdentity{pid, 0};
    return Status::Ok();
  }
  *started = *identity;
  return Status::Ok();
}

}  // namespace platform::service_internal
