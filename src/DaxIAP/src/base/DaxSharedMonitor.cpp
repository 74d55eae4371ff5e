/*
 * Builds a reader/writer lock with one upgradable hold from a single mutex, three conditions and a
 * few flags. An upgradable hold is counted in m_shared_count and also sets m_upgrading, so
 * converting it means leaving the count and waiting for the rest to reach zero. Shared and
 * upgradable requests wait on m_shared_cond, exclusive ones on m_exclusive_cond, and the
 * converting upgrader alone on m_upgrade_cond. A release changes the flags under the mutex and
 * then wakes the waiters, which test the flags again in a loop.
 */
#include "DaxSharedMonitor.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's id of the calling thread: what a debugger and the logs show.
int32_t CurrentThreadId() { return static_cast<int32_t>(syscall(SYS_gettid)); }

}  // namespace

DaxSharedMonitor::DaxSharedMonitor()
    : m_shared_count(0),
      m_exclusive(0),
      m_upgrading(0),
      m_exclusive_waiting(0),
      m_upgrade_owner(0),
      m_exclusive_owner(0),
      m_creation(DAXERR_OUT_OF_MEMORY),
      m_last_failure(DAX_OK),
      m_mutex_made(false),
      m_shared_made(false),
      m_exclusive_made(false),
      m_upgrade_made(false) {}

DaxSharedMonitor::~DaxSharedMonitor() {
  // A destroy interrupted by a signal is repeated; anything else is final.
  if (m_upgrade_made) while (pthread_cond_destroy(&m_upgrade_cond) == EINTR) {}
  if (m_exclusive_made) while (pthread_cond_destroy(&m_exclusive_cond) == EINTR) {}
  if (m_shared_made) while (pthread_cond_destroy(&m_shared_cond) == EINTR) {}
  if (m_mutex_made) pthread_mutex_destroy(&m_mutex);
}

// May be called again after a failure: a primitive that was already made is kept, since
// initialising it twice is undefined, and the four flags also tell the destructor what there is to
// destroy.
VelmoraError DaxSharedMonitor::Create() {
  if (!m_mutex_made) m_mutex_made = pthread_mutex_init(&m_mutex, nullptr) == 0;
  if (!m_shared_made) m_shared_made = pthread_cond_init(&m_shared_cond, nullptr) == 0;
  if (!m_exclusive_made) m_exclusive_made = pthread_cond_init(&m_exclusive_cond, nullptr) == 0;
  if (!m_upgrade_made) m_upgrade_made = pthread_cond_init(&m_upgrade_cond, nullptr) == 0;
  m_creation = m_mutex_made && m_shared_made && m_exclusive_made && m_upgrade_made ? DAX_OK : DAXERR_OUT_OF_MEMORY;
  return m_creation;
}

bool DaxSharedMonitor::Enter() {
  if (pthread_mutex_lock(&m_mutex) == 0) return true;
  __atomic_store_n(&m_last_failure, DAXERR_NOT_AVAILABLE, __ATOMIC_RELAXED);
  return false;
}

void DaxSharedMonitor::WaitOn(pthread_cond_t* cond) {
  int rc = pthread_cond_wait(cond, &m_mutex);
  // Whatever the wait returned, control goes back to the caller's loop, which tests its flags
  // again, so a failed wait is not taken for a grant.
  if (rc != 0 && rc != EINTR) __atomic_store_n(&m_last_failure, DAXERR_CANCELLED, __ATOMIC_RELAXED);
}

void DaxSharedMonitor::LockShared() {
  if (!Enter()) return;
  while (m_exclusive || m_exclusive_waiting) WaitOn(&m_shared_cond);
  ++m_shared_count;
  Leave();
}

void DaxSharedMonitor::UnlockShared() {
  if (!Enter()) return;
  // With an upgrader and two readers the count is 3; the conversion lowers it to 2, and the second
  // reader to leave brings it to 0 with m_upgrading still set. An upgradable holder that is not
  // converting keeps the count at 1 or more, so it cannot be promoted by mistake.
  if (--m_shared_count == 0) {
    if (m_upgrading) {
      // The converting upgrader waits for this: it becomes the exclusive
      // holder at once, so no new reader slips in between.
      m_upgrading = 0;
      m_exclusive = 1;
      // This is the id of the leaving reader and stands only until the upgrader wakes in
      // UnlockUpgradeAndLock and writes its own.
      m_exclusive_owner = CurrentThreadId();
      m_upgrade_owner = 0;
      pthread_cond_signal(&m_upgrade_cond);
    } else {
      m_exclusive_waiting = 0;
    }
    pthread_cond_signal(&m_exclusive_cond);
    pthread_cond_broadcast(&m_shared_cond);
  }
  Leave();
}

void DaxSharedMonitor::Lock() {
  if (!Enter()) return;
  while (m_shared_count != 0 || m_exclusive) {
    // Set on each pass, because the release that woke this thread may have cleared it; new readers
    // would otherwise keep the count above zero.
    m_exclusive_waiting = 1;
    WaitOn(&m_exclusive_cond);
  }
  m_exclusive = 1;
  m_exclusive_owner = CurrentThreadId();
  Leave();
}

void DaxSharedMonitor::Unlock() {
  if (!Enter()) return;
  m_exclusive = 0;
  m_exclusive_waiting = 0;
  m_exclusive_owner = 0;
  pthread_cond_signal(&m_exclusive_cond);
  pthread_cond_broadcast(&m_shared_cond);
  Leave();
}

bool DaxSharedMonitor::TryLock() {
  if (!Enter()) return false;
  // A refused try leaves m_exclusive_waiting alone, so it does not hold back new readers.
  bool taken = m_shared_count == 0 && !m_exclusive;
  if (taken) {
    m_exclusive = 1;
    m_exclusive_owner = CurrentThreadId();
  }
  Leave();
  return taken;
}

void DaxSharedMonitor::LockUpgrade() {
  if (!Enter()) return;
  while (m_exclusive || m_exclusive_waiting || m_upgrading) WaitOn(&m_shared_cond);
  ++m_shared_count;
  m_upgrading = 1;
  m_upgrade_owner = CurrentThreadId();
  Leave();
}

void DaxSharedMonitor::UnlockUpgrade() {
  if (!Enter()) return;
  m_upgrading = 0;
  m_upgrade_owner = 0;
  if (--m_shared_count == 0) {
    m_exclusive_waiting = 0;
    pthread_cond_signal(&m_exclusive_cond);
  }
  // Needed even while readers remain: another LockUpgrade waits on this condition for m_upgrading
  // to clear.
  pthread_cond_broadcast(&m_shared_cond);
  Leave();
}

void DaxSharedMonitor::UnlockUpgradeAndLock() {
  if (!Enter()) return;
  --m_shared_count;
  while (m_shared_count != 0) WaitOn(&m_upgrade_cond);
  m_upgrading = 0;
  m_exclusive = 1;
  m_upgrade_owner = 0;
  m_exclusive_owner = CurrentThreadId();
  Leave();
}

void DaxSharedMonitor::UnlockUpgradeAndLockShared() {
  if (!Enter()) return;
  // m_shared_count stays as it is, since the upgradable hold was already counted as one reader.
  m_upgrading = 0;
  m_exclusive_waiting = 0;
  m_upgrade_owner = 0;
  pthread_cond_signal(&m_exclusive_cond);
  pthread_cond_broadcast(&m_shared_cond);
  Leave();
}

void DaxSharedMonitor::UnlockAndLockUpgrade() {
  if (!Enter()) return;
  m_exclusive = 0;
  m_exclusive_owner = 0;
  m_upgrading = 1;
  m_upgrade_owner = CurrentThreadId();
  m_exclusive_waiting = 0;
  // Puts back the reader that UnlockUpgradeAndLock took out of the count, so that a later
  // UnlockUpgrade balances.
  ++m_shared_count;
  pthread_cond_signal(&m_exclusive_cond);
  pthread_cond_broadcast(&m_shared_cond);
  Leave();
}

DaxSharedMonitor::UpgradeGuard DaxSharedMonitor::TryUnlockSharedAndLockUpgrade(SharedGuard* shared) {
  DaxSharedMonitor* lock = shared->m_lock;
  if (!shared->m_owns || !lock->Enter()) return UpgradeGuard(lock, false);
  bool taken = !lock->m_exclusive && !lock->m_exclusive_waiting && !lock->m_upgrading;
  if (taken) {
    lock->m_upgrading = 1;
    lock->m_upgrade_owner = CurrentThreadId();
    shared->m_owns = false;
  }
  lock->Leave();
  return UpgradeGuard(lock, taken);
}

bool DaxSharedMonitor::IsHeld() {
  if (!Enter()) return false;
  bool held = m_shared_count != 0 || m_exclusive;
  Leave();
  return held;
}

int32_t DaxSharedMonitor::UpgradeOwner() {
  if (!Enter()) return 0;
  int32_t owner = m_upgrade_owner;
  Leave();
  return owner;
}

int32_t DaxSharedMonitor::ExclusiveOwner() {
  if (!Enter()) return 0;
  int32_t owner = m_exclusive_owner;
  Leave();
  return owner;
}

VelmoraError DaxSharedMonitor::LastFailure() { return __atomic_load_n(&m_last_failure, __ATOMIC_RELAXED); }
