#include "monitor/coordination/file_table.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/sys_calls.h"

namespace monitor {
namespace {

bool KeyAt(const std::string& path, FileKey* key) {
  struct stat st {};
  if (platform::Sys().lstat(path.c_str(), &st) != 0) return false;
  *key = FileKey{st.st_dev, st.st_ino};
  return true;
}

// The system's name for what the open fd reached: absolute, empty when it cannot be told.
std::string NameOfOpen(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = platform::Sys().readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// The name that now leads to file through the open fd; empty once nothing does (the file was
// removed, or its name now leads to another file).
std::string NameStillLeadingTo(int fd, const FileKey& file) {
  std::string name = NameOfOpen(fd);
  FileKey named;
  if (name.empty() || !KeyAt(name, &named) || named != file) return {};
  return name;
}

// Names beneath `folder` (a name as NameOfOpen gives it) lie from `first` up to, not including,
// `past`: "/" is followed by "0" in byte order, so "/a/b0" and "/a/bc" stay out of "/a/b/".
std::pair<std::string, std::string> RangeBeneath(const std::string& folder) {
  std::string first = folder.back() == '/' ? folder : folder + "/";
  std::string past = first;
  past.back() = '0';  // the byte after "/"
  return {std::move(first), std::move(past)};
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

bool FileTable::HoldsInside(const std::string& native_path) {
  // The folder itself, not a link to one: moving a link moves no file.
  const platform::Descriptor folder(
      platform::Sys().open(native_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!folder.valid()) return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
  const std::string name = NameOfOpen(folder.get());
  if (name.empty()) return true;
  const auto [first, past] = RangeBeneath(name);
  std::vector<std::int32_t> beneath;
  for (auto it = by_name_.lower_bound({first, std::numeric_limits<std::int32_t>::min()});
       it != by_name_.end() && it->first < past; ++it) {
    beneath.push_back(it->second);
  }
  for (const std::int32_t id : beneath) {
    Entry& entry = files_.at(id);
    // Another program may have moved or removed the file since its name was taken.
    SetName(id, entry, NameStillLeadingTo(entry.fd.get(), entry.file));
    if (entry.name >= first && entry.name < past) return true;
  }
  return false;
}

void FileTable::SetName(std::int32_t id, Entry& entry, std::string name) {
  if (name == entry.name) return;
  if (!entry.name.empty()) by_name_.erase({entry.name, id});
  entry.name = std::move(name);
  if (!entry.name.empty()) by_name_.emplace(entry.name, id);
}

std::int32_t FileTable::Add(platform::Descriptor fd, const FileKey& file,
                            const FileSharing& sharing) {
  // Ids are not reused while the counter lasts, so a stale id cannot reach a newer file.
  while (files_.count(next_id_) != 0 || next_id_ < 1) {
    next_id_ = next_id_ == std::numeric_limits<std::int32_t>::max() ? 1 : next_id_ + 1;
  }
  const std::int32_t id = next_id_;
  std::string name = NameOfOpen(fd.get());
  Entry& entry = files_.emplace(id, Entry{std::move(fd), file, sharing, {}}).first->second;
  SetName(id, entry, std::move(name));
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
  SetName(id, it->second, {});
  files_.erase(it);
  return true;
}

}  // namespace monitor
