/*
 * Runs a background thread that has the cache storage purge its expired tracks, once at the start
 * and then after every period. Create makes the mutex, the condition and the thread in that order,
 * and Delete stops and joins the thread before destroying the other two. The stop flag is shared
 * between the threads under the mutex. The storage is held by a plain pointer, so it must outlive
 * the thread.
 */
#include "DaxCloudCacheTimers.h"

#include <time.h>

#include "DaxClock.h"
#include "DaxCloudCacheStorage.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kCacheTimersLogDescription = {"Velmora/Cloud/Timers", "DaxCloudTimers", 0};
const DaxLogEx::Logger s_cacheTimersLog(kCacheTimersLogDescription);

// With a test clock nothing signals its moves: look at it this often.
const uint64_t kTestClockPollMs = 5;

}  // namespace

DaxCloudCacheTimers::DaxCloudCacheTimers(DaxCloudCacheStorage* storage, uint32_t period_ms)
    : m_storage(storage), m_periodMs(period_ms), m_mutexStatus(-1), m_wakeUpStatus(-1), m_stop(false) {}

DaxCloudCacheTimers::~DaxCloudCacheTimers() { Delete(); }

// A failure partway keeps what was already made, and Delete takes it down by the status fields. A
// second Create without a Delete in between fails.
VelmoraError DaxCloudCacheTimers::Create() {
  if (m_mutexStatus == 0) return DAXERR_OUT_OF_MEMORY;
  m_mutexStatus = pthread_mutex_init(&m_mutex, nullptr);
  if (m_mutexStatus != 0) {
    m_mutexStatus = -1;
    return DAXERR_OUT_OF_MEMORY;
  }
  if (m_wakeUpStatus == 0) return DAXERR_OUT_OF_MEMORY;
  pthread_condattr_t attributes;
  m_wakeUpStatus = pthread_condattr_init(&attributes);
  // The deadline in Run is read from CLOCK_MONOTONIC, while a condition uses the realtime clock by
  // default.
  if (m_wakeUpStatus == 0) m_wakeUpStatus = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  if (m_wakeUpStatus == 0) m_wakeUpStatus = pthread_cond_init(&m_wakeUp, &attributes);
  pthread_condattr_destroy(&attributes);
  if (m_wakeUpStatus != 0) {
    m_wakeUpStatus = -1;
    return DAXERR_OUT_OF_MEMORY;
  }
  if (m_thread.init(&DaxCloudCacheTimers::ThreadProc, this, "DaxCloudCacheTimers::ThreadProc()", 0) != DAX_OK)
    return DAXERR_OUT_OF_MEMORY;
  return DAX_OK;
}

VelmoraError DaxCloudCacheTimers::Delete() {
  if (m_thread.running()) {
    pthread_mutex_lock(&m_mutex);
    // Setting the flag under the mutex keeps the signal from falling between Run's check and its
    // wait.
    m_stop = true;
    pthread_cond_signal(&m_wakeUp);
    pthread_mutex_unlock(&m_mutex);
    m_thread.wait_thread();
    m_stop = false;
  }
  if (m_mutexStatus == 0) {
    pthread_mutex_destroy(&m_mutex);
    m_mutexStatus = -1;
  }
  if (m_wakeUpStatus == 0) {
    pthread_cond_destroy(&m_wakeUp);
    m_wakeUpStatus = -1;
  }
  return DAX_OK;
}

int32_t DaxCloudCacheTimers::ThreadProc(void* self) { return static_cast<DaxCloudCacheTimers*>(self)->Run(); }

int32_t DaxCloudCacheTimers::Run() {
  DaxLogEx::Message(s_cacheTimersLog, DaxLogEx::LEVEL_INFO, __LINE__,
                    "src/DaxLibs/DaxCloud/src/cloudcache/DaxCloudCacheTimers", "DaxCloudCacheTimersThreadProc",
                    "ThreadProc()");
  pthread_mutex_lock(&m_mutex);
  while (!m_stop) {
    // The purge runs unlocked, so Delete can set the flag meanwhile.
    pthread_mutex_unlock(&m_mutex);
    if (m_storage) m_storage->PurgeCacheLocked();
    pthread_mutex_lock(&m_mutex);
    uint64_t deadline = DaxMonotonicMs() + m_periodMs;
    while (!m_stop) {
      uint64_t now = DaxMonotonicMs();
      if (now >= deadline) break;
      // The wait itself runs on CLOCK_MONOTONIC; with a test clock it
      // wakes every few milliseconds to look at that clock.
      uint64_t wait_ms = DaxMonotonicIsReplaced() ? kTestClockPollMs : deadline - now;
      struct timespec until;
      clock_gettime(CLOCK_MONOTONIC, &until);
      until.tv_sec += static_cast<time_t>(wait_ms / 1000);
      until.tv_nsec += static_cast<long>((wait_ms % 1000) * 1000000);
      // At 5.9 s, a wait of 250 ms gives 1150000000 ns, which becomes 6 s and 150000000 ns.
      if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
      }
      pthread_cond_timedwait(&m_wakeUp, &m_mutex, &until);
    }
  }
  pthread_mutex_unlock(&m_mutex);
  DAXLOG(s_cacheTimersLog, DaxLogEx::LEVEL_INFO, "ThreadProc() returned %e", DAXERR_CANCELLED);
  return DAXERR_CANCELLED;
}
