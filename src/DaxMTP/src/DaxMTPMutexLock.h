#ifndef DAX_MTP_MUTEX_LOCK_H
#define DAX_MTP_MUTEX_LOCK_H

#include <pthread.h>

/// Holds a pthread mutex for a scope. The plug-in builds without the C++
/// standard library, so std::lock_guard is not at hand.
class DaxMTPMutexLock {
 public:
  explicit DaxMTPMutexLock(pthread_mutex_t* mutex) : m_mutex(mutex) { pthread_mutex_lock(m_mutex); }
  ~DaxMTPMutexLock() { pthread_mutex_unlock(m_mutex); }
  DaxMTPMutexLock(const DaxMTPMutexLock&) = delete;
  DaxMTPMutexLock& operator=(const DaxMTPMutexLock&) = delete;

 private:
  pthread_mutex_t* m_mutex;
};

#endif
