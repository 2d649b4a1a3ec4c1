// The table of registered window message names: one name a line in
// $PAVRIX_PLATFORM_DIR/windows/messages, the number of line i (from 0) being 0xC000 + i. Read and
// extended under a lock, so every process gets the same number for a name.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "platform/core/text.h"
#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "platform/service/state_files.h"
#include "platform/service/window_messages.h"

namespace platform {
namespace {

constexpr std::uint32_t kFirstMessage = 0xC000;
constexpr std::uint32_t kLastMessage = 0xFFFF;

// Why the last registration of this thread returned 0.
thread_local std::string t_error;

bool IsRegistrableName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string ThisAccount() {
  const uid_t uid = ::geteuid();
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

// A 0 whose reason WindowMessageError gives; errno stays what the failed call left.
std::uint32_t Failed(std::string why) {
  const int err = errno;
  t_error = std::move(why);
  errno = err;
  return 0;
}

// The table's folder could not be used: by whom, which folder, and the system's error.
std::uint32_t FolderFailed(const std::string& folder, const Status& failed) {
  const int err = errno;
  std::string why = "the account \"" + ThisAccount() + "\" cannot use the folder " + folder +
                    " (the window messages between processes): " + failed.message();
  errno = err;
  return Failed(std::move(why));
}

}  // namespace

std::string WindowMessageError() { return t_error; }

std::uint32_t RegisterWindowMessage(const std::string& name) {
  t_error.clear();
  if (!IsRegistrableName(name)) return Failed("an empty name or one with a control character");
  // A process registers a message to post it: make sure its posts can leave the process.
  (void)InstallWindowEndpoints();
  const std::string folder = PlatformDir() + "/windows";
  if (Status s = service_internal::EnsureStateFolder(folder); !s.ok())
    return FolderFailed(folder, s);
  const std::string table = folder + "/messages";
  service_internal::FileLock lock;
  if (Status s = lock.Acquire(table + ".lock"); !s.ok()) return FolderFailed(folder, s);

  std::string text;
  Status read = service_internal::ReadWholeFile(table, &text);
  if (!read.ok() && read.code() != kErrorFileNotFound) return FolderFailed(folder, read);
  std::vector<std::string> names;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (EqualsNoCase(names[i], name)) return kFirstMessage + static_cast<std::uint32_t>(i);
  }
  if (kFirstMessage + names.size() > kLastMessage) return Failed("the table " + table + " is full");
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += name + '\n';
  // No secret: a table handed over to an account keeps its owner and mode when another
  // account (root too) adds a name, or that account is kept out from then on.
  if (Status s = ReplaceFileContents(table, text, {.new_mode = 0600}); !s.ok())
    return FolderFailed(folder, s);
  return kFirstMessage + static_cast<std::uint32_t>(names.size());
}

}  // namespace platform
