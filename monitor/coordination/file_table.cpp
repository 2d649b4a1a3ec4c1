#include "monitor/coordination/file_table.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace monitor {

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
