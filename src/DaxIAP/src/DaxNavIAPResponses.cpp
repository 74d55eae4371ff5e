/*
 * Carries the outcome of asynchronous track operations back to the navigator. The factory makes a
 * response and registers it with the manager, whose registry holds a strong reference until
 * completion, while the response points back only weakly. OperationResult lets one completion
 * through, locks the manager, runs the class's Act against the owner and takes the response out of
 * the registry. One recursive mutex guards owner, registry and index counter, and stays held while
 * Act runs. Create must succeed before the first registration.
 */
#include "DaxNavIAPResponses.h"

#include <string.h>

#include <new>

#include "DaxAtomic.h"
#include "DaxClock.h"

namespace {

// Registry capacity at the first addition; it doubles when full.
const uint32_t kNavResponsesFirstCapacity = 256;
// Codes of the completions.
const VelmoraError kNavResponseRetry = 40;
const uint32_t kNavEventOperationError = 35;
const int32_t kNavRefreshTimer = -11;

// The manager locked for one completion or destruction: holds a strong
// reference (so that it cannot go while locked) and its mutex.
class NavManagerHandle {
 public:
  explicit NavManagerHandle(const DaxWeakRef<DaxNavResponseManager>& weak) : m_manager(weak.Lock()) {
    if (m_manager && !m_manager.get()) m_manager.reset();
  }
  DaxNavResponseManager* get() const { return m_manager.get(); }
  DaxSharedRef<DaxNavResponseManager>& ref() { return m_manager; }

 private:
  DaxSharedRef<DaxNavResponseManager> m_manager;
};

}  // namespace

DaxNavResponseManager::DaxNavResponseManager(IDaxNavResponseOwner* owner) : m_owner(owner) {}

DaxNavResponseManager::~DaxNavResponseManager() { Delete(); }

// m_state ends at 0 only if the mutex exists; a failed step leaves its error code there, so
// Ready() stays false and Create may be called again.
VelmoraError DaxNavResponseManager::Create() {
  if (Ready()) return DAXERR_NOT_AVAILABLE;
  pthread_mutexattr_t attributes;
  m_state = pthread_mutexattr_init(&attributes);
  if (m_state) return DAXERR_OUT_OF_MEMORY;
  // Recursive, because a response destroyed while this thread holds the lock may enter it again
  // from its destructor.
  m_state = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  if (m_state == 0) m_state = pthread_mutex_init(&m_mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return m_state == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

VelmoraError DaxNavResponseManager::AddResponse(const DaxSharedRef<DaxNavResponse>& response) {
  if (!response) return DAXERR_INVALID_ARG;
  if (!Ready()) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  VelmoraError err = DAX_OK;
  if (m_registry.length() == m_registry.capacity()) {
    // Grows from 0 to 256, 512, 1024 and so on. At a capacity of 0x80000000 the doubling wraps to
    // 0, which the next line turns into an out-of-memory error.
    uint32_t capacity = m_registry.capacity() ? m_registry.capacity() * 2 : kNavResponsesFirstCapacity;
    err = capacity > m_registry.capacity() ? m_registry.reserve(capacity) : DAXERR_OUT_OF_MEMORY;
  }
  if (!err) err = m_registry.append(response);
  // Given only after the append succeeded: a refused response keeps index 0, by which
  // DaxNavRefreshResponse knows that it never was registered. The counter starts at 1.
  if (!err) response->m_index = m_next++;
  pthread_mutex_unlock(&m_mutex);
  return err;
}

void DaxNavResponseManager::RemoveLocked(uint32_t index, DaxSharedRef<DaxNavResponse>* released) {
  for (uint32_t i = 0; i < m_registry.length(); ++i) {
    if (m_registry[i]->m_index != index) continue;
    // The reference leaves the array before the array changes: dropping it
    // may destroy the response, whose destructor may come back here.
    released->swap(m_registry[i]);
    m_registry.remove(i, 1);
    return;
  }
}

void DaxNavResponseManager::ReleaseOwner() {
  if (!Ready()) {
    m_owner = nullptr;
    return;
  }
  pthread_mutex_lock(&m_mutex);
  m_owner = nullptr;
  pthread_mutex_unlock(&m_mutex);
}

void DaxNavResponseManager::Delete() {
  if (!Ready()) return;
  DaxArray<DaxSharedRef<DaxNavResponse>> pending;
  pthread_mutex_lock(&m_mutex);
  m_owner = nullptr;
  // Swapped out first, so that a destructor which comes back through RemoveLocked does not change
  // the array being cleared.
  pending.swap(m_registry);
  pending.clear();  // responses destroyed here find the registry empty
  pthread_mutex_unlock(&m_mutex);
  pthread_mutex_destroy(&m_mutex);
  m_state = -1;
}

uint32_t DaxNavResponseManager::Pending() {
  if (!Ready()) return 0;
  pthread_mutex_lock(&m_mutex);
  uint32_t count = m_registry.length();
  pthread_mutex_unlock(&m_mutex);
  return count;
}

void DaxNavResponseManager::PendingIndexes(DaxArray<uint32_t>* out) {
  out->clear();
  if (!Ready()) return;
  pthread_mutex_lock(&m_mutex);
  for (uint32_t i = 0; i < m_registry.length(); ++i) out->append(m_registry[i]->m_index);
  pthread_mutex_unlock(&m_mutex);
}

DaxNavResponse::DaxNavResponse(const DaxSharedRef<DaxNavResponseManager>& manager, uint32_t id, uint32_t value)
    : m_id(id), m_value(value), m_manager(manager) {}

DaxNavResponse::~DaxNavResponse() {
  // Still registered with a live manager (never completed): leave the
  // registry. A manager that is going finds nothing to do here.
  if (!m_manager.control()) return;
  // The strong reference is taken before the weak one is dropped. It may turn out to be the
  // manager's last; the handle is then destroyed at the end of the scope, after the unlock, so the
  // mutex is not destroyed while held.
  NavManagerHandle handle(m_manager);
  m_manager.reset();
  DaxNavResponseManager* manager = handle.get();
  if (!manager || !manager->Ready()) return;
  DaxSharedRef<DaxNavResponse> released;
  pthread_mutex_lock(&manager->m_mutex);
  manager->RemoveLocked(m_index, &released);
  pthread_mutex_unlock(&manager->m_mutex);
  // released cannot hold this response (it is being destroyed, so the
  // registry's reference was dropped already): it is empty.
}

void DaxNavResponse::OperationResult(VelmoraError error) {
  if (DaxInterlockedCompareExchange(&m_completed, 1, 0) != 0) return;  // a second completion
  NavManagerHandle handle(m_manager);
  DaxNavResponseManager* manager = handle.get();
  if (!manager || !manager->Ready()) {
    m_manager.reset();
    return;
  }
  pthread_mutex_lock(&manager->m_mutex);
  // With the weak reference gone, the destructor of this response returns at its first test and
  // does not search the registry again.
  m_manager.reset();
  // A released owner skips Act, but the entry still leaves the registry. A refresh response then
  // still holds its waiting command and cancels it when destroyed.
  if (manager->m_owner) Act(error, manager->m_owner);
  DaxSharedRef<DaxNavResponse> released;
  manager->RemoveLocked(m_index, &released);
  pthread_mutex_unlock(&manager->m_mutex);
  // Dropping the registry's reference may destroy this response: nothing
  // of it is touched from here on. The handle's reference goes last.
  released.reset();
}

void DaxNavResponse::Act(VelmoraError error, IDaxNavResponseOwner* owner) {
  if (error) OperationError(error, owner);
}

void DaxNavResponse::OperationError(VelmoraError error, IDaxNavResponseOwner* owner) {
  // For id 12, value 3 and error 5 the event is {35, 5, 12, 3}; with id 13 the last word is 0.
  DaxEvent event = {};
  event.code = kNavEventOperationError;
  event.param[0] = static_cast<uint32_t>(error);
  event.param[1] = m_id;
  // The speed operations carry the speed asked for.
  event.param[2] = (m_id == 12 || m_id == 17) ? m_value : 0;
  owner->FireResponseEvent(event);
}

struct timespec DaxNavResponse::DeadlineIn(uint32_t ms) {
  // The sum is formed in 64 bits. With the clock at 12345 and ms = 100 it is 12445: 12 seconds and
  // 445 * 1000000 = 445000000 nanoseconds. The remainder stays below 1000, so tv_nsec stays below
  // one second.
  uint64_t at = DaxMonotonicMs() + ms;
  struct timespec deadline;
  deadline.tv_sec = static_cast<time_t>(at / 1000);
  deadline.tv_nsec = static_cast<long>(at % 1000) * 1000000L;
  return deadline;
}

DaxNavStreamingResponse::DaxNavStreamingResponse(const DaxSharedRef<DaxNavResponseManager>& manager, bool enable)
    : DaxNavResponse(manager, 0, 0), m_enable(enable), m_cmd(new (std::nothrow) NavCmd(1003)) {
  if (m_cmd) m_cmd->self_deleting = 1;
}

DaxNavStreamingResponse::~DaxNavStreamingResponse() { delete m_cmd; }

void DaxNavStreamingResponse::Act(VelmoraError error, IDaxNavResponseOwner* owner) {
  // Taken out of the member before it is posted, so that the destructor deletes only a command
  // that was not handed over.
  NavCmd* cmd = m_cmd;
  m_cmd = nullptr;
  if (!cmd) return;
  cmd->Assign(1003, 0, m_enable ? 1 : 0, static_cast<uint32_t>(error));
  owner->PostResponseCommand(cmd);
}

DaxNavRefreshResponse::DaxNavRefreshResponse(const DaxSharedRef<DaxNavResponseManager>& manager, NavCmd* waiting)
    : DaxNavResponse(manager, 0, 0), m_waiting(waiting) {}

DaxNavRefreshResponse::~DaxNavRefreshResponse() {
  // Registered but never answered while the navigator lived: the waiting
  // command is not left waiting. One never registered is its creator's
  // to finish (with the code the creation failed with).
  if (m_waiting && index() != 0) m_waiting->Error(DAXERR_CANCELLED);
}

void DaxNavRefreshResponse::Act(VelmoraError error, IDaxNavResponseOwner* owner) {
  NavCmd* waiting = m_waiting;
  m_waiting = nullptr;
  if (error == kNavResponseRetry) {
    // This class keeps the base SetData, which ignores its data, so the delay is the fixed 100 ms.
    // The timer is armed before the waiting command is finished.
    owner->AddReferenceTimer(kNavRefreshTimer, 0, DeadlineIn(kMinimumRefreshDelayMs));
    error = DAX_OK;
  }
  if (waiting) waiting->Error(error);
}

// The value is widened through int64_t and so keeps its sign: -1 reaches the command as 64 one
// bits.
DaxNavKeyEventResponse::DaxNavKeyEventResponse(const DaxSharedRef<DaxNavResponseManager>& manager, uint32_t id,
                                               uint32_t kind, uint32_t key, int32_t value)
    : DaxNavResponse(manager, id, 0),
      m_cmd(new (std::nothrow)
                NavCmd(1002, kind, key, static_cast<uint64_t>(static_cast<int64_t>(value)))) {
  if (m_cmd) m_cmd->self_deleting = 1;
}

DaxNavKeyEventResponse::~DaxNavKeyEventResponse() { delete m_cmd; }

void DaxNavKeyEventResponse::SetData(const void* data, size_t size) {
  // Short or absent data leaves the earlier delay in place. The copy goes through memcpy because
  // data need not be aligned for an int32_t.
  if (!data || size < 4) return;
  int32_t ms;
  memcpy(&ms, data, sizeof(ms));
  DaxInterlockedExchange(&m_delay_ms, ms);
}

void DaxNavKeyEventResponse::Act(VelmoraError error, IDaxNavResponseOwner* owner) {
  // The prepared command is not needed on success; it stays in m_cmd and the destructor deletes
  // it.
  if (error == DAX_OK) return;
  if (error == 1) {
    NavCmd* cmd = m_cmd;
    m_cmd = nullptr;
    if (cmd) owner->PostResponseCommand(cmd);
  } else if (error == kNavResponseRetry) {
    int32_t ms = DaxInterlockedRead(&m_delay_ms);
    owner->AddReferenceTimer(kNavRefreshTimer, 0, DeadlineIn(ms > 0 ? static_cast<uint32_t>(ms) : 0));
  } else {
    OperationError(error, owner);
  }
}

// Takes ownership of made: with no out it is deleted here, and once adopted it lives by the local
// reference. out is emptied first, so that a later failure does not leave an older response in it.
// On success the registry and out each hold a reference.
VelmoraError DaxNavResponseFactory::Register(DaxSharedRef<DaxNavResponse>* out, DaxNavResponse* made) {
  if (!out) {
    delete made;
    return DAXERR_INVALID_ARG;
  }
  out->reset();
  if (!made) return DAXERR_OUT_OF_MEMORY;
  DaxSharedRef<DaxNavResponse> response;
  VelmoraError err = DaxSharedRef<DaxNavResponse>::Adopt(made, &response);
  if (err) return err;
  err = m_manager ? m_manager->AddResponse(response) : DAXERR_INVALID_ARG;
  if (err) return err;  // the response goes with the local reference
  out->swap(response);
  return DAX_OK;
}

VelmoraError DaxNavResponseFactory::CreateResponse(DaxSharedRef<DaxNavResponse>* out, uint32_t id, uint32_t value) {
  return Register(out, new (std::nothrow) DaxNavResponse(m_manager, id, value));
}

VelmoraError DaxNavResponseFactory::CreateStreamingResponse(DaxSharedRef<DaxNavResponse>* out, bool enable) {
  DaxNavStreamingResponse* made = new (std::nothrow) DaxNavStreamingResponse(m_manager, enable);
  if (made && !made->Ready()) {
    delete made;
    made = nullptr;
  }
  return Register(out, made);
}

// When this fails, waiting is still the caller's to finish: a response destroyed on the way had
// index 0 and left the command alone.
VelmoraError DaxNavResponseFactory::CreateRefreshResponse(DaxSharedRef<DaxNavResponse>* out, NavCmd* waiting) {
  return Register(out, new (std::nothrow) DaxNavRefreshResponse(m_manager, waiting));
}

VelmoraError DaxNavResponseFactory::CreateKeyEventResponse(DaxSharedRef<DaxNavResponse>* out, uint32_t id,
                                                           uint32_t kind, uint32_t key, int32_t value) {
  DaxNavKeyEventResponse* made = new (std::nothrow) DaxNavKeyEventResponse(m_manager, id, kind, key, value);
  if (made && !made->Ready()) {
    delete made;
    made = nullptr;
  }
  return Register(out, made);
}
