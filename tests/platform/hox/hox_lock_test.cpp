// The timed read/write lock: re-entry, writer preference, time-outs.
#include <hox/util/TimedReadWriteLock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using ZIB::Util::ScopedReadLock;
using ZIB::Util::ScopedWriteLock;
using ZIB::Util::TimedReadWriteLock;

// Waits until `condition` holds; false after a generous bound.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Whether another thread gets the lock shared at once (and gives it back).
bool otherThreadCanRead(TimedReadWriteLock& lock) {
  return std::async(std::launch::async, [&] {
           const bool got = lock.tryReadLock(0);
           if (got) lock.unlock();
           return got;
         })
      .get();
}

TEST(TimedReadWriteLockTest, ReaderTakesTheLockAgainWhileAWriterWaits) {
  TimedReadWriteLock lock;
  lock.readLock();
  std::atomic<bool> writerGot{false};
  std::thread writer([&] {
    ScopedWriteLock exclusive(lock);
    writerGot = true;
  });
  // Once the writer waits, new readers of other threads are held back...
  ASSERT_TRUE(eventually([&] { return !otherThreadCanRead(lock); }));
  // ...but this thread, which holds the lock, reads again at once; a lock
  // that queued it behind the writer would deadlock both.
  lock.readLock(1000);
  EXPECT_FALSE(writerGot);
  lock.unlock();
  EXPECT_FALSE(writerGot);
  lock.unlock();
  writer.join();
  EXPECT_TRUE(writerGot);
  EXPECT_TRUE(otherThreadCanRead(lock));
}

TEST(TimedReadWriteLockTest, TimesOutWithLockTimeoutException) {
  TimedReadWriteLock lock(50);
  lock.readLock();
  auto writer = std::async(std::launch::async, [&] {
    try {
      lock.writeLock();
      lock.unlock();
      return false;
    } catch (const ZIB::Util::LockTimeoutException&) {
      return true;
    }
  });
  EXPECT_TRUE(writer.get());
  auto tryWriter = std::async(std::launch::async, [&] { return lock.tryWriteLock(10); });
  EXPECT_FALSE(tryWriter.get());
  lock.unlock();
  auto freeWriter = std::async(std::launch::async, [&] {
    const bool got = lock.tryWriteLock(1000);
    if (got) lock.unlock();
    return got;
  });
  EXPECT_TRUE(freeWriter.get());
}

TEST(TimedReadWriteLockTest, WriterReentersAndReadsUnderItsOwnWrite) {
  TimedReadWriteLock lock;
  {
    ScopedWriteLock outer(lock);
    ScopedWriteLock again(lock, 100);
    ScopedReadLock read(lock, 100);
    EXPECT_TRUE(lock.isHeldByCurrentThread());
    auto other = std::async(std::launch::async, [&] { return lock.tryReadLock(10); });
    EXPECT_FALSE(other.get());
  }
  EXPECT_FALSE(lock.isHeldByCurrentThread());
  auto other = std::async(std::launch::async, [&] {
    const bool got = lock.tryWriteLock(100);
    if (got) lock.unlock();
    return got;
  });
  EXPECT_TRUE(other.get());
}

TEST(TimedReadWriteLockTest, UnlockWithoutHoldingIsRefused) {
  TimedReadWriteLock lock;
  EXPECT_THROW(lock.unlock(), Poco::IllegalStateException);
}

}  // namespace
