/*
 * Wraps an inotify descriptor: Open creates it non-blocking, Add registers folders on it, and
 * ReadEvents drains the queued records into Event values until the kernel has none left.
 */
#include "platform/os/folder_watch.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "platform/os/file_io.h"

namespace platform {

bool FolderWatch::Open() {
  // Closing first drops any earlier descriptor together with its watches.
  Close();
  fd_.reset(Sys().inotify_init(IN_NONBLOCK | IN_CLOEXEC));
  return fd_.valid();
}

int FolderWatch::Add(const std::string& folder, std::uint32_t events, bool follow_link) {
  const std::uint32_t mask = events | IN_ONLYDIR | (follow_link ? 0u : IN_DONT_FOLLOW);
  return Sys().inotify_add_watch(fd_.get(), folder.c_str(), mask);
}

bool FolderWatch::ReadEvents(std::vector<Event>* out) {
  buffer_.resize(64 * 1024);
  for (;;) {
    const ssize_t n = ReadSome(fd_.get(), buffer_.data(), buffer_.size());
    // On the non-blocking descriptor, EAGAIN means the queue is drained, so it counts as success.
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return true;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event header;
      // Each record is a header followed by header.len name bytes padded with NULs, so strnlen
      // stays inside it.
      std::memcpy(&header, buffer_.data() + off, sizeof header);
      const char* name = buffer_.data() + off + sizeof header;
      out->push_back({header.wd, header.mask, std::string(name, ::strnlen(name, header.len))});
      off += static_cast<ssize_t>(sizeof header + header.len);
    }
  }
}

int FolderWatch::Unread() const {
  int unread = 0;
  return ::ioctl(fd_.get(), FIONREAD, &unread) == 0 ? unread : -1;
}

}  // namespace platform
