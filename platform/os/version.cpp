#include "platform/os/version.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/os/sys_calls.h"
#include "platform/os/system_error.h"

namespace platform {
namespace {

std::uint32_t Word(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A record starts at p (kVersionRecordSize bytes available): the signature, the structure
// version, and a flags mask within the defined flags (this rules out the signature appearing as
// an immediate in code).
bool RecordAt(const unsigned char* p, FileVersion* out) {
  if (Word(p) != kVersionRecordSignature || Word(p + 4) != kVersionRecordStructVersion)
    return false;
  if ((Word(p + 24) & ~0x3Fu) != 0) return false;
  std::uint32_t ms = Word(p + 8), ls = Word(p + 12);
  *out = FileVersion{static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms & 0xFFFF),
                     static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls & 0xFFFF)};
  return true;
}

}  // namespace

Status ReadFileVersion(const std::string& path, FileVersion* out) {
  *out = FileVersion{};
  int fd = platform::Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return PathError("read version of", path, errno);
  constexpr std::size_t kChunk = 1 << 16;
  std::vector<unsigned char> buf(kChunk + kVersionRecordSize);
  std::size_t kept = 0;  // bytes carried over from the previous chunk
  Status result = Status::Ok();
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + kept, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = PathError("read version of", path, errno);
      break;
    }
    std::size_t have = kept + static_cast<std::size_t>(n);
    bool found = false;
    // The record's first byte is rare in code: memchr finds the candidates.
    for (std::size_t i = 0; i + kVersionRecordSize <= have; ++i) {
      const void* at = std::memchr(buf.data() + i, 0xBD, have - kVersionRecordSize + 1 - i);
      if (at == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const unsigned char*>(at) - buf.data());
      if (RecordAt(buf.data() + i, out)) {
        found = true;
        break;
      }
    }
    if (found || n == 0) break;
    kept = std::min(have, kVersionRecordSize - 1);
    std::memmove(buf.data(), buf.data() + have - kept, kept);
  }
  ::close(fd);
  return result;
}

std::string FormatFileVersion(const FileVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.release) +
         "." + std::to_string(v.build);
}

FileVersion BuildVersion() {
  return FileVersion{PAVRIX_VERSION_MAJOR, PAVRIX_VERSION_MINOR, PAVRIX_VERSION_RELEASE,
                     PAVRIX_VERSION_BUILD};
}

}  // namespace platform
