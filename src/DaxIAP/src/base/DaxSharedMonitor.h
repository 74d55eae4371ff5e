#ifndef DAX_SHARED_MONITOR_H
#define DAX_SHARED_MONITOR_H

#include <pthread.h>

#include "DaxTypes.h"

/// Shared/exclusive monitor with one upgradable hold and writer preference:
/// once an exclusive request waits, new shared and upgradable holds wait
/// behind it. Every feature callback holder owns one; the device lock
/// derives from it and adds its own conversions.
///
/// All fields are guarded by m_mutex, which each operation holds only for
/// its own duration. A monitor whose primitives could not be created (Create
/// returned 12) gives no mutual exclusion; its owner refuses to run then.
class DaxSharedMonitor {
 public:
  DaxSharedMonitor();
  /// Destroys the primitives that exist. Not virtual: a derived lock is
  /// never destroyed through this type.
  ~DaxSharedMonitor();
  DaxSharedMonitor(const DaxSharedMonitor&) = delete;
  DaxSharedMonitor& operator=(const DaxSharedMonitor&) = delete;

  /// Creates the mutex and the three conditions: 0, or 12 when one could
  /// not be made (it stays absent). Returns the creation result.
  VelmoraError Create();
  /// The creation result (12 until Create succeeded).
  VelmoraError CreationResult() const { return m_creation; }

  /// Shared hold; waits while an exclusive hold exists or is requested.
  void LockShared();
  /// Ends a shared hold; the last one hands over to a waiting upgrader, or
  /// wakes an exclusive waiter and the shared waiters.
  void UnlockShared();
  /// Exclusive hold; waits for every shared hold to end.
  void Lock();
  /// Ends the exclusive hold.
  void Unlock();
  /// Exclusive hold when free: true taken, false not.
  bool TryLock();
  /// The upgradable hold (counts as one shared hold, one at a time).
  void LockUpgrade();
  /// Ends the upgradable hold.
  void UnlockUpgrade();
  /// Turns the upgradable hold into the exclusive one once every other
  /// shared hold has ended.
  void UnlockUpgradeAndLock();
  /// Turns the upgradable hold into a plain shared hold.
  void UnlockUpgradeAndLockShared();

 protected:
  /// Waits on cond with m_mutex held; retried by the callers' loops.
  void WaitOn(pthread_cond_t* cond);

  uint32_t m_shared_count;
  uint8_t m_exclusive;
  uint8_t m_upgrading;
  uint8_t m_exclusive_waiting;
  pthread_mutex_t m_mutex;
  pthread_cond_t m_shared_cond;
  pthread_cond_t m_exclusive_cond;
  pthread_cond_t m_upgrade_cond;
  VelmoraError m_creation;

 private:
  bool m_mutex_made;
  bool m_shared_made;
  bool m_exclusive_made;
  bool m_upgrade_made;
};

#endif  // DAX_SHARED_MONITOR_H
