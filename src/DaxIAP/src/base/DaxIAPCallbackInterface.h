#ifndef DAX_IAP_CALLBACK_INTERFACE_H
#define DAX_IAP_CALLBACK_INTERFACE_H

#include <pthread.h>

#include "DaxIAPCallable.h"
#include "DaxIAPSharedRef.h"
#include "DaxLogEx.h"
#include "DaxSharedMonitor.h"
#include "IDaxIAPExecutor.h"

/// Runs every call at once on the calling thread; ignores the wait flag and
/// never clones. For owners that want their feature calls synchronous.
class DaxIAPInPlaceExecutor final : public IDaxIAPExecutor {
 public:
  ~DaxIAPInPlaceExecutor() override {}
  VelmoraError Execute(const char* name, DaxIAPCallable** call, uint8_t wait) override;
};

/// Activity values of the activity dispatch.
enum DaxIAPActivity : int32_t {
  DAX_IAP_ACTIVITY_STOP = 0,
  DAX_IAP_ACTIVITY_START = 1,
  DAX_IAP_ACTIVITY_INFORMATION = 2,
};

/// Delivery rules of the activity dispatch.
enum DaxIAPActivityRule {
  /// Start/stop calls: a repeated activity is swallowed unless the
  /// re-delivery mark is set.
  DAX_IAP_RULE_ON_CHANGE,
  /// Update calls: always delivered; clears the mark.
  DAX_IAP_RULE_ALWAYS,
  /// Information calls: always delivered; the mark is left as it is.
  DAX_IAP_RULE_ALWAYS_KEEP_MARK,
};

/// What every feature callback holder shares: the dispatcher of one feature
/// interface I that the protocol code calls in place of the client. It keeps
/// only a weak reference to the client, hands every call with copies of its
/// arguments to the executor, and holds its monitor shared for as long as
/// any copy of a call exists, so that a registration change returns only
/// after every call accepted before it has run.
///
/// The CallbackHolder<I> of each feature derives from this and implements
/// I's methods with Dispatch or DispatchOnActivity. The holder owns its
/// monitor and its weak reference; its executor, owner and logger belong to
/// the owner (the device).
///
/// Locking: m_monitor guards m_executor, m_callback and m_registered
/// (exclusive to change them, shared to read them in a dispatch);
/// m_activity_lock guards m_last_activity and m_redeliver, which dispatches
/// running at the same time change. A client is never called with a mutex
/// held. A client must not change the registration of the holder that is
/// calling it (its own call holds the monitor shared).
template <class I>
class DaxIAPCallbackHolderBase : public I {
 public:
  typedef DaxIAPHoldToken<DaxSharedMonitor> HoldToken;

  /// A holder named name ("IAPLocationInfo") of owner (printed as "[0x%p]"),
  /// logging through logger. marks_redelivery: registrations set the
  /// re-delivery mark (the holders with on-change activity methods).
  DaxIAPCallbackHolderBase(const char* name, const void* owner, const DaxLogEx::Logger& logger,
                           bool marks_redelivery = false)
      : m_teardown(0),
        m_executor(nullptr),
        m_registered(0),
        m_last_activity(0),
        m_redeliver(0),
        m_name(name),
        m_owner(owner),
        m_logger(logger),
        m_marks_redelivery(marks_redelivery) {
    m_activity_lock_made = pthread_mutex_init(&m_activity_lock, nullptr) == 0;
    m_monitor.Create();
  }
  /// Tears down when Shutdown has not, then drops a weak reference left.
  ~DaxIAPCallbackHolderBase() override {
    if (__atomic_fetch_add(&m_teardown, 1, __ATOMIC_SEQ_CST) == 0) Teardown();
    m_callback.reset();
    if (m_activity_lock_made) pthread_mutex_destroy(&m_activity_lock);
  }
  DaxIAPCallbackHolderBase(const DaxIAPCallbackHolderBase&) = delete;
  DaxIAPCallbackHolderBase& operator=(const DaxIAPCallbackHolderBase&) = delete;

  /// 0, or 12 when the monitor or the activity lock could not be made at
  /// construction (the holder then refuses every operation).
  VelmoraError CreationResult() const {
    return m_activity_lock_made ? m_monitor.CreationResult() : DAXERR_OUT_OF_MEMORY;
  }

  /// Arms the holder with its executor (not owned): 0, or 12 when the
  /// monitor or the activity lock could not be made. Re-arms a holder torn
  /// down earlier.
  VelmoraError Create(IDaxIAPExecutor* executor) {
    __atomic_exchange_n(&m_teardown, 0, __ATOMIC_SEQ_CST);
    VelmoraError err = CreationResult();
    if (err) return err;
    m_monitor.Lock();
    SetActivityState(0, 0);
    m_executor = executor;
    m_monitor.Unlock();
    return DAX_OK;
  }

  /// Registers client (its pointer may be null): 0 stored, 13 refused while
  /// a client is registered and force is clear, 12 without a monitor.
  /// Waits until every call accepted before it has run.
  VelmoraError SetCallbackInterface(const DaxSharedRef<I>& client, uint8_t force) {
    if (CreationResult()) return CreationResult();
    m_monitor.Lock();
    DaxSharedRef<I> current = m_callback.Lock();
    if (client.get() && (current.get() || m_registered) && !force) {
      Log(DaxLogEx::LEVEL_ERROR, __LINE__, "SetCallbackInterface",
          "[0x%p]->CallbackHolder<%s>::SetCallbackInterface: previous callback instance (0x%p) was not yet "
          "cleared!",
          m_owner, m_name, static_cast<void*>(current.get()));
      current.reset();
      m_monitor.Unlock();
      return DAXERR_NOT_AVAILABLE;
    }
    current.reset();
    m_callback.reset();
    m_callback = DaxWeakRef<I>(client);
    m_registered = 1;
    Log(DaxLogEx::LEVEL_TRACE, __LINE__, "SetCallbackInterface",
        "[0x%p]->CallbackHolder<%s>::SetCallbackInterface: storing weak ref: 0x%p", m_owner, m_name,
        static_cast<void*>(client.get()));
    if (m_marks_redelivery) SetRedeliver(client.get() ? 1 : 0);
    m_monitor.Unlock();
    return DAX_OK;
  }

  /// Unregisters the client; returns after every call accepted for it has
  /// run and been destroyed, and the client is never called afterwards.
  void ClearCallback() {
    if (CreationResult()) return;
    m_monitor.Lock();
    DaxSharedRef<I> current = m_callback.Lock();
    if (current.get()) {
      Log(DaxLogEx::LEVEL_TRACE, __LINE__, "ClearCallback",
          "[0x%p]->CallbackHolder<%s>::ClearCallback: clearing weak ref: 0x%p", m_owner, m_name,
          static_cast<void*>(current.get()));
      m_callback.reset();
      current.reset();  // may destroy a client its owner already let go
      if (m_marks_redelivery) SetRedeliver(0);
    } else if (m_registered) {
      Log(DaxLogEx::LEVEL_TRACE, __LINE__, "ClearCallback",
          "[0x%p]->CallbackHolder<%s>::ClearCallback: callback instance vanished already.", m_owner, m_name);
    }
    m_registered = 0;
    m_monitor.Unlock();
  }

  /// True while a client with a control block is stored and still lives.
  bool HasCallback() {
    if (CreationResult()) return false;
    m_monitor.LockShared();
    bool alive = m_callback.Alive();
    m_monitor.UnlockShared();
    return alive;
  }

  /// True when the registered client is instance and still lives (the
  /// External Accessory registry finds an application's target by it).
  bool Holds(const I* instance) {
    if (CreationResult() || !instance) return false;
    m_monitor.LockShared();
    DaxSharedRef<I> current = m_callback.Lock();
    bool holds = current.get() == instance;
    current.reset();
    m_monitor.UnlockShared();
    return holds;
  }

  /// The set flag: a client (null included) was registered and not cleared.
  bool IsSet() {
    if (CreationResult()) return false;
    m_monitor.LockShared();
    bool set = m_registered != 0;
    m_monitor.UnlockShared();
    return set;
  }

  /// One-time teardown: waits for every call in flight, then forgets the
  /// client and the activity state. The executor stays; Create re-arms.
  virtual void Shutdown() {
    if (__atomic_fetch_add(&m_teardown, 1, __ATOMIC_SEQ_CST) != 0) return;
    Teardown();
  }

  /// The holder name.
  const char* Name() const { return m_name; }
  /// Last activity seen (for the owner's diagnostics and tests).
  int32_t LastActivity() {
    pthread_mutex_lock(&m_activity_lock);
    int32_t value = m_last_activity;
    pthread_mutex_unlock(&m_activity_lock);
    return value;
  }

 protected:
  /// Plain dispatch: binds member with copies of args for the registered
  /// client and hands the guarded call to the executor. 0 with no client,
  /// 12 when a call object cannot be allocated, 13 without an executor,
  /// otherwise the executor's result.
  template <class... P, class... A>
  VelmoraError Dispatch(const char* call_name, uint8_t wait, VelmoraError (I::*member)(P...), A&&... args) {
    return DispatchImpl(false, 0, DAX_IAP_RULE_ALWAYS, call_name, wait, member, static_cast<A&&>(args)...);
  }

  /// Activity dispatch: as Dispatch, with the delivery rule deciding
  /// whether a client present is called for this activity.
  template <class... P, class... A>
  VelmoraError DispatchOnActivity(int32_t activity, DaxIAPActivityRule rule, const char* call_name, uint8_t wait,
                                  VelmoraError (I::*member)(P...), A&&... args) {
    return DispatchImpl(true, activity, rule, call_name, wait, member, static_cast<A&&>(args)...);
  }

 private:
  template <class... P, class... A>
  VelmoraError DispatchImpl(bool on_activity, int32_t activity, DaxIAPActivityRule rule, const char* call_name,
                            uint8_t wait, VelmoraError (I::*member)(P...), A&&... args) {
    const char* function = on_activity ? "ShallTriggerCallbackOnActivity" : "ShallTriggerCallback";
    if (CreationResult()) {
      Log(DaxLogEx::LEVEL_ERROR, __LINE__, function, "[0x%p]->CallbackHolder<%s>::ShallTrigger: no monitor -> %e",
          m_owner, m_name, CreationResult());
      return CreationResult();
    }
    // Step 1: the shared hold, owned by a token under a shared reference.
    DaxSharedRef<HoldToken> token;
    HoldToken* raw = new (std::nothrow) HoldToken(&m_monitor);
    if (raw) {
      raw->Acquire();
      DaxSharedRef<HoldToken>::Adopt(raw, &token);  // a failure destroys it, giving the hold back
    }
    if (!token) return AllocationFailed(function, call_name);

    // Steps 2 and 3: the client, or nobody.
    DaxSharedRef<I> client = m_callback.Lock();
    if (!client.get()) {
      if (m_registered) {
        if (on_activity) {
          Log(DaxLogEx::LEVEL_WARNING, __LINE__, function,
              "[0x%p]->CallbackHolder<%s>::ShallTrigger(activity = %d): callback instance vanished.", m_owner,
              m_name, activity);
        } else {
          Log(DaxLogEx::LEVEL_TRACE, __LINE__, function,
              "[0x%p]->CallbackHolder<%s>::ShallTrigger: callback instance vanished.", m_owner, m_name);
        }
      }
      if (on_activity) SetLastActivity(activity);
      return DAX_OK;
    }
    if (on_activity && !ShallDeliver(activity, rule)) return DAX_OK;

    // Step 4: the bound call with copies of the arguments.
    typedef DaxIAPBoundCall<I, P...> Bound;
    Bound* bound = new (std::nothrow) Bound(member, client.get(), static_cast<A&&>(args)...);
    if (!bound) return AllocationFailed(function, call_name);
    // Step 5.
    if (!m_executor) {
      delete bound;
      Log(DaxLogEx::LEVEL_ERROR, __LINE__, function,
          "[0x%p]->CallbackHolder<%s>::ShallTrigger: no executor for '%s' -> %e", m_owner, m_name, call_name,
          DAXERR_NOT_AVAILABLE);
      return DAXERR_NOT_AVAILABLE;
    }
    // Step 6: the guarded call owns a clone of the bound call.
    DaxIAPCallable* bound_copy = bound->Clone();
    DaxIAPCallable* guarded = nullptr;
    if (bound_copy) {
      guarded = new (std::nothrow) DaxIAPGuardedCall<I, HoldToken>(token, bound_copy, client);
      if (!guarded) delete bound_copy;
    }
    if (!guarded) {
      delete bound;
      return AllocationFailed(function, call_name);
    }
    // Steps 7 and 8.
    VelmoraError result = m_executor->Execute(call_name, &guarded, wait);
    delete guarded;
    delete bound;
    return result;
  }

  VelmoraError AllocationFailed(const char* function, const char* call_name) {
    Log(DaxLogEx::LEVEL_ERROR, __LINE__, function,
        "[0x%p]->CallbackHolder<%s>::ShallTrigger: memory allocation error for call to '%s' -> %e", m_owner,
        m_name, call_name, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }

  // The delivery rule, decided and recorded in one step so that two
  // dispatches meeting on different threads cannot both pass a start.
  bool ShallDeliver(int32_t activity, DaxIAPActivityRule rule) {
    bool deliver = true;
    pthread_mutex_lock(&m_activity_lock);
    switch (rule) {
      case DAX_IAP_RULE_ON_CHANGE:
        if (activity == m_last_activity && !m_redeliver) {
          deliver = false;
        } else {
          m_redeliver = 0;
          m_last_activity = activity;
        }
        break;
      case DAX_IAP_RULE_ALWAYS:
        m_redeliver = 0;
        m_last_activity = activity;
        break;
      case DAX_IAP_RULE_ALWAYS_KEEP_MARK:
        m_last_activity = activity;
        break;
    }
    pthread_mutex_unlock(&m_activity_lock);
    return deliver;
  }
  void SetLastActivity(int32_t activity) {
    pthread_mutex_lock(&m_activity_lock);
    m_last_activity = activity;
    pthread_mutex_unlock(&m_activity_lock);
  }
  void SetRedeliver(uint8_t mark) {
    pthread_mutex_lock(&m_activity_lock);
    m_redeliver = mark;
    pthread_mutex_unlock(&m_activity_lock);
  }
  void SetActivityState(int32_t activity, uint8_t mark) {
    pthread_mutex_lock(&m_activity_lock);
    m_last_activity = activity;
    m_redeliver = mark;
    pthread_mutex_unlock(&m_activity_lock);
  }

  void Teardown() {
    if (CreationResult() == DAX_OK) m_monitor.Lock();
    m_callback.reset();
    m_registered = 0;
    if (m_activity_lock_made) {
      SetActivityState(0, 0);
    } else {
      // A lock whose creation failed must not be taken (it may be anything);
      // nothing else reads these then, every operation being refused.
      m_last_activity = 0;
      m_redeliver = 0;
    }
    if (CreationResult() == DAX_OK) m_monitor.Unlock();
  }

  // Not checked as printf: the engine's "%e" prints a VelmoraError.
  void Log(int32_t level, int line, const char* function, const char* fmt, ...) {
    if (!m_logger.Admits(level)) return;
    va_list args;
    va_start(args, fmt);
    DaxLogEx::MessageV(m_logger, level, line, __FILE__, function, fmt, args);
    va_end(args);
  }

  volatile int32_t m_teardown;
  DaxSharedMonitor m_monitor;
  IDaxIAPExecutor* m_executor;
  DaxWeakRef<I> m_callback;
  uint8_t m_registered;
  int32_t m_last_activity;
  uint8_t m_redeliver;
  pthread_mutex_t m_activity_lock;
  const char* m_name;
  const void* m_owner;
  const DaxLogEx::Logger& m_logger;
  const bool m_marks_redelivery;
  bool m_activity_lock_made;
};

/// The dispatcher of feature interface I; each feature unit specialises it
/// with I's methods.
template <class I>
class CallbackHolder;

#endif  // DAX_IAP_CALLBACK_INTERFACE_H
