// Tests only: a table of system calls (sys_calls.h) that injects the faults a test sets in
// g_faults: interrupted calls, short reads and writes, a full disk, a failed close, flush or
// rename. The table's entries are plain functions, so the faults are process-wide; a test sets
// them (g_faults = Faults{...}) before it puts FaultyCalls() in force with ScopedSysCalls.
#pragma once

#include <cstddef>

#include "platform/os/sys_calls.h"

namespace platform {

struct Faults {
  int eintr_every = 0;         // every n-th read, write or open is interrupted first
  std::size_t write_max = 0;   // a write moves at most this many bytes (0: no limit)
  std::size_t read_max = 0;    // likewise for a read
  long enospc_after = -1;      // bytes the disk takes before it is full (-1: no limit)
  bool close_fails = false;    // close reports EIO (the descriptor is closed all the same)
  bool no_copy_range = false;  // copy_file_range is missing: the read/write loop copies
  int rename_error = 0;        // errno of every rename that never replaces
  int replace_error = 0;       // errno of every rename that replaces
  int fsync_error = 0;         // errno of every fsync (after the first EINTR, with fsync_eintr)
  bool fsync_eintr = false;    // the first fsync is interrupted
  // What happened.
  int calls = 0;
  int interrupted = 0;
  long written = 0;
};
extern Faults g_faults;

SysCalls FaultyCalls();

}  // namespace platform
