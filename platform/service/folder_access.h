// Whether a service's account can use the folders its service needs: found out as that account,
// so that a start that failed for want of access names the folder and the account.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct FolderUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // whose supplementary groups go with uid
};

// The first folder the account cannot use, when one of `folders` that exists is closed to it:
// every folder on the way must let it pass, the folder itself must let it read, write and pass.
// Folders that do not exist are not looked at. Checked as the account in a child process (root
// only); nullopt when every folder is open to it or the check could not be made.
std::optional<std::string> FolderClosedToAccount(const FolderUser& account,
                                                 const std::vector<std::string>& folders);

// "the account nobody cannot use the folder /x (owner root, mode 0700)".
std::string DescribeClosedFolder(const FolderUser& account, const std::string& folder);

}  // namespace platform
