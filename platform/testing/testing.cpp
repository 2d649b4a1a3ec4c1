/*
 * Holds the helpers declared in testing.h: temporary folders under the process's test root (or
 * under a folder every account can pass through), a function run as another account in a forked
 * child, scoped environment variables, file and process helpers, and TCP port selection.
 * FreeLoopbackPort picks ports above the system's ephemeral range and holds an abstract Unix
 * socket named after each one, so other test processes on the machine skip it. The last 256 of
 * these are kept. Children are started with fork or posix_spawn and waited for with EINTR retries.
 */
#include "platform/testing/testing.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/testing/isolation.h"

extern char** environ;

namespace pavrix_testing {

TempDir::TempDir() {
  // mkdtemp rewrites the XXXXXX in place, so the buffer must be writable. It throws on failure, so
  // a constructed TempDir always has a path.
  std::string tmpl = ProcessTestRoot() + "/pavrix-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Tests may leave read-only folders behind; the removal makes them writable first.
TempDir::~TempDir() { RemoveTestTree(path_); }

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

namespace {

// True when an account that is neither the owner nor in the group may pass through every folder
// from "/" down to path.
bool EveryAccountReaches(const std::string& path) {
  // Walks up with parent_path until root_path. For example /home/u/tmp gives false when /home/u
  // has mode 0700, because its other-execute bit is clear.
  std::filesystem::path at = std::filesystem::absolute(path);
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (at == at.root_path()) return true;
    at = at.parent_path();
  }
}

}  // namespace

ReachableTempDir::ReachableTempDir() {
  const std::string own = ProcessTestRoot();
  for (const std::string& place :
       {own, std::string("/tmp"), std::string("/var/tmp"), std::string("/dev/shm")}) {
    if (!EveryAccountReaches(place)) continue;
    std::string tmpl = place + "/pavrix-reach-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) continue;
    // mkdtemp creates the folder with mode 0700. 0711 lets other accounts pass through it without
    // listing it.
    if (::chmod(tmpl.c_str(), 0711) != 0) {
      RemoveTestTree(tmpl);
      continue;
    }
    path_ = tmpl;
    return;
  }
  // why_ is set only when every candidate failed, and path_ then stays empty.
  why_ = "no folder that other accounts can reach: neither " + own +
         " (a folder above it is closed to them) nor /tmp, /var/tmp or /dev/shm";
}

ReachableTempDir::~ReachableTempDir() {
  if (!path_.empty()) RemoveTestTree(path_);
}

std::string ReachableTempDir::File(const std::string& name) const { return path_ + "/" + name; }

std::string WhyNoOtherAccount() {
  if (::geteuid() != 0) return "needs root to act as another account";
  if (::getpwnam("nobody") == nullptr) return "this machine has no account nobody";
  return "";
}

AccountRun RunAsAccount(const std::string& user, const std::function<int(std::string*)>& fn) {
  AccountRun run;
  const passwd* who = ::getpwnam(user.c_str());
  int out[2];
  // A missing account or a failed pipe returns exit_code -1 with empty text.
  if (who == nullptr || ::pipe(out) != 0) return run;
  const uid_t uid = who->pw_uid;
  const gid_t gid = who->pw_gid;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // The gid is set before the uid, since dropping the uid first would forbid the change. Exit
    // code 125 marks a failure, which the parent turns into -1, so fn returning 125 also reads as
    // -1.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(125);
    }
    std::string text;
    const int code = fn(&text);
    const bool sent =
        ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? code : 125);
  }
  ::close(out[1]);
  char buf[512];
  // Reads until end-of-file, which comes when the child exits, because the parent closed its own
  // write end first.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  // Only a normal exit other than 125 sets exit_code. A child ended by a signal, or a failed fork,
  // leaves -1.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
      WEXITSTATUS(status) != 125) {
    run.exit_code = WEXITSTATUS(status);
  }
  return run;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The previous value is saved first so that the destructor can restore it, or unset the variable
  // when there was none.
  if (const char* v = getenv(name_.c_str())) old_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // Reads the whole file through the stream buffer, bytes unchanged.
  s << in.rdbuf();
  return s.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << bytes;
}

int OpenFdCount() {
  int n = 0;
  // The count includes the descriptor this directory iteration opens itself, so compare counts
  // rather than read one as exact.
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

std::string TestBinaryDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

namespace {

// The ports the system hands out by itself, for bind(0) and for a connection's own end.
std::pair<int, int> EphemeralPorts() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  // These defaults are kept when the file cannot be read.
  int low = 32768, high = 60999;
  f >> low >> high;
  return {low, high};
}

bool TcpPortBindable(int port) {
  // Binding INADDR_ANY checks that the port is free on every address. The socket is closed
  // straight away.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// An abstract socket name per port: the test processes of the machine (its containers
// included, which share the network) never pick one port twice, and a process's names go
// with it however it ends.
int ReservePort(int port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "pavrix-test-port-" + std::to_string(port);
  // sun_path[0] stays zero from the value-initialization, which makes the name abstract. The
  // length counts that byte and the name with no trailing NUL. A second bind of the same name
  // fails while any process holds it, and closing the descriptor releases it.
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int SystemPickedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

// A port the system picked and that was let go could be handed to any other connection of the
// machine before the program under test listens on it; one above the system's range is not.
int FreeLoopbackPort() {
  static std::mutex mutex;
  static std::deque<int> reserved;
  constexpr std::size_t kKept = 256;
  // For example a range ending at 60999 gives first 61000 and count 4536. Fewer than 64 ports
  // falls back to a port the system picks.
  const int first = EphemeralPorts().second + 1;
  const int count = 65536 - first;
  if (count < 64) return SystemPickedLoopbackPort();
  std::lock_guard<std::mutex> lock(mutex);
  // A random start spreads processes apart, and the loop still visits each of the count ports
  // once.
  const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(count));
  for (int i = 0; i < count; ++i) {
    const int port = first + (start + i) % count;
    const int fd = ReservePort(port);
    if (fd < 0) continue;
    if (!TcpPortBindable(port)) {
      ::close(fd);
      continue;
    }
    // The reservation descriptor stays open to keep the name held. Past 256, the oldest one is
    // closed and its port becomes free to others.
    reserved.push_back(fd);
    if (reserved.size() > kKept) {
      ::close(reserved.front());
      reserved.pop_front();
    }
    return port;
  }
  return SystemPickedLoopbackPort();
}

SilentLoopbackListener::SilentLoopbackListener() {
  // Binding port 0 on loopback picks a port. The backlog of 64 lets the kernel complete handshakes
  // that are never accepted. On failure port_ stays 0.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "no listener on 127.0.0.1: " << strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
}

SilentLoopbackListener::~SilentLoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> PostgresServer(const char* variable) {
  if (const char* v = getenv(variable); v != nullptr && *v != '\0') return std::string(v);
  const std::string why = std::string(variable) +
                          " is not set: the PostgreSQL cases need a server (tools/test.sh starts "
                          "one through tools/test.d/postgres.sh)";
  // When the server is required, a missing variable fails the case instead of only skipping it.
  if (const char* required = getenv("PAVRIX_TEST_PG_REQUIRED");
      required != nullptr && *required != '\0') {
    ADD_FAILURE() << why << "; this run requires them (PAVRIX_TEST_PG_REQUIRED)";
    return std::nullopt;
  }
  static std::mutex mutex;
  static std::set<std::string> said;
  std::lock_guard lock(mutex);
  // The set prints the reason once per variable in each process.
  if (said.insert(variable).second) std::cerr << "PostgreSQL cases skip: " << why << "\n";
  return std::nullopt;
}

pid_t SpawnWithStandardFiles(const std::vector<std::string>& argv, int in, int out, int err) {
  // A copy is made because posix_spawn takes non-const char pointers.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int wanted[3] = {in, out, err};
  // Only descriptors given as non-negative are duplicated, and -1 leaves the inherited one.
  // posix_spawn does not search PATH.
  for (int fd = 0; fd < 3; ++fd) {
    if (wanted[fd] >= 0) posix_spawn_file_actions_adddup2(&actions, wanted[fd], fd);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

int WaitForEnd(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return -1000;
  // For example an exit with code 3 gives 3, and SIGKILL gives -9.
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace pavrix_testing
