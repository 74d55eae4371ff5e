#include "DaxIAPOpenCompletion.h"

#include <time.h>

namespace {
const VelmoraError kPending = 1;
}  // namespace

DaxIAPOpenCompletion::DaxIAPOpenCompletion() : m_mutex_status(-1), m_cond_status(-1), m_result(kPending) {}

DaxIAPOpenCompletion::~DaxIAPOpenCompletion() { Delete(); }

VelmoraError DaxIAPOpenCompletion::Create() {
  if (m_mutex_status == 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutexattr_t mutex_attr;
  m_mutex_status = pthread_mutexattr_init(&mutex_attr);
  if (m_mutex_status == 0) {
    m_mutex_status = pthread_mutexattr_settype(&mutex_attr, PTHREAD_MUTEX_NORMAL);
    if (m_mutex_status == 0) m_mutex_status = pthread_mutex_init(&m_mutex, &mutex_attr);
    pthread_mutexattr_destroy(&mutex_attr);
  }
  if (m_mutex_status != 0) return DAXERR_OUT_OF_MEMORY;
  if (m_cond_status == 0) return DAXERR_NOT_AVAILABLE;
  pthread_condattr_t cond_attr;
  m_cond_status = pthread_condattr_init(&cond_attr);
  if (m_cond_status == 0) {
    m_cond_status = pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC);
    if (m_cond_status == 0) m_cond_status = pthread_cond_init(&m_cond, &cond_attr);
    pthread_condattr_destroy(&cond_attr);
  }
  if (m_cond_status != 0) return DAXERR_OUT_OF_MEMORY;
  m_result = kPending;
  return DAX_OK;
}

VelmoraError DaxIAPOpenCompletion::Delete() {
  if (m_mutex_status == 0) {
    pthread_mutex_lock(&m_mutex);
    m_result = kPending;
    pthread_mutex_unlock(&m_mutex);
  }
  if (m_cond_status == 0) pthread_cond_destroy(&m_cond);
  m_cond_status = -1;
  if (m_mutex_status == 0) pthread_mutex_destroy(&m_mutex);
  m_mutex_status = -1;
  m_result = kPending;
  return DAX_OK;
}

VelmoraError DaxIAPOpenCompletion::SetResult(VelmoraError result) {
  if (m_mutex_status != 0 || m_cond_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  m_result = result;
  pthread_cond_signal(&m_cond);
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

VelmoraError DaxIAPOpenCompletion::WaitToComplete() {
  if (m_mutex_status != 0 || m_cond_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  while (m_result == kPending) pthread_cond_wait(&m_cond, &m_mutex);
  VelmoraError result = m_result;
  pthread_mutex_unlock(&m_mutex);
  return result;
}
