/*
 * Starts programs as child processes through posix_spawn, with standard input, output and error
 * bound to temporary files, and returns what they wrote and how they ended. RunProgram blocks
 * until the child ends. BackgroundProgram keeps its child running, polls it through Eventually,
 * and kills and reaps it on destruction if Wait never reaped it. The systemctl helpers build on
 * RunProgram.
 */
#include "platform/service/test_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>

#include "platform/service/environment_block.h"
#include "platform/testing/testing.h"

namespace service_testing {
namespace {

// mkstemp creates the file, so Spawn can open it without O_CREAT; only the name is kept.
std::string TempFile(const char* what) {
  std::string path = "/tmp/pavrix-service-" + std::string(what) + "-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return path;
}

// argv[0] must be a path, since posix_spawn does not search PATH. Output and error use O_APPEND,
// so when they share one file in BackgroundProgram their writes do not overwrite each other.
pid_t Spawn(const std::vector<std::string>& argv_in, const std::string& in_path,
            const std::string& out_path, const std::string& err_path,
            const std::vector<std::string>& env_changes) {
  std::vector<std::string> args = argv_in;
  std::vector<std::string> env = platform::service_internal::EnvironmentWith(env_changes);
  std::vector<char*> argv = platform::service_internal::CStringArray(args);
  std::vector<char*> envp = platform::service_internal::CStringArray(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_APPEND, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_APPEND, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot run " + argv_in[0] + ": " + std::strerror(rc));
  return pid;
}

// An exit with status 3 gives 3, death by signal 9 gives 128 + 9 = 137, and anything else gives
// -1.
int DecodeWait(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ProgramResult RunAsAccount(uid_t uid, gid_t gid, const std::string& script) {
  return RunProgram({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                     "--regid=" + std::to_string(gid), "--clear-groups", "/bin/sh", "-c", script});
}

std::optional<platform::ServiceStatus> StatusWithin(platform::Service& service, int timeout_ms,
                                                    const std::function<void()>& unblock) {
  auto query = std::async(std::launch::async, [&service] {
    platform::ServiceStatus st;
    const platform::Status r = service.QueryStatus(&st);
    return r.ok() ? std::optional<platform::ServiceStatus>(st) : std::nullopt;
  });
  if (query.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready) {
    return query.get();
  }
  // The worker holds service by reference, so it must end before this returns: unblock lets the
  // query finish, get() waits for it, and its late answer is dropped.
  unblock();
  (void)query.get();
  return std::nullopt;
}

// A nonblocking open for writing succeeds only while a reader has the FIFO open or waits in open,
// and it releases that reader; with no reader it fails and nothing happens.
void OpenFifoForWriting(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

void ExpectControlRefused(const platform::Status& refused, pid_t holder, pid_t own) {
  EXPECT_EQ(refused.code(), platform::kErrorAccessDenied) << refused.message();
  EXPECT_NE(refused.message().find("refused: the control socket"), std::string::npos)
      << refused.message();
  EXPECT_NE(refused.message().find("held by process " + std::to_string(holder)), std::string::npos)
      << refused.message();
  EXPECT_NE(refused.message().find("not by the service's own process " + std::to_string(own)),
            std::string::npos)
      << refused.message();
}

CapturedLayerLog::CapturedLayerLog() {
  // Lines may arrive from any thread, hence the mutex; the destructor clears the sink before this
  // object goes away.
  platform::SetServiceLayerLog([this](const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  });
}

CapturedLayerLog::~CapturedLayerLog() { platform::SetServiceLayerLog({}); }

std::vector<std::string> CapturedLayerLog::With(const std::string& text) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  for (const auto& l : lines_) {
    if (l.find(text) != std::string::npos) found.push_back(l);
  }
  return found;
}

std::string BuiltProgram(const std::string& name) {
  return pavrix_testing::TestBinaryDir() + "/" + name;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& env) {
  std::string in = TempFile("in"), out = TempFile("out"), err = TempFile("err");
  pavrix_testing::WriteFileBytes(in, input);
  pid_t pid = Spawn(argv, in, out, err, env);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramResult r;
  r.exit_code = DecodeWait(status);
  r.out = pavrix_testing::ReadFileBytes(out);
  r.err = pavrix_testing::ReadFileBytes(err);
  ::unlink(in.c_str());
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return r;
}

// Output and error share one file, so Output shows both in the order they were written.
BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv) {
  output_path_ = TempFile("bg");
  pid_ = Spawn(argv, "/dev/null", output_path_, output_path_, {});
}

BackgroundProgram::~BackgroundProgram() {
  if (!exit_code_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  ::unlink(output_path_.c_str());
}

// Once the child is reaped its code is cached, because the pid cannot be waited on again and may
// be reused.
std::optional<int> BackgroundProgram::Wait(int timeout_ms) {
  if (exit_code_) return exit_code_;
  Eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_code_ = DecodeWait(status);
        return exit_code_.has_value();
      },
      timeout_ms);
  return exit_code_;
}

// Only a child not yet reaped is signalled, so a reused pid is never hit.
void BackgroundProgram::Kill(int signal) {
  if (!exit_code_) ::kill(pid_, signal);
}

std::string BackgroundProgram::Output() const {
  return pavrix_testing::ReadFileBytes(output_path_);
}

// Only the exact value 1 counts.
bool SystemdTestsRequired() {
  const char* v = std::getenv("PAVRIX_TEST_SYSTEMD_REQUIRED");
  return v != nullptr && std::string(v) == "1";
}

ProgramResult Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/systemctl", "--no-pager"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

// Strips every trailing newline and carriage return, so "5\n" becomes "5".
std::string SystemctlSays(const std::vector<std::string>& args) {
  std::string out = Systemctl(args).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string UnitProperty(const std::string& unit, const std::string& name) {
  return SystemctlSays({"show", "-p", name, "--value", unit});
}

pid_t UnitMainPid(const std::string& unit) {
  // atoi yields 0 for empty output, and a MainPID of 0 or 1 is refused. The /proc cgroup check
  // keeps a pid that was reused by an unrelated process from being returned; an unreadable file
  // gives empty text and 0.
  const pid_t pid = static_cast<pid_t>(std::atoi(UnitProperty(unit, "MainPID").c_str()));
  if (pid <= 1) return 0;
  std::ifstream cgroup("/proc/" + std::to_string(pid) + "/cgroup");
  std::string text((std::istreambuf_iterator<char>(cgroup)), std::istreambuf_iterator<char>());
  return text.find("/" + unit) != std::string::npos ? pid : 0;
}

}  // namespace service_testing
