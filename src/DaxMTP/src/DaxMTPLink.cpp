// The MTP link: a priority queue of operations run by one command thread,
// and an event thread reading the interrupt endpoint.
#include "DaxMTPLink.h"

#include <string.h>

#include <new>

#include "DaxLogEx.h"
#include "DaxMTPLibImpl.h"

namespace {

const DaxLogEx::Description kMtpLinkLogDescription = {"Velmora/mtp/DaxMTPLink", "DaxMTPLink", 0};
const DaxLogEx::Logger s_mtpLinkLog(kMtpLinkLogDescription);

// The level is tested before the call, so the arguments of a message that is switched off are
// never evaluated. The do/while makes the macro a single statement, which the unbraced if
// statements below rely on.
#define MTPLINK_LOG(level, ...)                                                                              \
  do {                                                                                                       \
    if (s_mtpLinkLog.Admits(level))                                                                          \
      DaxLogEx::Message(s_mtpLinkLog, (level), __LINE__, "src/DaxMTP/src/DaxMTPLink", __func__, __VA_ARGS__); \
  } while (0)

// An event read blocks until an event, an unplug or the close's Stop.
constexpr uint32_t kMtpLinkEventReadMs = 0x7FFFFFFF;
// The pause between failing event reads; a close cuts it short.
constexpr uint32_t kMtpLinkEventRetryMs = 2000;
// How long the class cancel of a transaction abandoned by the close may take.
constexpr uint32_t kMtpLinkCancelMs = 500;
// The queue's growth step.
constexpr uint32_t kMtpLinkQueueStep = 16;
constexpr uint32_t kMtpLinkQueueMax = 0x7FFFFFF;

// Failures that mean the device or the link is in trouble.
bool MtpLinkIsDeviceError(VelmoraError e) {
  // The command thread reports these results to the sink as well as storing them in the operation;
  // other failures reach only the operation's poster.
  return e == DAXERR_TIMEOUT || e == 26 || e == DAXERR_NOT_CONNECTED || e == 200 || e == 201;
}

// The reverse of a scoped lock: the mutex must be held on entry, is free inside the scope and is
// held again on the way out. State guarded by the mutex may have changed by then, so values read
// before the scope must be checked anew.
class MtpLinkUnlock {
 public:
  explicit MtpLinkUnlock(pthread_mutex_t* mutex) : m_mutex(mutex) { pthread_mutex_unlock(m_mutex); }
  ~MtpLinkUnlock() { pthread_mutex_lock(m_mutex); }
  MtpLinkUnlock(const MtpLinkUnlock&) = delete;
  MtpLinkUnlock& operator=(const MtpLinkUnlock&) = delete;

 private:
  pthread_mutex_t* m_mutex;
};

}  // namespace

DaxMTPLink::DaxMTPLink()
    : m_queue(kMtpLinkQueueStep),
      m_mutex(nullptr),
      m_state(eNone),
      m_lib(nullptr),
      m_sink(nullptr),
      m_transactions(nullptr),
      m_attributes(),
      m_hasUuid(false) {}

// Joins no thread. Once OpenMTPDevice has started them, CloseMTPDevice must have finished before
// this runs, since both threads use this object and m_lib.
DaxMTPLink::~DaxMTPLink() {
  MTPLINK_LOG(DaxLogEx::LEVEL_DEBUG, "Delete()");
  if (m_state != eStopped && m_state != eNone)
    MTPLINK_LOG(DaxLogEx::LEVEL_WARNING, "state(%d) is not eStopped", static_cast<int>(m_state));
  if (m_queue.length()) MTPLINK_LOG(DaxLogEx::LEVEL_WARNING, "pending commands when being deleted");
  if (m_lib) {
    m_lib->DestroyMTPDevice();
    delete m_lib;
    m_lib = nullptr;
  }
  m_current.Reset();
  m_queue.clear();
}

DaxMTPLibImpl* DaxMTPLink::NewLib() { return new (std::nothrow) DaxMTPLibImpl; }

// The mutex, the transaction table and the sink are kept as plain pointers and not deleted here,
// so they must outlive the link. The state leaves eNone only when everything has succeeded.
VelmoraError DaxMTPLink::Create(const char* url, const char* uuid, const DaxMTPDevAttrs& attributes,
                                pthread_mutex_t* mutex, DaxMTPTransactions* transactions, IDaxMTPLinkEvents* sink) {
  MTPLINK_LOG(DaxLogEx::LEVEL_INFO, "Create(%s, %p, %p)", url ? url : "", static_cast<void*>(transactions),
              static_cast<void*>(sink));
  if (!sink || !transactions || !mutex) return DAXERR_INVALID_ARG;
  if (m_state != eNone) return DAXERR_NOT_AVAILABLE;
  if (m_commandCondition.Create() != DAX_OK || m_eventCondition.Create() != DAX_OK) {
    MTPLINK_LOG(DaxLogEx::LEVEL_ERROR, "Failed to create the condition: %e", DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  m_mutex = mutex;
  m_transactions = transactions;
  m_sink = sink;
  m_attributes = attributes;
  // Keeps "no UUID" apart from an empty one: m_uuid holds an empty string in both cases, and the
  // later calls turn the flag back into a null pointer.
  m_hasUuid = uuid != nullptr;
  if (m_url.assign(url ? url : "") != DAX_OK || m_uuid.assign(uuid ? uuid : "") != DAX_OK)
    return DAXERR_OUT_OF_MEMORY;
  m_lib = NewLib();
  if (!m_lib) return DAXERR_OUT_OF_MEMORY;
  VelmoraError e = m_lib->CreateMTPDevice(m_url.c_str(), m_attributes, m_hasUuid ? m_uuid.c_str() : nullptr);
  if (e != DAX_OK) {
    MTPLINK_LOG(DaxLogEx::LEVEL_ERROR, "Failed to create the MTP device: %e", e);
    return e;
  }
  m_state = eStarting;
  return DAX_OK;
}

// Runs the transaction on the caller's thread, past the queue. The library runs one transaction at
// a time and has no lock of its own, so no queued operation may be executing meanwhile.
VelmoraError DaxMTPLink::GetDeviceInfo(uint32_t timeoutMs, DaxMTPDeviceInfo* out) {
  MTPLINK_LOG(DaxLogEx::LEVEL_DEBUG, "GetDeviceInfo(%d)", static_cast<int>(timeoutMs));
  if (!m_lib) return DAXERR_NOT_AVAILABLE;
  VelmoraError e = m_lib->GetDeviceInfo(timeoutMs, out);
  if (e != DAX_OK) MTPLINK_LOG(DaxLogEx::LEVEL_ERROR, "Failed to GetDeviceInfo(): %e", e);
  return e;
}

// The state stays eStarting whether this succeeds or fails, so it can be called again before
// OpenMTPDevice.
VelmoraError DaxMTPLink::ReOpen() {
  MTPLINK_LOG(DaxLogEx::LEVEL_INFO, "Reopen()");
  if (m_state != eStarting || !m_lib) {
    MTPLINK_LOG(DaxLogEx::LEVEL_ERROR, "ReOpen() can be called only in the state of eStarting");
    return DAXERR_NOT_AVAILABLE;
  }
  VelmoraError e = m_lib->ReCreateMTPDevice(m_url.c_str(), m_hasUuid ? m_uuid.c_str() : nullptr, m_attributes);
  if (e != DAX_OK) MTPLINK_LOG(DaxLogEx::LEVEL_ERROR, "ReCreateMTPDevice(%s) failed: %e", m_url.c_str(), e);
  return e;
}

VelmoraError DaxMTPLink::OpenMTPDevice(uint32_t timeoutMs) {
  MTPLINK_LOG(DaxLogEx::LEVEL_INFO, "OpenMTPDevice(%d)", static_cast<int>(timeoutMs));
  if (m_state != eStarting) {
    MTPLINK_LOG(DaxLogEx::LEVEL_ERROR, "OpenMTPDevice() can be called only in state of eStarting");
    return DAXERR_NOT_AVAILABLE;
  }
  if (!m_lib) {
    MTPLINK_LOG(DaxLogEx::LEVEL_ERROR, "The MTP-impl has not been created");
    return DAXERR_NOT_AVAILABLE;
  }
  VelmoraError e = m_lib->OpenMTPDevice(m_hasUuid ? m_uuid.c_str() : nullptr, timeoutMs);
  if (e != DAX_OK) {
    MTPLINK_LOG(DaxLogEx::LEVEL_ERROR, "Failed to OpenMTPDevice(): %e", e);
    return e;
  }
  // Set before the threads start, because both loops run only while the state is eRunning and
  // would otherwise end at once.
  m_state = eRunning;
  if (m_commandThread.init(&CommandThreadEntry, this, "DaxMTPLink::Proc", 0) != DAX_OK ||
      m_eventThread.init(&EventThreadEntry, this, "DaxMTPLink::Event", 0) != DAX_OK) {
    // The command thread may already be waiting on an empty queue; the new state and the broadcast
    // let it leave. CloseMTPDevice counts eFailed as a state with threads to wait for.
    m_state = eFailed;
    m_commandCondition.Broadcast();
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

// Keeps the queue sorted from highest to lowest priority, with equal priorities in order of
// arrival. Adding a 5 to 9, 5, 5, 1: mid 2 holds 5, so low becomes 3; mid 3 holds 1, so high
// becomes 3; the new one goes to index 3, behind the older fives.
VelmoraError DaxMTPLink::InsertOp(const DaxMTPOpRef& op) {
  if (m_queue.length() >= kMtpLinkQueueMax) return DAXERR_OUT_OF_MEMORY;
  // The first position whose operation runs after the new one.
  int32_t priority = op->GetPriority();
  uint32_t low = 0, high = m_queue.length();
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if (m_queue[mid]->GetPriority() < priority)
      high = mid;
    else
      low = mid + 1;
  }
  // The append is the only step that can fail for want of memory, so it comes before the elements
  // are shifted.
  VelmoraError e = m_queue.append(op);
  if (e != DAX_OK) return e;
  uint32_t last = m_queue.length() - 1;
  if (low < last) {
    // The array relocates its elements bytewise; the references hold no
    // pointers into themselves, so a rotation by bytes keeps them whole.
    alignas(DaxMTPOpRef) unsigned char moved[sizeof(DaxMTPOpRef)];
    memcpy(moved, static_cast<void*>(&m_queue[last]), sizeof moved);
    memmove(static_cast<void*>(&m_queue[low + 1]), static_cast<void*>(&m_queue[low]),
            static_cast<size_t>(last - low) * sizeof(DaxMTPOpRef));
    memcpy(static_cast<void*>(&m_queue[low]), moved, sizeof moved);
  }
  return DAX_OK;
}

// The caller must hold the link's mutex, as the command thread reads the same queue under it. When
// an error is returned, the operation was not queued and OpFinished will not be called for it.
VelmoraError DaxMTPLink::PostOp(const DaxMTPOpRef& op) {
  if (!op) return DAXERR_INVALID_ARG;
  if (m_state != eRunning) return DAXERR_NOT_CONNECTED;
  VelmoraError e = InsertOp(op);
  if (e != DAX_OK) return e;
  m_commandCondition.Signal();
  return DAX_OK;
}

VelmoraError DaxMTPLink::CancelOps(void* owner) {
  MTPLINK_LOG(DaxLogEx::LEVEL_DEBUG, "CancelOp(%p)", owner);
  if (!owner) return DAXERR_INVALID_ARG;
  // Each cancelled operation goes straight back to the transaction table:
  // its poster waits for it, and no list is needed that could fail to grow.
  if (m_current && m_current->GetOwner() == owner && m_current->CanAbortInFlight()) {
    // Nothing here interrupts Execute, which goes on in the command thread with m_current still
    // set; only the poster is released early. A running operation that cannot be aborted in flight
    // is left alone and finishes in the usual way.
    DaxMTPOpRef abandoned(m_current);
    abandoned->SetOwner(this);
    abandoned->SetResult(DAXERR_CANCELLED);
    // The poster's trx index stays on the operation; its later completion
    // is not handed back, since the link is its owner now.
    m_transactions->OpFinished(abandoned);
  }
  uint32_t i = 0;
  while (i < m_queue.length()) {
    if (m_queue[i]->GetOwner() != owner) {
      ++i;
      continue;
    }
    // Takes its own reference before the removal drops the queue's. The index stays put because
    // the next element moves into the slot: with owners A, B, A and A cancelled, index 0 is
    // removed, B is passed, then index 1 is removed.
    DaxMTPOpRef op(m_queue[i]);
    m_queue.remove(i, 1);
    op->SetResult(DAXERR_CANCELLED);
    m_transactions->OpFinished(op);
  }
  return DAX_OK;
}

// Must be called with the mutex held, since it is released and retaken around each wait for a
// thread. A second call returns at once.
VelmoraError DaxMTPLink::CloseMTPDevice() {
  MTPLINK_LOG(DaxLogEx::LEVEL_INFO, "CloseMTPDevice()");
  if (m_state == eStopped) return DAX_OK;
  // Noted before the state is overwritten, as eStopped no longer tells whether threads were
  // started.
  bool threads = m_state == eRunning || m_state == eFailed;
  m_state = eStopped;
  m_commandCondition.Broadcast();
  m_eventCondition.Broadcast();
  MTPLINK_LOG(DaxLogEx::LEVEL_DEBUG, "TerminateAllCmdsImpl()");
  DaxArray<DaxMTPOpRef> terminated;
  // Emptying the queue makes the command thread end after its current operation, as it would
  // otherwise run whatever is still queued. PostOp already refuses new ones because of the state.
  terminated.swap(m_queue);
  for (uint32_t i = 0; i < terminated.length(); ++i) terminated[i]->SetResult(DAXERR_CANCELLED);
  if (m_current && m_lib && !m_current->IsCancelled()) {
    // Called while the command thread may still be inside Execute, so that the wait below need not
    // last for the operation's full time-out.
    m_lib->CancelReq(kMtpLinkCancelMs);
    m_current->MarkCancelled();
  }
  for (uint32_t i = 0; i < terminated.length(); ++i) m_transactions->OpFinished(terminated[i]);
  if (threads) {
    // The command thread needs the mutex to store its result and leave its loop; waiting with it
    // held would deadlock.
    MtpLinkUnlock unlock(m_mutex);
    m_commandThread.wait_thread();
  }
  if (m_lib) {
    // The command thread has ended, so no transaction can overlap the close. Closing also ends the
    // blocked event read, so the event thread is joined only afterwards, and the handle it reads
    // through is destroyed last.
    m_lib->CloseMTPDevice();
    if (threads) {
      MtpLinkUnlock unlock(m_mutex);
      m_eventThread.wait_thread();
    }
    m_lib->DestroyMTPDevice();
  }
  terminated.clear();
  return DAX_OK;
}

VelmoraError DaxMTPLink::GetUSBAttrs(uint16_t* vid, uint16_t* pid, DaxString* product, DaxString* manufacturer,
                                     DaxString* serial) {
  if (!m_lib) return DAXERR_NOT_AVAILABLE;
  return m_lib->GetUSBAttrs(vid, pid, product, manufacturer, serial);
}

int32_t DaxMTPLink::CommandThreadEntry(void* self) {
  static_cast<DaxMTPLink*>(self)->CommandThreadProc();
  return 0;
}

int32_t DaxMTPLink::EventThreadEntry(void* self) {
  static_cast<DaxMTPLink*>(self)->EventThreadProc();
  return 0;
}

void DaxMTPLink::CommandThreadProc() {
  MTPLINK_LOG(DaxLogEx::LEVEL_INFO, "DaxMTPLink.ThreadProc()");
  pthread_mutex_lock(m_mutex);
  for (;;) {
    while (m_state == eRunning && m_queue.length() == 0) m_commandCondition.Wait(m_mutex);
    // The thread ends only when the queue is empty. After eFailed the operations still queued are
    // therefore executed too, and their posters get a result.
    if (m_queue.length() == 0) break;
    DaxMTPOpRef op(m_queue[0]);
    m_queue.remove(0, 1);
    // While Execute runs without the mutex, this is how CancelOps and CloseMTPDevice find the
    // running operation.
    m_current = op;
    VelmoraError result;
    {
      MtpLinkUnlock unlock(m_mutex);
      result = op->Execute(m_lib);
      if (MtpLinkIsDeviceError(result)) m_sink->OnDeviceError(result);
    }
    op->SetResult(result);
    m_current.Reset();
    // A transaction that timed out was cancelled at the device by the
    // engine's recovery before Execute returned; a second cancel would
    // name a transaction the device has already ended.
    if (op->GetResult() == DAXERR_TIMEOUT && !op->IsCancelled()) op->MarkCancelled();
    // From here PostOp refuses new operations. Only eRunning is replaced, so an eStopped set by a
    // close during Execute survives.
    if (op->GetResult() == DAXERR_NOT_CONNECTED && m_state == eRunning) m_state = eFailed;
    if (op->GetOwner() != this) m_transactions->OpFinished(op);
  }
  pthread_mutex_unlock(m_mutex);
  MTPLINK_LOG(DaxLogEx::LEVEL_INFO, "DaxMTPLink.ThreadProc() returned");
}

// The mutex guards only the state checks and the retry pause; reads and sink calls run without it,
// so posting and closing are not held up by them.
void DaxMTPLink::EventThreadProc() {
  MTPLINK_LOG(DaxLogEx::LEVEL_INFO, "DaxMTPLink.ThreadEvents()");
  bool failing = false;
  pthread_mutex_lock(m_mutex);
  while (m_state == eRunning) {
    pthread_mutex_unlock(m_mutex);
    DaxMTPEvent event;
    memset(&event, 0, sizeof event);
    VelmoraError e = m_lib->ReadEvent(kMtpLinkEventReadMs, &event);
    if (e != DAX_OK && e != DAXERR_TIMEOUT)
      MTPLINK_LOG(DaxLogEx::LEVEL_TRACE, "DaxMTPLibImpl::ReadEvent() returned: %e", e);
    pthread_mutex_lock(m_mutex);
    // The link may have been closed or have failed during the read; an event that arrived by then
    // is dropped.
    if (m_state != eRunning) break;
    if (e == DAXERR_NOT_CONNECTED) {
      pthread_mutex_unlock(m_mutex);
      m_sink->OnDeviceError(DAXERR_NOT_CONNECTED);
      pthread_mutex_lock(m_mutex);
      break;
    }
    if (e == DAXERR_TIMEOUT) continue;
    if (e != DAX_OK) {
      // Only the first failure in a row is reported, and it is retried at once. Three failures
      // give one OnEventReadFailed and then two pauses of 2000 ms; a successful read starts the
      // count afresh.
      if (!failing) {
        failing = true;
        pthread_mutex_unlock(m_mutex);
        m_sink->OnEventReadFailed();
        pthread_mutex_lock(m_mutex);
      } else if (m_state == eRunning) {
        m_eventCondition.WaitFor(m_mutex, kMtpLinkEventRetryMs);
      }
      continue;
    }
    failing = false;
    pthread_mutex_unlock(m_mutex);
    DispatchEvent(event.code, event.params[0]);
    pthread_mutex_lock(m_mutex);
  }
  pthread_mutex_unlock(m_mutex);
  MTPLINK_LOG(DaxLogEx::LEVEL_INFO, "DaxMTPLink.ThreadEvents() returned");
}

// Runs on the event thread without the mutex. Only the event's first parameter is passed on, so
// code 0x4002 with 7 becomes OnObjectAddedEvent(7). Codes 0x8001 and 0x8002 lead to the same sink
// calls as a failed read and a lost connection, but do not end the event loop.
void DaxMTPLink::DispatchEvent(uint16_t code, uint32_t param) {
  switch (code) {
    case 0x4001: m_sink->OnCancelTransaction(); break;
    case 0x4002: m_sink->OnObjectAddedEvent(param); break;
    case 0x4003: m_sink->OnObjectRemoved(param); break;
    case 0x4004: m_sink->OnStoreAdded(param); break;
    case 0x4005: m_sink->OnStoreRemoved(param); break;
    case 0x4006: m_sink->OnDevicePropChanged(param); break;
    case 0x4007: m_sink->OnObjectInfoChanged(param); break;
    case 0x4008: m_sink->OnDeviceInfoChanged(); break;
    case 0x4009: m_sink->OnRequestObjectTransfer(param); break;
    case 0x400A: m_sink->OnStoreFull(param); break;
    case 0x400B: m_sink->OnDeviceReset(); break;
    case 0x400C: m_sink->OnStorageInfoChanged(param); break;
    case 0x8001: m_sink->OnEventReadFailed(); break;
    case 0x8002: m_sink->OnDeviceError(DAXERR_NOT_CONNECTED); break;
    default: MTPLINK_LOG(DaxLogEx::LEVEL_DEBUG, "Unknown event from the MTP/PTP device: %u", code); break;
  }
}
