#ifndef DAX_IAP_DEVICE_H
#define DAX_IAP_DEVICE_H

#include <pthread.h>

#include "DaxArray.h"
#include "DaxThread.h"
#include "base/DaxIAPCallbackInterface.h"

/// The device's queued executor: one thread, "DaxIAPDevice::CallbackExec",
/// runs the posted calls one at a time in posting order, so that client
/// callbacks never run on protocol threads nor concurrently with each other.
///
/// Locking: m_queue_mutex guards m_queue, m_shutdown and m_active_call;
/// m_call_mutex is held while a call runs and guards every Call's done flag
/// and result (the call-done condition belongs to it). The queue mutex is
/// never held while a call runs. A callback must not wait for another call
/// of the same executor: Execute with wait from the executor's own thread is
/// refused (13).
class CallbackExecutor final : public IDaxIAPExecutor {
 public:
  /// One queued call; held through shared references by the queue and by a
  /// waiting Execute.
  struct Call {
    CallbackExecutor* executor;  ///< for logs
    DaxIAPCallable* callable;    ///< owned clone; null for an empty call
    const char* name;            ///< function name, for logs
    uint8_t done;                ///< set after the call ran (under the call mutex)
    uint32_t result;             ///< 1 until executed
    Call(CallbackExecutor* e, DaxIAPCallable* c, const char* n)
        : executor(e), callable(c), name(n), done(0), result(1) {}
    ~Call() { delete callable; }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
  };

  CallbackExecutor();
  /// Deletes (stops the thread after the queued calls) and frees the rest.
  ~CallbackExecutor() override;
  CallbackExecutor(const CallbackExecutor&) = delete;
  CallbackExecutor& operator=(const CallbackExecutor&) = delete;

  /// Creates the queue primitives and starts the thread: 0, or 12.
  VelmoraError Create();
  /// Queues call, moving the caller's reference into the queue (call is
  /// empty afterwards when queued), so that the last reference of a call
  /// nobody waits for is always dropped by the executor's thread. A final
  /// post marks the shutdown and is queued in any case; any other post
  /// after it is refused with 13. 12 when the queue cannot grow (nothing
  /// queued, call kept).
  VelmoraError Post(DaxSharedRef<Call>& call, bool final_post);
  /// Queues a clone of *call (see IDaxIAPExecutor). With wait, returns the
  /// call's result once it ran; 13 when called on the executor's own thread.
  VelmoraError Execute(const char* name, DaxIAPCallable** call, uint8_t wait) override;
  /// Returns once the queue is empty (a call already taken may still run);
  /// logs what blocks it once a second.
  void WaitUntilQueueEmpty();
  /// Stops the thread after every call posted before; later posts fail with
  /// 13. Only the first call after Create works.
  void Delete();

 private:
  static int32_t ThreadEntry(void* self);
  void Run();
  VelmoraError PostLocked(DaxSharedRef<Call>& call, bool final_post);

  volatile int32_t m_create_count;
  uint8_t m_running;
  pthread_mutex_t m_call_mutex;
  VelmoraError m_call_mutex_status;
  pthread_cond_t m_call_done;
  VelmoraError m_call_done_status;
  pthread_mutex_t m_queue_mutex;
  VelmoraError m_queue_mutex_status;
  pthread_cond_t m_work;
  VelmoraError m_work_status;
  DaxArray<DaxSharedRef<Call>> m_queue;
  uint8_t m_shutdown;
  DaxThread m_thread;
  pthread_cond_t m_empty;
  VelmoraError m_empty_status;
  const char* m_active_call;
  volatile uint64_t m_thread_id;  ///< pthread id of the executor thread, 0 while none runs
};

#endif  // DAX_IAP_DEVICE_H
