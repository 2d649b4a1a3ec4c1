// The system's texts for its error codes, and the codes the layer adds to those of status.h.
#pragma once

#include <string>

#include "platform/core/status.h"

namespace platform {

// Codes used by the layer that status.h does not name.
inline constexpr int kErrorGenFailure = 31;
inline constexpr int kErrorModNotFound = 126;
inline constexpr int kErrorProcNotFound = 127;
inline constexpr int kErrorBadExeFormat = 193;
inline constexpr int kErrorDirectory = 267;  // the name is not a valid folder
inline constexpr int kErrorNoMoreFiles = 18;
// The exit code the system reports for a process that is still running.
inline constexpr int kStillActive = 259;

// The system's text for a Windows error code, in Portuguese, ending in CR LF; "" for a code
// without a text.
std::string SystemErrorText(int code);

// errno to the Windows code, as WinErrorFromErrno, but telling "file not found" (2) from "path not
// found" (3) for ENOENT by looking at the folder of path.
int WinErrorForPath(int err, const std::string& path);

// A failure of `what` on `path` with errno err, its code from WinErrorForPath.
Status PathError(const std::string& what, const std::string& path, int err);

}  // namespace platform
