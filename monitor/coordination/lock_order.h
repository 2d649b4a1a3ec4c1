// Mutexes with a rank, for locks that nest: a thread takes them in rising rank only. The debug
// build keeps, per thread, the ranks held, and a lock taken against the order (or taken twice)
// stops the program where it is taken, naming both ranks, rather than deadlocking one day under
// load. The release build is a plain mutex.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace monitor {

namespace lock_order {
#ifndef NDEBUG
// The ranks the thread holds, one bit each.
inline thread_local unsigned t_held = 0;
#endif
}  // namespace lock_order

template <int Rank>
class RankedMutex {
  static_assert(Rank >= 0 && Rank < 32);

 public:
  void lock() {
#ifndef NDEBUG
    if ((lock_order::t_held >> Rank) != 0) {
      int held = 31;
      while ((lock_order::t_held >> held) == 0) --held;
      std::fprintf(stderr, "lock order: rank %d taken while rank %d is held\n", Rank, held);
      std::abort();
    }
#endif
    mutex_.lock();
#ifndef NDEBUG
    lock_order::t_held |= 1u << Rank;
#endif
  }
  void unlock() {
#ifndef NDEBUG
    lock_order::t_held &= ~(1u << Rank);
#endif
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
};

}  // namespace monitor
