// Test builds only (PAVRIX_CRASH_POINTS): every change the programs make to files or to the
// database passes here first, so that a test can end the process abruptly before the N-th one
// and prove that a rerun loses nothing. In other builds the calls are empty inline functions.
//
//   PAVRIX_CRASH_TRACE=F   appends "<n>\t<what>\t<path>" to F for every change, under a lock. With
//                          it the count is the trace's: every process writing F shares one count
//                          (a relaunched copy continues it).
//   PAVRIX_CRASH_AT=N      _exit(kCrashExitCode) right before the N-th change (N from 1), after
//                          appending "crash\t<N>\t<pid>" to the trace when there is one. Without a
//                          trace the count is the process's own.
//   PAVRIX_CRASH_HOLD=P    a thread that comes to a change on the path P stops there for
//                          good (work that never ends), after appending "hold\t<what>\t<P>\t<pid>"
//                          to the trace when there is one.
//
// Any thread.
#pragma once

#include <string_view>

namespace platform {

inline constexpr int kCrashExitCode = 86;

#ifdef PAVRIX_CRASH_POINTS
void CrashPoint(std::string_view what, std::string_view path = {});
// For a test's forked child: the count starts again at 0 and both variables are read again.
void RestartCrashPoints();

// Called at each crash point before anything else (in-process tests). Returns the old one.
using CrashObserverFn = void (*)(std::string_view what, std::string_view path);
CrashObserverFn SetCrashObserverForTesting(CrashObserverFn fn);
#else
inline void CrashPoint(std::string_view, std::string_view = {}) {}
inline void RestartCrashPoints() {}
#endif

}  // namespace platform
