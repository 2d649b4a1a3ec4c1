/*
 * Looks up a service's account and checks that the account can reach a path by its mode bits.
 * LookUpServiceAccount fills a ServiceAccount with the name, uid, gid and the full group list from
 * getgrouplist. CheckAccountReaches walks each folder from the top down, requiring search
 * permission, then tests the requested bits on the path itself. AllowedModes picks the owner,
 * group or other class the way file permissions do, and root gets every bit.
 */
#include "platform/service/account_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os/sys_calls.h"

namespace platform::service_internal {
namespace {

// The permission bits that apply to `who` on `st` (owner, then group, then others).
int AllowedModes(const ServiceAccount& who, const struct stat& st) {
  // Root is granted read, write and execute whatever the mode bits say.
  if (who.uid == 0) return R_OK | W_OK | X_OK;
  unsigned bits;
  // The classes are exclusive: an owner is judged only by the owner bits, so an owner of a 0077
  // file gets nothing. For a group member on 0750, (0750 >> 3) & 7 = 5, which is read and execute.
  if (st.st_uid == who.uid) {
    bits = (st.st_mode >> 6) & 7;
  } else if (std::find(who.groups.begin(), who.groups.end(), st.st_gid) != who.groups.end()) {
    bits = (st.st_mode >> 3) & 7;
  } else {
    bits = st.st_mode & 7;
  }
  return static_cast<int>(bits);  // R_OK 4, W_OK 2, X_OK 1: the same bits
}

}  // namespace

Status LookUpServiceAccount(const std::string& service, const std::string& account,
                            ServiceAccount* out) {
  std::string user = account;
  // Only the part after the last backslash is looked up: "DOMAIN\svc" looks up "svc", and a
  // trailing backslash leaves an empty name, which fails.
  if (auto slash = user.rfind('\\'); slash != std::string::npos) user = user.substr(slash + 1);
  struct passwd pw {
  }, *found = nullptr;
  std::vector<char> buf(16384);
  // Any nonzero return from getpwnam_r, or no entry found, is reported as an account that does not
  // exist.
  if (user.empty() || ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr) {
    return Status(kErrorServiceLogonFailed,
                  "service " + service + ": account \"" + account + "\" does not exist");
  }
  out->name = found->pw_name;
  out->uid = found->pw_uid;
  out->gid = found->pw_gid;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // getgrouplist returns -1 when the array is too small and sets count to the size it needs, so
  // the loop grows the array and asks again.
  while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
  }
  // Shrinks the array to the number of groups actually returned.
  groups.resize(static_cast<std::size_t>(count));
  out->groups = std::move(groups);
  return Status::Ok();
}

Status CheckAccountReaches(const ServiceAccount& who, const std::string& path, int mode,
                           const std::string& service, const std::string& what) {
  auto denied = [&](const std::string& where, const std::string& why) {
    return Status(kErrorAccessDenied, "service " + service + ": the account \"" + who.name +
                                          "\" cannot " + why + " " + where + " (" + what + ")");
  };
  // Every folder above `path`, from the root down, must let the account through.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    struct stat st {};
    if (platform::Sys().stat(folder.c_str(), &st) != 0) {
      return Status::FromErrno("service " + service + ": " + folder, errno);
    }
    if ((AllowedModes(who, st) & X_OK) == 0) return denied(folder, "enter the folder");
  }
  struct stat st {};
  if (platform::Sys().stat(path.c_str(), &st) != 0) {
    return Status::FromErrno("service " + service + ": " + path, errno);
  }
  const int allowed = AllowedModes(who, st);
  // Every requested bit must be granted; for example, read and write asked on a file where only
  // read is allowed is denied.
  if ((allowed & mode) != mode) {
    // The wording goes by the request: execute on a file reads "run the program", and a write
    // request takes precedence over the other wordings.
    const bool folder = S_ISDIR(st.st_mode);
    std::string why = folder ? "enter and read the folder" : "read the file";
    if (!folder && (mode & X_OK)) why = "run the program";
    if (mode & W_OK) why = folder ? "write in the folder" : "write the file";
    return denied(path, why);
  }
  return Status::Ok();
}

}  // namespace platform::service_internal
