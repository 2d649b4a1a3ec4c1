#include "monitor/coordination/file_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <string>
#include <utility>

#include "platform/os/sys_calls.h"

namespace monitor {
namespace {

bool KeyAt(const std::string& path, FileKey* key) {
  struct stat st {};
  if (platform::Sys().lstat(path.c_str(), &st) != 0) return false;
  *key = FileKey{st.st_dev, st.st_ino};
  return true;
}

// Whether the name the open fd reached its file by still leads to it and lies inside folder.
bool OpenedInside(int fd, const FileKey& file, const FileKey& folder) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = platform::Sys().readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || buf[0] != '/') return false;
  std::string path(buf, static_cast<std::size_t>(n));
  // A name removed since, or moved by someone else meanwhile, is no longer the file's.
  FileKey named;
  if (!KeyAt(path, &named) || named != file) return false;
  for (;;) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == 0 || slash == std::string::npos) return false;
    path.resize(slash);
    FileKey above;
    if (KeyAt(path, &above) && above == folder) return true;
  }
}

}  // namespace

bool FileSharing::GoesWith(const FileSharing& other) const {
  return (!other.read || others_read) && (!other.write || others_write) &&
         (!read || other.others_read) && (!write || other.others_write);
}

bool FileTable::MayOpen(const FileKey& file, const FileSharing& sharing) const {
  return std::all_of(files_.begin(), files_.end(), [&](const auto& entry) {
    return entry.second.file != file || entry.second.sharing.GoesWith(sharing);
  });
}

// A by-name transaction opens and closes within itself: it leaves the others everything.
bool FileTable::MayRead(const FileKey& file) const {
  return MayOpen(file, FileSharing{true, false, true, true});
}

bool FileTable::MayWrite(const FileKey& file) const {
  return MayOpen(file, FileSharing{false, true, true, true});
}

bool FileTable::Holds(const FileKey& file) const {
  return std::any_of(files_.begin(), files_.end(),
                     [&](const auto& entry) { return entry.second.file == file; });
}

bool FileTable::HoldsInside(const FileKey& folder) const {
  return std::any_of(files_.begin(), files_.end(), [&](const auto& entry) {
    return OpenedInside(entry.second.fd.get(), entry.second.file, folder);
  });
}

std::int32_t FileTable::Add(platform::Descriptor fd, const FileKey& file,
                            const FileSharing& sharing) {
  // Ids are not reused while the counter lasts, so a stale id cannot reach a newer file.
  while (files_.count(next_id_) != 0 || next_id_ < 1) {
    next_id_ = next_id_ == std::numeric_limits<std::int32_t>::max() ? 1 : next_id_ + 1;
  }
  const std::int32_t id = next_id_;
  files_.emplace(id, Entry{std::move(fd), file, sharing});
  next_id_ = id == std::numeric_limits<std::int32_t>::max() ? 1 : id + 1;
  return id;
}

int FileTable::Find(std::int32_t id) const {
  const auto it = files_.find(id);
  return it == files_.end() ? -1 : it->second.fd.get();
}

bool FileTable::Close(std::int32_t id) {
  const auto it = files_.find(id);
  if (it == files_.end()) return false;
  files_.erase(it);
  return true;
}

}  // namespace monitor
