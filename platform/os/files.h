// File operations as the system's callers need them: moves that never replace, copies, the
// "file in use" probe, attributes and times. Paths are Linux paths (see ToNativePath). Every
// failure carries the Windows error code the callers compare with (2, 3, 5, 32, 80, 112 ...).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/status.h"

namespace platform {

// Moves from to to; never replaces an existing target (kErrorAlreadyExists, 183, as the system's
// move reports). Within a file system: renameat2 with RENAME_NOREPLACE. Across file systems
// (EXDEV), for a regular file: MoveByCopy into the target's folder (after RemoveLeftoverTempFiles
// there); on any failure the source is untouched and nothing is left at the target. Folders are
// not moved across file systems (kErrorNotSameDevice).
[[nodiscard]] Status MoveFileNoReplace(const std::string& from, const std::string& to);
// Copies the open regular file src (bytes, mode, times) to the new entry name of the open folder
// dir, never replacing (kErrorAlreadyExists; the copy is dropped). The copy has no name (O_TMPFILE)
// until it is whole and synced, so that a process killed meanwhile leaves nothing behind; where
// the file system has no unnamed files it is made under a locked temporary name that every failure
// removes and that a killed process leaves to RemoveLeftoverTempFiles. target names the result in
// messages. The folder is not flushed. With keep_owner (a move, a backup) the copy keeps the
// source's owner and group as far as this process may give them; where the owner (the group)
// cannot be kept, the set-user-id and set-group-id bits (the set-group-id bit) are dropped.
[[nodiscard]] Status CopyToNewName(int src, int dir, const std::string& name,
                                   const std::string& target, bool keep_owner = false);
// The one move across file systems: the regular file from_leaf of the folder from_dir is copied
// to the new name to_leaf of to_dir (CopyToNewName, keep_owner), both folders flushed, and the
// source name removed only while it still names the file that was copied; otherwise the copy
// goes again, the file at the source name stays, and the move fails with the system's error
// (kErrorSharingViolation when a newer file took the name meanwhile). Anything but a regular file
// is kErrorNotSameDevice. The folders may be O_PATH descriptors; the paths name them in messages.
[[nodiscard]] Status MoveByCopy(int from_dir, const std::string& from_leaf,
                                const std::string& from_path, int to_dir,
                                const std::string& to_leaf, const std::string& to_path);
// Gives from the name to, replacing whatever file has it (rename(2)); meant for a caller's own
// temporary file. Nothing is flushed.
[[nodiscard]] Status RenameReplacing(const std::string& from, const std::string& to);
// Flushes the folder that holds path, so that a name made, moved in or removed there survives a
// power cut once this is Ok. After a move, the new name's folder is the one that keeps the data:
// journaling file systems commit the whole rename with it, and elsewhere the old name can at
// worst come back as a second name of the same file.
[[nodiscard]] Status FlushFolderOf(const std::string& path);

// Copies a regular file's bytes and mode. With replace false an existing target fails with
// kErrorFileExists (80) and the copy is made as CopyToNewName makes it; with replace true the
// target is replaced atomically (temporary file + rename).
// A missing source is kErrorFileNotFound (2), a missing target folder kErrorPathNotFound (3).
// A source that is not a regular file (a FIFO, device, socket, folder or symbolic link) is refused
// with kErrorAccessDenied (5) at once: it is opened without blocking and without following links.
[[nodiscard]] Status CopyFile(const std::string& from, const std::string& to, bool replace);

// The bytes of a regular file under a temporary name beside the name it is meant for (the target),
// for a caller with more to do before the file takes that name. While staged the file is locked,
// so that RemoveLeftoverTempFiles leaves it alone; dropped unpublished, it is removed. The
// temporary names are ".<target name>.<pid>.<n>.<random>.tmp". Not thread-safe; move-only.
class StagedFile {
 public:
  StagedFile();
  StagedFile(StagedFile&&) noexcept;
  StagedFile& operator=(StagedFile&&) noexcept;
  ~StagedFile();

  // Stages from (refused like CopyFile's source) for target: a second hard link when may_link and
  // the file system allows it, else a copy with from's mode and times; synced either way.
  [[nodiscard]] Status Stage(const std::string& from, const std::string& target, bool may_link);
  // Renames the staged file to the target, replacing what is there.
  [[nodiscard]] Status PublishReplacing();
  // Gives the staged file the target's name unless that name exists (kErrorAlreadyExists).
  [[nodiscard]] Status PublishNoReplacing();
  bool staged() const;
  void Discard();

 private:
  struct Temp;
  std::unique_ptr<Temp> temp_;
  std::string target_;
};

// How a FileReplacement sets the new file's mode and owner.
struct ReplaceOptions {
  // The mode of a file that did not exist, the process's file-creation mask applying; a file that
  // exists keeps its mode and, as far as the writer may give it, its owner and group.
  mode_t new_mode = 0666;
  // new_mode exactly, whatever was there and whatever the mask (files that hold secrets).
  bool exact_mode = false;
  // Flush the folder after the rename, so that the new contents survive a power cut once Commit
  // returns; without it a power cut soon after may give back the old contents (never a mix).
  bool flush_folder = true;
};

// A new version of a file, written under a temporary name beside it (the names StagedFile uses,
// locked likewise) and renamed over it: a reader, a crash or a power cut finds the old contents or
// the new ones, never a damaged file. The target name is replaced, not followed: a caller that
// means a link's target resolves it first. Failures name the target. Dropped uncommitted, the
// temporary file goes and the target stays as it was. Not thread-safe; move-only.
class FileReplacement {
 public:
  FileReplacement();
  FileReplacement(FileReplacement&&) noexcept;
  FileReplacement& operator=(FileReplacement&&) noexcept;
  ~FileReplacement();

  // Creates the temporary file for target, with the mode and owner it will keep.
  [[nodiscard]] Status Begin(const std::string& target, const ReplaceOptions& options = {});
  // Appends bytes (short writes continued, EINTR retried).
  [[nodiscard]] Status Write(std::string_view bytes);
  // Flushes the file, gives it the target's name and (by the options) flushes the folder.
  [[nodiscard]] Status Commit();
  void Discard();

  int fd() const;                        // -1 unless begun and not yet committed or discarded
  const std::string& temp_path() const;  // the temporary file's name while it has one

 private:
  struct Temp;
  std::unique_ptr<Temp> temp_;
  std::string target_;
  ReplaceOptions options_;
};

// The whole of target replaced by bytes through a FileReplacement.
[[nodiscard]] Status ReplaceFileContents(const std::string& target, std::string_view bytes,
                                         const ReplaceOptions& options = {});

// Puts the regular file from at target without target ever being absent: from is staged beside
// target (see StagedFile), the file at target (if any) gets its second name backup (a hard link,
// or a synced copy where the file system has none; backup must be free), then the staged file is
// renamed over target. from itself is left in place. On failure target keeps its file and no
// backup is left. *backed_up tells whether backup now holds the old file. A folder at target is
// not replaced.
[[nodiscard]] Status ReplaceFileKeepingBackup(const std::string& from, const std::string& target,
                                              const std::string& backup, bool* backed_up);

// Removes the temporary files that interrupted copies, moves and stagings left in folder: those
// with the layer's temporary names whose lock no live process holds.
void RemoveLeftoverTempFiles(const std::string& folder);
// The same in a checked folder (see beneath.h), where a temporary name may be another account's
// plant: only what the folder's rules let be opened as a regular file is looked at.
class CheckedFolder;
void RemoveLeftoverTempFiles(const CheckedFolder& folder);

[[nodiscard]] Status DeleteFile(const std::string& path);    // regular files and links only
[[nodiscard]] Status RemoveFolder(const std::string& path);  // empty folders only

// The "file in use" probe: true when another open descriptor (of any process) holds a flock lock
// on the file (a non-blocking exclusive flock fails), or when the file cannot be opened for
// reading and writing. A missing file is not in use.
bool FileInUse(const std::string& path);

// File attribute bits as the system's callers test them.
enum FileAttribute : std::uint32_t {
  kAttrReadOnly = 0x01,  // no write permission for the owner
  kAttrHidden = 0x02,    // name starts with "."
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,  // every regular file
  kAttrDevice = 0x40,   // neither a regular file nor a folder (fifo, socket, device)
};

struct FileInfo {
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_unix = 0;  // seconds since 1970 (UTC)
  std::uint32_t mtime_nsec = 0;
  bool is_directory() const { return (attributes & kAttrDirectory) != 0; }
};

// stat() that follows symlinks; kErrorFileNotFound / kErrorPathNotFound when absent.
[[nodiscard]] Status GetFileInfo(const std::string& path, FileInfo* out);
bool FileExists(const std::string& path);        // a regular file (after symlinks)
bool FolderExists(const std::string& path);      // a folder (after symlinks)
bool EntryExists(const std::string& path);       // anything
bool RegularFileEntry(const std::string& path);  // a regular file itself (links not followed)

// The file's last write as a local date-time; nullopt when it cannot be read.
std::optional<TDateTime> FileModifiedTime(const std::string& path);
// The file's last write as a 32-bit DOS date and time (local time, two-second grain); -1 when it
// cannot be read or lies outside the DOS range (1980 to 2107).
std::int64_t FileDosDateTime(const std::string& path);

}  // namespace platform
