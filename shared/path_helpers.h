// Path and file-name pieces. They keep the family's rules for backslashes, drive letters and
// network paths (so "C:\a\b.txt" behaves as it always did) and accept "/" as a separator as well.
// None of them touches the disk.
#pragma once

#include <string>
#include <string_view>

namespace shared {

// The full path of the running executable.
std::string AppExeName();
// The executable's folder with one trailing separator.
std::string AppDir();

// The file-name part of S (after the last separator or drive colon).
std::string FileNameOnly(std::string_view S);
// The file-name part without its extension (from its last dot on); "a.b.c" gives "a.b", "a."
// gives "a", ".cfg" gives "".
std::string NameNoExt(std::string_view S);
// The folder part of S with its trailing separator, then NameNoExt(S).
std::string PathAndNameNoExt(std::string_view S);
// The folder part of S without its trailing separator, except a drive root ("C:\"), a bare drive
// ("C:") and a lone separator, which are returned as they are; "" when S has no folder.
std::string FolderOf(std::string_view S);
// FolderOf(S) + separator + NameNoExt(S), or NameNoExt(S) when S has no folder. A file in a drive
// root gives two separators in a row ("C:\\name"), which the file system accepts.
std::string DirAndNameNoExt(std::string_view S);
// S without its last character when that is a separator.
std::string StripTrailingBackslash(std::string_view S);
// S with a trailing separator ("\" unless S uses "/"); "" gives "\".
std::string AddTrailingBackslash(std::string_view S);
// The extension of the file-name part without its dot; "" when there is none.
std::string ExtNoDot(std::string_view FileName);

// The path as the file system takes it: every "\" becomes "/".
std::string NativePath(std::string_view S);

}  // namespace shared
