// A watch on folders (inotify): the kernel queues an event for each change of a name, size or time
// in a watched folder. The descriptor is non-blocking and becomes readable while events wait.
// Not thread-safe: one thread adds and reads, or the caller locks.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/descriptor.h"

namespace platform {

class FolderWatch {
 public:
  struct Event {
    int watch;           // the id Add returned for the folder
    std::uint32_t mask;  // IN_CREATE, IN_ISDIR ...
    std::string name;    // the entry's name in that folder; empty for the folder itself
  };

  // Opens the watch; false with errno set.
  [[nodiscard]] bool Open();
  void Close() { (void)fd_.reset(); }
  bool IsOpen() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Watches one folder (never through a symbolic link when follow_link is false): its id, or -1
  // with errno set.
  int Add(const std::string& folder, std::uint32_t events, bool follow_link = true);
  // Appends the events waiting now to *out (none when nothing waits); false with errno set when
  // the read fails.
  [[nodiscard]] bool ReadEvents(std::vector<Event>* out);
  // Bytes the kernel holds for the next read; -1 with errno set.
  int Unread() const;

 private:
  Descriptor fd_;
  std::vector<char> buffer_;
};

}  // namespace platform
