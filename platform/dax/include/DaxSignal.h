#ifndef DAX_SIGNAL_H
#define DAX_SIGNAL_H

// Wait objects on the monotonic clock, for the engine and its plug-ins.
// Header-only on POSIX threads: plug-ins use them without the C++ runtime.
// Each object is built inert (statuses -1) and brought up by Create, so that
// it can live on a stack or inside an object whose constructor cannot fail.

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "DaxTypes.h"

/// The absolute CLOCK_MONOTONIC time timeout_ms from now, for timed waits.
inline struct timespec DaxMonotonicDeadline(uint32_t timeout_ms) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += static_cast<time_t>(timeout_ms / 1000u);
  t.tv_nsec += static_cast<long>(timeout_ms % 1000u) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

/// A condition variable whose timed waits run on the monotonic clock, so
/// that setting the wall clock moves no deadline.
class DaxMonotonicCondition {
 public:
  DaxMonotonicCondition() : m_status(-1) {}
  ~DaxMonotonicCondition() { Destroy(); }
  DaxMonotonicCondition(const DaxMonotonicCondition&) = delete;
  DaxMonotonicCondition& operator=(const DaxMonotonicCondition&) = delete;

  /// Creates the condition: 0, 13 when it exists, 12 when it cannot be made.
  VelmoraError Create() {
    if (m_status == 0) return DAXERR_NOT_AVAILABLE;
    pthread_condattr_t attributes;
    m_status = pthread_condattr_init(&attributes);
    if (m_status) return DAXERR_OUT_OF_MEMORY;
    m_status = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (m_status == 0) m_status = pthread_cond_init(&m_cond, &attributes);
    pthread_condattr_destroy(&attributes);
    return m_status == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
  }
  /// Destroys a created condition (no waiter may remain).
  void Destroy() {
    if (m_status == 0) pthread_cond_destroy(&m_cond);
    m_status = -1;
  }
  /// -1 before Create, then its result (0 when the condition exists).
  int status() const { return m_status; }

  /// Waits; mutex is held by the caller and released while waiting.
  void Wait(pthread_mutex_t* mutex) { pthread_cond_wait(&m_cond, mutex); }
  /// Waits until deadline (CLOCK_MONOTONIC): 0 when woken, 24 at the deadline.
  VelmoraError WaitUntil(pthread_mutex_t* mutex, const struct timespec& deadline) {
    return pthread_cond_timedwait(&m_cond, mutex, &deadline) == ETIMEDOUT ? DAXERR_TIMEOUT : DAX_OK;
  }
  /// Waits at most timeout_ms: 0 when woken, 24 when the time has passed.
  VelmoraError WaitFor(pthread_mutex_t* mutex, uint32_t timeout_ms) {
    return WaitUntil(mutex, DaxMonotonicDeadline(timeout_ms));
  }
  /// Wakes one waiter.
  void Signal() { pthread_cond_signal(&m_cond); }
  /// Wakes every waiter; returns the wake-up call's result (0).
  int Broadcast() { return pthread_cond_broadcast(&m_cond); }

 private:
  pthread_cond_t m_cond;
  int m_status;
};

/// A wait object: a mutex (normal type), a condition on the monotonic clock
/// and a 32-bit flag word, set only under the mutex. Bits are only ever set;
/// waiters wait for any of the bits they name.
class DaxSignal {
 public:
  DaxSignal() : m_mutex_status(-1), m_flags(0) {}
  ~DaxSignal() {
    m_cond.Destroy();
    if (m_mutex_status == 0) pthread_mutex_destroy(&m_mutex);
  }
  DaxSignal(const DaxSignal&) = delete;
  DaxSignal& operator=(const DaxSignal&) = delete;

  /// Creates the mutex and the condition: 0; 13 when either exists already
  /// (nothing changes for the existing one); 12 when one cannot be made.
  VelmoraError Create() {
    if (m_mutex_status == 0) return DAXERR_NOT_AVAILABLE;
    pthread_mutexattr_t attributes;
    m_mutex_status = pthread_mutexattr_init(&attributes);
    if (m_mutex_status) return DAXERR_OUT_OF_MEMORY;
    m_mutex_status = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_NORMAL);
    if (m_mutex_status == 0) m_mutex_status = pthread_mutex_init(&m_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (m_mutex_status) return DAXERR_OUT_OF_MEMORY;
    return m_cond.Create();
  }
  /// Destroys what Create made and clears the flags, so that Create may
  /// run again (no thread may wait or set bits meanwhile).
  void Destroy() {
    m_cond.Destroy();
    if (m_mutex_status == 0) pthread_mutex_destroy(&m_mutex);
    m_mutex_status = -1;
    m_flags = 0;
  }
  /// -1 before Create, then the mutex's creation result.
  int mutex_status() const { return m_mutex_status; }
  /// -1 before Create, then the condition's creation result.
  int condition_status() const { return m_cond.status(); }

  /// When none of bits is set yet: sets all of them and wakes every waiter,
  /// returning the wake-up call's result (0). When any of them is set
  /// already: changes nothing, wakes nobody, returns 0. 13 before Create.
  int broadcast_bitwise_or(int bits) {
    if (!Ready()) return DAXERR_NOT_AVAILABLE;
    pthread_mutex_lock(&m_mutex);
    int result = 0;
    if ((m_flags & static_cast<uint32_t>(bits)) == 0) {
      m_flags |= static_cast<uint32_t>(bits);
      result = m_cond.Broadcast();
    }
    pthread_mutex_unlock(&m_mutex);
    return result;
  }
  /// Waits until any of bits is set, at most timeout_ms
  /// (kInfinite: no limit). 0 with *flags (optional) holding the
  /// flag word, or 24 when the time passed first; 13 before Create.
  VelmoraError wait(uint32_t bits, uint32_t timeout_ms, uint32_t* flags) {
    if (!Ready()) return DAXERR_NOT_AVAILABLE;
    struct timespec deadline = DaxMonotonicDeadline(timeout_ms == kInfinite ? 0 : timeout_ms);
    VelmoraError err = DAX_OK;
    pthread_mutex_lock(&m_mutex);
    while ((m_flags & bits) == 0) {
      if (timeout_ms == kInfinite) {
        m_cond.Wait(&m_mutex);
      } else if (m_cond.WaitUntil(&m_mutex, deadline) == DAXERR_TIMEOUT && (m_flags & bits) == 0) {
        err = DAXERR_TIMEOUT;
        break;
      }
    }
    if (flags) *flags = m_flags;
    pthread_mutex_unlock(&m_mutex);
    return err;
  }
  /// The flag word, read under the mutex (0 before Create).
  uint32_t flags() {
    if (!Ready()) return m_flags;
    pthread_mutex_lock(&m_mutex);
    uint32_t value = m_flags;
    pthread_mutex_unlock(&m_mutex);
    return value;
  }

  /// No time limit for wait.
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

 private:
  bool Ready() const { return m_mutex_status == 0 && m_cond.status() == 0; }

  pthread_mutex_t m_mutex;
  int m_mutex_status;
  DaxMonotonicCondition m_cond;
  uint32_t m_flags;
};

#endif  // DAX_SIGNAL_H
