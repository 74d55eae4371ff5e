// The timed read/write lock under a steady stream of writers and readers:
// neither side is kept out until its time-out.
#include <hox/util/TimedReadWriteLock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using ZIB::Util::TimedReadWriteLock;
using Clock = std::chrono::steady_clock;

// Six writers that keep the lock busy (each hold a few milliseconds, as an
// instance creation with its calls to other services does) against readers
// with a time-out far above one hold but far below the run: each wait must
// end within a few writer holds.
struct Load {
  int writers;
  int readers;
  std::chrono::milliseconds hold;
  long readerTimeoutMillis;
  long writerTimeoutMillis;
};

TEST(TimedReadWriteLockFairnessTest, NeitherSideIsStarvedUnderSteadyLoad) {
  const Load loads[] = {
      {6, 1, std::chrono::milliseconds(2), 300, 2000},
      {6, 4, std::chrono::milliseconds(1), 300, 2000},
      {2, 6, std::chrono::milliseconds(1), 300, 2000},  // readers many: writers still get in
  };
  for (const Load& load : loads) {
    TimedReadWriteLock lock;
    std::atomic<bool> running{true};
    std::atomic<int> readerTimeouts{0};
    std::atomic<int> writerTimeouts{0};
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < load.writers; ++w) {
      threads.emplace_back([&] {
        while (running) {
          if (!lock.tryWriteLock(load.writerTimeoutMillis)) {
            ++writerTimeouts;
            continue;
          }
          std::this_thread::sleep_for(load.hold);
          ++writes;
          lock.unlock();
        }
      });
    }
    for (int r = 0; r < load.readers; ++r) {
      threads.emplace_back([&] {
        while (running) {
          if (!lock.tryReadLock(load.readerTimeoutMillis)) {
            ++readerTimeouts;
            continue;
          }
          std::this_thread::sleep_for(load.hold);
          ++reads;
          lock.unlock();
        }
      });
    }
    const auto end = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running = false;
    for (std::thread& thread : threads) thread.join();

    const std::string what = std::to_string(load.writers) + " writers, " +
                             std::to_string(load.readers) + " readers";
    EXPECT_EQ(0, readerTimeouts.load()) << what;
    EXPECT_EQ(0, writerTimeouts.load()) << what;
    EXPECT_GT(reads.load(), 10) << what;
    EXPECT_GT(writes.load(), 10) << what;
  }
}

// A reader that arrives while a writer holds the lock and another writer
// waits gets in when the holder leaves, before the waiting writer.
TEST(TimedReadWriteLockFairnessTest, WaitingReaderGoesBeforeTheNextWriter) {
  TimedReadWriteLock lock;
  lock.writeLock();
  std::atomic<int> order{0};
  std::atomic<int> readerPlace{0};
  std::atomic<int> writerPlace{0};
  std::thread reader([&] {
    lock.readLock(5000);
    readerPlace = ++order;
    lock.unlock();
  });
  std::thread writer([&] {
    lock.writeLock(5000);
    writerPlace = ++order;
    lock.unlock();
  });
  while (lock.waitingThreads() < 2) std::this_thread::yield();
  lock.unlock();
  reader.join();
  writer.join();
  EXPECT_EQ(1, readerPlace.load());
  EXPECT_EQ(2, writerPlace.load());
}

}  // namespace
