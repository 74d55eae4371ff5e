#ifndef DAX_CLOUD_CACHE_TIMERS_H
#define DAX_CLOUD_CACHE_TIMERS_H

#include <pthread.h>

#include "DaxThread.h"

class DaxCloudCacheStorage;

/// One thread that purges the cache storage when it starts and then every
/// period (60 s), until Delete. The period follows the engine's monotonic
/// clock (DaxMonotonicMs; a test may replace it), so a wall-clock step
/// neither shortens nor stretches it.
///
/// Threads: Create and Delete are called by the owner; m_mutex guards the
/// stop flag and the wait; the purge runs without it.
class DaxCloudCacheTimers {
 public:
  /// storage is not owned; period_ms is 60000 but for tests.
  explicit DaxCloudCacheTimers(DaxCloudCacheStorage* storage, uint32_t period_ms = 60000);
  virtual ~DaxCloudCacheTimers();
  DaxCloudCacheTimers(const DaxCloudCacheTimers&) = delete;
  DaxCloudCacheTimers& operator=(const DaxCloudCacheTimers&) = delete;

  /// Starts the thread (it purges at once): 0, or 12 (also when created
  /// already; the running thread is left alone).
  VelmoraError Create();
  /// Stops the thread (waking it at once, waiting for a purge in
  /// progress) and frees the primitives; always 0.
  VelmoraError Delete();

 private:
  static int32_t ThreadProc(void* self);
  int32_t Run();

  DaxCloudCacheStorage* m_storage;
  uint32_t m_periodMs;
  pthread_mutex_t m_mutex;
  int32_t m_mutexStatus;
  pthread_cond_t m_wakeUp;
  int32_t m_wakeUpStatus;
  DaxThread m_thread;
  bool m_stop;
};

#endif  // DAX_CLOUD_CACHE_TIMERS_H
