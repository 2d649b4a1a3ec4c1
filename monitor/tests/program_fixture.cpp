/*
 * Helpers that run the real monitor program. PavrixMtFolder copies the built executable, and
 * optionally the control file, into a folder and writes its ini. It spawns the program with stdin
 * and output redirected to files in that folder, then waits for it or kills it. HeldMove sends a
 * 2066 request on a connection it keeps open, then waits for a hold line with a pid in a trace
 * file. The remaining functions poll conditions, block or probe loopback ports, and read the audit
 * log and the event log file named by PAVRIX_EVENTLOG_FILE.
 */
#include "monitor/tests/program_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "monitor/coordination/tests/protocol_client.h"
#include "platform/core/clock.h"
#include "platform/os/locale_format.h"

extern char** environ;

namespace monitor_test {
namespace fs = std::filesystem;

// dir_ is taken from temp_, so this relies on temp_ being declared before dir_.
PavrixMtFolder::PavrixMtFolder(bool with_control)
    : temp_(std::make_unique<pavrix_testing::TempDir>()), dir_(temp_->path()) {
  // copy_file throws if Exe() already exists, so a folder takes one copy.
  fs::copy_file(PAVRIX_MT_PATH, Exe());
  if (with_control) fs::copy_file(PAVRIX_CONTROL_PATH, File("ParvenkomApiXControl.OCX"));
}

PavrixMtFolder::PavrixMtFolder(std::string folder, bool with_control) : dir_(std::move(folder)) {
  fs::copy_file(PAVRIX_MT_PATH, Exe());
  if (with_control) fs::copy_file(PAVRIX_CONTROL_PATH, File("ParvenkomApiXControl.OCX"));
}

PavrixMtFolder::~PavrixMtFolder() {
  // Every child still listed is killed if it exists and then reaped, so none outlives the test;
  // kill(pid, 0) only checks that the pid is there.
  for (pid_t pid : children_) {
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

void PavrixMtFolder::WriteIni(const std::vector<std::string>& lines) const {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  pavrix_testing::WriteFileBytes(Ini(), text);
}

pid_t PavrixMtFolder::Spawn(const std::vector<std::string>& args, const std::string& in,
                            const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdout is created or truncated with mode 0600, and stderr is duplicated from it, so both
  // streams land in one file.
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> argv_text{Exe()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into argv_text, which must outlive the posix_spawn call.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno; on failure no pid is recorded.
  const int rc = posix_spawn(&pid, Exe().c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  children_.push_back(pid);
  out_of_[pid] = out;
  return pid;
}

pid_t PavrixMtFolder::Start(const std::vector<std::string>& args, const std::string& input) {
  // Unlike Run, stdin is the given path as is and the call returns at once; runs_ keeps output
  // names distinct, e.g. .out0, .out1.
  return Spawn(args, input, File(".out" + std::to_string(runs_++)));
}

std::string PavrixMtFolder::Output(pid_t pid) const {
  auto it = out_of_.find(pid);
  return it == out_of_.end() ? "" : pavrix_testing::ReadFileBytes(it->second);
}

std::optional<int> PavrixMtFolder::WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // A reaped child leaves children_, so the destructor does not wait on it again.
      std::erase(children_, pid);
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child ended by a signal gives 128 plus its number, e.g. SIGKILL (9) gives 137.
      return 128 + WTERMSIG(status);
    }
    // nullopt means still running; the child stays listed for the destructor to kill.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RunResult PavrixMtFolder::Run(const std::vector<std::string>& args, const std::string& stdin_text,
                              std::chrono::milliseconds timeout) {
  // One counter value names both the .inN and .outN files of this run.
  const int n = runs_++;
  const std::string in = File(".in" + std::to_string(n));
  pavrix_testing::WriteFileBytes(in, stdin_text);
  RunResult result;
  const pid_t pid = Spawn(args, in, File(".out" + std::to_string(n)));
  if (pid < 0) return result;
  // On a timeout, exit_code keeps RunResult's default, but the output so far is still read.
  if (std::optional<int> code = WaitExit(pid, timeout)) result.exit_code = *code;
  result.out = Output(pid);
  return result;
}

std::string PavrixMtFolder::LogPath() const {
  // The path follows the program's yyyy/mm/dd day folders by the current clock, e.g.
  // dir/2026/03/09/ErrosMon.log.
  return dir() + "/" + platform::FormatDateTime("yyyy/mm/dd", platform::CurrentClock().Now()) +
         "/ErrosMon.log";
}

std::string PavrixMtFolder::ReadLog() const {
  // A missing file reads as an empty string, not an error.
  std::ifstream f(LogPath(), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

HeldMove::HeldMove(const PavrixMtFolder& mt)
    : source_(mt.File("moved.dat")),
      target_(mt.File("moved-here.dat")),
      trace_(mt.File("changes.trace")),
      hold_env_("PAVRIX_CRASH_HOLD", target_),
      trace_env_("PAVRIX_CRASH_TRACE", trace_) {
  pavrix_testing::WriteFileBytes(source_, kSourceBytes);
}

HeldMove::~HeldMove() {
  if (fd_ >= 0) ::close(fd_);
}

bool HeldMove::Send(int port) {
  ProtocolClient peer;
  if (!peer.Connect(port)) return false;
  const std::vector<std::uint8_t> area =
      PayloadBuilder(512).Text(0, source_).Text(256, target_).bytes;
  if (!peer.SendBytes(RequestBytes(2066, area))) return false;
  // Kept open: a peer waiting for its answer.
  fd_ = ::dup(peer.fd());
  return fd_ >= 0;
}

pid_t HeldMove::WaitHeld(std::chrono::milliseconds timeout) const {
  pid_t pid = -1;
  (void)WaitUntil(
      [&] {
        if (!fs::exists(trace_)) return false;
        std::istringstream lines(pavrix_testing::ReadFileBytes(trace_));
        for (std::string line; std::getline(lines, line);) {
          if (!line.starts_with("hold\t")) continue;
          // The last tab-separated field is the pid, e.g. "hold\t4321" gives 4321.
          pid = static_cast<pid_t>(std::stol(line.substr(line.rfind('\t') + 1)));
          return true;
        }
        return false;
      },
      timeout);
  // Stays -1 if no hold line came in time; the result of WaitUntil is not needed.
  return pid;
}

std::string ReadAuditLog(const PavrixMtFolder& mt) {
  // The audit file sits in the same day folder as ErrosMon.log.
  const std::string path = fs::path(mt.LogPath()).parent_path().string() + "/TransacoesMon.log";
  return fs::exists(path) ? pavrix_testing::ReadFileBytes(path) : "";
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // cond runs before the deadline check, so it is tried at least once even with a zero timeout.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int FreePort() { return pavrix_testing::FreeLoopbackPort(); }

PortBlocker::PortBlocker(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // On failure fd_ is -1 and the port is not held.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

PortBlocker::~PortBlocker() { Release(); }

// Lets a test free the port before the destructor; a second call does nothing.
void PortBlocker::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only loopback is tried, and the socket is closed at once.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::vector<std::string> EventLogLines() {
  std::vector<std::string> lines;
  const char* file = std::getenv("PAVRIX_EVENTLOG_FILE");
  // Without the variable the list is empty; each line of the file is one element.
  if (file == nullptr) return lines;
  std::ifstream f(file);
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

}  // namespace monitor_test
