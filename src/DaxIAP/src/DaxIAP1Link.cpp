/*
 * Runs a request and answer protocol with a device over a DaxIAPTransport, using three threads
 * that share one mutex, four queues and a link error. Requests enter through Post or Send; the
 * send thread writes them, keeps those that expect an answer in the waiting list, and resends or
 * ends them by deadline. The receive thread cuts the byte stream into packets and matches them to
 * waiting requests; a packet that matches none reaches the owner through the control queue and its
 * thread. Transport and owner calls run without the mutex, so the lists may change across them.
 * Create must succeed first; Delete joins the threads, ends open requests and waits for callers
 * still inside.
 */
#include "DaxIAP1Link.h"

#include <new>
#include <string.h>
#include <time.h>

#include "DaxAtomic.h"
#include "DaxCharArray.h"
#include "transport/DaxIAPTransport.h"

namespace {

const DaxLogEx::Description kIAP1LinkLogDescription = {"Velmora/iAP/iAP1/link", "DaxIAP1Link", 0};
const DaxLogEx::Logger s_iap1_link_log(kIAP1LinkLogDescription);

// Values of the queue argument of Post and Send. Front and back go straight into the send queue; a
// user request first waits in a queue of its own until no unanswered user request is in the
// waiting list.
constexpr uint32_t kIAP1LinkQueueUser = 0;
constexpr uint32_t kIAP1LinkQueueFront = 1;
constexpr uint32_t kIAP1LinkQueueBack = 2;

constexpr uint32_t kIAP1LinkRequestIdentify = 0x00;
constexpr uint32_t kIAP1LinkCancelCommand = 0x50;
constexpr uint32_t kIAP1LinkDetectIAP2 = 0xEE;
// An acknowledgement with this status settles nothing: ProcessPacket drops it and the request goes
// on waiting under its old deadline.
constexpr uint32_t kIAP1LinkAckPending = 6;
// Returned by ProcessPacket to end the receive thread; RunThread then turns it into a failure of
// the whole link.
constexpr VelmoraError kIAP1LinkStunned = 164;
// The result of a request that was aborted, whether it was still queued or already written.
constexpr VelmoraError kIAP1LinkWithdrawn = 19;
// This and the next value are answers of the owner's OnReceive: hand the request to the control
// thread, or keep it waiting for further sections.
constexpr VelmoraError kIAP1LinkHandOver = 40;
constexpr VelmoraError kIAP1LinkMoreSections = 1;
/// Deadlines further ahead than this do not shorten the send thread's wait.
constexpr time_t kIAP1LinkDeadlineHorizonSeconds = 600;
/// The longest a request waits for the device's next packet once it has no
/// resend deadline: long beyond any answer of a working device (a large
/// listing arrives section after section, each restarting the wait).
constexpr uint32_t kIAP1LinkSilenceMs = 30000;
/// Bytes of a packet that failed to decode shown in the log unless tracing.
constexpr uint32_t kIAP1LinkDumpBytes = 16;

/// The length field of the packet whose start byte begins bytes (short form,
/// or 0x00 and 16 bits): false while its bytes have not all come.
bool IAP1LinkDeclaredLength(const uint8_t* bytes, uint32_t length, uint32_t* declared) {
  if (length < 2) return false;
  // A nonzero second byte is the length itself. Zero announces the long form, high byte first: 00
  // 01 2C after the start byte gives 0x012C, or 300.
  if (bytes[1] != 0) {
    *declared = bytes[1];
    return true;
  }
  if (length < 4) return false;
  *declared = (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
  return true;
}

// The answers that the second matching pass of ProcessPacket accepts under a foreign transaction
// id.
bool IAP1LinkIsTrackInfoAnswer(uint32_t command) { return command == 0x41 || command == 0x43 || command == 0x3F; }

int IAP1LinkCompare(const struct timespec& a, const struct timespec& b) {
  // The result is -1, 0 or 1, like strcmp. Nanoseconds decide only between equal seconds, so both
  // times must be normalised.
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

// All zero means that no deadline is set, as for a request whose first write is still under way;
// such a request is neither resent nor ended by time.
bool IAP1LinkNoDeadline(const struct timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

// Deadlines are compared with the monotonic clock, so setting the wall clock neither fires nor
// delays them.
struct timespec IAP1LinkNow() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

/// Inserts at the front of a queue: 0 or 12.
VelmoraError IAP1LinkPrepend(DaxArray<DaxIAP1Cmd*>& queue, DaxIAP1Cmd* command) {
  // Appending first makes the room, so a failed allocation leaves the queue as it was. With [A, B]
  // and C: the append gives [A, B, C], moving two pointers gives [A, A, B], and storing C gives
  // [C, A, B]. No reference is taken here; that is left to the caller.
  VelmoraError err = queue.append(command);
  if (err) return err;
  DaxIAP1Cmd** d = queue.data();
  memmove(d + 1, d, static_cast<size_t>(queue.length() - 1) * sizeof(DaxIAP1Cmd*));
  d[0] = command;
  return DAX_OK;
}

/// Transport results that mean the device is gone.
VelmoraError IAP1LinkTransportEnd(VelmoraError err) {
  // DAXERR_CANCELLED must not pass through unchanged: RunThread takes it for a stop by Delete and
  // would not report the loss to the owner.
  return (err == DAXERR_CANCELLED || err == DAXERR_NOT_CONNECTED || err == 55) ? DAXERR_NOT_CONNECTED : err;
}

}  // namespace

DaxIAP1Link::DaxIAP1Link()
    : m_delete_count(0),
      m_callers(0),
      m_mutex_status(-1),
      m_send_queue(1),
      m_user_queue(1),
      m_waiting(1),
      m_ctrl_queue(1),
      m_transport(nullptr),
      m_receive_block_size(0),
      m_largest_length(0),
      m_silence_ms(kIAP1LinkSilenceMs),
      m_owner(nullptr),
      m_transaction_counter(0),
      m_transaction_switch(0),
      m_link_error(DAX_OK),
      m_under_delivery(nullptr) {
  DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this));
}

DaxIAP1Link::~DaxIAP1Link() {
  // Joins the threads before any member goes away. The releases further down then find the queues
  // empty, because ReleaseAll clears what it has released.
  Delete();
  DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this));
  if (m_under_delivery) m_under_delivery->Release();
  m_under_delivery = nullptr;
  ReleaseAll(m_send_queue, false, DAX_OK);
  ReleaseAll(m_user_queue, false, DAX_OK);
  ReleaseAll(m_waiting, false, DAX_OK);
  ReleaseAll(m_ctrl_queue, false, DAX_OK);
  m_send_signal.Destroy();
  m_answer_signal.Destroy();
  m_ctrl_signal.Destroy();
  if (m_mutex_status == 0) pthread_mutex_destroy(&m_mutex);
  m_mutex_status = -1;
}

VelmoraError DaxIAP1Link::Create(DaxIAPTransport* transport, const DaxIAP1LinkParameters& parameters,
                                 IDaxIAP1LinkOwner* owner) {
  // Opens the link to callers again: EnterCall refuses them while this count is not zero.
  int32_t old = DaxInterlockedExchange(&m_delete_count, 0);
  DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Create() count = %d, transport = 0x%p",
         static_cast<void*>(this), old, static_cast<void*>(transport));
  // m_mutex_status doubles as the mark of a created link: 0 while the mutex exists, -1 otherwise.
  // A second Create without a Delete in between is refused here.
  if (m_mutex_status == 0) {
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error creating mutex", static_cast<void*>(this));
    return DAXERR_OUT_OF_MEMORY;
  }
  pthread_mutexattr_t attributes;
  m_mutex_status = pthread_mutexattr_init(&attributes);
  if (m_mutex_status == 0) {
    m_mutex_status = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_NORMAL);
    if (m_mutex_status == 0) m_mutex_status = pthread_mutex_init(&m_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  if (m_mutex_status != 0) {
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error creating mutex", static_cast<void*>(this));
    return DAXERR_OUT_OF_MEMORY;
  }
  if (m_send_signal.Create() || m_answer_signal.Create() || m_ctrl_signal.Create()) {
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error creating threading resources",
           static_cast<void*>(this));
    return DAXERR_OUT_OF_MEMORY;
  }
  // Everything the threads read is set before the first of them starts, as they use it at once and
  // without a further handshake.
  m_receive_block_size = parameters.receive_block_size;
  m_largest_length = parameters.largest_length;
  DaxInterlockedExchange(&m_transaction_counter, -1);
  DaxInterlockedExchange(&m_transaction_switch, 1);
  m_transport = transport;
  m_owner = owner;
  m_link_error = DAX_OK;
  // If this or a later thread fails to start, the ones already running are left to Delete, which
  // the destructor also calls.
  if (m_send_thread.init(&DaxIAP1LinkThreadSend, this, "DaxIAP1Link::Send()", 0)) {
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error creating DaxIAP1Link Send thread",
           static_cast<void*>(this));
    return DAXERR_OUT_OF_MEMORY;
  }
  if (m_recv_thread.init(&DaxIAP1LinkThreadRecv, this, "DaxIAP1Link::Recv()", 0)) {
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error creating DaxIAP1Link Receive thread",
           static_cast<void*>(this));
    return DAXERR_OUT_OF_MEMORY;
  }
  if (m_ctrl_thread.init(&DaxIAP1LinkThreadCtrl, this, "DaxIAP1Link::Ctrl()", 0)) {
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error creating DaxIAP1Link Control thread",
           static_cast<void*>(this));
    return DAXERR_OUT_OF_MEMORY;
  }
  DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Create() successful", static_cast<void*>(this));
  return DAX_OK;
}

VelmoraError DaxIAP1Link::Delete() {
  // Only the call that finds 0 does the work. Raising the count first also shuts the door: from
  // here on EnterCall turns new callers away.
  int32_t old = DaxInterlockedExchangeAdd(&m_delete_count, 1);
  DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() count = %d", static_cast<void*>(this), old);
  if (old != 0) {
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() redundant!", static_cast<void*>(this));
    return DAX_OK;
  }
  if (m_mutex_status == 0) {
    pthread_mutex_lock(&m_mutex);
    // Replaces even an earlier failure, so that the threads end with the one code RunThread does
    // not report.
    m_link_error = DAXERR_CANCELLED;
    if (m_send_signal.status() == 0) m_send_signal.Signal();
    if (m_ctrl_signal.status() == 0) m_ctrl_signal.Signal();
    if (m_answer_signal.status() == 0) m_answer_signal.Broadcast();
    pthread_mutex_unlock(&m_mutex);
  }
  // The signals wake only threads that wait on them. A thread inside the transport's Send or Recv
  // is joined once that call returns, so Delete can take as long as the transport does. The mutex
  // must be free here, since the threads need it to finish.
  m_send_thread.wait_thread();
  m_recv_thread.wait_thread();
  m_ctrl_thread.wait_thread();
  if (m_mutex_status == 0) {
    pthread_mutex_lock(&m_mutex);
    // A request's caller must not be left waiting for a completion that
    // nothing will deliver any more.
    ReleaseAll(m_send_queue, true, DAXERR_CANCELLED);
    ReleaseAll(m_user_queue, true, DAXERR_CANCELLED);
    ReleaseAll(m_waiting, true, DAXERR_CANCELLED);
    // Control packets are released without failing a handler.
    ReleaseAll(m_ctrl_queue, false, DAX_OK);
    // Synchronous senders still inside Send leave with 14 before the mutex
    // and the signals go away under them.
    while (DaxInterlockedRead(&m_callers) > 0 && m_answer_signal.status() == 0) {
      m_answer_signal.Broadcast();
      m_answer_signal.WaitFor(&m_mutex, 10);
    }
    pthread_mutex_unlock(&m_mutex);
  }
  // Cleared only after the joins and the wait for callers, since the threads use the transport and
  // owner without checking the delete count.
  m_transport = nullptr;
  m_owner = nullptr;
  DaxInterlockedExchange(&m_transaction_counter, 0);
  DaxInterlockedExchange(&m_transaction_switch, 0);
  m_link_error = DAX_OK;
  m_send_signal.Destroy();
  m_answer_signal.Destroy();
  m_ctrl_signal.Destroy();
  if (m_mutex_status == 0) pthread_mutex_destroy(&m_mutex);
  m_mutex_status = -1;
  DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() returns", static_cast<void*>(this));
  return DAX_OK;
}

void DaxIAP1Link::Cancel() {
  // Cancel only sets the error and wakes the waiters; joining the threads and emptying the queues
  // remain the work of Delete. It is not counted in m_callers, so it must not run at the same time
  // as Delete.
  if (m_mutex_status != 0) return;
  pthread_mutex_lock(&m_mutex);
  DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Cancel() link error = %d", static_cast<void*>(this),
         m_link_error);
  // A failure reported already stays: its requests learnt that code.
  if (!m_link_error) m_link_error = DAXERR_CANCELLED;
  if (m_send_signal.status() == 0) m_send_signal.Signal();
  if (m_ctrl_signal.status() == 0) m_ctrl_signal.Signal();
  if (m_answer_signal.status() == 0) m_answer_signal.Broadcast();
  pthread_mutex_unlock(&m_mutex);
}

int32_t DaxIAP1Link::NextTransactionId() {
  // While ids are off the result is -1, which the matching in ProcessPacket reads as no id. The
  // mask keeps real ids within 0 to 65535: a counter of 0x10000 gives 0 again, so an id can never
  // be mistaken for -1.
  if (!TransactionIdsOn()) return -1;
  return DaxInterlockedIncrement(&m_transaction_counter) & 0xFFFF;
}

// Locks without looking at m_mutex_status, so it may be called only between a successful Create
// and Delete.
VelmoraError DaxIAP1Link::LinkError() {
  pthread_mutex_lock(&m_mutex);
  VelmoraError error = m_link_error;
  pthread_mutex_unlock(&m_mutex);
  return error;
}

bool DaxIAP1Link::TransactionIdsOn() const { return DaxInterlockedRead(&m_transaction_switch) != 0; }

VelmoraError DaxIAP1Link::EnterCall() {
  // Counted before the delete count is read, while Delete raises that count before it reads
  // m_callers. Whichever comes first, either this caller sees the deletion or Delete sees the
  // caller and waits; the other order would let the mutex be destroyed under a caller.
  DaxInterlockedIncrement(&m_callers);
  if (DaxInterlockedRead(&m_delete_count) != 0) {
    LeaveCall();
    return DAXERR_CANCELLED;
  }
  if (m_mutex_status != 0) {
    LeaveCall();
    return DAXERR_NOT_AVAILABLE;
  }
  return DAX_OK;
}

void DaxIAP1Link::LeaveCall() { DaxInterlockedDecrement(&m_callers); }

// Checks that a command is fit for Send or Post and then enters the call. After DAX_OK the caller
// is counted and must call LeaveCall on every way out; after an error it must not.
VelmoraError DaxIAP1Link::EnterWith(DaxIAP1Cmd* command, bool synchronous) {
  if (!command) return DAXERR_INVALID_ARG;
  const char* function = synchronous ? "Send" : "Post";
  // Reads the reference count by raising and dropping it. It must be exactly 1, the caller's own,
  // which refuses a command that a queue still holds from an earlier call.
  int32_t references = command->AddRef() - 1;
  command->Release();
  if (references != 1) {
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "%s() Command with invalid refcount %d: %e", function, references,
           DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  if (command->response) {
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "%s() Command with invalid response %d: %e", function,
           command->response, DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  // Send blocks until an answer comes, so the command must expect one, and no handler may be set,
  // because Deliver would give the answer to the handler and not wake the sender.
  if (synchronous) {
    if (command->command_acknowledge == -1) {
      DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "Send() Command with ack %d: %e", command->command_acknowledge,
             DAXERR_NOT_AVAILABLE);
      return DAXERR_NOT_AVAILABLE;
    }
    if (command->ResponseHandler()) {
      DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "Send() Command with response found: %e", DAXERR_NOT_AVAILABLE);
      return DAXERR_NOT_AVAILABLE;
    }
  } else if (command->command_acknowledge != -1 && !command->async) {
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "Post() Command with ack/async %d/%d: %e",
           command->command_acknowledge, command->async, DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  return EnterCall();
}

VelmoraError DaxIAP1Link::QueueRequest(DaxIAP1Cmd* command, uint32_t timeout_ms, uint32_t max_tries, uint32_t queue,
                                       bool synchronous) {
  // Needs the mutex held. Once the link has failed nothing is queued, as the send thread that
  // would write it has ended or is about to.
  if (m_link_error) return m_link_error;
  // Attempts only matter to a command that waits for an answer (every
  // synchronous one does).
  if (command->command_acknowledge != -1) {
    command->timeout = timeout_ms;
    command->max_tries = max_tries;
  }
  command->AddRef();
  // Stays in force when queue is none of the three known values, so a queue of 7 ends as an
  // invalid argument. Any other error is reported as out of memory.
  VelmoraError err = DAXERR_INVALID_ARG;
  const char* what = "appending iAP packet to send queue";
  if (queue == kIAP1LinkQueueFront) {
    err = IAP1LinkPrepend(m_send_queue, command);
    what = "prepending iAP packet to send queue";
  } else if (queue == kIAP1LinkQueueBack) {
    err = m_send_queue.append(command);
  } else if (queue == kIAP1LinkQueueUser) {
    err = m_user_queue.append(command);
    what = "appending iAP packet to user queue";
  }
  if (err) {
    command->Release();
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: error %s", static_cast<void*>(this),
           synchronous ? "Send" : "Post", what);
    return err == DAXERR_INVALID_ARG ? err : DAXERR_OUT_OF_MEMORY;
  }
  // Wakes the send thread, which may be waiting without a time limit.
  m_send_signal.Signal();
  return DAX_OK;
}

// Needs the mutex held. Each queue that holds the command gives up its own reference; the caller's
// reference keeps the command alive meanwhile.
void DaxIAP1Link::Forget(DaxIAP1Cmd* command) {
  RemoveFrom(m_send_queue, command);
  RemoveFrom(m_user_queue, command);
  RemoveFrom(m_waiting, command);
  RemoveFrom(m_ctrl_queue, command);
}

VelmoraError DaxIAP1Link::Post(DaxIAP1Cmd* command, uint32_t timeout_ms, uint32_t max_tries, uint32_t queue) {
  VelmoraError err = EnterWith(command, false);
  if (err) return err;
  pthread_mutex_lock(&m_mutex);
  err = QueueRequest(command, timeout_ms, max_tries, queue, false);
  pthread_mutex_unlock(&m_mutex);
  LeaveCall();
  return err;
}

VelmoraError DaxIAP1Link::Send(DaxIAP1Cmd* command, uint32_t timeout_ms, uint32_t max_tries, uint32_t queue) {
  VelmoraError err = EnterWith(command, true);
  if (err) return err;
  pthread_mutex_lock(&m_mutex);
  err = QueueRequest(command, timeout_ms, max_tries, queue, true);
  bool woken = false;
  // The conditions are looked at again after every wake-up, because the answer signal is broadcast
  // for all senders and not for one request. The link error comes first, so a link that fails
  // before the sender wakes wins even over an answer that has arrived.
  while (!err) {
    if (m_link_error) {
      err = m_link_error;
      DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Send: link error: %e", static_cast<void*>(this), err);
      break;
    }
    if (command->response) {
      if (command->response == 1 && command->command_acknowledge == -1) break;  // answered
      if (command->response == 1)
        DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "Send() Command with invalid ack %d: %e",
               command->command_acknowledge, DAXERR_NOT_AVAILABLE);
      else
        DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "Send() Command with invalid response %d: %e",
               command->response, DAXERR_NOT_AVAILABLE);
      err = DAXERR_NOT_AVAILABLE;
      break;
    }
    // Set by EndWithoutAnswer when the request was withdrawn, refused or met with silence for too
    // long.
    if (command->link_result) {
      err = static_cast<VelmoraError>(command->link_result);
      break;
    }
    // Looked at only before a wait and after a wake-up, so setting the flag does not by itself end
    // a wait in progress.
    if (__atomic_load_n(&command->aborted, __ATOMIC_SEQ_CST)) {
      err = kIAP1LinkWithdrawn;
      break;
    }
    // ThreadSend counts the tries and broadcasts once they are used up. Without woken, a request
    // with max_tries 0 would time out here before it was ever waited for.
    if (woken && command->tries >= command->max_tries) {
      DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Send: wait for response: %e", static_cast<void*>(this),
             DAXERR_TIMEOUT);
      err = DAXERR_TIMEOUT;
      break;
    }
    m_answer_signal.Wait(&m_mutex);
    woken = true;
  }
  if (err) {
    // A request its sender no longer waits for is not sent or resent.
    Forget(command);
  }
  pthread_mutex_unlock(&m_mutex);
  LeaveCall();
  return err;
}

VelmoraError DaxIAP1Link::AbortCommand(uint32_t lingo, uint32_t command, int32_t transaction_id) {
  DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->AbortCommand(0x%02X, 0x%04X, 0x%04X)",
         static_cast<void*>(this), lingo, command, static_cast<uint32_t>(transaction_id));
  VelmoraError err = EnterCall();
  if (err) return err;
  pthread_mutex_lock(&m_mutex);
  // A request that has not been written yet is just taken out and ended; the device knows nothing
  // of it, so no CancelCommand is sent.
  DaxArray<DaxIAP1Cmd*>* queues[] = {&m_send_queue, &m_user_queue};
  for (DaxArray<DaxIAP1Cmd*>* queue : queues) {
    for (uint32_t i = 0; i < queue->length(); ++i) {
      DaxIAP1Cmd* queued = (*queue)[i];
      if (queued->transaction_id != transaction_id) continue;
      queue->remove(i, 1);
      EndWithoutAnswer(queued, kIAP1LinkWithdrawn);
      queued->Release();
      pthread_mutex_unlock(&m_mutex);
      LeaveCall();
      return DAX_OK;
    }
  }
  pthread_mutex_unlock(&m_mutex);

  DaxIAP1Cmd* cancel = new (std::nothrow) DaxIAP1Cmd();
  if (!cancel) {
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->AbortCommand: cmd=0x%X, error allocating iAP1 packet: %e",
           static_cast<void*>(this), command, DAXERR_OUT_OF_MEMORY);
    LeaveCall();
    return DAXERR_OUT_OF_MEMORY;
  }
  cancel->AddRef();
  // Both 16 bit values go high byte first: lingo 4, command 0x0027 and transaction 0x0102 give 04
  // 00 27 01 02.
  uint8_t body[5] = {static_cast<uint8_t>(lingo), static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command),
                     static_cast<uint8_t>(static_cast<uint32_t>(transaction_id) >> 8),
                     static_cast<uint8_t>(transaction_id)};
  err = cancel->Create(kIAP1LingoGeneral, kIAP1LinkCancelCommand, -1, NextTransactionId(), body, sizeof body);
  if (err) {
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->AbortCommand: cmd=0x%04X, error creating iAP1 packet: %e",
           static_cast<void*>(this), command, err);
  } else {
    // Recorded before the CancelCommand can go out, so that even an
    // immediate acknowledgement finds the request.
    pthread_mutex_lock(&m_mutex);
    for (uint32_t i = 0; i < m_waiting.length(); ++i) {
      if (m_waiting[i]->transaction_id == transaction_id) {
        m_waiting[i]->cancel_transaction_id = static_cast<uint32_t>(cancel->transaction_id);
        break;
      }
    }
    pthread_mutex_unlock(&m_mutex);
    // Post takes the mutex itself, and the mutex is not recursive, so it has to be released before
    // this call. The cancel goes to the front to overtake requests that are still queued.
    err = Post(cancel, 0, 0, kIAP1LinkQueueFront);
  }
  cancel->Release();
  LeaveCall();
  return err;
}

// Drops one reference for each entry found. A caller that goes on using the command must hold a
// reference of its own. The result tells Deliver whether the request was still open.
bool DaxIAP1Link::RemoveFrom(DaxArray<DaxIAP1Cmd*>& queue, DaxIAP1Cmd* command) {
  bool found = false;
  for (uint32_t i = 0; i < queue.length();) {
    if (queue[i] == command) {
      queue.remove(i, 1);
      command->Release();
      found = true;
    } else {
      ++i;
    }
  }
  return found;
}

// With fail_handlers, only requests with a handler are told the code. Synchronous senders have
// none and learn the outcome from m_link_error once the answer signal wakes them.
void DaxIAP1Link::ReleaseAll(DaxArray<DaxIAP1Cmd*>& queue, bool fail_handlers, VelmoraError code) {
  for (uint32_t i = 0; i < queue.length(); ++i) {
    DaxIAP1Cmd* c = queue[i];
    if (fail_handlers && c->ResponseHandler()) c->ResponseHandler()->SetFailure(code);
    c->Release();
  }
  queue.clear();
}

// Ends a request by the one way its caller listens on: the handler, or link_result for a sender
// blocked in Send. It is called with the mutex held, so code that runs from SetFailure must not
// call back into the link.
void DaxIAP1Link::EndWithoutAnswer(DaxIAP1Cmd* request, VelmoraError code) {
  if (request->ResponseHandler()) {
    request->ResponseHandler()->SetFailure(code);
    return;
  }
  request->link_result = static_cast<uint32_t>(code);
  m_answer_signal.Broadcast();
}

// Common frame of the three threads: runs the body and passes its error to Fail. When one thread
// fails, the others end with the same link error, and their own calls of Fail do nothing.
int32_t DaxIAP1Link::RunThread(void* self, const char* name, VelmoraError (DaxIAP1Link::*body)()) {
  DaxIAP1Link* link = static_cast<DaxIAP1Link*>(self);
  DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->%s()", self, name);
  VelmoraError err = (link->*body)();
  DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->%s() returned %e", self, name, err);
  // A thread ending with 14 was stopped by Delete: no failure to report.
  if (err != DAX_OK && err != DAXERR_CANCELLED) link->Fail(err);
  return err;
}

int32_t DaxIAP1Link::DaxIAP1LinkThreadSend(void* self) { return RunThread(self, "ThreadSend", &DaxIAP1Link::ThreadSend); }
int32_t DaxIAP1Link::DaxIAP1LinkThreadRecv(void* self) { return RunThread(self, "ThreadRecv", &DaxIAP1Link::ThreadRecv); }
int32_t DaxIAP1Link::DaxIAP1LinkThreadCtrl(void* self) { return RunThread(self, "ThreadCtrl", &DaxIAP1Link::ThreadCtrl); }

// Only the first error counts: it is stored, the open requests end with it, the other threads are
// woken to leave, and the owner hears of it once.
void DaxIAP1Link::Fail(VelmoraError error) {
  pthread_mutex_lock(&m_mutex);
  if (m_link_error) {
    pthread_mutex_unlock(&m_mutex);
    return;
  }
  m_link_error = error;
  ReleaseAll(m_waiting, true, error);
  ReleaseAll(m_send_queue, true, error);
  ReleaseAll(m_user_queue, true, error);
  m_answer_signal.Broadcast();
  m_send_signal.Signal();
  m_ctrl_signal.Signal();
  // Copied under the mutex and called after it is released, so the owner may call into the link
  // from OnDeviceError without blocking on itself.
  IDaxIAP1LinkOwner* owner = m_owner;
  pthread_mutex_unlock(&m_mutex);
  if (owner) owner->OnDeviceError(error);
}

// Finds the earliest deadline in the waiting list and needs the mutex held. When it returns false,
// next is left untouched and must not be used.
bool DaxIAP1Link::FindNextSendTime(struct timespec* next) {
  struct timespec horizon = IAP1LinkNow();
  horizon.tv_sec += kIAP1LinkDeadlineHorizonSeconds;
  bool found = false;
  for (uint32_t i = 0; i < m_waiting.length(); ++i) {
    const DaxIAP1Cmd* w = m_waiting[i];
    if (IAP1LinkNoDeadline(w->deadline) || IAP1LinkCompare(w->deadline, horizon) >= 0) continue;
    if (!found || IAP1LinkCompare(w->deadline, *next) < 0) *next = w->deadline;
    found = true;
  }
  return found;
}

// Entered and left with the mutex held, but it is released during the transport call. The caller
// must hold a reference to the packet and must not trust list positions from before the call.
VelmoraError DaxIAP1Link::WritePacket(DaxIAP1Cmd* packet, const char* prefix) {
  packet->DumpCommand(s_iap1_link_log, prefix);
  // Encoded under the mutex: an answer matched meanwhile on the receive
  // thread moves the request's payload.
  DaxArray<uint8_t> bytes(1);
  VelmoraError err = packet->Encode(&bytes);
  if (err) {
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadSend: Error encoding packet: %e",
           static_cast<void*>(this), err);
    return err;
  }
  pthread_mutex_unlock(&m_mutex);
  err = m_transport->Send(bytes.data(), bytes.length());
  pthread_mutex_lock(&m_mutex);
  return err ? IAP1LinkTransportEnd(err) : DAX_OK;
}

VelmoraError DaxIAP1Link::ThreadSend() {
  pthread_mutex_lock(&m_mutex);
  VelmoraError err = DAX_OK;
  for (;;) {
    // Checked before each packet as well as after each wait, so nothing more is written once the
    // link has failed.
    if (m_link_error) {
      err = m_link_error;
      break;
    }
    bool wake_senders = false;
    for (uint32_t i = 0; !err && i < m_waiting.length(); ++i) {
      DaxIAP1Cmd* w = m_waiting[i];
      if (IAP1LinkNoDeadline(w->deadline)) continue;
      struct timespec now = IAP1LinkNow();
      if (IAP1LinkCompare(now, w->deadline) <= 0) continue;
      // timeout is 0 when the caller gave none, or when Deliver cleared it at the first answer.
      if (!w->timeout) {
        // No resends: the device has been silent for the bound.
        if (w == m_under_delivery) continue;
        DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ThreadSend: no answer to request 0x%04X for %u ms, request ended: %e", static_cast<void*>(this),
               w->command, SilenceBound(), DAXERR_TIMEOUT);
        // RemoveFrom drops the list's reference, which may be the last one, so the request is held
        // until it has been ended.
        w->AddRef();
        RemoveFrom(m_waiting, w);
        RemoveFrom(m_ctrl_queue, w);
        EndWithoutAnswer(w, DAXERR_TIMEOUT);
        w->Release();
        // The loop's increment wraps this to 0, so the scan starts again from the front of the
        // changed list.
        i = static_cast<uint32_t>(-1);
        continue;
      }
      // max_tries counts the first write too. Starting from 0 with max_tries 3, the first two
      // expired deadlines give tries 1 and 2 and a resend each; the third gives 3 and ends the
      // request, after three writes in all.
      ++w->tries;
      if (w->tries < w->max_tries) {
        // A resend goes out under a new id, so a late answer that carries the old id no longer
        // matches this request in the first pass.
        w->transaction_id = NextTransactionId();
        w->AddRef();
        err = WritePacket(w, "resend");
        // An answer may have arrived during the write. Deliver has then cleared timeout and set
        // its own deadline, which must not be overwritten.
        if (!err && w->timeout) w->deadline = DaxMonotonicDeadline(w->timeout);
        w->Release();
        i = static_cast<uint32_t>(-1);  // the list may have changed while writing: look again
        continue;
      }
      if (w == m_under_delivery) continue;
      w->AddRef();
      RemoveFrom(m_waiting, w);
      RemoveFrom(m_ctrl_queue, w);
      if (w->ResponseHandler())
        w->ResponseHandler()->SetFailure(DAXERR_TIMEOUT);
      else
        wake_senders = true;
      w->Release();
      i = static_cast<uint32_t>(-1);
    }
    if (err) break;
    if (wake_senders) m_answer_signal.Broadcast();
    // Looked at after the give-ups: a user request given up just now lets
    // the next one go in this round, not only at the next wake-up.
    bool user_in_flight = false;
    for (uint32_t i = 0; i < m_waiting.length(); ++i) {
      if (m_waiting[i]->from_user_queue && !m_waiting[i]->answered) user_in_flight = true;
    }
    // The append comes before the removal, so a failed append leaves the request in the user queue
    // for a later round. The queue's reference moves along with the pointer.
    if (!user_in_flight && m_user_queue.length() && m_send_queue.append(m_user_queue[0]) == DAX_OK) {
      m_user_queue[0]->from_user_queue = 1;
      m_user_queue.remove(0, 1);
    }
    if (m_send_queue.length()) {
      DaxIAP1Cmd* packet = m_send_queue[0];
      m_send_queue.remove(0, 1);
      // Put into the waiting list before the write, because the mutex is free during the write and
      // the answer may be matched before WritePacket returns. The list needs its own reference, as
      // the one from the send queue is dropped below.
      if (packet->command_acknowledge != -1) {
        err = m_waiting.append(packet);
        if (err) {
          packet->Release();
          break;
        }
        packet->AddRef();
      }
      err = WritePacket(packet, "send");
      // The time runs from the end of the write, so a slow transport does not use it up.
      if (!err && packet->command_acknowledge != -1)
        packet->deadline = DaxMonotonicDeadline(packet->timeout ? packet->timeout : SilenceBound());
      packet->Release();
      if (err) break;
      // Goes back to the top without waiting, so deadlines are looked at between two packets of a
      // long queue.
      continue;
    }
    struct timespec next;
    if (FindNextSendTime(&next)) {
      DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_FINEST, "[0x%p]->ThreadSend: FindNextSendTime returned %T",
             static_cast<void*>(this),
             static_cast<int64_t>(next.tv_sec) * 1000 * DAX_TIME_UNITS_PER_MS +
                 static_cast<int64_t>(next.tv_nsec / 1000000) * DAX_TIME_UNITS_PER_MS);
      // The wait ends at the earliest deadline or at a signal; either way the loop works
      // everything out again from the lists.
      m_send_signal.WaitUntil(&m_mutex, next);
    } else {
      m_send_signal.Wait(&m_mutex);
    }
  }
  pthread_mutex_unlock(&m_mutex);
  return err;
}

VelmoraError DaxIAP1Link::ThreadRecv() {
  DaxArray<uint8_t> block(1);
  // Pending bytes: those before `start` are consumed and dropped before the
  // next read, so that a read's packets cost one move, not one per packet.
  DaxArray<uint8_t> pending(1);
  uint32_t start = 0;
  for (;;) {
    pthread_mutex_lock(&m_mutex);
    VelmoraError err = m_link_error;
    pthread_mutex_unlock(&m_mutex);
    if (err) return err;
    // The block is sized again before each read, and a configured size of 0 becomes 1 so that a
    // read has room for at least one byte.
    block.resize(m_receive_block_size ? m_receive_block_size : 1);
    err = m_transport->Recv(block);
    if (err) return IAP1LinkTransportEnd(err);
    pending.remove(0, start);
    start = 0;
    err = pending.append(block.data(), block.length());
    if (err) return err;

    pthread_mutex_lock(&m_mutex);
    for (;;) {
      uint32_t used = 0;
      err = ProcessPacket(pending.data() + start, pending.length() - start, &used);
      // Added on errors too: bytes skipped ahead of a start byte are then not searched again.
      start += used;
      if (err == DAX_OK) continue;
      if (err == DAXERR_MORE_DATA) break;
      // Any other error is final. It ends the thread, and RunThread makes it the link error.
      if (err != DAXERR_CORRUPT) {
        pthread_mutex_unlock(&m_mutex);
        return err;
      }
      if (s_iap1_link_log.Admits(DaxLogEx::LEVEL_WARNING)) {
        uint32_t left = pending.length() - start;
        uint32_t shown = s_iap1_link_log.Admits(DaxLogEx::LEVEL_TRACE) || left <= kIAP1LinkDumpBytes
                             ? left
                             : kIAP1LinkDumpBytes;
        DaxCharArray text(128);
        VelmoraError written = text.write("failed to decode these bytes:  -> [");
        for (uint32_t i = 0; !written && i < shown; ++i) written = text.write(i ? ",%02X" : "%02X", pending[start + i]);
        if (!written && shown < left) written = text.write("...");
        if (!written) written = text.write("]");
        if (!written)
          DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->ThreadRecv: %s", static_cast<void*>(this),
                 text.data());
      }
      // start stands on the start byte of the bad packet. Stepping over just that byte lets a real
      // packet inside the rejected bytes still be found, and guarantees progress.
      start += 1;
    }
    pthread_mutex_unlock(&m_mutex);
  }
}

// Handles at most one packet from the front of bytes, with the mutex held. DAX_OK means a packet
// was used up, DAXERR_MORE_DATA that the rest must wait for the next read, DAXERR_CORRUPT that the
// caller should step past the start byte; other errors end the link.
VelmoraError DaxIAP1Link::ProcessPacket(const uint8_t* bytes, uint32_t length, uint32_t* consumed) {
  *consumed = 0;
  // With no bytes left the pointer is not searched, and the result is a request for more data;
  // this is how the caller's loop ends after the last packet. Without a start byte all bytes are
  // dropped. With one at index 2, consumed becomes 2 and decoding starts there.
  const void* begin = length ? memchr(bytes, kIAP1StartByte, length) : nullptr;
  if (!begin) {
    *consumed = length;
    return DAXERR_MORE_DATA;
  }
  uint32_t skipped = static_cast<uint32_t>(static_cast<const uint8_t*>(begin) - bytes);
  *consumed = skipped;
  bytes += skipped;
  length -= skipped;
  // A length the device may not send is a corrupt header, not a packet to
  // wait for: waiting would ignore everything until that many bytes came.
  uint32_t declared = 0;
  // A largest length of 0 switches this check off.
  if (m_largest_length && IAP1LinkDeclaredLength(bytes, length, &declared) && declared > m_largest_length) {
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->ThreadRecv: packet length %u beyond the incoming maximum %u: %e", static_cast<void*>(this),
           declared, m_largest_length, DAXERR_CORRUPT);
    return DAXERR_CORRUPT;
  }

  DaxIAP1Cmd* packet = new (std::nothrow) DaxIAP1Cmd();
  if (!packet) {
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadRecv: command allocate failed: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  packet->AddRef();
  size_t used = 0;
  // Decode is given the address of the transaction switch, the same one that decides in
  // NextTransactionId whether requests carry ids.
  VelmoraError err = packet->Decode(bytes, length, &m_transaction_switch, &used);
  if (err) {
    if (err != DAXERR_MORE_DATA)
      DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadRecv: decoding packet of %zu bytes returned: %e",
             static_cast<void*>(this), static_cast<size_t>(length), err);
    packet->Release();
    return err;
  }
  *consumed += static_cast<uint32_t>(used);
  packet->DumpCommand(s_iap1_link_log, "recv");

  uint32_t status = 0;
  uint32_t acked = 0;
  bool is_ack = packet->IsAcknowledgement(&status, &acked);
  if (is_ack) {
    if (status == kIAP1LinkAckPending) {
      packet->Release();
      return DAX_OK;
    }
    if (acked == kIAP1LinkDetectIAP2) {
      DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadRecv: extra ipod_ack for DetectSequence. code: %d -> %e",
             static_cast<void*>(this), status, kIAP1LinkStunned);
      packet->Release();
      return kIAP1LinkStunned;
    }
    // An acknowledgement of our CancelCommand ends the request that AbortCommand marked with this
    // transaction id, whatever final status it carries. If that request has ended already, the
    // acknowledgement is dropped.
    if (packet->lingo == kIAP1LingoGeneral && acked == kIAP1LinkCancelCommand) {
      for (uint32_t i = 0; i < m_waiting.length(); ++i) {
        DaxIAP1Cmd* w = m_waiting[i];
        if (w->cancel_transaction_id != static_cast<uint32_t>(packet->transaction_id)) continue;
        m_waiting.remove(i, 1);
        EndWithoutAnswer(w, kIAP1LinkWithdrawn);
        w->Release();
        // With one request fewer waiting, the next user request may be free to go.
        m_send_signal.Signal();
        break;
      }
      packet->Release();
      return DAX_OK;
    }
  }
  if (packet->lingo == kIAP1LingoGeneral && packet->command == kIAP1LinkRequestIdentify) {
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadRecv: spurious 'RequestIdentify' command received -> %e",
           static_cast<void*>(this), kIAP1LinkStunned);
    packet->Release();
    return kIAP1LinkStunned;
  }

  DaxIAP1Cmd* match = nullptr;
  // The strict pass goes over the whole list first, so the looser track information rule cannot
  // take an answer that belongs exactly to a later request.
  for (int pass = 1; pass <= 2 && !match; ++pass) {
    for (uint32_t i = 0; i < m_waiting.length(); ++i) {
      DaxIAP1Cmd* w = m_waiting[i];
      // A request in the waiting list must still be unanswered and must expect an answer. A breach
      // of either rule means the state is broken, and the error ends the link.
      if (w->response) {
        DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadRecv: Wait ack error, reponse = %d: %e",
               static_cast<void*>(this), w->response, DAXERR_NOT_AVAILABLE);
        packet->Release();
        return DAXERR_NOT_AVAILABLE;
      }
      if (w->command_acknowledge == -1) {
        DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ThreadRecv: Wait ack error, command_acknowledge = %d: %e", static_cast<void*>(this),
               w->command_acknowledge, DAXERR_NOT_AVAILABLE);
        packet->Release();
        return DAXERR_NOT_AVAILABLE;
      }
      if (pass == 1) {
        if (w->lingo != packet->lingo) continue;
        // If the packet carries an id, it must be the request's own. Beyond that it has to be
        // either the expected answer command or an acknowledgement that names the request's
        // command.
        if (packet->transaction_id != -1 && packet->transaction_id != w->transaction_id) continue;
        if (static_cast<uint32_t>(w->command_acknowledge) != packet->command && !(is_ack && acked == w->command))
          continue;
        // Without a transaction id only the command an acknowledgement
        // names tells whose it is: another request of its lingo waiting for
        // an acknowledgement must not take it (that request would end with
        // an answer that is not its own, and the named one would time out).
        if (is_ack && packet->transaction_id == -1 && acked != w->command) continue;
      } else {
        // Track-information sections may carry another transaction id.
        if (w->lingo != kIAP1LingoExtended || packet->lingo != kIAP1LingoExtended) continue;
        if (!IAP1LinkIsTrackInfoAnswer(packet->command)) continue;
        // A request whose command is 0xFFFFFFFF takes any of the track information answers, not
        // only the one it names.
        if (static_cast<uint32_t>(w->command_acknowledge) != packet->command && w->command != 0xFFFFFFFFu) continue;
        // The packet takes over the request's id, so the owner sees it as an ordinary answer to
        // that request.
        packet->transaction_id = w->transaction_id;
      }
      match = w;
      break;
    }
  }
  if (!match) {
    // This includes acknowledgements for requests that have already ended: they reach the owner as
    // device commands.
    err = PutInCtrlQueue(packet);
    packet->Release();
    return err;
  }
  err = Deliver(match, packet);
  packet->Release();
  return err;
}

// Entered and left with the mutex held, on the receive thread. The owner and the response handler
// are called without it, but a synchronous Send from them could not be answered, because this same
// thread reads the answers.
VelmoraError DaxIAP1Link::Deliver(DaxIAP1Cmd* request, DaxIAP1Cmd* answer) {
  // Answered: no more resends, and the next section is waited for afresh.
  request->timeout = 0;
  request->deadline = DaxMonotonicDeadline(SilenceBound());
  request->AddRef();
  // Keeps the send thread from ending the request for silence while the owner is still busy with
  // its answer.
  m_under_delivery = request;
  IDaxIAP1LinkOwner* owner = m_owner;
  pthread_mutex_unlock(&m_mutex);
  VelmoraError result = owner ? owner->OnReceive(request, answer) : DAX_OK;
  pthread_mutex_lock(&m_mutex);
  m_under_delivery = nullptr;
  // Lets the next user request start even if more sections of this one are still to come.
  request->answered = 1;
  VelmoraError err = DAX_OK;
  if (result == kIAP1LinkMoreSections) {
    // More sections follow; the request keeps waiting (without resends).
  } else if (result != DAX_OK && result != kIAP1LinkHandOver) {
    // The answer was refused: end the request with the refusal instead of
    // leaving it in the waiting list with no deadline for ever.
    DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->ThreadRecv: answer refused, request 0x%04X ended: %e", static_cast<void*>(this),
           request->command, result);
    // Ended only if it was still in the list; otherwise a link failure or its sender has already
    // settled it.
    if (RemoveFrom(m_waiting, request)) EndWithoutAnswer(request, result);
    m_send_signal.Signal();
  } else {
    // A link failure while the owner looked at the answer (or a sender that
    // left meanwhile) has ended the request already: never twice.
    bool still_waiting = RemoveFrom(m_waiting, request);
    m_send_signal.Broadcast();
    if (!still_waiting) {
      DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadRecv: request 0x%04X ended during delivery",
             static_cast<void*>(this), request->command);
    } else if (result == kIAP1LinkHandOver) {
      // The request itself is queued, not the answer; the owner gets it back through
      // OnDeviceCommand on the control thread.
      err = PutInCtrlQueue(request);
    } else if (request->ResponseHandler()) {
      request->SetResponse(answer);
      DaxIAP1Response* handler = request->ResponseHandler();
      // While the mutex is free nothing else here guards the handler, so it is held for the length
      // of the call.
      handler->AddRef();
      pthread_mutex_unlock(&m_mutex);
      handler->CallCommandResponse();
      handler->Release();
      pthread_mutex_lock(&m_mutex);
    } else {
      // The sender in Send checks the response under the mutex, so it cannot see the request half
      // filled in.
      request->SetResponse(answer);
      m_answer_signal.Broadcast();
    }
  }
  request->Release();
  return err;
}

// Needs the mutex held. The queue takes its own reference only on success, so the caller releases
// its own in either case.
VelmoraError DaxIAP1Link::PutInCtrlQueue(DaxIAP1Cmd* packet) {
  VelmoraError err;
  // This command overtakes everything that is queued for the owner.
  if (packet->lingo == 0x0A && packet->command == 0x04) {
    err = IAP1LinkPrepend(m_ctrl_queue, packet);
    if (err)
      DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PutInCtrlQueue: prepend command to control queue: %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
  } else {
    // For these two kinds only the newest state matters, told apart by the first payload byte.
    // That byte is read below, hence the check for a payload that is not empty.
    bool collapses = packet->payload.length() > 0 && ((packet->lingo == kIAP1LingoExtended && packet->command == 0x0027) ||
                                                      (packet->lingo == 0x03 && packet->command == 0x09));
    if (collapses) {
      // The one at the front may already be on its way to the handler's
      // turn; older ones behind it of the same kind are superseded.
      for (uint32_t i = 1; i < m_ctrl_queue.length();) {
        DaxIAP1Cmd* q = m_ctrl_queue[i];
        if (q->lingo == packet->lingo && q->command == packet->command && q->payload.length() > 0 &&
            q->payload[0] == packet->payload[0]) {
          m_ctrl_queue.remove(i, 1);
          q->Release();
        } else {
          ++i;
        }
      }
    }
    err = m_ctrl_queue.append(packet);
    if (err)
      DAXLOG(s_iap1_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PutInCtrlQueue: append command to control queue: %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
  }
  if (err) return DAXERR_OUT_OF_MEMORY;
  // Nobody can take the packet out before this reference is added, since the mutex is held
  // throughout.
  packet->AddRef();
  m_ctrl_signal.Signal();
  return DAX_OK;
}

// Hands queued packets to the owner one at a time and in queue order. A slow owner delays only
// later control packets, not the sending or receiving of others.
VelmoraError DaxIAP1Link::ThreadCtrl() {
  pthread_mutex_lock(&m_mutex);
  VelmoraError err = DAX_OK;
  for (;;) {
    // Checked before the queue, so packets still queued when the link ends are not handed over;
    // Delete releases them.
    if (m_link_error) {
      err = m_link_error;
      break;
    }
    if (!m_ctrl_queue.length()) {
      m_ctrl_signal.Wait(&m_mutex);
      continue;
    }
    DaxIAP1Cmd* packet = m_ctrl_queue[0];
    // Taken out before the mutex is released, so the queue may change during the owner's call. The
    // queue's reference passes to this thread, which drops it afterwards.
    m_ctrl_queue.remove(0, 1);
    IDaxIAP1LinkOwner* owner = m_owner;
    pthread_mutex_unlock(&m_mutex);
    if (owner) owner->OnDeviceCommand(packet);
    packet->Release();
    pthread_mutex_lock(&m_mutex);
  }
  pthread_mutex_unlock(&m_mutex);
  return err;
}
