// Helpers that touch the disk: folders, existence, copies and free names. Paths may use "\" or
// "/" (a "\" is taken as a separator at the file-system call). None of them changes the process's
// current folder.
#pragma once

#include <string>
#include <string_view>

namespace shared {

// The system's folder for temporary files with its trailing separator; "" when unavailable.
std::string TempFolder();
// Creates every missing folder of S; true when the folder exists afterwards. An empty S fails.
bool ForceDirs(std::string_view S);
// Makes sure a folder exists: 0 on success, 999 for a network path ("\\server\...") that still
// does not exist, else the error code of the first folder creation that failed.
int MakeDirPath(std::string_view Path);
// True when S names an existing file or folder; a name with "?" or "*" never exists.
bool FileExistsPlain(std::string_view S);
// Copies Src over Dst (an existing Dst is replaced): 0, or the system error code (2 for a
// missing source).
int CopyFileErr(std::string_view Src, std::string_view Dst);
// S when it does not exist, else the first of "name(1).ext", "name(2).ext", ... that does not.
// A name without extension gets a trailing point: "readme(1).".
std::string UniqueFileName(std::string_view S);

}  // namespace shared
