// Test builds only (PAVRIX_CRASH_POINTS): every change the programs make to files or to the
// database passes here first, so that a test can end the process abruptly before the N-th one
// and prove that a rerun loses nothing. In other builds the call is an empty inline function.
//
//   PAVRIX_CRASH_AT=N      _exit(kCrashExitCode) right before the N-th change (N from 1).
//   PAVRIX_CRASH_TRACE=F   appends "N what" to F for every change (the counting run).
//
// Any thread; the count is the process's.
#pragma once

namespace platform {

inline constexpr int kCrashExitCode = 86;

#ifdef PAVRIX_CRASH_POINTS
void CrashPoint(const char* what);
// For a test's forked child: the count starts again at 0 and both variables are read again.
void RestartCrashPoints();
#else
inline void CrashPoint(const char*) {}
inline void RestartCrashPoints() {}
#endif

}  // namespace platform
