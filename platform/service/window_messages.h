// Registered window messages and windows that other processes can post to.
//
// Each window of a process that called InstallWindowEndpoints gets an endpoint: a Unix datagram
// socket in $PAVRIX_PLATFORM_DIR/windows/ named after its handle, beside a small record of its
// owner (process, user, class name). Handles are unique among the live windows of every process
// and are never 0 or 65535. A message posted from another process is read in the loop of the
// thread that owns the window and delivered there; it is taken only from the same user or root,
// others are dropped and logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/core/status.h"
#include "platform/core/window.h"

namespace platform {

// The message number of a name, the same in every process for names that differ only in case:
// 0xC000 to 0xFFFF. 0 for an empty name, a name with a control character or a full table, or
// when the table cannot be read or written. Installs the window endpoints (below) as well, so a
// process that only registers and posts needs nothing more.
std::uint32_t RegisterWindowMessage(const std::string& name);
// Why the last RegisterWindowMessage of this thread returned 0, "" after one that did not: where
// the table could not be used, the account, the folder and the system's error, e.g. 'the account
// "op" cannot use the folder /var/lib/parvenkom/windows (the window messages between processes):
// open lock /var/lib/parvenkom/windows/messages.lock: Permission denied'. errno is left as the
// failed call set it, for the error code.
std::string WindowMessageError();

// Plugs cross-process delivery into the window layer (platform/core/window.h). Call once at start,
// before the first window is created (windows created earlier get no endpoint); calling it again
// changes nothing.
[[nodiscard]] Status InstallWindowEndpoints();

// A window with that class name (without regard to case): one of this process first, else one of
// a live process of this user or root. kNoWindow when there is none.
HWND FindWindowByClass(const std::string& class_name);

// Removes the endpoints of processes that have gone; returns how many were removed.
std::size_t RemoveStaleWindowEndpoints();

// Where dropped messages and endpoint failures are reported (default: syslog). Any thread.
void SetWindowMessageLog(std::function<void(const std::string&)> log);

}  // namespace platform
