// Sections: names and rules; walking (Open, Step, Parent, OpenFolder); files (OpenLeaf and the
// reads and writes on it); names (delete, move, stat, list); path-level helpers.
#include "platform/os/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/crash_point.h"
#include "platform/os/file_io.h"
#include "platform/os/files.h"
#include "platform/os/os_util.h"
#include "platform/os/paths.h"
#include "platform/os/sys_calls.h"
#include "platform/os/system_error.h"

namespace platform {
namespace {

// O_PATH gives a handle that serves only as the base of *at calls and for fstat, never for
// reading. O_DIRECTORY fails the open unless the name is a folder.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// O_NONBLOCK keeps an open that meets a FIFO from waiting for its other end if the name changes
// type between OpenLeaf's look and its open; O_NOCTTY keeps a terminal from becoming the
// controlling one.
constexpr int kLeafFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Repeats the call while it fails with EINTR; any other result is returned with errno as the call
// left it.
template <typename F>
auto Retry(F f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

Status Refused(const std::string& path, const std::string& why) {
  return Status(kErrorAccessDenied, path + ": " + why);
}

// The components of rel: "\" and "/" both separate; "" and "." are skipped. False (with *why) for
// an absolute name or a "..".
bool SplitRelative(std::string_view rel, std::vector<std::string>* parts, std::string* why,
                   bool literal = false) {
  // Unless literal, a backslash separates as '/' does: "a\b/./c//d" gives a, b, c, d, while with
  // literal names it gives a\b, c, d. Any "..", even one that would stay inside as in "a/../b",
  // refuses the whole name.
  parts->clear();
  if (!rel.empty() && (rel.front() == '/' || (!literal && rel.front() == '\\'))) {
    *why = "an absolute name where a name under the folder is expected";
    return false;
  }
  std::string part;
  auto flush = [&]() -> bool {
    if (part == "..") {
      *why = "\"..\" leads out of the folder";
      return false;
    }
    if (!part.empty() && part != ".") parts->push_back(part);
    part.clear();
    return true;
  };
  for (char c : rel) {
    if (c == '/' || (!literal && c == '\\')) {
      if (!flush()) return false;
    } else {
      part += c;
    }
  }
  return flush();
}

// Root and the effective account are the owners whose links Step and OpenLeaf follow and whose
// files OpenLeaf reads in a folder open to others.
bool IsTrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

// "" and "x" give "x", "/" and "x" give "/x", and "a" and "x" give "a/x".
std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

namespace {

// The folder's access ACL as the kernel hands it; "" when it has none. False when it cannot be
// read. A descriptor opened with O_PATH has no attributes of its own: its /proc name has.
bool ReadAccessAcl(int fd, std::string* out) {
  constexpr const char* kName = "system.posix_acl_access";
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  Descriptor readable;
  // The /proc name of the O_PATH descriptor is tried first. Only when that name is missing is the
  // folder opened for reading, once; that descriptor is kept, so later calls go straight to
  // fgetxattr.
  auto get = [&](void* value, std::size_t size) -> ssize_t {
    if (readable.valid()) return Sys().fgetxattr(readable.get(), kName, value, size);
    const ssize_t n = Sys().getxattr(proc.c_str(), kName, value, size);
    if (n >= 0 || errno != ENOENT) return n;
    // No /proc here: the folder itself, where it may be read.
    readable.reset(Retry(
        [&] { return Sys().openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY, 0); }));
    if (!readable.valid()) return -1;
    return Sys().fgetxattr(readable.get(), kName, value, size);
  };
  // The size is asked for first, then the ACL is read into that much room. An ACL that grew in
  // between fails the read with ERANGE and the size is asked again, at most four times in all.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) {
      out->clear();
      // No ACL (ENODATA) or no support for one is read as an empty ACL, which leaves the decision
      // to the mode bits. Any other failure is unreadable, and OpenToOthers takes that as open.
      return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
    }
    out->assign(static_cast<std::size_t>(size), '\0');
    const ssize_t n = get(out->data(), out->size());
    if (n >= 0) {
      out->resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) break;  // grown meanwhile: ask again
  }
  out->clear();
  return false;
}

}  // namespace

// Only named-user, named-group and owning-group entries are weighed; the owner and other entries
// are left to the mode bits. Example: entries user 1000 rwx and mask r-x, with self 500: the mask
// leaves r-x, there is no write, and the result is false.
bool AclLetsOthersWrite(std::string_view acl, gid_t owning_group, uid_t self) {
  if (acl.empty()) return false;
  // A version 2 header, then entries of a 16-bit tag, 16-bit permissions and a 32-bit id, in
  // little-endian order (the kernel's layout of the attribute).
  constexpr std::size_t kHeader = 4, kEntry = 8;
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(acl[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(acl[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  // What cannot be read is taken as open: nobody can say who may write.
  if (acl.size() < kHeader || (acl.size() - kHeader) % kEntry != 0 || u32(0) != 2) return true;
  constexpr unsigned kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kWrite = 2;
  // The mask starts as rwx, so without a mask entry each entry's own bits count. The first pass
  // finds the mask wherever it sits, so it also limits entries that come before it.
  unsigned mask = 7;
  for (std::size_t at = kHeader; at < acl.size(); at += kEntry)
    if (u16(at) == kMask) mask = u16(at + 2);
  for (std::size_t at = kHeader; at < acl.size(); at += kEntry) {
    const unsigned tag = u16(at), perm = u16(at + 2) & mask, id = u32(at + 4);
    if ((perm & kWrite) == 0) continue;
    // Write through a named user counts unless that user is root or self, through a named group
    // unless the group is gid 0, and through the owning group unless the folder's group is gid 0.
    if (tag == kUser && id != 0 && id != self) return true;
    if (tag == kGroup && id != 0) return true;
    if (tag == kGroupObj && owning_group != 0) return true;
  }
  return false;
}

// Mode 0775 with group 100 is open, while 0775 with group 0, or 0755 with any group, is not; 0777
// is open whatever the group.
bool ModeLetsOthersWrite(const struct stat& folder) {
  return (folder.st_mode & S_IWOTH) != 0 || ((folder.st_mode & S_IWGRP) != 0 && folder.st_gid != 0);
}

// Open means another account may change the names in the folder: an owner other than root or self,
// write allowed by the mode, an unreadable ACL, or write granted by the ACL. The result becomes
// open_to_others_, which stops links from being followed and turns on the owner checks for files.
bool OpenToOthers(int fd, const struct stat& folder, uid_t self) {
  if (folder.st_uid != 0 && folder.st_uid != self) return true;
  if (ModeLetsOthersWrite(folder)) return true;
  std::string acl;
  if (!ReadAccessAcl(fd, &acl)) return true;
  return AclLetsOthersWrite(acl, folder.st_gid, self);
}

// A rel that SplitRelative refuses is appended as given, so messages still show what was asked.
// Otherwise "." and empty parts vanish: "a/./b" on /srv gives /srv/a/b.
std::string CheckedFolder::PathOf(std::string_view rel) const {
  std::string out = path_;
  std::vector<std::string> parts;
  std::string why;
  if (!SplitRelative(rel, &parts, &why, literal_names_)) return Join(out, std::string(rel));
  for (const std::string& p : parts) out = Join(out, p);
  return out;
}

// A removed folder keeps its descriptor, and fstat still succeeds on it, but its link count drops
// to zero, so this turns false.
bool CheckedFolder::StillThere() const {
  struct stat st {};
  return is_open() && Sys().fstat(fd_.get(), &st) == 0 && st.st_nlink > 0;
}

// stat follows links on the path text, so this turns false once the folder is renamed, removed or
// replaced at that path.
bool CheckedFolder::StillNamed() const {
  struct stat held {};
  struct stat named {};
  return is_open() && Sys().fstat(fd_.get(), &held) == 0 &&
         Sys().stat(path_.c_str(), &named) == 0 && SameInode(held, named);
}

// rel is walked under OpenFolder's rules; a walk those rules refuse counts as a mismatch.
bool CheckedFolder::Names(std::string_view rel, const CheckedFolder& inner) const {
  CheckedFolder at;
  struct stat held {};
  struct stat named {};
  return inner.is_open() && OpenFolder(rel, &at).ok() && Sys().fstat(at.fd(), &named) == 0 &&
         Sys().fstat(inner.fd(), &held) == 0 && SameInode(held, named);
}

// "." is reopened from the held descriptor, so the copy has a descriptor of its own. If that open
// fails the copy is not open, and OpenFolder turns that into an error taken from errno.
CheckedFolder CheckedFolder::Dup() const {
  CheckedFolder copy;
  copy.fd_.reset(Retry([&] { return Sys().openat(fd_.get(), ".", kFolderFlags, 0); }));
  copy.path_ = path_;
  copy.base_owner_ = base_owner_;
  copy.open_to_others_ = open_to_others_;
  copy.literal_names_ = literal_names_;
  return copy;
}

// ---- walking

Status CheckedFolder::Open(const std::string& path, CheckedFolder* out, bool create, mode_t mode) {
  *out = CheckedFolder();
  if (path.empty()) return Status(kErrorPathNotFound, "open folder: no folder named");
  // Folders above the configured one are the administrator's: made as named.
  if (create) {
    if (Status made = CreateFolders(path, mode); !made.ok()) return made;
  }
  // The top folder is opened by its full path with links followed, and the checks start below it.
  // Its owner becomes base_owner_ for everything walked from it.
  Descriptor fd(Retry([&] { return Sys().open(path.c_str(), kFolderFlags, 0); }));
  if (!fd.valid()) return PathError("open folder", path, errno);
  struct stat st {};
  if (Sys().fstat(fd.get(), &st) != 0) return PathError("open folder", path, errno);
  out->fd_ = std::move(fd);
  out->path_ = path;
  out->base_owner_ = st.st_uid;
  out->open_to_others_ = OpenToOthers(out->fd_.get(), st, geteuid());
  return Status::Ok();
}

// The name is opened with O_NOFOLLOW first. A link makes that open fail, with ELOOP or with
// ENOTDIR because O_DIRECTORY meets the link itself. The link is then followed only in a folder
// others cannot write and only when root or self owns it, wherever its target lies.
Status CheckedFolder::Step(const std::string& name, bool create, mode_t mode,
                           CheckedFolder* out) const {
  const std::string where = Join(path_, name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Descriptor fd(
        Retry([&] { return Sys().openat(fd_.get(), name.c_str(), kFolderFlags | O_NOFOLLOW, 0); }));
    if (!fd.valid()) {
      const int err = errno;
      struct stat lst {};
      if ((err == ELOOP || err == ENOTDIR) &&
          Sys().fstatat(fd_.get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(lst.st_mode)) {
        if (open_to_others_)
          return Refused(where, "a link in a folder another account can write is not followed");
        if (!IsTrustedOwner(lst.st_uid))
          return Refused(where, "a link of another account (uid " + std::to_string(lst.st_uid) +
                                    ") is not followed");
        fd.reset(Retry([&] { return Sys().openat(fd_.get(), name.c_str(), kFolderFlags, 0); }));
        if (!fd.valid()) return PathError("open folder", where, errno);
      } else if (err == ENOENT && create && attempt == 0) {
        // A missing folder is made here and the loop opens it again through the same checks.
        // EEXIST is accepted because another process may have made it meanwhile. Only the first
        // attempt creates.
        CrashPoint("mkdir", where);
        if (Sys().mkdirat(fd_.get(), name.c_str(), mode) != 0 && errno != EEXIST)
          return PathError("create folder", where, errno);
        continue;
      } else if (err == ENOTDIR) {
        // ENOTDIR with no link at the name means the name is not a folder.
        return Status(kErrorPathNotFound, "open folder " + where + ": not a folder");
      } else {
        return PathError("open folder", where, err);
      }
    }
    struct stat st {};
    if (Sys().fstat(fd.get(), &st) != 0) return PathError("open folder", where, errno);
    out->fd_ = std::move(fd);
    out->path_ = where;
    // base_owner_ passes down from the top folder unchanged, while open_to_others_ is worked out
    // again at each level from that folder's own owner, mode and ACL.
    out->base_owner_ = base_owner_;
    out->open_to_others_ = OpenToOthers(out->fd_.get(), st, geteuid());
    out->literal_names_ = literal_names_;
    return Status::Ok();
  }
  return PathError("open folder", where, ENOENT);
}

// For "a/b/c", one openat2 confines the lookup below this folder and stops at any link. If that
// open fails for any reason (a link on the way, a missing part, a kernel without openat2), the
// walk repeats it one Step at a time, so links are judged by Step's rules and missing parts are
// made. A single part goes straight to Step, and no parts gives a copy of this folder.
Status CheckedFolder::OpenFolder(std::string_view rel, CheckedFolder* out, bool create,
                                 mode_t mode) const {
  std::vector<std::string> parts;
  std::string why;
  if (!SplitRelative(rel, &parts, &why, literal_names_)) return Refused(PathOf(rel), why);
  if (!is_open()) return Status(kErrorInvalidHandle, "open folder " + PathOf(rel) + ": not open");
  if (parts.empty()) {
    *out = Dup();
    return out->is_open() ? Status::Ok() : PathError("open folder", path_, errno);
  }
  // One call where the kernel can refuse every link on the way itself; the walk below decides
  // on links one by one (and makes what is missing).
  if (parts.size() > 1) {
    std::string joined;
    for (const std::string& p : parts) joined += (joined.empty() ? "" : "/") + p;
    Descriptor fd(Retry([&] {
      return Sys().openat2(fd_.get(), joined.c_str(), kFolderFlags, 0,
                           RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    }));
    struct stat st {};
    if (fd.valid() && Sys().fstat(fd.get(), &st) == 0) {
      out->fd_ = std::move(fd);
      out->path_ = PathOf(joined);
      out->base_owner_ = base_owner_;
      out->open_to_others_ = OpenToOthers(out->fd_.get(), st, geteuid());
      out->literal_names_ = literal_names_;
      return Status::Ok();
    }
  }
  // at owns the level reached so far and here points at it. Moving next into at closes the level
  // above once the one below is open, so at most two are held.
  CheckedFolder at;
  const CheckedFolder* here = this;
  for (const std::string& p : parts) {
    CheckedFolder next;
    Status s = here->Step(p, create, mode, &next);
    if (!s.ok()) return s;
    at = std::move(next);
    here = &at;
  }
  *out = std::move(at);
  return Status::Ok();
}

// "a/b/x" gives folder a/b and leaf x, and "x" gives a copy of this folder and x. "a/" gives leaf
// a, because empty parts vanish.
Status CheckedFolder::Parent(std::string_view rel, bool create, mode_t mode, CheckedFolder* parent,
                             std::string* leaf) const {
  std::vector<std::string> parts;
  std::string why;
  if (!SplitRelative(rel, &parts, &why, literal_names_)) return Refused(PathOf(rel), why);
  if (parts.empty()) return Status(kErrorInvalidName, PathOf(rel) + ": no file named");
  *leaf = parts.back();
  parts.pop_back();
  std::string folder;
  for (const std::string& p : parts) folder += (folder.empty() ? "" : "/") + p;
  return OpenFolder(folder, parent, create, mode);
}

// ---- files

Status CheckedFolder::OpenLeaf(const std::string& name, int flags, mode_t mode, Descriptor* out,
                               struct stat* st_out, ReadOwner owner) const {
  // O_CREAT, O_EXCL and O_TRUNC are taken out of the caller's flags, so a file is made only by the
  // exclusive create below and is never truncated. Each attempt looks at the name without
  // following it, opens it, and checks that the file opened is the one looked at. A change in
  // between starts over, at most eight times.
  const std::string where = Join(path_, name);
  const bool may_create = (flags & O_CREAT) != 0;
  flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat before {};
    if (Sys().fstatat(fd_.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !may_create) return PathError("open", where, errno);
      CrashPoint("create", where);
      Descriptor fd(Retry([&] {
        return Sys().openat(fd_.get(), name.c_str(),
                            flags | kLeafFlags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
      }));
      if (!fd.valid()) {
        if (errno == EEXIST) continue;  // made meanwhile: checked as any other
        return PathError("create", where, errno);
      }
      if (st_out != nullptr && Sys().fstat(fd.get(), st_out) != 0)
        return PathError("create", where, errno);
      *out = std::move(fd);
      return Status::Ok();
    }
    // O_NOFOLLOW stays on unless the name was a link that may be followed, so a name swapped to a
    // link after the look fails with ELOOP and is looked at again.
    int nofollow = O_NOFOLLOW;
    if (S_ISLNK(before.st_mode)) {
      if (open_to_others_)
        return Refused(where, "a link in a folder another account can write is not followed");
      if (!IsTrustedOwner(before.st_uid))
        return Refused(where, "a link of another account (uid " + std::to_string(before.st_uid) +
                                  ") is not followed");
      // This second stat follows the link, so before describes the target, and the type checks and
      // the SameInode comparison after the open use the target.
      if (Sys().fstatat(fd_.get(), name.c_str(), &before, 0) != 0)
        return PathError("open", where, errno);
      nofollow = 0;
    }
    // The type is checked before opening, so a FIFO or device is never opened; the fstat after the
    // open repeats the check for a name changed meanwhile.
    if (S_ISDIR(before.st_mode)) return Refused(where, "a folder, not a file");
    if (!S_ISREG(before.st_mode))
      return Refused(where, "not a regular file (a FIFO, device or socket)");
    Descriptor fd(Retry(
        [&] { return Sys().openat(fd_.get(), name.c_str(), flags | kLeafFlags | nofollow, 0); }));
    if (!fd.valid()) {
      if (errno == ENOENT || errno == ELOOP) continue;  // replaced since: look again
      return PathError("open", where, errno);
    }
    struct stat st {};
    if (Sys().fstat(fd.get(), &st) != 0) return PathError("open", where, errno);
    // Replaced between the look and the open (a writer's rename, or a swap): look again.
    if (!S_ISREG(st.st_mode) || !SameInode(st, before)) continue;
    // These checks apply only where another account can write the folder and the caller asked for
    // kTrusted. Example: a file of root's with two links is refused, while a file of the top
    // folder's owner with two links is read.
    if (open_to_others_ && owner == ReadOwner::kTrusted) {
      if (!IsTrustedOwner(st.st_uid) && st.st_uid != base_owner_)
        return Refused(where, "owned by another account (uid " + std::to_string(st.st_uid) +
                                  ") in a folder that account can write");
      // A second name of a file of root's is a plant; the folder owner's or the running
      // account's own file may have more (a snapshot made with hard links beside it).
      const bool own = st.st_uid != 0 && (st.st_uid == base_owner_ || st.st_uid == geteuid());
      if (st.st_nlink != 1 && !own)
        return Refused(where, "has " + std::to_string(st.st_nlink) +
                                  " links in a folder another account can write");
    }
    if (st_out != nullptr) *st_out = st;
    *out = std::move(fd);
    return Status::Ok();
  }
  return Refused(where, "replaced again and again while it was opened");
}

Status CheckedFolder::OpenForRead(std::string_view rel, Descriptor* out, struct stat* st,
                                  ReadOwner owner) const {
  CheckedFolder parent;
  std::string leaf;
  Status s = Parent(rel, false, 0, &parent, &leaf);
  if (!s.ok()) return s;
  return parent.OpenLeaf(leaf, O_RDONLY, 0, out, st, owner);
}

// The fstat size is checked first, but reading is still capped at bound + 1 bytes. A file that
// grew after the fstat is caught this way: with bound 10 and a file now 11 bytes long, the
// eleventh byte passes the bound and the result is cleared.
Status CheckedFolder::ReadFile(std::string_view rel, std::size_t bound, std::string* out,
                               ReadOwner owner) const {
  out->clear();
  Descriptor fd;
  struct stat st {};
  Status s = OpenForRead(rel, &fd, &st, owner);
  if (!s.ok()) return s;
  const std::string where = PathOf(rel);
  auto too_large = [&] {
    return Status(kErrorFileTooLarge,
                  where + ": larger than " + std::to_string(bound) + " bytes, not read");
  };
  if (static_cast<std::uint64_t>(st.st_size) > bound) return too_large();
  out->reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    // room is at least 1 while the size is within the bound, so a read of zero bytes can only mean
    // end of file.
    const std::size_t room = bound + 1 - out->size();
    const ssize_t n = ReadSome(fd.get(), buffer, room < sizeof buffer ? room : sizeof buffer);
    if (n < 0) return PathError("read", where, errno);
    if (n == 0) break;
    out->append(buffer, static_cast<std::size_t>(n));
    if (out->size() > bound) {
      out->clear();
      return too_large();
    }
  }
  return Status::Ok();
}

// Missing parent folders are not made; O_CREAT lets OpenLeaf create a missing leaf with mode, and
// an existing leaf must pass the link and type rules.
Status CheckedFolder::OpenForAppend(std::string_view rel, mode_t mode, Descriptor* out) const {
  CheckedFolder parent;
  std::string leaf;
  Status s = Parent(rel, false, 0, &parent, &leaf);
  if (!s.ok()) return s;
  return parent.OpenLeaf(leaf, O_WRONLY | O_APPEND | O_CREAT, mode, out, nullptr);
}

Status CheckedFolder::Append(std::string_view rel, std::string_view data, mode_t mode) const {
  Descriptor fd;
  Status s = OpenForAppend(rel, mode, &fd);
  if (!s.ok()) return s;
  int err = AppendToDescriptor(fd.get(), data);
  // A failed close is reported only when the write succeeded, so the write's error wins when both
  // fail.
  if (fd.reset() != 0 && err == 0) err = errno;
  return err == 0 ? Status::Ok() : PathError("append to", PathOf(rel), err);
}

// O_CREAT with O_EXCL fails on any existing name, a dangling link included, so an existing name
// gives kErrorFileExists and is never replaced.
Status CheckedFolder::CreateFile(std::string_view rel, mode_t mode, Descriptor* out) const {
  CheckedFolder parent;
  std::string leaf;
  Status s = Parent(rel, false, 0, &parent, &leaf);
  if (!s.ok()) return s;
  const std::string where = PathOf(rel);
  CrashPoint("create", where);
  out->reset(Retry([&] {
    return Sys().openat(parent.fd(), leaf.c_str(),
                        O_WRONLY | kLeafFlags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  }));
  if (!out->valid()) {
    if (errno == EEXIST) return Status(kErrorFileExists, "create " + where + ": already exists");
    return PathError("create", where, errno);
  }
  return Status::Ok();
}

Status CheckedFolder::CreateTemp(const std::string& leaf, mode_t mode, std::string* temp,
                                 Descriptor* fd) const {
  // Up to 100 names from TempNameFor are tried, each created exclusively. A clash (EEXIST) tries
  // another name, and any other error ends the search. The lock is tried without waiting and its
  // result is not checked.
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp = detail::TempNameFor(leaf);
    CrashPoint("create", Join(path_, *temp));
    fd->reset(Retry([&] {
      return Sys().openat(fd_.get(), temp->c_str(),
                          O_RDWR | kLeafFlags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    }));
    if (fd->valid()) {
      (void)LockFile(fd->get(), LOCK_EX | LOCK_NB);
      return Status::Ok();
    }
    if (errno != EEXIST) return PathError("create", Join(path_, *temp), errno);
  }
  return PathError("create", Join(path_, *temp), EEXIST);
}

// The bytes go to a new file beside the leaf, which is flushed and then renamed over the leaf, so
// readers of the name see the old bytes or the new ones in full. An existing leaf is first opened
// through OpenLeaf, so its link and type rules apply, and it supplies the mode, owner and group.
// new_mode is used only for a new file.
Status CheckedFolder::ReplaceFile(std::string_view rel, std::string_view bytes, mode_t new_mode,
                                  bool flush_folder) const {
  CheckedFolder parent;
  std::string leaf;
  Status s = Parent(rel, false, 0, &parent, &leaf);
  if (!s.ok()) return s;
  const std::string where = PathOf(rel);
  mode_t mode = new_mode;
  struct stat old_st {};
  bool replaces = false;
  {
    Descriptor old;
    s = parent.OpenLeaf(leaf, O_RDONLY, 0, &old, &old_st);
    if (s.ok()) {
      // 07777 keeps the permission, set-id and sticky bits and drops the file type bits.
      mode = old_st.st_mode & 07777;
      replaces = true;
    } else if (s.code() != kErrorFileNotFound) {
      return s;
    }
  }
  std::string temp;
  Descriptor fd;
  s = parent.CreateTemp(leaf, mode, &temp, &fd);
  if (!s.ok()) return s;
  auto fail = [&](const std::string& what, int err) {
    (void)Sys().unlinkat(parent.fd(), temp.c_str(), 0);
    return PathError(what, where, err);
  };
  // The creation mode went through the umask, and the file is the replacer's: the old file's
  // owner first (a change of owner clears the set-id bits that the mode then restores).
  if (replaces) {
    // An unprivileged replacer cannot give the file away (EPERM); the file then stays the
    // replacer's, and only the mode is copied.
    if (Sys().fchown(fd.get(), old_st.st_uid, old_st.st_gid) != 0 && errno != EPERM)
      return fail("change the owner of", errno);
    if (Sys().fchmod(fd.get(), mode) != 0) return fail("change the mode of", errno);
  }
  if (!WriteAll(fd.get(), bytes)) return fail("write", errno);
  if (SyncFile(fd.get()) != 0) return fail("flush", errno);
  CrashPoint("rename", where);
  // renameat2 with no flags replaces the leaf in one step; flushing the folder afterwards, when
  // asked, also makes the new name durable.
  if (Sys().renameat2(parent.fd(), temp.c_str(), parent.fd(), leaf.c_str(), 0) != 0)
    return fail("rename", errno);
  if (flush_folder) (void)parent.Sync();
  return Status::Ok();
}

// ---- names

Status CheckedFolder::DeleteFile(std::string_view rel) const {
  // The name is looked at without following it, so a link is removed as a link and its target
  // stays; folders are left to RemoveFolder.
  CheckedFolder parent;
  std::string leaf;
  Status s = Parent(rel, false, 0, &parent, &leaf);
  if (!s.ok()) return s;
  const std::string where = PathOf(rel);
  struct stat st {};
  if (Sys().fstatat(parent.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return PathError("delete", where, errno);
  if (S_ISDIR(st.st_mode)) return Status(kErrorAccessDenied, "delete " + where + ": a folder");
  CrashPoint("delete", where);
  if (Sys().unlinkat(parent.fd(), leaf.c_str(), 0) != 0) return PathError("delete", where, errno);
  return Status::Ok();
}

Status CheckedFolder::RemoveFolder(std::string_view rel) const {
  CheckedFolder parent;
  std::string leaf;
  Status s = Parent(rel, false, 0, &parent, &leaf);
  if (!s.ok()) return s;
  // AT_REMOVEDIR removes only an empty folder.
  if (Sys().unlinkat(parent.fd(), leaf.c_str(), AT_REMOVEDIR) != 0)
    return PathError("remove folder", PathOf(rel), errno);
  return Status::Ok();
}

Status CheckedFolder::Move(std::string_view from, const CheckedFolder& to_folder,
                           std::string_view to) const {
  CheckedFolder from_parent, to_parent;
  std::string from_leaf, to_leaf;
  // RENAME_NOREPLACE never overwrites. If the file system rejects the flag (EINVAL), a regular
  // file gets a hard link and then loses its old name. A move across devices (EXDEV) goes to
  // MoveByCopy.
  Status s = Parent(from, false, 0, &from_parent, &from_leaf);
  if (!s.ok()) return s;
  s = to_folder.Parent(to, false, 0, &to_parent, &to_leaf);
  if (!s.ok()) return s;
  const std::string where = PathOf(from) + " to " + to_folder.PathOf(to);
  CrashPoint("rename", to_folder.PathOf(to));
  if (Sys().renameat2(from_parent.fd(), from_leaf.c_str(), to_parent.fd(), to_leaf.c_str(),
                      RENAME_NOREPLACE) == 0)
    return Status::Ok();
  const int err = errno;
  if (err == EEXIST) return Status(kErrorAlreadyExists, "move " + where + ": the target exists");
  if (err == EINVAL) {
    // A file system without RENAME_NOREPLACE: a second name, then the first one removed, never
    // replaces either.
    struct stat st {};
    if (Sys().fstatat(from_parent.fd(), from_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) &&
        Sys().linkat(from_parent.fd(), from_leaf.c_str(), to_parent.fd(), to_leaf.c_str(), 0) ==
            0) {
      CrashPoint("delete", PathOf(from));
      (void)Sys().unlinkat(from_parent.fd(), from_leaf.c_str(), 0);
      return Status::Ok();
    }
    if (errno == EEXIST)
      return Status(kErrorAlreadyExists, "move " + where + ": the target exists");
    return PathError("move", PathOf(from), errno);
  }
  if (err != EXDEV) return PathError("move", PathOf(from), err);
  // A move acts on the name: whoever owns the file and however many names it has.
  return MoveByCopy(from_parent.fd(), from_leaf, PathOf(from), to_parent.fd(), to_leaf,
                    to_folder.PathOf(to));
}

// A link reports itself, not its target.
Status CheckedFolder::Stat(std::string_view rel, struct stat* out) const {
  CheckedFolder parent;
  std::string leaf;
  Status s = Parent(rel, false, 0, &parent, &leaf);
  if (!s.ok()) return s;
  if (Sys().fstatat(parent.fd(), leaf.c_str(), out, AT_SYMLINK_NOFOLLOW) != 0)
    return PathError("stat", PathOf(rel), errno);
  return Status::Ok();
}

// Without this early check, Parent would drop the trailing separator and "data/" would report a
// file named data.
bool CheckedFolder::FileExists(std::string_view rel) const {
  // A name that ends in a separator names a folder, never a file.
  if (!rel.empty() && (rel.back() == '/' || (rel.back() == '\\' && !literal_names_))) return false;
  struct stat st {};
  return Stat(rel, &st).ok() && S_ISREG(st.st_mode);
}

// A folder that can be reached only through a link that Step refuses counts as absent.
bool CheckedFolder::FolderExists(std::string_view rel) const {
  CheckedFolder f;
  return OpenFolder(rel, &f).ok();
}

bool CheckedFolder::EntryExists(std::string_view rel) const {
  struct stat st {};
  return Stat(rel, &st).ok();
}

// fsync on the O_PATH descriptor fails, so "." is reopened for reading and that descriptor is
// flushed.
Status CheckedFolder::Sync() const {
  Descriptor folder(
      Retry([&] { return Sys().openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); }));
  if (!folder.valid()) return PathError("flush", path_, errno);
  if (SyncFile(folder.get()) != 0) return PathError("flush", path_, errno);
  return Status::Ok();
}

// Climbs ".." from inner's folder and compares device and inode with this folder at each level. It
// stops with false at the file-system root, where ".." is the folder itself, or after 4096 levels.
bool CheckedFolder::Contains(const CheckedFolder& inner) const {
  struct stat top {
  }, at{};
  if (Sys().fstat(fd_.get(), &top) != 0 || Sys().fstat(inner.fd(), &at) != 0) return false;
  Descriptor up;
  int here = inner.fd();
  // Bounded: a folder tree deeper than this is not one a configured folder holds.
  for (int depth = 0; depth < 4096; ++depth) {
    if (at.st_dev == top.st_dev && at.st_ino == top.st_ino) return true;
    Descriptor parent(Retry([&] { return Sys().openat(here, "..", kFolderFlags, 0); }));
    struct stat pst {};
    if (!parent.valid() || Sys().fstat(parent.get(), &pst) != 0) return false;
    if (pst.st_dev == at.st_dev && pst.st_ino == at.st_ino) return false;  // the root reached
    up = std::move(parent);
    here = up.get();
    at = pst;
  }
  return false;
}

Status CheckedFolder::List(std::string_view rel, std::vector<BeneathEntry>* out) const {
  out->clear();
  CheckedFolder folder;
  Status s = OpenFolder(rel, &folder);
  if (!s.ok()) return s;
  const std::string where = folder.path();
  // fdopendir cannot read through the O_PATH descriptor, so a readable one is opened. fdopendir
  // takes it over on success; on failure it is closed here.
  const int fd =
      Retry([&] { return Sys().openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (fd < 0) return PathError("list", where, errno);
  DIR* dir = Sys().fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    (void)Sys().close(fd);
    return PathError("list", where, err);
  }
  const int err = EachFolderEntry(dir, [&](const dirent& e) {
    const std::string name = e.d_name;
    unsigned char type = e.d_type;
    // When the entry's type is DT_UNKNOWN, it comes from a stat without following; an entry gone
    // meanwhile is skipped, and anything but a file, folder or link becomes kOther.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (Sys().fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      type = S_ISREG(st.st_mode)   ? DT_REG
             : S_ISDIR(st.st_mode) ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_FIFO;
    }
    BeneathEntry entry;
    entry.name = name;
    entry.kind = type == DT_REG   ? BeneathEntry::Kind::kFile
                 : type == DT_DIR ? BeneathEntry::Kind::kFolder
                 : type == DT_LNK ? BeneathEntry::Kind::kLink
                                  : BeneathEntry::Kind::kOther;
    out->push_back(std::move(entry));
  });
  return err == 0 ? Status::Ok() : PathError("list", where, err);
}

// ---- path-level helpers

namespace {

// The leaf is what follows the last '/', or the whole path when there is none. The folder is
// opened by Open with links followed, and literal names keep a backslash in the leaf as part of
// it.
Status OpenFolderOf(const std::string& path, CheckedFolder* folder, std::string* leaf) {
  const std::size_t slash = path.find_last_of('/');
  *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  Status s = CheckedFolder::Open(detail::FolderPart(path), folder);
  folder->set_literal_names(true);
  return s;
}

}  // namespace

// Only the last component is read under the no-follow, type and owner rules; the folders above it
// are taken as named.
Status ReadFileNoFollow(const std::string& path, std::size_t bound, std::string* out,
                        ReadOwner owner) {
  CheckedFolder folder;
  std::string leaf;
  Status s = OpenFolderOf(path, &folder, &leaf);
  if (!s.ok()) return s;
  return folder.ReadFile(leaf, bound, out, owner);
}

Status OpenForReadNoFollow(const std::string& path, Descriptor* out) {
  CheckedFolder folder;
  std::string leaf;
  Status s = OpenFolderOf(path, &folder, &leaf);
  if (!s.ok()) return s;
  return folder.OpenForRead(leaf, out);
}

}  // namespace platform
