/*
 * Finds the first folder an account cannot use by forking a child that takes the account's uid,
 * gid and supplementary groups and probes each path with access(2). The parent builds the step
 * list and the group list before fork, so the child only switches identity, calls access and
 * writes. The child sends the index of the failing step back over a close-on-exec pipe.
 * DescribeClosedFolder turns such a folder into a message with its owner and octal mode.
 */
#include "platform/service/folder_access.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {
namespace {

// One folder to look at: the path and what the account needs of it.
struct Step {
  std::string path;
  int mode;  // for access(2)
};

// Ancestors need only search permission, the folder itself read, write and search: "/a/b/c" gives
// "/a" X, "/a/b" X, then "/a/b/c" RWX. The search starts at index 1, so "/" is never a step.
std::vector<Step> StepsTo(const std::string& folder) {
  std::vector<Step> steps;
  for (std::size_t at = folder.find('/', 1); at != std::string::npos;
       at = folder.find('/', at + 1)) {
    steps.push_back({folder.substr(0, at), X_OK});
  }
  steps.push_back({folder, R_OK | W_OK | X_OK});
  return steps;
}

std::string OwnerName(uid_t uid) {
  struct passwd pw {
  }, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

}  // namespace

std::optional<std::string> FolderClosedToAccount(const FolderUser& account,
                                                 const std::vector<std::string>& folders) {
  // Switching to another uid in the child needs root, so for anyone else no check is made.
  if (::geteuid() != 0) return std::nullopt;
  std::vector<Step> steps;
  for (const std::string& folder : folders) {
    struct stat st {};
    // Relative, missing or non-directory entries add no steps.
    if (folder.empty() || folder[0] != '/' || ::stat(folder.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    for (Step& s : StepsTo(folder)) steps.push_back(std::move(s));
  }
  if (steps.empty()) return std::nullopt;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // The first call has room for 64 groups. When it fails, getgrouplist has set count to the number
  // needed, so the vector grows and the call is made once more. If that also fails, there are no
  // supplementary groups.
  if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<std::size_t>(count));

  // The child takes the account's identity and answers with the index of the first step it
  // cannot take, or nothing; only async-signal-safe calls after fork.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // The order is groups, then gid, then uid: once the uid is dropped, the process could no
    // longer change its groups.
    if (::setgroups(groups.size(), groups.data()) != 0 ||
        ::setresgid(account.gid, account.gid, account.gid) != 0 ||
        ::setresuid(account.uid, account.uid, account.uid) != 0) {
      ::_exit(1);
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (::access(steps[i].path.c_str(), steps[i].mode) != 0) {
        (void)!::write(fds[1], &i, sizeof i);
        break;
      }
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::size_t closed = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &closed, sizeof closed);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A short read means the child found every step open, or exited without writing because it could
  // not take the identity. An index out of range is refused as well.
  if (n != static_cast<ssize_t>(sizeof closed) || closed >= steps.size()) return std::nullopt;
  return steps[closed].path;
}

std::string DescribeClosedFolder(const FolderUser& account, const std::string& folder) {
  std::string text = "the account " + account.name + " cannot use the folder " + folder;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    char mode[8];
    // Only permission bits are kept, so st_mode 040700 prints as "0700".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    text += " (owner " + OwnerName(st.st_uid) + ", mode " + mode + ")";
  }
  return text;
}

}  // namespace platform
