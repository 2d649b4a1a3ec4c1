// The private-profile (ini) engine: the one implementation every program reads and writes ini
// files through.
//
// Reads: section and key names match without regard to case, the first match wins, values are
// trimmed of blanks, lines starting with ";" are comments, other lines are kept and ignored.
// Writes: update in place or append (the section too when missing), keep every other line, create
// a missing file but not its folder, atomic (temporary file, fsync, rename) under the writers' lock
// (waited for a bounded time), keeping the file's mode and owner. Encoding: a file
// with a UTF-8 byte-order mark or non-ASCII UTF-8 text is kept UTF-8; anything else is Windows-1252
// (new files too). Lines are written with CR LF; CR LF and LF are read.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/status.h"

namespace platform {

// The value of the first matching key (UTF-8, trimmed), or nullopt when the file, the section or
// the key is missing. A value present but empty gives "".
std::optional<std::string> IniFind(const std::string& path, std::string_view section,
                                   std::string_view key);
// The private-profile read: the value cut to max_chars characters, def when the key is missing.
std::string IniReadString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view def, std::size_t max_chars = 0 /* no limit */);
Status IniWriteString(const std::string& path, std::string_view section, std::string_view key,
                      std::string_view value);
// One key of IniWriteStrings.
struct IniKeyValue {
  std::string_view section, key, value;
};
// How far a write is flushed before it returns. Either way a reader, a crash or a power cut
// finds the old contents or the new ones, never a damaged file.
enum class IniFlush {
  kDurable,  // the new contents survive a power cut once the call returns
  kAtomic,   // a power cut soon after may give back the previous contents (one flush fewer)
};
// The keys in one atomic rewrite: the file ends with the bytes that IniWriteString of each key in
// turn gives, and a reader or a crash sees all of them or none. Nothing is written when one
// name or value is refused.
Status IniWriteStrings(const std::string& path, const std::vector<IniKeyValue>& keys,
                       IniFlush flush = IniFlush::kDurable);
Status IniDeleteKey(const std::string& path, std::string_view section, std::string_view key);
Status IniDeleteSection(const std::string& path, std::string_view section);
// Ok when the file can be read, or does not exist (its keys then take their defaults); otherwise
// the failure, naming the file and the reason ("read <path>: Permission denied").
[[nodiscard]] Status IniCheckReadable(const std::string& path);
// Names in file order; empty when the file or section is missing.
std::vector<std::string> IniSectionNames(const std::string& path);
std::vector<std::string> IniKeyNames(const std::string& path, std::string_view section);

class CheckedFolder;
// IniFind and IniWriteStrings on the ini file `rel` under a checked folder (see beneath.h), for
// the ini files of a folder another account can write: read to `bound` bytes (refused past it),
// no link of another account followed, no FIFO waited on. A missing file reads as empty (*out
// nullopt) and is created. No writers' lock: meant for files that one program writes while it
// holds its own run's lock.
[[nodiscard]] Status IniFindAt(const CheckedFolder& folder, std::string_view rel,
                               std::string_view section, std::string_view key, std::size_t bound,
                               std::optional<std::string>* out);
[[nodiscard]] Status IniWriteStringsAt(const CheckedFolder& folder, std::string_view rel,
                                       const std::vector<IniKeyValue>& keys, std::size_t bound,
                                       IniFlush flush = IniFlush::kDurable);

// The writers' lock of an ini file is two files beside it, taken in this order: the writer
// account's own ".<file name>.<uid>.lock", then the shared ".<file name>.lock" when it can be had.
// Each is a file of mode 0600 of the writer's user, there only while a write holds it, so that no
// account that may merely read the folder or the file can hold writes up. Anything else at the
// shared name (a link, a FIFO, a file that others may open, another account's file) is a foreign
// lock: never followed, opened nor waited for, removed by root or its owner once nobody holds it,
// and otherwise written past under the account's own lock, so that writers of one account exclude
// each other however a foreign lock there comes and goes. Another account's file at the account's
// own name is removed by whoever may, held or not. Nothing left or held there fails or holds up
// a write. Writers in one process also wait for each other.
//
// A symbolic link at the ini's own name is followed when root or the writer owns it; a write
// through another account's link is refused, naming the link.
//
// How long a write waits for another writer of its account (10 s unless changed); past it the
// write is not made and fails (kErrorLockViolation, naming the lock).
void SetIniFolderLockWait(std::chrono::milliseconds wait);

// The file named `name` in `folder` found without regard to case; when none exists, folder/name
// as given. `folder` may or may not end in "/".
std::string ResolveFixedName(const std::string& folder, std::string_view name);

}  // namespace platform
