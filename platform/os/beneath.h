// Files and folders beneath a configured folder, for a process (root, most often) that acts in
// folders other accounts can write: a data folder, a log folder, a server's folder, a folder of
// new files, a state folder.
//
// The configured folder is resolved once, as given (the administrator may make it a link), and
// held as a descriptor. Everything under it is reached from that descriptor one component at a
// time, never by a name that the kernel resolves again at each call, so a link swapped in between
// a check and the act reaches nothing outside it. The rules:
// - ".." and absolute names are refused; "a/b" and "a\b" both separate components (the family's
//   stored paths), unless the folder is told its names are literal (set_literal_names).
// - A link on the way (or at the name) is followed only when it is owned by root or the running
//   account and stands in a folder no other account can write (the kernel's protected_symlinks
//   rule, applied whatever the kernel's own setting). Any other is refused, naming it.
// - A file must be a regular file; a FIFO, a device, a socket or a folder at its name is refused
//   without blocking. Where its bytes are written in place or carried out of a folder another
//   account can write (an append, the file a replacement keeps the owner of, a read of trusted
//   bytes), it must be owned by root, the running account or the owner of the configured folder,
//   and have one link unless it is the folder owner's or the running account's (a second name of
//   root's or a third account's file is a plant). A read that takes anyone's file (an ini) takes
//   any number of names.
// - Reads are bounded; moves (renameat2, RENAME_NOREPLACE) and deletions (unlinkat) act on names
//   beneath the descriptors of the folders that were checked, whoever owns the file and however
//   many names it has.
// - Who may write a folder: an owner other than root and the running account, the group or
//   other write bits (a group other than root's), or an entry of its access ACL that lets an
//   account other than root and the running one, or a group other than root's, write.
// Every refusal is kErrorAccessDenied (5) with a message naming the path and why; a name that is
// not there is kErrorFileNotFound (2) or kErrorPathNotFound (3). Calls go through the system-call
// table. A CheckedFolder may be used from any thread while no one moves or reopens it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/status.h"
#include "platform/os/descriptor.h"

namespace platform {

// Bounds of the reads of small files: an ini, a link file, a record or a status report.
inline constexpr std::size_t kIniReadBound = 16u << 20;
inline constexpr std::size_t kSmallFileReadBound = 1u << 20;

// Whose regular file a read takes in a folder another account can write.
enum class ReadOwner {
  kTrusted,  // root, the running account or the owner of the configured folder
  kAny,      // anyone's, however many names: a text its owner could fill as it likes anyway (an
             // ini), or a file opened only to be locked before its name is moved or removed
};

// One entry of a folder listing; links and special files are listed as what they are.
struct BeneathEntry {
  enum class Kind { kFile, kFolder, kLink, kOther };
  std::string name;
  Kind kind = Kind::kOther;
};

class CheckedFolder {
 public:
  CheckedFolder() = default;
  CheckedFolder(CheckedFolder&&) noexcept = default;
  CheckedFolder& operator=(CheckedFolder&&) noexcept = default;

  // Opens the configured folder `path` as given (links in it followed). With create, a missing
  // folder (and missing folders above it) is made first.
  [[nodiscard]] static Status Open(const std::string& path, CheckedFolder* out, bool create = false,
                                   mode_t mode = 0777);

  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The folder's path for messages and for callers that must hand a name on (a child process).
  const std::string& path() const { return path_; }
  // The owner of the configured folder this one lies in.
  uid_t base_owner() const { return base_owner_; }
  // True when an account other than root and the running one may write in this folder.
  bool open_to_others() const { return open_to_others_; }
  // False once the folder itself has been removed (a descriptor held across days outlives it).
  bool StillThere() const;
  // For a folder opened by Open: true while its path, resolved as Open resolves it, still names
  // this folder (the same device and inode); false once it has been renamed, replaced or removed.
  bool StillNamed() const;
  // True while `rel` beneath this folder, reached under the rules (nothing made), is `inner`.
  bool Names(std::string_view rel, const CheckedFolder& inner) const;
  // Names given to this folder are Linux names: "\" is part of a name, not a separator. For
  // names listed from the folder and the last part of a Linux path; OpenFolder passes it on.
  void set_literal_names(bool literal) { literal_names_ = literal; }
  // The path of `rel` under this folder, for messages.
  std::string PathOf(std::string_view rel) const;

  // The folder `rel` under this one ("" is this one), checked component by component; with
  // create, each missing component is made (mkdirat) with `mode`, then opened.
  [[nodiscard]] Status OpenFolder(std::string_view rel, CheckedFolder* out, bool create = false,
                                  mode_t mode = 0777) const;

  // The regular file `rel`, open for reading (O_NONBLOCK cleared again).
  [[nodiscard]] Status OpenForRead(std::string_view rel, Descriptor* out, struct stat* st = nullptr,
                                   ReadOwner owner = ReadOwner::kTrusted) const;
  // The whole of `rel`, refused past `bound` bytes (the file is never read past bound + 1).
  [[nodiscard]] Status ReadFile(std::string_view rel, std::size_t bound, std::string* out,
                                ReadOwner owner = ReadOwner::kTrusted) const;
  // The regular file `rel`, open for appending; created with `mode` (O_EXCL) when missing.
  [[nodiscard]] Status OpenForAppend(std::string_view rel, mode_t mode, Descriptor* out) const;
  // Writes `data` at the end of `rel`, whole or not at all (see AppendToFile in file_io.h).
  [[nodiscard]] Status Append(std::string_view rel, std::string_view data, mode_t mode) const;
  // A new file `rel` that did not exist (kErrorFileExists when it does), open for writing.
  [[nodiscard]] Status CreateFile(std::string_view rel, mode_t mode, Descriptor* out) const;
  // Replaces the contents of `rel` (a new file under a temporary name, renamed over it), keeping
  // the mode and owner of the file it replaces; a new one gets new_mode. The file is flushed,
  // and its folder too unless flush_folder is false (a later write in the same folder does it).
  [[nodiscard]] Status ReplaceFile(std::string_view rel, std::string_view bytes,
                                   mode_t new_mode = 0666, bool flush_folder = true) const;

  // A new file of this folder under the layer's temporary name for `leaf` (*temp), open for
  // reading and writing and locked, so that a clean-up of what killed writers left passes it by.
  [[nodiscard]] Status CreateTemp(const std::string& leaf, mode_t mode, std::string* temp,
                                  Descriptor* fd) const;
  // Removes the name `rel` (a file or a link; the link's target is untouched).
  [[nodiscard]] Status DeleteFile(std::string_view rel) const;
  // Removes the empty folder `rel`.
  [[nodiscard]] Status RemoveFolder(std::string_view rel) const;
  // Gives the entry `from` of this folder the name `to` of the folder `to_folder` (this one or
  // another), never replacing (kErrorAlreadyExists). Across file systems a regular file is copied
  // as MoveByCopy (files.h) copies it.
  [[nodiscard]] Status Move(std::string_view from, const CheckedFolder& to_folder,
                            std::string_view to) const;

  // lstat of `rel`, the folders on the way checked: the entry itself, a link not followed.
  [[nodiscard]] Status Stat(std::string_view rel, struct stat* out) const;
  bool FileExists(std::string_view rel) const;    // a regular file there (not a link)
  bool FolderExists(std::string_view rel) const;  // a folder reachable under the rules
  bool EntryExists(std::string_view rel) const;   // anything with the name
  // fsync of this folder, so that the names made, moved or removed in it stay after a power cut.
  [[nodiscard]] Status Sync() const;
  // True when `inner` is this folder or lies beneath it (its ".." followed up to this one).
  bool Contains(const CheckedFolder& inner) const;
  // The entries of the folder `rel`, without "." and "..".
  [[nodiscard]] Status List(std::string_view rel, std::vector<BeneathEntry>* out) const;

 private:
  // The folder that holds the last component of rel, and that component.
  Status Parent(std::string_view rel, bool create, mode_t mode, CheckedFolder* parent,
                std::string* leaf) const;
  // Opens the leaf `name` of this folder as a regular file under the rules.
  Status OpenLeaf(const std::string& name, int flags, mode_t mode, Descriptor* out, struct stat* st,
                  ReadOwner owner = ReadOwner::kTrusted) const;
  // One component under this folder, as a folder.
  Status Step(const std::string& name, bool create, mode_t mode, CheckedFolder* out) const;
  CheckedFolder Dup() const;

  Descriptor fd_;
  std::string path_;
  uid_t base_owner_ = 0;
  bool open_to_others_ = false;
  bool literal_names_ = false;
};

// The one configured folder that holds `path` and the rest of it: for callers that are handed a
// full path of a file in a folder another account can write (a server's ini, a dated log). The
// folder of the path is opened as given; the leaf follows the rules above.
[[nodiscard]] Status ReadFileNoFollow(const std::string& path, std::size_t bound, std::string* out,
                                      ReadOwner owner = ReadOwner::kTrusted);
[[nodiscard]] Status OpenForReadNoFollow(const std::string& path, Descriptor* out);

// True when the folder `fd` (O_PATH or not), of status `folder`, may be written by an account
// other than root and `self`: its owner, its mode bits or its access ACL. A folder whose ACL cannot
// be read is taken as open.
bool OpenToOthers(int fd, const struct stat& folder, uid_t self);
// True when the mode bits of `folder` alone let other accounts write: others, or a group other
// than root's.
bool ModeLetsOthersWrite(const struct stat& folder);
// True when the access ACL `acl` (the bytes of system.posix_acl_access, "" for none) of a folder of
// the group `owning_group` lets an account other than root and `self`, or a group other than
// root's, write (its named entries and the owning group's, after the mask). Bytes that are not an
// ACL count as open.
bool AclLetsOthersWrite(std::string_view acl, gid_t owning_group, uid_t self);

}  // namespace platform
