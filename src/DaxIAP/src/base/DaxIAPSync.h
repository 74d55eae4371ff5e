#ifndef DAX_IAP_SYNC_H
#define DAX_IAP_SYNC_H

#include <pthread.h>
#include <time.h>

// The two primitives every waitable object of the plug-in makes: a mutex of
// the normal (non-recursive) type and a condition on the monotonic clock, so
// that timed waits do not jump with the wall clock. Both return the pthread
// result (0 created).

inline int DaxIAPCreateNormalMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL);
  if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

inline int DaxIAPCreateMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return rc;
}

#endif  // DAX_IAP_SYNC_H
