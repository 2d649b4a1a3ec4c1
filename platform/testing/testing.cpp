#include "platform/testing/testing.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/testing/isolation.h"

namespace pavrix_testing {

namespace {

// The first folder on the way down to `path` (itself included) that others may not pass; empty
// when there is none.
std::string ClosedFolderAbove(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string folder = slash == std::string::npos ? path : path.substr(0, slash);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return folder;
    if (slash == std::string::npos) return "";
  }
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = ProcessTestRoot() + "/pavrix-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Tests may leave read-only folders behind; the removal makes them writable first.
TempDir::~TempDir() { RemoveTestTree(path_); }

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

FolderForEveryone::FolderForEveryone() {
  const std::string own = ProcessTestRoot();
  for (const std::string& base : {own, std::string("/tmp")}) {
    if (const std::string closed = ClosedFolderAbove(base); !closed.empty()) {
      why_not_ += (why_not_.empty() ? "" : "; ") + closed + " is closed to other accounts";
      continue;
    }
    std::string folder = base + "/pavrix-everyone-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr || ::chmod(folder.c_str(), 0711) != 0) {
      why_not_ += (why_not_.empty() ? "" : "; ") + std::string("cannot make a folder in ") + base +
                  ": " + std::strerror(errno);
      continue;
    }
    path_ = folder;
    why_not_.clear();
    return;
  }
  why_not_ = "no folder every account may pass through to: " + why_not_;
}

FolderForEveryone::~FolderForEveryone() {
  if (!path_.empty()) RemoveTestTree(path_);
}

std::string WhyNoOtherAccount() {
  if (::geteuid() != 0) return "needs root to act as another account";
  if (::getpwnam("nobody") == nullptr) return "this machine has no account nobody";
  return "";
}

AccountRun RunAsAccount(const std::string& user, const std::function<int(std::string*)>& fn) {
  AccountRun run;
  const passwd* who = ::getpwnam(user.c_str());
  int out[2];
  if (who == nullptr || ::pipe(out) != 0) return run;
  const uid_t uid = who->pw_uid;
  const gid_t gid = who->pw_gid;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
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
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
      WEXITSTATUS(status) != 125) {
    run.exit_code = WEXITSTATUS(status);
  }
  return run;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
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
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

std::string TestBinaryDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

int FreeLoopbackPort() {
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

std::optional<std::string> PostgresServer(const char* variable) {
  if (const char* v = getenv(variable); v != nullptr && *v != '\0') return std::string(v);
  const std::string why = std::string(variable) +
                          " is not set: the PostgreSQL cases need a server (tools/test.sh starts "
                          "one through tools/test.d/postgres.sh)";
  if (const char* required = getenv("PAVRIX_TEST_PG_REQUIRED");
      required != nullptr && *required != '\0') {
    ADD_FAILURE() << why << "; this run requires them (PAVRIX_TEST_PG_REQUIRED)";
    return std::nullopt;
  }
  static std::mutex mutex;
  static std::set<std::string> said;
  std::lock_guard lock(mutex);
  if (said.insert(variable).second) std::cerr << "PostgreSQL cases skip: " << why << "\n";
  return std::nullopt;
}

}  // namespace pavrix_testing
