/*
 * Runs posted calls on one thread in posting order. Execute clones the caller's callable into a
 * Call record and Post appends it to the queue; Run takes the oldest record, invokes it, stores
 * the result and wakes waiting callers. One mutex covers the queue and its state, the other a
 * running call and its result. Create must succeed before a post is accepted. Delete sends its
 * stop call through the same queue, so earlier calls run first, then waits for the thread.
 */
#include "DaxIAPDevice.h"

#include <errno.h>
#include <time.h>

#include "DaxLogEx.h"
#include "base/DaxIAPSync.h"

namespace {

const DaxLogEx::Description kDeviceLogDescription = {"Velmora/iAP/device", "DaxIAPDevice", 0};
const DaxLogEx::Logger s_deviceLog(kDeviceLogDescription);

const char kThreadName[] = "DaxIAPDevice::CallbackExec";
const char kStopName[] = "DaxIAPDevice::CallbackExecutor::Stop";
// The queue's first allocation: 256 entries (4096 bytes of references);
// afterwards it doubles.
const uint32_t kFirstQueueCapacity = 256;

// The condition must count on the monotonic clock because WaitUntilQueueEmpty builds its deadline
// from CLOCK_MONOTONIC; with another clock the one-second wait could end at once or far too late.
VelmoraError InitMonotonicCond(pthread_cond_t* cond) {
  return DaxIAPCreateMonotonicCond(cond) == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

VelmoraError InitNormalMutex(pthread_mutex_t* mutex) {
  return DaxIAPCreateNormalMutex(mutex) == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

uint64_t SelfId() { return static_cast<uint64_t>(pthread_self()); }

// The stop call of Delete: ends the thread's loop after every call posted
// before it.
class StopCall final : public DaxIAPCallable {
 public:
  // Borrows the executor's m_running, so the executor must outlive the call; Delete ensures this
  // by waiting for the thread.
  explicit StopCall(uint8_t* running) : m_running(running) {}
  VelmoraError Invoke() override {
    *m_running = 0;
    return DAX_OK;
  }
  DaxIAPCallable* Clone() const override { return new (std::nothrow) StopCall(m_running); }

 private:
  uint8_t* m_running;
};

// The line of a post the executor refuses: after the shutdown, or before
// the executor was created.
void LogRefusedPost(const CallbackExecutor* executor, const char* name, bool shut_down) {
  if (shut_down) {
    DAXLOG(s_deviceLog, DaxLogEx::LEVEL_ERROR,
           "CallbackExecutor[0x%p]->Post: attempt to execute function '%s' after initiated shutdown of "
           "CallbackExecutor! -> %e",
           static_cast<const void*>(executor), name, DAXERR_NOT_AVAILABLE);
  } else {
    DAXLOG(s_deviceLog, DaxLogEx::LEVEL_ERROR,
           "CallbackExecutor[0x%p]->Post: attempt to execute function '%s' before CallbackExecutor was created! "
           "-> %e",
           static_cast<const void*>(executor), name, DAXERR_NOT_AVAILABLE);
  }
}

}  // namespace

// A constructor cannot return an error, so each primitive keeps a status: -1 until tried, then
// DAX_OK or the error. Create reports a failure, and the destructor destroys only what has DAX_OK.
CallbackExecutor::CallbackExecutor()
    : m_create_count(0),
      m_running(0),
      m_call_mutex_status(-1),
      m_call_done_status(-1),
      m_queue_mutex_status(-1),
      m_work_status(-1),
      m_queue(1),
      m_state(kQueueNotCreated),
      m_empty_status(-1),
      m_active_call(nullptr),
      m_thread_id(0) {
  m_call_mutex_status = pthread_mutex_init(&m_call_mutex, nullptr) == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
  m_call_done_status = pthread_cond_init(&m_call_done, nullptr) == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
  // The queue's primitives live as long as the object, not from Create to
  // Delete: a late Execute racing Delete must still find them to be told
  // that the executor is gone.
  m_queue_mutex_status = InitNormalMutex(&m_queue_mutex);
  m_work_status = InitMonotonicCond(&m_work);
  m_empty_status = InitMonotonicCond(&m_empty);
  DAXLOG(s_deviceLog, DaxLogEx::LEVEL_TRACE, "CallbackExecutor[0x%p]->ctor()", static_cast<void*>(this));
}

CallbackExecutor::~CallbackExecutor() {
  Delete();
  DAXLOG(s_deviceLog, DaxLogEx::LEVEL_TRACE, "CallbackExecutor[0x%p]->dtor()", static_cast<void*>(this));
  m_queue.clear();
  if (m_empty_status == DAX_OK) pthread_cond_destroy(&m_empty);
  if (m_work_status == DAX_OK) pthread_cond_destroy(&m_work);
  if (m_queue_mutex_status == DAX_OK) pthread_mutex_destroy(&m_queue_mutex);
  if (m_call_done_status == DAX_OK) pthread_cond_destroy(&m_call_done);
  if (m_call_mutex_status == DAX_OK) pthread_mutex_destroy(&m_call_mutex);
}

VelmoraError CallbackExecutor::Create() {
  // Rearms Delete, which does its work only when it finds the count at 0.
  __atomic_store_n(&m_create_count, 0, __ATOMIC_SEQ_CST);
  DAXLOG(s_deviceLog, DaxLogEx::LEVEL_TRACE, "CallbackExecutor[0x%p]->Create() count = %d", static_cast<void*>(this), 0);
  if (m_call_mutex_status) return m_call_mutex_status;
  if (m_call_done_status) return m_call_done_status;
  if (m_queue_mutex_status || m_work_status || m_empty_status) return DAXERR_OUT_OF_MEMORY;
  // Held across the thread start, so the new thread cannot look at the queue, and no post can be
  // judged, until m_state is settled.
  pthread_mutex_lock(&m_queue_mutex);
  VelmoraError err = m_state == kQueueRunning ? DAXERR_OUT_OF_MEMORY : DAX_OK;  // created already
  // The first queue room is made now, so that the final post of Delete
  // always finds room once the queue has drained.
  if (!err && m_queue.capacity() < kFirstQueueCapacity) err = m_queue.reserve(kFirstQueueCapacity);
  if (!err) {
    err = m_thread.init(&CallbackExecutor::ThreadEntry, this, kThreadName, 0);
    if (err) err = DAXERR_OUT_OF_MEMORY;
  }
  // Set last: after a failed reserve or thread start the state is unchanged and posts stay
  // refused.
  if (!err) m_state = kQueueRunning;
  pthread_mutex_unlock(&m_queue_mutex);
  if (err) return err;
  DAXLOG(s_deviceLog, DaxLogEx::LEVEL_TRACE, "CallbackExecutor[0x%p]->Create() successful", static_cast<void*>(this));
  return DAX_OK;
}

VelmoraError CallbackExecutor::Post(DaxSharedRef<Call>& call, bool final_post) {
  if (m_queue_mutex_status != DAX_OK) {
    // Constructed without its primitives: never created.
    LogRefusedPost(this, call ? call->name : "<NULL_callback>", false);
    return DAXERR_NOT_AVAILABLE;
  }
  pthread_mutex_lock(&m_queue_mutex);
  VelmoraError err = PostLocked(call, final_post);
  pthread_mutex_unlock(&m_queue_mutex);
  return err;
}

// The caller must hold m_queue_mutex. Delete calls this directly and retries with the same
// reference, which an error leaves untouched.
VelmoraError CallbackExecutor::PostLocked(DaxSharedRef<Call>& call, bool final_post) {
  const char* name = call ? call->name : "<NULL_callback>";
  if (final_post) {
    // Set before the room check, so even a final post that fails for lack of room shuts out
    // ordinary posts, and the queue can only shrink from then on.
    m_state = kQueueShutDown;
  } else if (m_state != kQueueRunning) {
    LogRefusedPost(this, name, m_state == kQueueShutDown);
    return DAXERR_NOT_AVAILABLE;
  }
  if (m_queue.length() == m_queue.capacity()) {
    // Doubles the room, 256 to 512 to 1024. At 2147483648 entries the 32-bit product wraps to 0,
    // which fails the comparison on the next line and gives an error instead of a smaller queue.
    uint32_t capacity = m_queue.capacity() ? m_queue.capacity() * 2 : kFirstQueueCapacity;
    VelmoraError err = capacity > m_queue.capacity() ? m_queue.reserve(capacity) : DAXERR_OUT_OF_MEMORY;
    if (err) {
      // Nothing was queued, so a waiting caller must not wait for it.
      DAXLOG(s_deviceLog, DaxLogEx::LEVEL_ERROR,
             "CallbackExecutor[0x%p]->Post: queue cannot grow for function '%s' -> %e", static_cast<void*>(this),
             name, err);
      return err;
    }
  }
  const void* queued = call.get();
  m_queue.append(call);  // cannot fail: room was made above
  call.reset();          // the queue holds it now
  DAXLOG(s_deviceLog, DaxLogEx::LEVEL_TRACE, "CallbackExecutor[0x%p]->Post: enqueued call[0x%p] to function '%s'; queue size = %zu",
         static_cast<void*>(this), queued, name, static_cast<size_t>(m_queue.length()));
  pthread_cond_signal(&m_work);
  return DAX_OK;
}

// With wait, blocks until Run marks the posted record done. The record stores name as a pointer
// without copying the text, so it must stay valid until the call has run and been logged; a string
// literal does. A null call or *call is queued as an empty call.
VelmoraError CallbackExecutor::Execute(const char* name, DaxIAPCallable** call, uint8_t wait) {
  // Only waiting is refused here. A callback may post without waiting, because Post needs just the
  // queue mutex, which this thread does not hold while a call runs.
  if (wait && __atomic_load_n(&m_thread_id, __ATOMIC_SEQ_CST) == SelfId()) {
    // The call would queue behind the one running now, which waits for it.
    DAXLOG(s_deviceLog, DaxLogEx::LEVEL_ERROR,
           "CallbackExecutor[0x%p]->Execute: waiting call to function '%s' from the executor thread itself "
           "refused -> %e",
           static_cast<void*>(this), name, DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  DaxIAPCallable* clone = nullptr;
  bool failed = false;
  if (call && *call) {
    clone = (*call)->Clone();
    failed = clone == nullptr;
  }
  DaxSharedRef<Call> record;
  if (!failed) {
    Call* raw = new (std::nothrow) Call(this, clone, name);
    if (!raw) delete clone;
    failed = !raw || DaxSharedRef<Call>::Adopt(raw, &record) != DAX_OK;
  }
  if (failed) {
    DAXLOG(s_deviceLog, DaxLogEx::LEVEL_ERROR,
           "CallbackExecutor[0x%p]->Execute: memory allocation error for async calling of callback.",
           static_cast<void*>(this));
    return DAXERR_OUT_OF_MEMORY;
  }
  DaxSharedRef<Call> waited;
  // The second reference must be taken before Post, which empties record on success.
  if (wait) waited = record;
  VelmoraError err = Post(record, false);
  if (err || !wait) return err;
  // m_call_done is shared by every waiter. With callers waiting for calls A and B, the broadcast
  // after A wakes both; B's caller finds its own done still 0 and waits again.
  pthread_mutex_lock(&m_call_mutex);
  while (!waited->done) pthread_cond_wait(&m_call_done, &m_call_mutex);
  VelmoraError result = static_cast<VelmoraError>(waited->result);
  pthread_mutex_unlock(&m_call_mutex);
  return result;
}

int32_t CallbackExecutor::ThreadEntry(void* self) {
  static_cast<CallbackExecutor*>(self)->Run();
  return 0;
}

void CallbackExecutor::Run() {
  DAXLOG(s_deviceLog, DaxLogEx::LEVEL_TRACE, "CallbackExecutor[0x%p]->Thread: Starting executor thread.",
         static_cast<void*>(this));
  __atomic_store_n(&m_thread_id, SelfId(), __ATOMIC_SEQ_CST);
  // A stop posted before this line is still queued, so its 0 is written after this 1 and is not
  // lost.
  m_running = 1;
  while (m_running) {
    pthread_mutex_lock(&m_queue_mutex);
    while (m_queue.length() == 0) {
      pthread_cond_broadcast(&m_empty);
      pthread_cond_wait(&m_work, &m_queue_mutex);
    }
    DaxSharedRef<Call> call = m_queue[0];
    m_queue.remove(0, 1);
    m_active_call = call ? call->name : "<NULL_callback>";
    DAXLOG(s_deviceLog, DaxLogEx::LEVEL_TRACE, "CallbackExecutor[0x%p]->Run: dequeued call[0x%p] to function '%s'; queue size = %zu",
           static_cast<void*>(this), static_cast<void*>(call.get()), m_active_call,
           static_cast<size_t>(m_queue.length()));
    // Released before the call mutex is taken. A callback that posts takes the queue mutex while
    // this thread holds the call mutex, so nesting them the other way round could deadlock.
    pthread_mutex_unlock(&m_queue_mutex);

    // An empty reference ends the loop; Delete posts one when it could not allocate its stop call.
    if (call) {
      pthread_mutex_lock(&m_call_mutex);
      DAXLOG(s_deviceLog, DaxLogEx::LEVEL_TRACE, "CallbackExecutor[0x%p]->Call[0x%p]::Exec: calling into '%s()'",
             static_cast<void*>(this), static_cast<void*>(call.get()), call->name);
      // An empty call yields DAX_OK, so a waiting Execute without a callable returns once the
      // calls queued before it have run.
      VelmoraError result = call->callable ? call->callable->Invoke() : DAX_OK;
      DAXLOG(s_deviceLog, DaxLogEx::LEVEL_TRACE, "CallbackExecutor[0x%p]->Call[0x%p]::Exec: returned from '%s()' -> %e",
             static_cast<void*>(this), static_cast<void*>(call.get()), call->name, result);
      call->result = static_cast<uint32_t>(result);
      call->done = 1;
      pthread_mutex_unlock(&m_call_mutex);
      pthread_mutex_lock(&m_queue_mutex);
      m_active_call = nullptr;
      pthread_mutex_unlock(&m_queue_mutex);
      // Dropping the queue's reference destroys the call's copy (its hold
      // on the holder and its client reference) unless a waiter still has it.
      call.reset();
    } else {
      m_running = 0;
    }
    pthread_mutex_lock(&m_call_mutex);
    pthread_cond_broadcast(&m_call_done);
    pthread_mutex_unlock(&m_call_mutex);
  }
  // Cleared because the system may give the same id to a later thread, which Execute would then
  // take for the executor.
  __atomic_store_n(&m_thread_id, 0, __ATOMIC_SEQ_CST);
  DAXLOG(s_deviceLog, DaxLogEx::LEVEL_TRACE, "CallbackExecutor[0x%p]->Thread: Executor thread returned.",
         static_cast<void*>(this));
}

void CallbackExecutor::WaitUntilQueueEmpty() {
  DAXLOG(s_deviceLog, DaxLogEx::LEVEL_DEBUG, "CallbackExecutor[0x%p]->WaitUntilQueueEmpty()", static_cast<void*>(this));
  if (m_queue_mutex_status != DAX_OK) return;
  pthread_mutex_lock(&m_queue_mutex);
  while (m_queue.length() != 0) {
    DAXLOG(s_deviceLog, DaxLogEx::LEVEL_INFO, "CallbackExecutor[0x%p]->WaitUntilQueueEmpty: %zu Pending calls are blocking the shutdown",
           static_cast<void*>(this), static_cast<size_t>(m_queue.length()));
    if (m_active_call) {
      DAXLOG(s_deviceLog, DaxLogEx::LEVEL_INFO, "CallbackExecutor[0x%p]->WaitUntilQueueEmpty:   Active call -> %s",
             static_cast<void*>(this), m_active_call);
    }
    DAXLOG(s_deviceLog, DaxLogEx::LEVEL_INFO, "CallbackExecutor[0x%p]->WaitUntilQueueEmpty: calls still queued up:",
           static_cast<void*>(this));
    for (uint32_t i = 0; i < m_queue.length(); ++i) {
      DAXLOG(s_deviceLog, DaxLogEx::LEVEL_INFO, "CallbackExecutor[0x%p]->WaitUntilQueueEmpty:   %s",
             static_cast<void*>(this), m_queue[i] ? m_queue[i]->name : "<NULL_callback>");
    }
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += 1;
    // The deadline is absolute, so it is made afresh each round. The timeout also gets the length
    // tested again without a broadcast, as when the thread takes its stop call and ends.
    pthread_cond_timedwait(&m_empty, &m_queue_mutex, &until);
  }
  pthread_mutex_unlock(&m_queue_mutex);
}

// Must not be called from a callback: it waits for a stop call that the same thread would have to
// run.
void CallbackExecutor::Delete() {
  // The first caller gets 0 and does the work; a second gets 1 and returns at once, without
  // waiting for the first to finish.
  int32_t count = __atomic_fetch_add(&m_create_count, 1, __ATOMIC_SEQ_CST);
  DAXLOG(s_deviceLog, DaxLogEx::LEVEL_TRACE, "CallbackExecutor[0x%p]->Delete() : count = %d", static_cast<void*>(this),
         count + 1);
  if (count != 0) {
    DAXLOG(s_deviceLog, DaxLogEx::LEVEL_TRACE, "CallbackExecutor[0x%p]->Delete() redundant", static_cast<void*>(this));
    return;
  }
  if (!m_thread.running()) return;  // never created
  DaxSharedRef<Call> stop;
  StopCall* callable = new (std::nothrow) StopCall(&m_running);
  if (callable) {
    Call* raw = new (std::nothrow) Call(this, callable, kStopName);
    if (!raw) delete callable;
    if (raw) DaxSharedRef<Call>::Adopt(raw, &stop);
  }
  if (!stop) {
    DAXLOG(s_deviceLog, DaxLogEx::LEVEL_ERROR,
           "CallbackExecutor[0x%p]->Delete: resource problems prohibit graceful shutdown of executor thread. Going "
           "the hard way!",
           static_cast<void*>(this));
  }
  DaxSharedRef<Call> waited = stop;
  pthread_mutex_lock(&m_queue_mutex);
  // If this fails, say with 256 calls queued and no memory for 512, the loop waits for the queue
  // to drain; ordinary posts are already refused, so the retry finds room.
  VelmoraError err = PostLocked(stop, true);
  while (err) {
    // The queue cannot grow: once it has drained, its first room is free.
    pthread_mutex_unlock(&m_queue_mutex);
    WaitUntilQueueEmpty();
    pthread_mutex_lock(&m_queue_mutex);
    err = PostLocked(stop, true);
  }
  pthread_mutex_unlock(&m_queue_mutex);
  // Without a record there is no done flag to watch. With one, done is set before the thread's
  // last steps, so the thread's end must still be awaited below.
  if (waited) {
    pthread_mutex_lock(&m_call_mutex);
    while (!waited->done) pthread_cond_wait(&m_call_done, &m_call_mutex);
    pthread_mutex_unlock(&m_call_mutex);
  }
  // The queue's primitives stay: a late Execute still locks them to be
  // refused. The destructor destroys them.
  m_thread.wait_thread();
  DAXLOG(s_deviceLog, DaxLogEx::LEVEL_TRACE, "CallbackExecutor[0x%p]->Delete() returned", static_cast<void*>(this));
}
