#include "monitor/coordination/file_table.h"

#include <unistd.h>

#include <limits>

namespace monitor {

FileTable::~FileTable() {
  for (const auto& [id, fd] : files_) ::close(fd);
}

std::int32_t FileTable::Add(int fd) {
  // Ids are not reused while the counter lasts, so a stale id cannot reach a newer file.
  while (files_.count(next_id_) != 0 || next_id_ < 1) {
    next_id_ = next_id_ == std::numeric_limits<std::int32_t>::max() ? 1 : next_id_ + 1;
  }
  const std::int32_t id = next_id_;
  files_[id] = fd;
  next_id_ = id == std::numeric_limits<std::int32_t>::max() ? 1 : id + 1;
  return id;
}

int FileTable::Find(std::int32_t id) const {
  const auto it = files_.find(id);
  return it == files_.end() ? -1 : it->second;
}

bool FileTable::Close(std::int32_t id) {
  const auto it = files_.find(id);
  if (it == files_.end()) return false;
  ::close(it->second);
  files_.erase(it);
  return true;
}

}  // namespace monitor
