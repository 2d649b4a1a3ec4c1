// The table of registered window message names: one name a line in
// $PAVRIX_PLATFORM_DIR/windows/messages, the number of line i (from 0) being 0xC000 + i. Read and
// extended under a lock, so every process gets the same number for a name.
#include <sys/stat.h>

#include <sstream>
#include <vector>

#include "platform/core/text.h"
#include "platform/os/paths.h"
#include "platform/service/state_files.h"
#include "platform/service/window_messages.h"

namespace platform {
namespace {

constexpr std::uint32_t kFirstMessage = 0xC000;
constexpr std::uint32_t kLastMessage = 0xFFFF;

bool IsRegistrableName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::uint32_t RegisterWindowMessage(const std::string& name) {
  if (!IsRegistrableName(name)) return 0;
  // A process registers a message to post it: make sure its posts can leave the process.
  (void)InstallWindowEndpoints();
  const std::string folder = PlatformDir() + "/windows";
  if (!service_internal::EnsureStateFolder(folder).ok()) return 0;
  const std::string table = folder + "/messages";
  service_internal::FileLock lock;
  if (!lock.Acquire(table + ".lock").ok()) return 0;

  std::string text;
  Status read = service_internal::ReadWholeFile(table, &text);
  if (!read.ok() && read.code() != kErrorFileNotFound) return 0;
  std::vector<std::string> names;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (EqualsNoCase(names[i], name)) return kFirstMessage + static_cast<std::uint32_t>(i);
  }
  if (kFirstMessage + names.size() > kLastMessage) return 0;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += name + '\n';
  if (!service_internal::ReplaceFile(table, text, 0600).ok()) return 0;
  return kFirstMessage + static_cast<std::uint32_t>(names.size());
}

}  // namespace platform
