#include "DaxSharedMonitor.h"

DaxSharedMonitor::DaxSharedMonitor()
    : m_shared_count(0),
      m_exclusive(0),
      m_upgrading(0),
      m_exclusive_waiting(0),
      m_creation(DAXERR_OUT_OF_MEMORY),
      m_mutex_made(false),
      m_shared_made(false),
      m_exclusive_made(false),
      m_upgrade_made(false) {}

DaxSharedMonitor::~DaxSharedMonitor() {
  if (m_upgrade_made) pthread_cond_destroy(&m_upgrade_cond);
  if (m_exclusive_made) pthread_cond_destroy(&m_exclusive_cond);
  if (m_shared_made) pthread_cond_destroy(&m_shared_cond);
  if (m_mutex_made) pthread_mutex_destroy(&m_mutex);
}

VelmoraError DaxSharedMonitor::Create() {
  if (!m_mutex_made) m_mutex_made = pthread_mutex_init(&m_mutex, nullptr) == 0;
  if (!m_shared_made) m_shared_made = pthread_cond_init(&m_shared_cond, nullptr) == 0;
  if (!m_exclusive_made) m_exclusive_made = pthread_cond_init(&m_exclusive_cond, nullptr) == 0;
  if (!m_upgrade_made) m_upgrade_made = pthread_cond_init(&m_upgrade_cond, nullptr) == 0;
  m_creation = m_mutex_made && m_shared_made && m_exclusive_made && m_upgrade_made ? DAX_OK : DAXERR_OUT_OF_MEMORY;
  return m_creation;
}

void DaxSharedMonitor::WaitOn(pthread_cond_t* cond) { pthread_cond_wait(cond, &m_mutex); }

void DaxSharedMonitor::LockShared() {
  pthread_mutex_lock(&m_mutex);
  while (m_exclusive || m_exclusive_waiting) WaitOn(&m_shared_cond);
  ++m_shared_count;
  pthread_mutex_unlock(&m_mutex);
}

void DaxSharedMonitor::UnlockShared() {
  pthread_mutex_lock(&m_mutex);
  if (--m_shared_count == 0) {
    if (m_upgrading) {
      m_upgrading = 0;
      m_exclusive = 1;
      pthread_cond_signal(&m_upgrade_cond);
    } else {
      m_exclusive_waiting = 0;
    }
    pthread_cond_signal(&m_exclusive_cond);
    pthread_cond_broadcast(&m_shared_cond);
  }
  pthread_mutex_unlock(&m_mutex);
}

void DaxSharedMonitor::Lock() {
  pthread_mutex_lock(&m_mutex);
  while (m_shared_count != 0 || m_exclusive) {
    m_exclusive_waiting = 1;
    WaitOn(&m_exclusive_cond);
  }
  m_exclusive = 1;
  pthread_mutex_unlock(&m_mutex);
}

void DaxSharedMonitor::Unlock() {
  pthread_mutex_lock(&m_mutex);
  m_exclusive = 0;
  m_exclusive_waiting = 0;
  pthread_cond_signal(&m_exclusive_cond);
  pthread_cond_broadcast(&m_shared_cond);
  pthread_mutex_unlock(&m_mutex);
}

bool DaxSharedMonitor::TryLock() {
  pthread_mutex_lock(&m_mutex);
  bool taken = m_shared_count == 0 && !m_exclusive;
  if (taken) m_exclusive = 1;
  pthread_mutex_unlock(&m_mutex);
  return taken;
}

void DaxSharedMonitor::LockUpgrade() {
  pthread_mutex_lock(&m_mutex);
  while (m_exclusive || m_exclusive_waiting || m_upgrading) WaitOn(&m_shared_cond);
  ++m_shared_count;
  m_upgrading = 1;
  pthread_mutex_unlock(&m_mutex);
}

void DaxSharedMonitor::UnlockUpgrade() {
  pthread_mutex_lock(&m_mutex);
  m_upgrading = 0;
  if (--m_shared_count == 0) {
    m_exclusive_waiting = 0;
    pthread_cond_signal(&m_exclusive_cond);
  }
  pthread_cond_broadcast(&m_shared_cond);
  pthread_mutex_unlock(&m_mutex);
}

void DaxSharedMonitor::UnlockUpgradeAndLock() {
  pthread_mutex_lock(&m_mutex);
  --m_shared_count;
  while (m_shared_count != 0) WaitOn(&m_upgrade_cond);
  m_upgrading = 0;
  m_exclusive = 1;
  pthread_mutex_unlock(&m_mutex);
}

void DaxSharedMonitor::UnlockUpgradeAndLockShared() {
  pthread_mutex_lock(&m_mutex);
  m_upgrading = 0;
  m_exclusive_waiting = 0;
  pthread_cond_signal(&m_exclusive_cond);
  pthread_cond_broadcast(&m_shared_cond);
  pthread_mutex_unlock(&m_mutex);
}
