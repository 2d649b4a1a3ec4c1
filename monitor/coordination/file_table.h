// The files the by-handle transactions opened. Peers see ids of this table, never descriptors;
// files stay open across requests and connections until closed or until the table goes.
// Used on the drain's thread only.
#pragma once

#include <cstdint>
#include <map>

namespace monitor {

class FileTable {
 public:
  FileTable() = default;
  ~FileTable();
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  // Takes ownership of fd; the new id (1 or above).
  std::int32_t Add(int fd);
  // The descriptor of id, or -1 when it is not in the table.
  int Find(std::int32_t id) const;
  // Closes and forgets id; false when it was not in the table.
  bool Close(std::int32_t id);
  std::size_t Size() const { return files_.size(); }

 private:
  std::map<std::int32_t, int> files_;
  std::int32_t next_id_ = 1;
};

}  // namespace monitor
