// The files the by-handle transactions opened. Peers see ids of this table, never descriptors;
// files stay open across requests and connections until closed or until the table goes.
// Each entry keeps what its open may do and what it lets the others do, so that a second open of
// the same file (by whatever name) is refused when the two do not go together.
// The entries are also ordered by the name each open reached its file by, as the system names it
// (links, "." and ".." resolved, "/" between the parts), so that the handles beneath a folder are
// one range of that order, whatever is open elsewhere.
// Used on the drain's thread only.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/os/descriptor.h"

namespace monitor {

// A file as the system knows it, whatever name it was opened by.
struct FileKey {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileKey&) const = default;
};

// The access of one open and the access it leaves to the other opens of its file.
struct FileSharing {
  bool read = false;
  bool write = false;
  bool others_read = false;
  bool others_write = false;
  // True when this open and `other`, of the same file, each allow what the other asked for.
  bool GoesWith(const FileSharing& other) const;
};

class FileTable {
 public:
  FileTable() = default;
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  // True when an open of `file` with `sharing` goes with every open of it in the table.
  bool MayOpen(const FileKey& file, const FileSharing& sharing) const;
  // True when a by-name read (or write) of `file` goes with every open of it: the opens must
  // let the others read (or write).
  bool MayRead(const FileKey& file) const;
  bool MayWrite(const FileKey& file) const;
  // True when an entry holds `file`: none lets the others delete or rename it.
  bool Holds(const FileKey& file) const;
  // True when an entry's file lies at any depth inside the folder `native_path` names (not a link
  // to one) by the name its open reached it by: moving the folder would take the file away from
  // under that handle. Also true when the folder's name cannot be told. The entries beneath are
  // looked at again: one whose file another program has moved or removed since is kept under its
  // new name, or under none.
  bool HoldsInside(const std::string& native_path);
  // Takes ownership of fd; the new id (1 or above).
  std::int32_t Add(platform::Descriptor fd, const FileKey& file, const FileSharing& sharing);
  // The descriptor of id, or -1 when it is not in the table.
  int Find(std::int32_t id) const;
  // Closes and forgets id; false when it was not in the table.
  bool Close(std::int32_t id);
  std::size_t Size() const { return files_.size(); }

 private:
  struct Entry {
    platform::Descriptor fd;
    FileKey file;
    FileSharing sharing;
    std::string name;  // in by_name_; empty: none known
  };
  // Puts the entry under `name` in by_name_ (empty: under none).
  void SetName(std::int32_t id, Entry& entry, std::string name);

  std::map<std::int32_t, Entry> files_;
  std::set<std::pair<std::string, std::int32_t>> by_name_;
  std::int32_t next_id_ = 1;
};

}  // namespace monitor
