/*
 * Exercises a thread wrapper, 32-bit atomic operations, a priority option and a random number
 * source. The thread tests share one worker function, which writes its own thread name and 10000
 * increments into a struct on the test's stack. That struct must therefore outlive the join,
 * whether an explicit wait or the wrapper's destructor makes it. The atomics are checked first for
 * their return values on one thread, then with four threads contending.
 */
#include "DaxThread.h"

#include <pthread.h>
#include <string.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "DaxAtomic.h"
#include "DaxOptionPrio.h"
#include "DaxRandom.h"

namespace {

struct Shared {
  volatile int32_t counter = 0;
  // Linux thread names take at most 16 bytes with the terminating zero, so this holds the longest
  // one.
  char name[16] = {};
};

int32_t Work(void* argument) {
  auto* shared = static_cast<Shared*>(argument);
  pthread_getname_np(pthread_self(), shared->name, sizeof shared->name);
  for (int i = 0; i < 10000; ++i) DaxInterlockedIncrement(&shared->counter);
  return 77;
}

TEST(DaxThreadTest, RunsNamedAndJoinsWithItsResult) {
  Shared shared;
  DaxThread thread;
  EXPECT_FALSE(thread.running());
  ASSERT_EQ(thread.init(Work, &shared, "DaxTestWorkerThreadName", 0), DAX_OK);
  EXPECT_TRUE(thread.running());
  // Work may already have returned by now, so running() has to stay true until the join, not just
  // until the function ends.
  EXPECT_EQ(thread.init(Work, &shared, "again", 0), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(thread.wait_thread(), 77);
  EXPECT_FALSE(thread.running());
  EXPECT_EQ(DaxInterlockedRead(&shared.counter), 10000);
  EXPECT_STREQ(shared.name, "DaxTestWorkerTh") << "names are cut to 15 bytes";
  EXPECT_EQ(thread.wait_thread(), 0);
  EXPECT_EQ(thread.init(nullptr, nullptr, "x", 0), DAXERR_INVALID_ARG);
}

TEST(DaxThreadTest, PriorityWithoutPrivilegeStillRuns) {
  Shared shared;
  DaxThread thread;
  ASSERT_EQ(thread.init(Work, &shared, "prio", 50), DAX_OK);
  EXPECT_EQ(thread.wait_thread(), 77);
}

TEST(DaxThreadTest, DestructorJoins) {
  Shared shared;
  {
    DaxThread thread;
    ASSERT_EQ(thread.init(Work, &shared, "scoped", 0), DAX_OK);
  }
  EXPECT_EQ(DaxInterlockedRead(&shared.counter), 10000);
}

TEST(DaxAtomicTest, ResultsOfEachOperation) {
  volatile int32_t v = 5;
  EXPECT_EQ(DaxInterlockedIncrement(&v), 6);
  EXPECT_EQ(DaxInterlockedDecrement(&v), 5);
  // Exchange and ExchangeAdd return the old value, whereas Increment and Decrement return the new
  // one: adding 3 to 9 returns 9 and leaves 12.
  EXPECT_EQ(DaxInterlockedExchange(&v, 9), 5);
  EXPECT_EQ(DaxInterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(DaxInterlockedRead(&v), 12);
  EXPECT_EQ(DaxInterlockedCompareExchange(&v, 1, 7), 12) << "no swap when the comparand differs";
  EXPECT_EQ(DaxInterlockedRead(&v), 12);
  EXPECT_EQ(DaxInterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(DaxInterlockedRead(&v), 1);
}

TEST(DaxAtomicTest, CompareExchangeLoopUnderContention) {
  volatile int32_t value = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        int32_t seen;
        // A swap took place only if the call returns the comparand. A thread that lost the race
        // reads again, so 4 threads times 5000 rounds must give exactly 20000.
        do {
          seen = DaxInterlockedRead(&value);
        } while (DaxInterlockedCompareExchange(&value, seen + 1, seen) != seen);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(DaxInterlockedRead(&value), 20000);
}

TEST(DaxOptionPrioTest, SetAndGet) {
  int32_t before = DaxOptionPrio::get();
  DaxOptionPrio::set(12);
  EXPECT_EQ(DaxOptionPrio::get(), 12);
  DaxOptionPrio::set(before);
}

TEST(DaxRandomTest, ValuesVary) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(DaxRandom::next());
  EXPECT_GT(seen.size(), 990u);
}

TEST(DaxRandomTest, ASeedMakesTheSequenceRepeatable) {
  for (uint64_t seed : {uint64_t{0}, uint64_t{1}, uint64_t{0x2A}}) {
    DaxRandom::seed(seed);
    std::vector<uint32_t> first;
    for (int i = 0; i < 16; ++i) first.push_back(DaxRandom::next());
    DaxRandom::seed(seed);
    std::vector<uint32_t> again;
    for (int i = 0; i < 16; ++i) again.push_back(DaxRandom::next());
    EXPECT_EQ(first, again) << "seed " << seed;
    // At least 15 of the 16 values must differ, also for seed 0, which would freeze a plain
    // xorshift generator.
    EXPECT_GT(std::set<uint32_t>(first.begin(), first.end()).size(), 14u);
  }
}

}  // namespace
