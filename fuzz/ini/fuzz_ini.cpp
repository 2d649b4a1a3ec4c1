// The ini engine on a file of any bytes (sections, keys, encodings, BOMs, CR LF and LF, huge
// lines): every read, then a write of one key and the reads again.
//
// Properties: a refused write is "invalid parameter" and leaves the file as it was; an accepted
// write reads back as the value (as the file's encoding can carry it), and every other key of
// the file still reads as before, whatever encoding the file is written in.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/core/status.h"
#include "platform/core/text.h"
#include "platform/os/ini.h"

namespace {

using pavrix_fuzz::Fail;
using pavrix_fuzz::Hex;

std::string ReadAll(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string Trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

// What a name looks up: the key as the engine compares it.
std::string Folded(std::string_view name) { return platform::UpperText(Trim(name)); }

// Every (section, key) the reads find, with the value the first match gives.
std::map<std::pair<std::string, std::string>, std::optional<std::string>> AllValues(
    const std::string& path) {
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> out;
  for (const std::string& section : platform::IniSectionNames(path)) {
    for (const std::string& key : platform::IniKeyNames(path, section)) {
      const auto id = std::make_pair(Folded(section), Folded(key));
      if (out.count(id) != 0) continue;
      out[id] = platform::IniFind(path, section, key);
      if (!out[id]) Fail("a listed key does not read", section + " / " + key);
    }
  }
  return out;
}

bool Utf8File(const std::string& bytes) {
  return bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 || platform::LooksLikeUtf8Text(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Names are 8-bit text, as every name the programs use; values may be any text.
  const std::string section = platform::Cp1252ToUtf8(in.ConsumeRandomLengthString(64));
  const std::string key = platform::Cp1252ToUtf8(in.ConsumeRandomLengthString(64));
  const std::string value = pavrix_fuzz::AsUtf8(in.ConsumeRandomLengthString(300));
  const bool exists = in.ConsumeIntegralInRange(0, 7) != 0;
  const std::string content = in.ConsumeRemainingBytesAsString();

  const std::string folder = pavrix_fuzz::FreshFolder("ini");
  const std::string path = folder + "/Teste.ini";
  if (exists) pavrix_fuzz::WriteFile(path, content);

  const auto before = AllValues(path);
  (void)platform::IniReadString(path, section, key, "padrão", 5);
  const platform::Status st = platform::IniWriteString(path, section, key, value);
  const std::string after_bytes = ReadAll(path);
  if (!st.ok()) {
    if (st.code() != platform::kErrorInvalidParameter) Fail("write failed", st.message());
    if (exists ? after_bytes != content : !after_bytes.empty()) {
      Fail("a refused write changed the file", Hex(after_bytes));
    }
    return 0;
  }

  // The value as the file's encoding carries it: Windows-1252 turns what it lacks into "?".
  const std::string expected = Utf8File(after_bytes)
                                   ? Trim(value)
                                   : platform::Cp1252ToUtf8(platform::Utf8ToCp1252(Trim(value)));
  const std::string written_as = "[" + Hex(section) + "] " + Hex(key) + " = " + Hex(value);
  const std::optional<std::string> back = platform::IniFind(path, section, key);
  if (!back) Fail("a written key does not read back: " + written_as, Hex(after_bytes));
  if (*back != expected) Fail("read back " + Hex(*back) + " for " + written_as, Hex(after_bytes));

  const auto after = AllValues(path);
  const auto written = std::make_pair(Folded(section), Folded(key));
  for (const auto& [id, old_value] : before) {
    if (id == written) continue;
    const auto it = after.find(id);
    if (it == after.end() || it->second != old_value) {
      Fail("another key changed: [" + id.first + "] " + id.second, Hex(after_bytes));
    }
  }
  return 0;
}
