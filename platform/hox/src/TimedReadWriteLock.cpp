#include <hox/util/TimedReadWriteLock.h>

#include <chrono>
#include <typeinfo>

namespace ZIB {
namespace Util {

POCO_IMPLEMENT_EXCEPTION(LockTimeoutException, Poco::TimeoutException, "Lock not granted in time")

const long TimedReadWriteLock::DEFAULT_TIME_MILLIS = 10000;

TimedReadWriteLock::TimedReadWriteLock(long timeoutMillis)
    : _timeoutMillis(timeoutMillis), _writerHolds(0), _waitingWriters(0), _releases(0) {}

TimedReadWriteLock::~TimedReadWriteLock() = default;

void TimedReadWriteLock::readLock() { readLock(_timeoutMillis); }
void TimedReadWriteLock::readLock(long millis) {
  if (!acquire(false, millis)) throw LockTimeoutException("read lock", std::to_string(millis) + " ms");
}
bool TimedReadWriteLock::tryReadLock(long millis) { return acquire(false, millis); }

void TimedReadWriteLock::writeLock() { writeLock(_timeoutMillis); }
void TimedReadWriteLock::writeLock(long millis) {
  if (!acquire(true, millis)) throw LockTimeoutException("write lock", std::to_string(millis) + " ms");
}
bool TimedReadWriteLock::tryWriteLock(long millis) { return acquire(true, millis); }

bool TimedReadWriteLock::acquire(bool exclusive, long millis) {
  const std::thread::id self = std::this_thread::get_id();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis < 0 ? 0 : millis);
  std::unique_lock<std::mutex> lock(_mutex);
  auto held = _holders.find(self);
  const bool holdsAny = held != _holders.end() && !held->second.empty();

  if (!exclusive) {
    // Re-entry: a holder reads again at once, even while a writer waits;
    // making it wait for that writer would deadlock both.
    if (holdsAny) {
      held->second.push_back(false);
      return true;
    }
    if (_writerHolds == 0 && _waitingWriters == 0 && _waitingReaders.empty()) {
      _holders[self].push_back(false);
      return true;
    }
    // Waits for its phase: a writer that holds the lock or waits ahead of
    // this reader goes first, then this reader, whatever writers come next.
    const unsigned long arrival = _releases;
    ++_waitingReaders[arrival];
    const bool granted = _changed.wait_until(lock, deadline, [&] {
      return _writerHolds == 0 && (_waitingWriters == 0 || _releases != arrival);
    });
    auto waiting = _waitingReaders.find(arrival);
    if (--waiting->second == 0) _waitingReaders.erase(waiting);
    if (!granted) {
      _changed.notify_all();  // a writer held back by this reader may go on
      return false;
    }
    _holders[self].push_back(false);
    return true;
  }

  if (_writerHolds > 0 && _writer == self) {
    ++_writerHolds;
    _holders[self].push_back(true);
    return true;
  }
  // Readers other than this thread must leave; this thread's own shared
  // holds do not count (an upgrade).
  auto othersReading = [&] {
    for (const auto& holder : _holders) {
      if (holder.first != self && !holder.second.empty()) return true;
    }
    return false;
  };
  // Readers that waited through an earlier writer's hold go first.
  auto readersHaveTheirTurn = [&] {
    return !_waitingReaders.empty() && _waitingReaders.begin()->first != _releases;
  };
  ++_waitingWriters;
  const bool granted = _changed.wait_until(
      lock, deadline, [&] { return _writerHolds == 0 && !othersReading() && !readersHaveTheirTurn(); });
  --_waitingWriters;
  if (!granted) {
    _changed.notify_all();  // readers held back by this writer may go on
    return false;
  }
  _writer = self;
  _writerHolds = 1;
  _holders[self].push_back(true);
  return true;
}

void TimedReadWriteLock::unlock() {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(_mutex);
    auto held = _holders.find(self);
    if (held == _holders.end() || held->second.empty())
      throw Poco::IllegalStateException("TimedReadWriteLock::unlock by a thread that holds nothing");
    const bool exclusive = held->second.back();
    held->second.pop_back();
    if (held->second.empty()) _holders.erase(held);
    if (exclusive && --_writerHolds == 0) {
      _writer = std::thread::id();
      ++_releases;
    }
  }
  _changed.notify_all();
}

long TimedReadWriteLock::getTimeout() const { return _timeoutMillis; }

bool TimedReadWriteLock::isHeldByCurrentThread() const {
  std::lock_guard<std::mutex> lock(_mutex);
  auto held = _holders.find(std::this_thread::get_id());
  return held != _holders.end() && !held->second.empty();
}

int TimedReadWriteLock::waitingThreads() const {
  std::lock_guard<std::mutex> lock(_mutex);
  int readers = 0;
  for (const auto& waiting : _waitingReaders) readers += waiting.second;
  return readers + _waitingWriters;
}

ScopedReadLock::ScopedReadLock(TimedReadWriteLock& lock) : _lock(lock) { _lock.readLock(); }
ScopedReadLock::ScopedReadLock(TimedReadWriteLock& lock, long millis) : _lock(lock) { _lock.readLock(millis); }
ScopedReadLock::~ScopedReadLock() {
  try {
    _lock.unlock();
  } catch (...) {
  }
}

ScopedWriteLock::ScopedWriteLock(TimedReadWriteLock& lock) : _lock(lock) { _lock.writeLock(); }
ScopedWriteLock::ScopedWriteLock(TimedReadWriteLock& lock, long millis) : _lock(lock) { _lock.writeLock(millis); }
ScopedWriteLock::~ScopedWriteLock() {
  try {
    _lock.unlock();
  } catch (...) {
  }
}

}  // namespace Util
}  // namespace ZIB
