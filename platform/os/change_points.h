// Change points: every file-system change the layer makes (a create, link, rename or delete), and
// the changes its callers name (a registration, a program start), pass one point first.
//
// Only test builds have them (PAVRIX_CHANGE_POINTS, set with PAVRIX_TESTS); in a release build
// NoteChange is empty. In a test build, with PAVRIX_CHANGE_TRACE naming a file, each change appends
// one line "<n>\t<what>\t<path>" to it under a lock, n counting from 1 across every process that
// shares the file (a relaunched copy continues the count). With PAVRIX_CRASH_AT_CHANGE=N as well,
// the process ends at once (_exit, nothing flushed) just before its N-th change, after appending
// "crash\t<N>\t<pid>". Tests use this to end a run after every step in turn.
#pragma once

#include <string>
#include <string_view>

namespace platform {

#ifdef PAVRIX_CHANGE_POINTS

void NoteChange(std::string_view what, const std::string& path);

// Called at each change point before anything else (in-process tests). Returns the old one.
using ChangeObserverFn = void (*)(std::string_view what, const std::string& path);
ChangeObserverFn SetChangeObserverForTesting(ChangeObserverFn fn);

// The exit code of a process ended at a change point.
inline constexpr int kCrashAtChangeExit = 86;

#else

inline void NoteChange(std::string_view, const std::string&) {}

#endif

}  // namespace platform
