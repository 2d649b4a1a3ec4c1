// The ranked mutexes of the coordination server: rising order goes, a lock against the order or
// a second lock of one the thread holds stops the debug build where it is taken.
#include "monitor/coordination/lock_order.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace monitor_test {
namespace {

using monitor::RankedMutex;

TEST(LockOrder, RisingRanksGoAndEachThreadKeepsItsOwn) {
  RankedMutex<0> output;
  RankedMutex<1> connections;
  RankedMutex<2> ready;
  for (int round = 0; round < 2; ++round) {
    std::lock_guard a(output);
    std::lock_guard b(connections);
    std::lock_guard c(ready);
  }
  // What one thread holds does not bind another.
  std::lock_guard held(ready);
  std::thread other([&] { std::lock_guard b(connections); });
  other.join();
}

TEST(LockOrder, ALockAgainstTheOrderStopsWhereItIsTaken) {
#ifdef NDEBUG
  GTEST_SKIP() << "the order is checked in the debug build only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    void (*take)();
    const char* message;
  } cases[] = {
      {"connections while ready is held",
       [] {
         RankedMutex<1> connections;
         RankedMutex<2> ready;
         std::lock_guard a(ready);
         std::lock_guard b(connections);
       },
       "lock order: rank 1 taken while rank 2 is held"},
      {"output while connections and ready are held",
       [] {
         RankedMutex<0> output;
         RankedMutex<1> connections;
         RankedMutex<2> ready;
         std::lock_guard a(connections);
         std::lock_guard b(ready);
         std::lock_guard c(output);
       },
       "lock order: rank 0 taken while rank 2 is held"},
      {"the same rank twice",
       [] {
         RankedMutex<1> one, another;
         std::lock_guard a(one);
         std::lock_guard b(another);
       },
       "lock order: rank 1 taken while rank 1 is held"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.take(), c.message);
  }
#endif
}

}  // namespace
}  // namespace monitor_test
