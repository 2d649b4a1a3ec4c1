/*
 * Installs one new file over an installed one without the installed name ever going missing. The
 * bytes go to a flushed temporary beside the target, an existing file gets a second name as its
 * backup, and the temporary is then renamed onto the target name. A failure removes whatever this
 * call made, so the target holds either the old or the new file whole. The new file is deleted
 * from the update folder last, which lets the next run redo an interrupted replacement.
 */
#include "updater/file_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/core/crash_point.h"
#include "platform/os/file_io.h"
#include "platform/os/files.h"
#include "platform/os/sys_calls.h"
#include "platform/os/system_error.h"
#include "shared/com_helpers.h"
#include "shared/path_helpers.h"

namespace updater {
namespace {

using platform::CheckedFolder;
using platform::Descriptor;
using platform::Status;
using platform::Sys;

// This is searched as one text, so any substring such as "LL" or "X D" counts as a library
// extension.
constexpr std::string_view kLibraryExtensions = "OCX DLL";

// A new file of this account beside `leaf` in `folder` with the bytes of `src`, `mode` and the
// times of `src_st`, flushed; *temp is its temporary name. It stays locked while *out is open, so
// that a clean-up of what a killed run left leaves it alone.
Status WriteCopy(const CheckedFolder& folder, const std::string& leaf, int src,
                 const struct stat& src_st, mode_t mode, std::string* temp, Descriptor* out) {
  const std::string where = folder.PathOf(leaf);
  // The temporary is created with mode 0600 and gets its final mode only after all bytes are in.
  if (Status made = folder.CreateTemp(leaf, 0600, temp, out); !made.ok()) return made;
  // errno is passed as an argument, so it is read before the clean-up inside can change it; the
  // copy is closed and the temporary deleted so that no half-written file stays beside the target.
  auto fail = [&](const std::string& what, int err) {
    out->reset();
    (void)folder.DeleteFile(*temp);
    return platform::PathError(what, where, err);
  };
  if (!platform::CopyAllBytes(src, out->get())) return fail("copy to", errno);
  if (Sys().fchmod(out->get(), mode) != 0) return fail("set the mode of", errno);
  // The installed copy takes its access and modification times from the new file.
  const struct timespec times[2] = {src_st.st_atim, src_st.st_mtim};
  if (Sys().futimens(out->get(), times) != 0) return fail("set the times of", errno);
  // Flushing before the caller's rename means that a rename which reaches the disk finds the bytes
  // already there.
  if (platform::SyncFile(out->get()) != 0) return fail("flush", errno);
  return Status::Ok();
}

// The installed file `leaf` under its second name `backup`: a hard link, or a flushed copy where
// the file system has none, with the owner, group and mode a link keeps. Never replaces backup.
Status KeepBackup(const CheckedFolder& folder, const std::string& leaf, const std::string& backup) {
  platform::CrashPoint("link", folder.PathOf(backup));
  // With no flags, the backup is a second name of the installed inode, so the old data stays under
  // backup without being copied.
  if (Sys().linkat(folder.fd(), leaf.c_str(), folder.fd(), backup.c_str(), 0) == 0)
    return Status::Ok();
  const int err = errno;
  // An existing backup name is reported rather than overwritten.
  if (err == EEXIST)
    return Status(platform::kErrorAlreadyExists,
                  "back up " + folder.PathOf(leaf) + ": " + folder.PathOf(backup) + " exists");
  // Only these errors mean that this file system cannot link; any other error fails instead of
  // falling back to a copy.
  if (err != EPERM && err != EMLINK && err != ENOTSUP && err != ENOSYS)
    return platform::PathError("back up " + folder.PathOf(leaf) + " as", folder.PathOf(backup),
                               err);
  Descriptor old;
  Status s = folder.OpenForRead(leaf, &old);
  if (s.ok())
    s = platform::CopyToNewName(old.get(), folder.fd(), backup, folder.PathOf(backup),
                                /*keep_owner=*/true);
  // After a copy the folder is synced so the new backup entry is on disk; a sync failure is
  // ignored.
  if (s.ok()) (void)folder.Sync();
  return s;
}

}  // namespace

// Worked examples: 04755 becomes 0755, 0777 becomes 0755, and file-type bits above 07777 are
// dropped.
mode_t InstalledMode(mode_t source_mode) {
  return source_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID | S_IWGRP | S_IWOTH);
}

bool IsLibraryExtension(std::string_view Ext) {
  // An empty view is excluded explicitly because find returns 0 for it.
  return !Ext.empty() && kLibraryExtensions.find(Ext) != std::string_view::npos;
}

ReplaceResult ReplaceInstalledFile(const CheckedFolder& NewFiles, const std::string& Name,
                                   const std::string& TargetPath, const std::string& BackupPath) {
  ReplaceResult result;
  Descriptor source;
  struct stat source_st {};
  result.failure = NewFiles.OpenForRead(Name, &source, &source_st);
  if (!result.failure.ok()) {
    // Access denied on the new file itself sets refused, which separates a bad new file from a
    // problem at the target.
    result.refused = result.failure.code() == platform::kErrorAccessDenied;
    return result;
  }
  // Both modes are reported even when a later step fails.
  result.source_mode = source_st.st_mode & 07777;
  result.installed_mode = InstalledMode(source_st.st_mode);

  const std::string target = shared::NativePath(TargetPath);
  // Worked examples: "/opt/a.dll" gives folder "/opt" and leaf "a.dll"; "/a.dll" gives "/";
  // "a.dll" has no slash, so npos+1 wraps to 0, the leaf is the whole text and the folder is ".".
  const std::size_t slash = target.find_last_of('/');
  const std::string leaf = target.substr(slash + 1);
  const std::string target_folder = slash == std::string::npos ? "."
                                    : slash == 0               ? "/"
                                                               : target.substr(0, slash);
  const std::string backup_path = shared::NativePath(BackupPath);
  // Only the leaf of the backup path is used, so the backup always lands in the target's folder.
  const std::string backup = backup_path.substr(backup_path.find_last_of('/') + 1);
  CheckedFolder folder;
  result.failure = CheckedFolder::Open(target_folder, &folder);
  if (!result.failure.ok()) return result;
  struct stat old {};
  // Any stat failure counts as no existing target, which selects the no-replace rename below.
  const bool replacing = folder.Stat(leaf, &old).ok();
  if (replacing && S_ISDIR(old.st_mode)) {
    result.failure = Status(platform::kErrorAccessDenied, "replace " + target + ": a folder");
    return result;
  }

  std::string temp;
  Descriptor copy;
  result.failure =
      WriteCopy(folder, leaf, source.get(), source_st, result.installed_mode, &temp, &copy);
  if (!result.failure.ok()) return result;
  // The backup is made after the copy is complete and before the rename, so the target name holds
  // the old file throughout; if the backup fails, the temporary goes and the target is untouched.
  if (replacing) {
    result.failure = KeepBackup(folder, leaf, backup);
    if (!result.failure.ok()) {
      (void)folder.DeleteFile(temp);
      return result;
    }
  }
  platform::CrashPoint("rename", target);
  // With no existing target, RENAME_NOREPLACE makes a file that appeared in the meantime fail with
  // EEXIST rather than be overwritten; with a target, the rename replaces it in one step.
  if (Sys().renameat2(folder.fd(), temp.c_str(), folder.fd(), leaf.c_str(),
                      replacing ? 0u : RENAME_NOREPLACE) != 0) {
    const int err = errno;
    (void)folder.DeleteFile(temp);
    // The old file never left its name; its second name goes again.
    if (replacing) (void)folder.DeleteFile(backup);
    result.failure = err == EEXIST ? Status(platform::kErrorAlreadyExists,
                                            "install " + target + ": the name was taken meanwhile")
                                   : platform::PathError("install", target, err);
    return result;
  }
  (void)folder.Sync();
  // From here the new file is installed; failure now only says why it is still in the update
  // folder.
  result.moved = true;
  // A registration failure is ignored; the file still counts as moved.
  if (IsLibraryExtension(shared::ExtNoDot(TargetPath))) {
    platform::CrashPoint("register", target);
    (void)shared::RegisterServer(target);
  }
  // Deleting the new file last means an earlier stop leaves it for the next run to install again.
  result.failure = NewFiles.DeleteFile(Name);
  return result;
}

}  // namespace updater
