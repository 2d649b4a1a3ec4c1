/*
 * Finds the instance files of a folder and reads one into an InstanceEntry. ListInstanceFiles
 * filters the listing by extension, separator and owner; ReadInstanceFile builds the entry's paths
 * in the family's backslash form, reads [Instancia] with defaults derived from the file name, and
 * reads ServiceName only from a config that IniCheckReadable accepts.
 */
#include "monitor/watchdog/instance_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/core/text.h"
#include "platform/os/ini.h"
#include "shared/ini_helpers.h"
#include "shared/path_helpers.h"
#include "shared/product_constants.h"

namespace monitor {
namespace {

bool HasInstanceExtension(const std::string& name) {
  const std::size_t n = std::strlen(kInstanceExtension);
  // A name must be longer than the extension: ".#i#" alone is refused, while "a.#I#" is kept,
  // since the comparison ignores case.
  if (name.size() <= n) return false;
  return platform::EqualsNoCase(name.substr(name.size() - n), kInstanceExtension);
}

// A regular file (not a link) owned by this process's user or by root.
bool TrustedFile(int dir_fd, const char* name) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW stats a link itself, so S_ISREG below rejects it; the lookup is relative
  // to the open folder.
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

}  // namespace

std::vector<std::string> ListInstanceFiles(const std::string& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(shared::NativePath(folder).c_str()),
                                          ::closedir);
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (!HasInstanceExtension(name)) continue;
    // Paths of the family take "\" for a separator: such a name would be read elsewhere.
    if (name.find('\\') != std::string::npos) continue;
    if (!TrustedFile(::dirfd(dir.get()), e->d_name)) continue;
    names.push_back(name);
  }
  return names;
}

InstanceEntry ReadInstanceFile(const std::string& folder, const std::string& file_name,
                               const std::string& default_exec) {
  InstanceEntry entry;
  entry.FileName = file_name;
  entry.Path = shared::AddTrailingBackslash(folder) + file_name;
  const std::string path = shared::NativePath(entry.Path);
  // Expects a name from ListInstanceFiles: "srv.#i#" gives "srv", so Config defaults to
  // folder\srv.
  const std::string bare = file_name.substr(0, file_name.size() - std::strlen(kInstanceExtension));
  entry.Config = shared::ReadIniString(path, "Instancia", "Config",
                                       shared::AddTrailingBackslash(folder) + bare);
  entry.Exec = shared::ReadIniString(path, "Instancia", "Exec", default_exec);
  const std::string config = shared::NativePath(entry.Config);
  entry.ConfigStatus = platform::IniCheckReadable(config);
  // An unreadable config leaves ServiceName empty, with ConfigStatus saying why.
  if (entry.ConfigStatus.ok())
    entry.ServiceName = shared::ReadIniString(config, "Servico", "ServiceName", "");
  return entry;
}

}  // namespace monitor
