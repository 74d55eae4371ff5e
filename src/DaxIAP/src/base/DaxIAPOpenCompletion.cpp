/*
 * Lets one thread sleep until another delivers the outcome of an open. SetResult stores the value
 * under the mutex and signals; WaitToComplete sleeps while the value is still the pending mark.
 * Both test the two init statuses first, so before Create or after Delete they return
 * DAXERR_NOT_AVAILABLE without touching a pthread object.
 */
#include "DaxIAPOpenCompletion.h"

#include "DaxIAPSync.h"

namespace {
const VelmoraError kPending = 1;
}  // namespace

DaxIAPOpenCompletion::DaxIAPOpenCompletion() : m_mutex_status(-1), m_cond_status(-1), m_result(kPending) {}

DaxIAPOpenCompletion::~DaxIAPOpenCompletion() { Delete(); }

VelmoraError DaxIAPOpenCompletion::Create() {
  if (m_mutex_status == 0) return DAXERR_NOT_AVAILABLE;
  m_mutex_status = DaxIAPCreateNormalMutex(&m_mutex);
  if (m_mutex_status != 0) return DAXERR_OUT_OF_MEMORY;
  if (m_cond_status == 0) return DAXERR_NOT_AVAILABLE;
  m_cond_status = DaxIAPCreateMonotonicCond(&m_cond);
  // The mutex stays created here, so a further Create returns DAXERR_NOT_AVAILABLE until Delete
  // has run.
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
  // With -1 stored, a later Delete, such as the destructor's, destroys nothing twice.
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
