// A read/write lock whose waits end after a time-out.
#ifndef HOX_UTIL_TIMED_READ_WRITE_LOCK_H
#define HOX_UTIL_TIMED_READ_WRITE_LOCK_H

#include <Poco/Exception.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ZIB {
namespace Util {

/// A lock was not granted within its time-out. The server answers a request
/// that ends this way with 503.
POCO_DECLARE_EXCEPTION(, LockTimeoutException, Poco::TimeoutException)

/// Many readers or one writer, with waits bounded by a time-out.
///
/// - A thread that holds the lock (shared or exclusive) may take it shared
///   again at once, even while a writer waits; so a resource operation may
///   call a look-up that locks again.
/// - A thread that holds it exclusive may take it exclusive again.
/// - Otherwise the lock alternates between phases: a waiting writer goes
///   before readers that arrive after it, so a stream of readers cannot
///   starve it; and readers that waited while a writer held the lock go in
///   when that writer leaves, before any further writer, so a stream of
///   writers cannot starve them either.
/// - A thread that holds it shared only and asks for it exclusive waits until
///   it is the last reader (or the time-out ends).
/// Releases undo the thread's acquisitions in reverse order.
class TimedReadWriteLock {
 public:
  /// Time-out of readLock and writeLock without an argument: 10 seconds.
  static const long DEFAULT_TIME_MILLIS;

  explicit TimedReadWriteLock(long timeoutMillis = DEFAULT_TIME_MILLIS);
  ~TimedReadWriteLock();

  TimedReadWriteLock(const TimedReadWriteLock&) = delete;
  TimedReadWriteLock& operator=(const TimedReadWriteLock&) = delete;

  /// Takes the lock shared; throws LockTimeoutException after the default time-out.
  void readLock();
  /// Takes the lock shared; throws LockTimeoutException after `millis`.
  void readLock(long millis);
  /// Takes the lock shared within `millis`; false when it could not.
  bool tryReadLock(long millis);

  /// Takes the lock exclusive; throws LockTimeoutException after the default time-out.
  void writeLock();
  /// Takes the lock exclusive; throws LockTimeoutException after `millis`.
  void writeLock(long millis);
  /// Takes the lock exclusive within `millis`; false when it could not.
  bool tryWriteLock(long millis);

  /// Releases the calling thread's last acquisition. Throws
  /// Poco::IllegalStateException when the thread holds nothing.
  void unlock();

  /// The default time-out given to the constructor.
  long getTimeout() const;
  /// Whether the calling thread holds the lock in any mode.
  bool isHeldByCurrentThread() const;
  /// Threads waiting for the lock now, for diagnostics and tests.
  int waitingThreads() const;

 private:
  bool acquire(bool exclusive, long millis);

  long _timeoutMillis;
  mutable std::mutex _mutex;           // guards everything below
  std::condition_variable _changed;
  // Per thread, its acquisitions in order: true exclusive, false shared.
  std::map<std::thread::id, std::vector<bool>> _holders;
  std::thread::id _writer;             // holder of the exclusive mode, if any
  int _writerHolds;                    // exclusive acquisitions of _writer
  int _waitingWriters;
  // Incremented each time the exclusive mode is released; a waiting reader
  // that has seen a release since it began to wait has its turn.
  unsigned long _releases;
  // Waiting readers by the release count at which they began to wait.
  std::map<unsigned long, int> _waitingReaders;
};

/// Takes a TimedReadWriteLock shared for its scope.
class ScopedReadLock {
 public:
  explicit ScopedReadLock(TimedReadWriteLock& lock);
  ScopedReadLock(TimedReadWriteLock& lock, long millis);
  ~ScopedReadLock();
  ScopedReadLock(const ScopedReadLock&) = delete;
  ScopedReadLock& operator=(const ScopedReadLock&) = delete;

 private:
  TimedReadWriteLock& _lock;
};

/// Takes a TimedReadWriteLock exclusive for its scope.
class ScopedWriteLock {
 public:
  explicit ScopedWriteLock(TimedReadWriteLock& lock);
  ScopedWriteLock(TimedReadWriteLock& lock, long millis);
  ~ScopedWriteLock();
  ScopedWriteLock(const ScopedWriteLock&) = delete;
  ScopedWriteLock& operator=(const ScopedWriteLock&) = delete;

 private:
  TimedReadWriteLock& _lock;
};

}  // namespace Util
}  // namespace ZIB

#endif
