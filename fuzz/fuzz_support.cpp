/*
 * Gives fuzz targets a per-process scratch folder, made on the first ScratchRoot call and removed
 * by a static holder's destructor at normal exit. Fail aborts instead, so static destructors do
 * not run and the folder stays. FreshFolder empties a named subfolder for each input, and
 * WriteFile writes with one call. Hex and AsUtf8 render bytes for messages.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/core/text.h"

namespace pavrix_fuzz {
namespace {

std::string MakeScratchRoot() {
  std::string base = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') base = t;
  struct stat st {};
  // /dev/shm takes precedence over TMPDIR whenever it is a writable folder.
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) {
    base = "/dev/shm";
  }
  std::string pattern = base + "/pavrix-fuzz-XXXXXX";
  // mkdtemp replaces the six X characters in place, so the pattern string becomes the created
  // path.
  if (::mkdtemp(pattern.data()) == nullptr) Fail("scratch folder", "mkdtemp " + pattern);
  return pattern;
}

struct ScratchHolder {
  std::string path = MakeScratchRoot();
  ~ScratchHolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

void Fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::fflush(stderr);
  std::abort();
}

const std::string& ScratchRoot() {
  static ScratchHolder holder;
  return holder.path;
}

std::string FreshFolder(const std::string& name) {
  const std::string path = ScratchRoot() + "/" + name;
  std::error_code ec;
  // A missing folder is not an error here, so the first call for a name succeeds.
  std::filesystem::remove_all(path, ec);
  if (ec) Fail("scratch folder", "remove " + path + ": " + ec.message());
  if (::mkdir(path.c_str(), 0700) != 0) Fail("scratch folder", "mkdir " + path);
  return path;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A single write call; a short write counts as failure.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    Fail("write " + path);
  }
  ::close(fd);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Byte 0xA5 (165): 165 >> 4 = 10 gives 'a', and 165 & 15 = 5 gives '5'.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string AsUtf8(std::string_view bytes) {
  return platform::IsValidUtf8(bytes) ? std::string(bytes) : platform::Cp1252ToUtf8(bytes);
}

}  // namespace pavrix_fuzz
