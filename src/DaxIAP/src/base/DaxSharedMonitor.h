#ifndef DAX_SHARED_MONITOR_H
#define DAX_SHARED_MONITOR_H

#include <pthread.h>

#include "DaxTypes.h"

/// Shared/exclusive monitor with one upgradable hold and writer preference:
/// once an exclusive request waits, new shared and upgradable holds wait
/// behind it. Every feature callback holder owns one, the External Accessory
/// session registry owns one, and the device lock is one (UpgradableLock):
/// its connection converts a shared hold to the upgradable hold and that to
/// the exclusive one and back, through the conversions and guards below.
///
/// All fields are guarded by m_mutex, which each operation holds only for
/// its own duration. A monitor whose primitives could not be created (Create
/// returned 12) gives no mutual exclusion; its owner refuses to run then.
/// The monitor is not recursive: a thread that holds it shared and asks for
/// the exclusive hold waits for itself; it converts instead.
class DaxSharedMonitor {
 public:
  class UpgradeGuard;

  /// Owns a shared hold from construction to destruction (or Release).
  class SharedGuard {
   public:
    /// Takes the shared hold of lock.
    explicit SharedGuard(DaxSharedMonitor* lock) : m_lock(lock), m_owns(true) { lock->LockShared(); }
    ~SharedGuard() { Release(); }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;
    /// True while this guard holds the lock shared.
    bool Owns() const { return m_owns; }
    /// Ends the shared hold now (nothing when none is owned).
    void Release() {
      if (m_owns) m_lock->UnlockShared();
      m_owns = false;
    }

   private:
    friend class DaxSharedMonitor;
    friend class UpgradeGuard;
    DaxSharedMonitor* m_lock;
    bool m_owns;
  };

  /// Owns the upgradable hold; made by LockUpgrade's guard constructor or
  /// by TryUnlockSharedAndLockUpgrade. Movable, so that a guard that owns
  /// nothing can be handed on without any lock operation.
  class UpgradeGuard {
   public:
    /// Takes the upgradable hold of lock (waits as LockUpgrade).
    explicit UpgradeGuard(DaxSharedMonitor* lock) : m_lock(lock), m_owns(true) { lock->LockUpgrade(); }
    UpgradeGuard(UpgradeGuard&& other) noexcept : m_lock(other.m_lock), m_owns(other.m_owns) {
      other.m_owns = false;
    }
    ~UpgradeGuard() { Release(); }
    UpgradeGuard(const UpgradeGuard&) = delete;
    UpgradeGuard& operator=(const UpgradeGuard&) = delete;
    UpgradeGuard& operator=(UpgradeGuard&&) = delete;
    /// True while this guard holds the upgradable lock.
    bool Owns() const { return m_owns; }
    /// Ends the upgradable hold now (nothing when none is owned).
    void Release() {
      if (m_owns) m_lock->UnlockUpgrade();
      m_owns = false;
    }
    /// Turns the owned upgradable hold into a shared one owned by shared,
    /// which must own nothing (UnlockUpgradeAndLockShared). No effect
    /// without an owned hold.
    void ToShared(SharedGuard* shared) {
      if (!m_owns) return;
      m_lock->UnlockUpgradeAndLockShared();
      m_owns = false;
      shared->m_lock = m_lock;
      shared->m_owns = true;
    }

   private:
    friend class DaxSharedMonitor;
    friend class UpgradeToExclusiveGuard;
    UpgradeGuard(DaxSharedMonitor* lock, bool owns) : m_lock(lock), m_owns(owns) {}
    DaxSharedMonitor* m_lock;
    bool m_owns;
  };

  /// The exclusive hold made from an owned upgradable one: construction
  /// waits for every other reader (UnlockUpgradeAndLock), destruction goes
  /// back to the upgradable hold (UnlockAndLockUpgrade), which the upgrade
  /// guard owns again. No effect when the upgrade guard owns nothing.
  class UpgradeToExclusiveGuard {
   public:
    explicit UpgradeToExclusiveGuard(UpgradeGuard* from) : m_from(from), m_owns(from->m_owns) {
      if (!m_owns) return;
      from->m_lock->UnlockUpgradeAndLock();
      from->m_owns = false;
    }
    ~UpgradeToExclusiveGuard() {
      if (!m_owns) return;
      m_from->m_lock->UnlockAndLockUpgrade();
      m_from->m_owns = true;
    }
    UpgradeToExclusiveGuard(const UpgradeToExclusiveGuard&) = delete;
    UpgradeToExclusiveGuard& operator=(const UpgradeToExclusiveGuard&) = delete;
    /// True while this guard holds the lock exclusively.
    bool Owns() const { return m_owns; }

   private:
    UpgradeGuard* m_from;
    bool m_owns;
  };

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
  /// Turns the exclusive hold back into the upgradable one (the holder
  /// counts as a reader again); waiting readers may enter.
  void UnlockAndLockUpgrade();
  /// Turns the shared hold of shared into the upgradable hold, without
  /// waiting: the returned guard owns it when no exclusive or upgradable
  /// hold exists or is requested; otherwise it owns nothing and shared
  /// keeps its hold. The reader count does not change.
  UpgradeGuard TryUnlockSharedAndLockUpgrade(SharedGuard* shared);

  /// True while any thread holds the lock (shared, upgradable or exclusive).
  bool IsHeld();
  /// Kernel thread id of the upgradable holder, 0 when none (diagnosis).
  int32_t UpgradeOwner();
  /// Kernel thread id of the exclusive holder, 0 when none (diagnosis).
  int32_t ExclusiveOwner();
  /// Last failure recorded on the internal mutex or a condition: 0, 13 when
  /// an operation could not hold the mutex, 14 when a wait failed.
  VelmoraError LastFailure();

 protected:
  /// Waits on cond with m_mutex held; retried by the callers' loops. A
  /// failed wait is recorded (14).
  void WaitOn(pthread_cond_t* cond);
  /// Takes m_mutex; a failure is recorded (13) and reported as false.
  bool Enter();
  void Leave() { pthread_mutex_unlock(&m_mutex); }

  uint32_t m_shared_count;
  uint8_t m_exclusive;
  uint8_t m_upgrading;
  uint8_t m_exclusive_waiting;
  int32_t m_upgrade_owner;
  int32_t m_exclusive_owner;
  pthread_mutex_t m_mutex;
  pthread_cond_t m_shared_cond;
  pthread_cond_t m_exclusive_cond;
  pthread_cond_t m_upgrade_cond;
  VelmoraError m_creation;
  VelmoraError m_last_failure;

 private:
  bool m_mutex_made;
  bool m_shared_made;
  bool m_exclusive_made;
  bool m_upgrade_made;
};

/// The device lock of the iAP device (one lock type for device, holders and
/// the External Accessory registry).
typedef DaxSharedMonitor UpgradableLock;

#endif  // DAX_SHARED_MONITOR_H
