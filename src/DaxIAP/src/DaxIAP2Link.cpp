#include "DaxIAP2Link.h"

#include <errno.h>
#include <string.h>

#include "DaxAtomic.h"
#include "DaxCharArray.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "DaxOptionPrio.h"
#include "DaxRandom.h"
#include "transport/DaxIAPTransport.h"

namespace {

const DaxLogEx::Description kIap2LinkLogDescription = {"Velmora/iAP/iAP2/link", "DaxIAP2Link", 0};
const DaxLogEx::Logger s_iap2_link_log(kIap2LinkLogDescription);
// These two only decide how much of a packet's payload the dumps show.
const DaxLogEx::Description kIap2LinkFileTransferLogDescription = {"Velmora/iAP/iAP2/link/filetransfer",
                                                                   "DaxIAP2LinkFileTransfer", 1};
const DaxLogEx::Logger s_iap2_link_ft_log(kIap2LinkFileTransferLogDescription);
const DaxLogEx::Description kIap2LinkEapLogDescription = {"Velmora/iAP/iAP2/link/EAP", "DaxIAP2LinkEAP", 1};
const DaxLogEx::Logger s_iap2_link_eap_log(kIap2LinkEapLogDescription);

constexpr uint32_t kIap2LinkNone = 0xFFFFFFFFu;
constexpr uint32_t kIap2LinkDefaultAllowanceMs = 10;
constexpr int64_t kIap2LinkMaxAllowanceMs = 1000;
constexpr int64_t kIap2LinkMaxPriority = 99;
constexpr long kIap2LinkNsPerSecond = 1000000000L;
/// Packets one send pass may take: the largest window (127) and the SYN.
constexpr uint32_t kIap2LinkSendBatch = 128;
/// Packets framed from one read before the mutex is taken to order them.
constexpr uint32_t kIap2LinkRecvBatch = 64;
/// Pieces SendPackets builds before it takes the mutex to queue them.
constexpr uint32_t kIap2LinkBuildBatch = 32;

struct timespec LinkNow() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

struct timespec LinkAddMs(struct timespec t, uint32_t ms) {
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= kIap2LinkNsPerSecond) {
    t.tv_sec += 1;
    t.tv_nsec -= kIap2LinkNsPerSecond;
  }
  return t;
}

inline bool LinkTimeSet(const struct timespec& t) { return t.tv_sec != 0 || t.tv_nsec != 0; }

inline bool LinkEarlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

inline DaxTime LinkEngineTime(const struct timespec& t) {
  return (static_cast<DaxTime>(t.tv_sec) * 1000 + t.tv_nsec / 1000000) * DAX_TIME_UNITS_PER_MS;
}

/// An option read as a number within [low, high]; fallback when unset or
/// outside.
int64_t LinkOption(IDaxOptions* options, const char* name, int64_t fallback, int64_t low, int64_t high) {
  if (!options) return fallback;
  int64_t value = options->GetOptionInt(name, fallback);
  return value < low || value > high ? fallback : value;
}

/// Payload bytes a packet dump shows for a session: all when that
/// session's logger admits traces, else 16.
size_t LinkDumpBytes(uint8_t session) {
  const DaxLogEx::Logger* logger = nullptr;
  switch (session) {
    case kIAP2SessionControl: logger = &s_iap2_link_log; break;
    case kIAP2SessionFileTransfer: logger = &s_iap2_link_ft_log; break;
    case kIAP2SessionExternalAccessory: logger = &s_iap2_link_eap_log; break;
    default: return 16;
  }
  return logger->Admits(DaxLogEx::LEVEL_TRACE) ? 0 : 16;
}

/// Whether a control payload starts a message (its 40 40 header).
bool LinkStartsMessage(const DaxIAP2Packet& packet) {
  const uint8_t* p = packet.payload.data();
  return packet.payload.length() >= 6 && p[0] == 0x40 && p[1] == 0x40;
}

/// Control messages from the device whose parameters are secrets
/// (out-of-band link keys, Bluetooth pairing data, Wi-Fi credentials).
bool LinkSecretMessage(const DaxIAP2Packet& packet) {
  const uint8_t* p = packet.payload.data();
  uint16_t id = static_cast<uint16_t>(p[4] << 8 | p[5]);
  return id == 0x00B2 || id == 0x0B00 || id == 0x5701;
}

/// Bytes of a secret message's packet its dump shows: the message header.
constexpr size_t kLinkSecretHeader = 6;

}  // namespace

DaxIAP2Link::DaxIAP2Link()
    : m_create_count(0),
      m_read_buffer(1),
      m_mutex_status(-1),
      m_link_packet(nullptr),
      m_out_of_order(1),
      m_ack_deadline{0, 0},
      m_ack_now(false),
      m_eak_pending(false),
      m_eak_count(0),
      m_eak_list{},
      m_send_waiting(false),
      m_send_wake_at{0, 0},
      m_ctrl_waiting(false),
      m_ctrl_wake(false),
      m_writing_taken(0),
      m_writing(false),
      m_sender_waits_for_writer(false),
      m_recv_ordering(false),
      m_create_waiting(false),
      m_psn_counter(kIap2LinkNone),
      m_last_received(kIap2LinkNone),
      m_peer_initial_psn(kIap2LinkNone),
      m_last_acknowledged(kIap2LinkNone),
      m_zero_ack(false),
      m_transport(nullptr),
      m_listener(nullptr),
      m_status(DAX_OK),
      m_flags(0),
      m_schedule_allowance(kIap2LinkDefaultAllowanceMs),
      m_syn_tries(0) {
  // Delete acts once per Create: a link never created has nothing to end.
  m_create_count = 1;
  m_framer.SetOwner(this);
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this));
}

DaxIAP2Link::~DaxIAP2Link() {
  Delete();
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this));
  ReleaseQueue(&m_pend_queue);
  ReleaseQueue(&m_send_queue);
  ReleaseQueue(&m_ctrl_queue);
  ReleaseList(&m_out_of_order);
  if (m_link_packet) m_link_packet->Release();
  m_link_packet = nullptr;
  m_send_cond.Destroy();
  m_state_cond.Destroy();
  m_ctrl_cond.Destroy();
  if (m_mutex_status == 0) pthread_mutex_destroy(&m_mutex);
  m_mutex_status = -1;
}

void DaxIAP2Link::ReleaseQueue(DaxIAP2PacketRing* queue) {
  for (uint32_t i = 0; i < queue->length(); ++i) (*queue)[i]->Release();
  queue->Clear();
}

void DaxIAP2Link::ReleaseList(DaxArray<DaxIAP2Packet*>* list) {
  for (uint32_t i = 0; i < list->length(); ++i) (*list)[i]->Release();
  list->resize(0);
}

void DaxIAP2Link::CompleteQueueLocked(DaxIAP2PacketRing* queue, VelmoraError result) {
  for (uint32_t i = 0; i < queue->length(); ++i) (*queue)[i]->Complete(result);
  ReleaseQueue(queue);
}

// ---------------------------------------------------------------------------
// Create, Delete, failure

void DaxIAP2Link::ResetSequenceLocked() {
  uint32_t initial = DaxRandom::next() % 255;
  m_psn_counter = (initial + 255) & 0xFF;  // the first numbered packet carries the initial PSN
  m_ack_deadline = {0, 0};
  m_last_received = kIap2LinkNone;
  m_peer_initial_psn = kIap2LinkNone;
  m_last_acknowledged = kIap2LinkNone;
  ReleaseList(&m_out_of_order);
  m_ack_now = false;
  m_eak_pending = false;
  m_eak_count = 0;
  m_zero_ack = false;
  m_recv_message_remaining = 0;
  m_recv_message_secret = false;
  m_recv_stream_known = true;
  memset(m_recv_dump_offset, 0, sizeof m_recv_dump_offset);
}

VelmoraError DaxIAP2Link::Create(IDaxOptions* options, DaxIAPTransport* transport, IDaxIAP2LinkListener* listener,
                                 const DaxIAP2LinkParams& parameters, uint32_t flags) {
  int32_t previous = DaxInterlockedExchange(&m_create_count, 0);
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Create() count = %d", static_cast<void*>(this), previous);
  if (!transport || !listener) return DAXERR_INVALID_ARG;

  if (m_mutex_status != 0) {
    pthread_mutexattr_t attributes;
    m_mutex_status = pthread_mutexattr_init(&attributes);
    if (m_mutex_status == 0) {
      m_mutex_status = pthread_mutex_init(&m_mutex, &attributes);
      pthread_mutexattr_destroy(&attributes);
    }
  }
  bool ready = m_mutex_status == 0;
  if (ready && m_send_cond.status() != 0) ready = m_send_cond.Create() == DAX_OK;
  if (ready && m_ctrl_cond.status() != 0) ready = m_ctrl_cond.Create() == DAX_OK;
  if (ready && m_state_cond.status() != 0) ready = m_state_cond.Create() == DAX_OK;
  if (!ready) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error allocating threading resources: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }

  pthread_mutex_lock(&m_mutex);
  m_transport = transport;
  m_listener = listener;
  m_flags = flags;
  m_status = DAX_OK;
  ResetSequenceLocked();
  m_schedule_allowance = static_cast<uint32_t>(
      LinkOption(options, DAXOPTION_IAP_THREAD_SCHEDULE_MS, kIap2LinkDefaultAllowanceMs, 0, kIap2LinkMaxAllowanceMs));
  // A later Create starts the negotiation again from the beginning,
  // including its ten SYNs.
  m_syn_tries = 0;
  m_negotiation.Start(this, parameters, flags);
  m_framer.Clear();
  pthread_mutex_unlock(&m_mutex);

  int32_t priority = static_cast<int32_t>(
      LinkOption(options, DAXOPTION_IAP_THREAD_PRIORITY, DaxOptionPrio::get(), 0, kIap2LinkMaxPriority));
  const struct {
    DaxThread* thread;
    DaxThread::Entry entry;
    const char* name;
    const char* word;
    int32_t priority;
  } kThreads[] = {
      {&m_send_thread, &DaxIAP2Link::SendThreadEntry, "DaxIAP2Link::Send()", "Send", priority},
      {&m_recv_thread, &DaxIAP2Link::RecvThreadEntry, "DaxIAP2Link::Recv()", "Recv", priority},
      {&m_ctrl_thread, &DaxIAP2Link::CtrlThreadEntry, "DaxIAP2Link::Ctrl()", "Ctrl", 0},
  };
  for (const auto& t : kThreads) {
    errno = 0;
    if (t.thread->init(t.entry, this, t.name, t.priority) != DAX_OK) {
      int code = errno;
      DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error (errno: %d - %s) starting %s thread: %e",
             static_cast<void*>(this), code, code > 0 ? strerror(code) : "arguments", t.word, DAXERR_OUT_OF_MEMORY);
      pthread_mutex_lock(&m_mutex);
      QuietFailLocked();
      pthread_mutex_unlock(&m_mutex);
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Create: thread schedule duration = %u ms",
         static_cast<void*>(this), m_schedule_allowance);

  pthread_mutex_lock(&m_mutex);
  VelmoraError err = ++m_syn_tries > 10 ? 112 : DoDeliverSYNLocked();
  if (err != DAX_OK) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: DoDeliverSYN returned %e", static_cast<void*>(this),
           err);
    QuietFailLocked();
    pthread_mutex_unlock(&m_mutex);
    return err;
  }
  while (m_status == DAX_OK && !m_negotiation.Synchronised()) m_state_cond.Wait(&m_mutex);
  // The acknowledgement of the device's SYN+ACK is out before Create
  // returns, as when the receive thread sent it itself: what the owner
  // sends or receives next starts from a link with nothing owed.
  m_create_waiting = true;
  while (m_status == DAX_OK && (m_ack_now || m_writing)) m_state_cond.Wait(&m_mutex);
  m_create_waiting = false;
  err = m_status;
  pthread_mutex_unlock(&m_mutex);
  if (err == DAX_OK) DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Create() successful", static_cast<void*>(this));
  return err;
}

void DaxIAP2Link::QuietFailLocked() {
  // Create's own failure: its result tells the caller, so the listener is
  // not called; the status makes the threads already running end.
  if (m_status == DAX_OK) m_status = DAXERR_NOT_CONNECTED;
  m_state_cond.Broadcast();
  m_send_cond.Signal();
  m_ctrl_cond.Signal();
}

void DaxIAP2Link::FailLocked(VelmoraError error) {
  if (m_status != DAX_OK) return;
  m_status = error == 164 ? 164 : DAXERR_NOT_CONNECTED;
  m_state_cond.Broadcast();
  m_send_cond.Signal();
  m_ctrl_cond.Signal();
  IDaxIAP2LinkListener* listener = m_listener;
  pthread_mutex_unlock(&m_mutex);
  if (listener) listener->OnLinkError(error);
  pthread_mutex_lock(&m_mutex);
}

VelmoraError DaxIAP2Link::Delete() {
  int32_t previous = DaxInterlockedExchangeAdd(&m_create_count, 1);
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() count = %d", static_cast<void*>(this), previous);
  if (previous != 0) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() redundant", static_cast<void*>(this));
    return DAX_OK;
  }
  if (m_send_thread.running() || m_recv_thread.running() || m_ctrl_thread.running()) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_FINEST, "[0x%p]->Delete() Signaling all threads", static_cast<void*>(this));
    pthread_mutex_lock(&m_mutex);
    m_send_cond.Signal();
    m_ctrl_cond.Signal();
    m_state_cond.Broadcast();
    pthread_mutex_unlock(&m_mutex);
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_FINEST, "[0x%p]->Delete() Waiting for send thread", static_cast<void*>(this));
    m_send_thread.wait_thread();
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_FINEST, "[0x%p]->Delete() Waiting for recv thread", static_cast<void*>(this));
    m_recv_thread.wait_thread();
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_FINEST, "[0x%p]->Delete() Waiting for ctrl thread", static_cast<void*>(this));
    m_ctrl_thread.wait_thread();
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_FINEST, "[0x%p]->Delete() All threads have been joined",
           static_cast<void*>(this));
  }
  ReleaseQueue(&m_pend_queue);
  ReleaseQueue(&m_send_queue);
  ReleaseQueue(&m_ctrl_queue);
  ReleaseList(&m_out_of_order);
  if (m_link_packet) m_link_packet->Release();
  m_link_packet = nullptr;
  m_gather.clear();
  m_ack_now = false;
  m_eak_pending = false;
  m_send_waiting = false;
  m_ctrl_waiting = false;
  m_ctrl_wake = false;
  m_writing_taken = 0;
  m_writing = false;
  m_create_waiting = false;
  m_sender_waits_for_writer = false;
  m_recv_ordering = false;
  m_framer.Clear();
  m_ack_deadline = {0, 0};
  m_psn_counter = kIap2LinkNone;
  m_last_received = kIap2LinkNone;
  m_peer_initial_psn = kIap2LinkNone;
  m_transport = nullptr;
  m_listener = nullptr;
  m_status = DAX_OK;
  m_negotiation.Clear();
  m_send_cond.Destroy();
  m_state_cond.Destroy();
  m_ctrl_cond.Destroy();
  if (m_mutex_status == 0) pthread_mutex_destroy(&m_mutex);
  m_mutex_status = -1;
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() returned", static_cast<void*>(this));
  return DAX_OK;
}

DaxIAP2LinkRecord DaxIAP2Link::PeerRecord() {
  if (m_mutex_status != 0) return m_negotiation.Peer();
  pthread_mutex_lock(&m_mutex);
  DaxIAP2LinkRecord r = m_negotiation.Peer();
  pthread_mutex_unlock(&m_mutex);
  return r;
}

DaxIAP2LinkRecord DaxIAP2Link::HostRecord() {
  if (m_mutex_status != 0) return m_negotiation.Host();
  pthread_mutex_lock(&m_mutex);
  DaxIAP2LinkRecord r = m_negotiation.Host();
  pthread_mutex_unlock(&m_mutex);
  return r;
}

uint8_t DaxIAP2Link::FileTransferVersion() {
  if (m_mutex_status != 0) return m_negotiation.FileTransferVersion();
  pthread_mutex_lock(&m_mutex);
  uint8_t v = m_negotiation.FileTransferVersion();
  pthread_mutex_unlock(&m_mutex);
  return v;
}

VelmoraError DaxIAP2Link::Status() {
  if (m_mutex_status != 0) return m_status;
  pthread_mutex_lock(&m_mutex);
  VelmoraError s = m_status;
  pthread_mutex_unlock(&m_mutex);
  return s;
}

VelmoraError DaxIAP2Link::WaitUntilAcknowledged(uint32_t timeout_ms) {
  if (m_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  struct timespec deadline = LinkAddMs(LinkNow(), timeout_ms);
  pthread_mutex_lock(&m_mutex);
  // Every acknowledgement (and, without acknowledgements, every send)
  // wakes the state condition; a failure does too.
  // Packets taken out of the send queue count until they are written.
  while (m_status == DAX_OK && (m_pend_queue.length() || m_send_queue.length() || m_writing_taken) &&
         m_state_cond.status() == 0 && m_state_cond.WaitUntil(&m_mutex, deadline) == DAX_OK) {
  }
  VelmoraError err = m_status;
  if (err == DAX_OK && (m_pend_queue.length() || m_send_queue.length() || m_writing_taken)) err = DAXERR_TIMEOUT;
  pthread_mutex_unlock(&m_mutex);
  return err;
}

void DaxIAP2Link::WakeControl() {
  if (m_mutex_status != 0) return;
  pthread_mutex_lock(&m_mutex);
  // Kept even when the thread is busy: it looks at the flag before it
  // waits again, so a wake that comes while OnControlIdle runs is not lost.
  m_ctrl_wake = true;
  if (m_ctrl_waiting) {
    m_ctrl_waiting = false;
    m_ctrl_cond.Signal();
  }
  pthread_mutex_unlock(&m_mutex);
}

VelmoraError DaxIAP2Link::DoDeliverSYNLocked() {
  m_negotiation.LogProposal(m_syn_tries);
  uint8_t payload[kIAP2SynMaxLength];
  m_negotiation.WriteSyn(payload);
  DaxIAP2Packet* syn = new (std::nothrow) DaxIAP2Packet;
  if (!syn) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->DoDeliverSYN: Error allocating packet: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  if (syn->CreateFramed(kIAP2ControlSYN, 0, DaxWeakRef<DaxIAPResponse>(), payload, m_negotiation.SynLength()) !=
      DAX_OK) {
    syn->Release();
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->DoDeliverSYN: Error creating packet: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  syn->remaining_sends = m_negotiation.Peer().params.max_retransmissions;
  // Straight into the send queue: the window does not hold the SYN back.
  if (m_send_queue.Append(syn) != DAX_OK) {
    syn->Release();
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->DoDeliverSYN: Error appending packet to send queue: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  WakeSenderLocked(nullptr);
  return DAX_OK;
}

// ---------------------------------------------------------------------------
// Sending

VelmoraError DaxIAP2Link::SendPackets(const uint8_t* data, size_t length, uint8_t session_id, bool asynchronous,
                                      size_t dump_offset, const DaxWeakRef<DaxIAPResponse>& response) {
  return SendPacketsCarrying(data, length, session_id, asynchronous, dump_offset, response, nullptr);
}

VelmoraError DaxIAP2Link::SendMarked(const uint8_t* data, size_t length, uint8_t session_id, uint32_t tag) {
  if (!length || !tag) return DAXERR_INVALID_ARG;
  DaxIAP2Packet* mark = new (std::nothrow) DaxIAP2Packet;
  if (!mark) return DAXERR_OUT_OF_MEMORY;
  mark->mark_tag = tag;
  return SendPacketsCarrying(data, length, session_id, false, 0, DaxWeakRef<DaxIAPResponse>(), mark);
}

VelmoraError DaxIAP2Link::SendPacketsCarrying(const uint8_t* data, size_t length, uint8_t session_id,
                                              bool asynchronous, size_t dump_offset,
                                              const DaxWeakRef<DaxIAPResponse>& response, DaxIAP2Packet* mark) {
  // Until the last piece carries it, the mark is this call's to free.
  struct MarkGuard {
    DaxIAP2Packet** mark;
    ~MarkGuard() {
      if (*mark) (*mark)->Release();
    }
  } guard = {&mark};
  if (!asynchronous && (response.control() || response.get())) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendPackets() Response set for synchronous packet: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (length && !data) return DAXERR_INVALID_ARG;
  if (m_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_mutex);
  if (m_status != DAX_OK) {
    VelmoraError status = m_status;
    pthread_mutex_unlock(&m_mutex);
    return status;
  }
  const DaxIAP2LinkRecord& host = m_negotiation.Host();
  VelmoraError refused = DAX_OK;
  if (session_id == kIAP2SessionFileTransfer || session_id == kIAP2SessionExternalAccessory) {
    bool ft = session_id == kIAP2SessionFileTransfer;
    int32_t position = ft ? m_negotiation.FileTransferPosition() : m_negotiation.ExternalAccessoryPosition();
    if (position < 0) {
      DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR,
             ft ? "[0x%p]->SendPackets: Cannot send packets in file transfer session, not registered!"
                : "[0x%p]->SendPackets: Cannot send packets in EAP session, not registered!",
             static_cast<void*>(this));
      refused = DAXERR_NOT_AVAILABLE;
    } else if (host.sessions[position].id != session_id) {
      DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR,
             ft ? "[0x%p]->SendPackets: Invalid filetransfer session id %d at position %u!"
                : "[0x%p]->SendPackets: Invalid EAP session id %d at position %u!",
             static_cast<void*>(this), host.sessions[position].id, static_cast<uint32_t>(position));
      refused = DAXERR_NOT_AVAILABLE;
    }
  } else if (session_id == kIAP2SessionControl && host.sessions[0].id != kIAP2SessionControl) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendPackets: Invalid session id %d at position 0!",
           static_cast<void*>(this), host.sessions[0].id);
    refused = DAXERR_NOT_AVAILABLE;
  }
  if (refused != DAX_OK) {
    pthread_mutex_unlock(&m_mutex);
    return refused;
  }
  const DaxIAP2LinkParams& peer = m_negotiation.Peer().params;
  const size_t piece = peer.max_packet_length > 10 ? peer.max_packet_length - 10u : 1u;
  const int32_t sends = peer.max_retransmissions;
  if (length == 0) WakeSenderLocked(nullptr);
  pthread_mutex_unlock(&m_mutex);

  // The pieces are built, their payload copied once into its wire form,
  // without the mutex; the mutex is taken only to queue a group of them.
  DaxIAP2Packet* built[kIap2LinkBuildBatch];
  DaxIAP2Packet* last = nullptr;
  VelmoraError err = DAX_OK;
  size_t at = 0;
  while (at < length && err == DAX_OK) {
    uint32_t count = 0;
    while (count < kIap2LinkBuildBatch && at < length) {
      uint32_t size = static_cast<uint32_t>(length - at < piece ? length - at : piece);
      DaxIAP2Packet* packet = new (std::nothrow) DaxIAP2Packet;
      if (!packet) {
        DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendPackets: Error allocating packet: %e",
               static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
        err = DAXERR_OUT_OF_MEMORY;
        break;
      }
      if (packet->CreateFramed(0, session_id, response, data + at, size) != DAX_OK) {
        packet->Release();
        DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendPackets: Error creating packet: %e",
               static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
        err = DAXERR_OUT_OF_MEMORY;
        break;
      }
      packet->remaining_sends = sends;
      // A secret's header travels in its first packet: the later ones show nothing.
      packet->SetDumpOffset(at == 0 || dump_offset == 0 ? dump_offset : DaxIAP2Packet::kDumpNothing);
      built[count++] = packet;
      at += size;
    }
    if (mark && at >= length && count) {
      built[count - 1]->control_mark = mark;
      mark = nullptr;
    }
    pthread_mutex_lock(&m_mutex);
    if (m_status != DAX_OK) {
      // The send thread has ended and completes nothing more: these stay out.
      VelmoraError status = m_status;
      pthread_mutex_unlock(&m_mutex);
      for (uint32_t i = 0; i < count; ++i) built[i]->Release();
      return status;
    }
    // Pieces built before a failure are queued all the same.
    uint32_t queued = 0;
    while (queued < count && m_pend_queue.Append(built[queued]) == DAX_OK) ++queued;
    if (queued < count) {
      DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendPackets: Error appending packet to pend queue: %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
      err = DAXERR_OUT_OF_MEMORY;
    }
    if (queued) {
      last = built[queued - 1];
      if (m_zero_ack || m_send_queue.length() < m_negotiation.Peer().params.max_outstanding_packets)
        WakeSenderLocked(nullptr);
    }
    const bool done = err != DAX_OK || at >= length;
    if (done && !asynchronous && err == DAX_OK && last) {
      // The queues may drop the packet once it completes: keep it for the wait.
      last->AddRef();
      while (!last->completed && m_status == DAX_OK) m_state_cond.Wait(&m_mutex);
      err = m_status;
      pthread_mutex_unlock(&m_mutex);
      last->Release();
      return err;
    }
    pthread_mutex_unlock(&m_mutex);
    for (uint32_t i = queued; i < count; ++i) built[i]->Release();
  }
  return err;
}

void DaxIAP2Link::FillWindowLocked() {
  const uint32_t window = m_negotiation.Peer().params.max_outstanding_packets;
  while (m_pend_queue.length() && m_send_queue.length() < window) {
    if (m_send_queue.Append(m_pend_queue[0]) != DAX_OK) return;  // stays pending; tried again next pass
    m_pend_queue.TakeFront();
  }
}

void DaxIAP2Link::WakeSenderLocked(const struct timespec* due) {
  // A send thread that does not wait looks at everything before it does;
  // what the receive thread notes while it orders a read it writes itself
  // once the read is ordered.
  if (!m_send_waiting) return;
  if (!due && m_recv_ordering) return;
  if (due && LinkTimeSet(m_send_wake_at) && !LinkEarlier(*due, m_send_wake_at)) return;
  m_send_waiting = false;
  m_send_cond.Signal();
}

VelmoraError DaxIAP2Link::StampLocked(DaxIAP2Packet* packet) {
  const DaxIAP2LinkParams& peer = m_negotiation.Peer().params;
  const bool has_payload = packet->PayloadLength() > 0;
  if (has_payload && packet->remaining_sends < 0) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->ThreadSendPacket: Retransmission count reached for packet %u: %e", static_cast<void*>(this),
           packet->psn, DAXERR_TIMEOUT);
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->ThreadSendPacket: iAP2 link is considered to be broken according to Accessory Interface "
           "Specification. See section \"iAP2 Link\" -> \"Maximum numbers of retransmissions\"",
           static_cast<void*>(this));
    return DAXERR_TIMEOUT;
  }
  // A packet keeps the PSN of its first send whatever carries it out again
  // (its own retransmission or an acknowledgement riding on it), so the
  // device never sees one payload under two numbers.
  if (!packet->psn_assigned) {
    if (has_payload && !(packet->control & kIAP2ControlEAK)) m_psn_counter = (m_psn_counter + 1) & 0xFF;
    packet->SetPSN(static_cast<uint8_t>(m_psn_counter));
  }
  packet->SetACK(m_last_received);
  packet->SetTimeout(peer.retransmission_timeout);
  if (s_iap2_link_log.Admits(DaxLogEx::LEVEL_DEBUG)) {
    DaxCharArray text;
    packet->Dump(&text, peer.max_retransmissions, LinkDumpBytes(packet->session_id));
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadSendPacket: pkt %s", static_cast<void*>(this),
           text.data() ? text.data() : "");
  }
  packet->StampWire();
  // Counted as sent now: the write follows without the mutex, and a
  // failed write fails the link. An acknowledgement decided meanwhile
  // compares with the PAN this packet carries.
  packet->remaining_sends -= 1;
  m_ack_deadline = {0, 0};
  m_last_acknowledged = m_last_received;
  return DAX_OK;
}

VelmoraError DaxIAP2Link::PrepareLinkPacketLocked(uint8_t control, const uint8_t* payload, uint32_t length,
                                                  const char* function) {
  if (!m_link_packet) m_link_packet = new (std::nothrow) DaxIAP2Packet;
  if (!m_link_packet) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: Error allocating packet: %e", static_cast<void*>(this),
           function, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  if (m_link_packet->CreateFramed(control, 0, DaxWeakRef<DaxIAPResponse>(), payload, length) != DAX_OK) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: Error creating packet: %e", static_cast<void*>(this),
           function, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  m_link_packet->psn_assigned = 0;
  m_link_packet->remaining_sends = m_negotiation.Peer().params.max_retransmissions;
  return StampLocked(m_link_packet);
}

VelmoraError DaxIAP2Link::TakeDueLocked(DaxIAP2Packet** batch, uint32_t* count, bool* link, VelmoraError* stop) {
  *count = 0;
  *link = false;
  *stop = DAX_OK;
  VelmoraError err = DAX_OK;
  if (m_eak_pending) {
    m_eak_pending = false;
    err = PrepareLinkPacketLocked(kIAP2ControlEAK, m_eak_list, m_eak_count, "ThreadSendEAK");
    if (err != DAX_OK) return err;
    *link = true;
  }
  const struct timespec now = LinkNow();
  for (uint32_t i = 0; i < m_send_queue.length() && *count < kIap2LinkSendBatch;) {
    DaxIAP2Packet* p = m_send_queue[i];
    if (p->received_by_peer || (LinkTimeSet(p->deadline) && LinkEarlier(now, p->deadline))) {
      ++i;
      continue;
    }
    err = StampLocked(p);
    if (err != DAX_OK) {
      // What was taken before it still goes out; then the link ends.
      *stop = err;
      break;
    }
    if (m_zero_ack) {
      // Without acknowledgements a packet is done once it is out: it leaves
      // the queue with its reference, which the batch now holds.
      m_send_queue.RemoveAt(i);
    } else {
      p->AddRef();
      ++i;
    }
    batch[(*count)++] = p;
  }
  const bool ack_owed =
      m_ack_now || (!m_zero_ack && LinkTimeSet(m_ack_deadline) && !LinkEarlier(now, m_ack_deadline));
  if (*count == 0 && !*link && ack_owed && *stop == DAX_OK) {
    err = PrepareLinkPacketLocked(0, nullptr, 0, "ThreadSendACK");
    if (err != DAX_OK) return err;
    *link = true;
  }
  // Whatever leaves now carries the acknowledgement.
  if (*count || *link) m_ack_now = false;
  if (m_zero_ack) m_writing_taken = *count;
  return DAX_OK;
}

namespace {

/// A packet this long is written from its own wire form: one system call
/// per packet costs little beside its bytes, and a copy would cost more.
constexpr uint32_t kIap2LinkGatherBelow = 16384;
/// Bytes of small packets gathered into one write.
constexpr uint32_t kIap2LinkGatherBytes = 65536;

/// The transport's send result as the link's.
VelmoraError LinkSendResult(VelmoraError err, const void* link) {
  if (err == DAX_OK) return DAX_OK;
  if (err == DAXERR_CANCELLED || err == 55) return DAXERR_NOT_CONNECTED;
  if (err == DAXERR_TIMEOUT || err == DAXERR_NOT_CONNECTED) return err;
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadSendPacket: Transport library send returned %e", link,
         err);
  return err;
}

}  // namespace

VelmoraError DaxIAP2Link::WriteBatch(DaxIAP2Packet* const* batch, uint32_t count, bool link) {
  // The engine's transport takes one buffer per send: the small packets of
  // a pass (a Bluetooth window, acknowledgements) are copied into one, so
  // that the window leaves in one system call instead of one per packet.
  if (m_gather.capacity() < kIap2LinkGatherBytes) m_gather.reserve(kIap2LinkGatherBytes);
  const bool can_gather = m_gather.capacity() >= kIap2LinkGatherBytes;
  m_gather.resize(0);
  for (uint32_t i = link ? 0 : 1; i <= count; ++i) {
    const DaxArray<uint8_t>& wire = i == 0 ? m_link_packet->wire : batch[i - 1]->wire;
    const bool small = can_gather && wire.length() < kIap2LinkGatherBelow;
    if (m_gather.length() && (!small || m_gather.length() + wire.length() > kIap2LinkGatherBytes)) {
      VelmoraError err = LinkSendResult(m_transport->Send(m_gather.data(), m_gather.length()), this);
      m_gather.resize(0);
      if (err != DAX_OK) return err;
    }
    if (small) {
      m_gather.append(wire.data(), wire.length());  // within the reserved room
      continue;
    }
    VelmoraError err = LinkSendResult(m_transport->Send(wire.data(), wire.length()), this);
    if (err != DAX_OK) return err;
  }
  if (m_gather.length() == 0) return DAX_OK;
  VelmoraError err = LinkSendResult(m_transport->Send(m_gather.data(), m_gather.length()), this);
  m_gather.resize(0);
  return err;
}

void DaxIAP2Link::FinishBatchLocked(DaxIAP2Packet** batch, uint32_t count, bool taken, VelmoraError result) {
  if (taken) {
    // Without acknowledgements the write completes them (or the failure does).
    for (uint32_t i = 0; i < count; ++i) CompletePacketLocked(batch[i], result);
    m_writing_taken = 0;
    m_state_cond.Broadcast();
  }
  for (uint32_t i = 0; i < count; ++i) batch[i]->Release();
}

bool DaxIAP2Link::FindNextSendTimeLocked(struct timespec* when) {
  struct timespec now = LinkNow();
  struct timespec t = LinkAddMs(now, m_negotiation.Peer().params.retransmission_timeout);
  for (uint32_t i = 0; i < m_send_queue.length(); ++i) {
    DaxIAP2Packet* p = m_send_queue[i];
    if (!p->received_by_peer && LinkEarlier(p->deadline, t)) t = p->deadline;
  }
  if (LinkTimeSet(m_ack_deadline) && LinkEarlier(m_ack_deadline, t)) t = m_ack_deadline;
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_FINEST, "[0x%p]->ThreadSend: FindNextSendTime returned %T",
         static_cast<void*>(this), LinkEngineTime(t));
  *when = t;
  return true;
}

int32_t DaxIAP2Link::SendThreadEntry(void* self) { return static_cast<DaxIAP2Link*>(self)->ThreadSend(); }
int32_t DaxIAP2Link::RecvThreadEntry(void* self) { return static_cast<DaxIAP2Link*>(self)->ThreadRecv(); }
int32_t DaxIAP2Link::CtrlThreadEntry(void* self) { return static_cast<DaxIAP2Link*>(self)->ThreadCtrl(); }

VelmoraError DaxIAP2Link::WritePassLocked(bool* wrote) {
  *wrote = false;
  DaxIAP2Packet* batch[kIap2LinkSendBatch];
  FillWindowLocked();
  uint32_t count = 0;
  bool link = false;
  VelmoraError stop = DAX_OK;
  VelmoraError result = TakeDueLocked(batch, &count, &link, &stop);
  if (result != DAX_OK) {
    FinishBatchLocked(batch, count, m_zero_ack, result);
    return result;
  }
  if (count == 0 && !link) return stop;
  // The pass goes out with the mutex released: the other threads queue,
  // order and acknowledge meanwhile, and whoever else has something to
  // write leaves it to this pass's writer.
  const bool taken = m_zero_ack;
  m_writing = true;
  pthread_mutex_unlock(&m_mutex);
  result = WriteBatch(batch, count, link);
  pthread_mutex_lock(&m_mutex);
  m_writing = false;
  FinishBatchLocked(batch, count, taken, result);
  if (m_create_waiting) m_state_cond.Broadcast();
  if (m_sender_waits_for_writer) {
    m_sender_waits_for_writer = false;
    m_send_cond.Signal();
  }
  *wrote = true;
  return result == DAX_OK ? stop : result;
}

bool DaxIAP2Link::PassDueLocked() {
  if (m_ack_now || m_eak_pending) return true;
  if (m_pend_queue.length() && m_send_queue.length() < m_negotiation.Peer().params.max_outstanding_packets) return true;
  const struct timespec now = LinkNow();
  for (uint32_t i = 0; i < m_send_queue.length(); ++i) {
    const DaxIAP2Packet* p = m_send_queue[i];
    if (!p->received_by_peer && (!LinkTimeSet(p->deadline) || !LinkEarlier(now, p->deadline))) return true;
  }
  return false;
}

VelmoraError DaxIAP2Link::ThreadSend() {
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadSend()", static_cast<void*>(this));
  VelmoraError result = DAX_OK;
  pthread_mutex_lock(&m_mutex);
  for (;;) {
    if (m_status != DAX_OK) {
      result = m_status;
      break;
    }
    if (m_writing) {
      // The receive thread writes a pass; it wakes this thread when done.
      m_sender_waits_for_writer = true;
      m_send_cond.Wait(&m_mutex);
      continue;
    }
    bool wrote = false;
    result = WritePassLocked(&wrote);
    if (result != DAX_OK) break;
    if (wrote) continue;
    if (m_zero_ack) {
      m_send_wake_at = {0, 0};
      m_send_waiting = true;
      m_send_cond.Wait(&m_mutex);
      m_send_waiting = false;
      continue;
    }
    struct timespec when;
    FindNextSendTimeLocked(&when);
    m_send_wake_at = when;
    m_send_waiting = true;
    m_send_cond.WaitUntil(&m_mutex, when);
    m_send_waiting = false;
  }
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadSend() returned %e", static_cast<void*>(this), result);
  if (result != DAX_OK) {
    CompleteQueueLocked(&m_pend_queue, result);
    CompleteQueueLocked(&m_send_queue, result);
    m_state_cond.Broadcast();
    FailLocked(result);
  }
  pthread_mutex_unlock(&m_mutex);
  return result;
}

// ---------------------------------------------------------------------------
// Receiving

VelmoraError DaxIAP2Link::ThreadRecv() {
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadRecv()", static_cast<void*>(this));
  DaxIAP2Packet* batch[kIap2LinkRecvBatch];
  size_t skipped[kIap2LinkRecvBatch];
  pthread_mutex_lock(&m_mutex);
  VelmoraError result = m_status;
  uint32_t most = m_negotiation.Host().params.max_packet_length;
  pthread_mutex_unlock(&m_mutex);
  while (result == DAX_OK) {
    // Room only: the transport sets the length it read (nothing cleared).
    if (m_read_buffer.reserve(most ? most : 128) != DAX_OK) {
      result = DAXERR_OUT_OF_MEMORY;
      break;
    }
    result = m_transport->Recv(m_read_buffer);
    if (result == DAXERR_CANCELLED || result == DAXERR_NOT_CONNECTED || result == 55) {
      result = DAXERR_NOT_CONNECTED;
      break;
    }
    if (result != DAX_OK) {
      DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadRecv: Transport library Recv returned %e",
             static_cast<void*>(this), result);
      break;
    }
    // Framing and decoding (the copies) happen without the mutex; it is
    // taken once for the packets of the read, to order them.
    result = m_framer.Append(m_read_buffer.data(), m_read_buffer.length());
    VelmoraError framed = result;
    while (result == DAX_OK && framed == DAX_OK) {
      uint32_t count = 0;
      while (count < kIap2LinkRecvBatch) {
        framed = m_framer.Next(&batch[count], &skipped[count]);
        if (framed == DAXERR_CORRUPT) {
          m_framer.DropOne();
          continue;
        }
        if (framed != DAX_OK) break;
        clock_gettime(CLOCK_REALTIME, &batch[count]->receive_time);
        ++count;
      }
      pthread_mutex_lock(&m_mutex);
      m_recv_ordering = true;
      for (uint32_t i = 0; i < count && result == DAX_OK; ++i) result = TakeReceivedLocked(batch[i], skipped[i]);
      m_recv_ordering = false;
      if (m_ctrl_queue.length() && m_ctrl_waiting) {
        m_ctrl_waiting = false;
        m_ctrl_cond.Signal();
      }
      if (result == DAX_OK) result = m_status;
      // What the read asks for (acknowledgements, an EAK, the room an
      // acknowledgement made in the window) this thread writes at once,
      // unless a pass is already being written, whose writer looks again:
      // waking the send thread for it would cost a thread switch per
      // acknowledgement.
      if (result == DAX_OK && !m_writing && PassDueLocked()) {
        bool wrote = false;
        result = WritePassLocked(&wrote);
        if (result != DAX_OK) {
          // As the send thread does with a write that fails.
          CompleteQueueLocked(&m_pend_queue, result);
          CompleteQueueLocked(&m_send_queue, result);
          m_state_cond.Broadcast();
        }
      }
      most = m_negotiation.Host().params.max_packet_length;
      pthread_mutex_unlock(&m_mutex);
      for (uint32_t i = 0; i < count; ++i) batch[i]->Release();
      if (result == DAX_OK && framed != DAX_OK && framed != DAXERR_MORE_DATA) result = framed;
    }
  }
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadRecv() returned %e", static_cast<void*>(this), result);
  if (result != DAX_OK) {
    pthread_mutex_lock(&m_mutex);
    FailLocked(result);
    pthread_mutex_unlock(&m_mutex);
  }
  return result;
}

VelmoraError DaxIAP2Link::TakeReceivedLocked(DaxIAP2Packet* packet, size_t skipped) {
  HideReceivedSecretLocked(packet);
  if (s_iap2_link_log.Admits(DaxLogEx::LEVEL_DEBUG)) {
    DaxCharArray text;
    packet->Dump(&text, -1, LinkDumpBytes(packet->session_id));
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadRecvChunk: skip %zu, pkt %s",
           static_cast<void*>(this), skipped, text.data() ? text.data() : "");
  }
  if (packet->control & kIAP2ControlRST) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadRecvChunk: RST packet from device. Closing link -> %e",
           static_cast<void*>(this), 164);
    return 164;
  }
  if (packet->control & kIAP2ControlSLP) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadRecvChunk: Ignoring SLP packet from device",
           static_cast<void*>(this));
    return DAX_OK;
  }
  return ThreadRecvPacketLocked(packet);
}

void DaxIAP2Link::HideReceivedSecretLocked(DaxIAP2Packet* packet) {
  const uint32_t length = packet->payload.length();
  if (packet->session_id != kIAP2SessionControl || length == 0 || (packet->control & kIAP2ControlEAK)) return;
  const uint32_t psn = packet->psn;
  const bool in_order = m_zero_ack || m_last_received == kIap2LinkNone || psn == ((m_last_received + 1) & 0xFF);
  const uint32_t window = m_negotiation.Host().params.max_outstanding_packets;
  const bool ahead = !in_order && ((psn - m_last_received) & 0xFF) < (window ? window : 1) + 1u;
  size_t offset = 0;
  if (!in_order && !ahead) {
    // A repeat of a packet already taken: dumped as it was the first time.
    packet->SetDumpOffset(m_recv_dump_offset[psn]);
    return;
  }
  const bool starts = LinkStartsMessage(*packet) && (m_recv_message_remaining == 0 || !m_recv_stream_known);
  if (LinkStartsMessage(*packet) && LinkSecretMessage(*packet)) {
    // Whatever the stream says: a secret's header never shows its parameters.
    offset = kLinkSecretHeader;
  } else if (starts) {
    offset = 0;
  } else if (m_recv_stream_known && m_recv_message_remaining > 0 && !m_recv_message_secret) {
    offset = 0;  // the rest of a message that holds no secret
  } else {
    // The rest of a secret, or bytes whose message cannot be told.
    offset = DaxIAP2Packet::kDumpNothing;
  }
  if (in_order) {
    if (starts || (LinkStartsMessage(*packet) && LinkSecretMessage(*packet))) {
      const uint8_t* p = packet->payload.data();
      uint32_t total = static_cast<uint32_t>(p[2] << 8 | p[3]);
      m_recv_message_remaining = total > length ? total - length : 0;
      m_recv_message_secret = LinkSecretMessage(*packet);
      m_recv_stream_known = true;
    } else if (m_recv_stream_known) {
      m_recv_message_remaining -= length < m_recv_message_remaining ? length : m_recv_message_remaining;
    }
  } else {
    // Packets ahead of the expected one are taken later without passing
    // here again: the stream position is lost until the next start.
    m_recv_stream_known = false;
    m_recv_message_remaining = 0;
  }
  m_recv_dump_offset[psn] = offset;
  packet->SetDumpOffset(offset);
}

VelmoraError DaxIAP2Link::ThreadRecvPacketLocked(DaxIAP2Packet* packet) {
  const uint8_t control = packet->control;
  const bool has_payload = packet->payload.length() > 0;
  const uint8_t psn = packet->psn;
  if ((control & kIAP2ControlSYN) && (control & kIAP2ControlACK)) {
    m_peer_initial_psn = psn;
    m_last_received = (psn + 255u) & 0xFF;
    m_last_acknowledged = m_last_received;
  } else if (m_peer_initial_psn == kIap2LinkNone) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->ThreadRecvPacket: received packet without valid link synchronization!", static_cast<void*>(this));
    return DAX_OK;
  }
  const uint32_t last = m_last_received & 0xFF;
  const uint32_t expected = (last + 1) & 0xFF;

  if (m_zero_ack) {
    if (psn != expected) {
      DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadRecvPacketZeroAck: Wrong Packet Sequence Number: %e",
             static_cast<void*>(this), 164);
      return 164;
    }
    m_last_received = psn;
    if (control & kIAP2ControlSYN) return ProcessSYNLocked(packet);
    if (has_payload) {
      if (m_ctrl_queue.Append(packet) != DAX_OK) {
        DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ThreadRecvPacketZeroAck: Error appending packet to control queue: %e", static_cast<void*>(this),
               DAXERR_OUT_OF_MEMORY);
        return DAXERR_OUT_OF_MEMORY;
      }
      packet->AddRef();  // the control thread is woken once for the whole read
    }
    return DAX_OK;
  }

  const bool ack = (control & kIAP2ControlACK) != 0;
  const bool data = has_payload && !(control & kIAP2ControlEAK);
  if (!data && !(control & kIAP2ControlSYN)) {
    // A pure ACK or an EAK carries the device's last PSN without taking a
    // new one: it is never a packet in sequence, so it only acknowledges
    // (taken as counting it in would skip the data packet of that PSN
    // still on its way, and lose it).
    if (ack) ProcessACKLocked(packet->pan);
    return (control & kIAP2ControlEAK) ? ProcessEAKLocked(packet) : DAX_OK;
  }

  // The device may send as many packets as the accessory stated it takes
  // (the host record) before it waits for an acknowledgement.
  const uint32_t window = m_negotiation.Host().params.max_outstanding_packets;
  const uint32_t start = data ? expected : last;
  if (((psn - start) & 0xFF) >= window) {
    if (data && ((last - psn) & 0xFF) < window) {
      DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO,
             "[0x%p]->ThreadRecvPacket: retransmitting ACK for packet %03u since device repeated packet %03d",
             static_cast<void*>(this), last, psn);
      AckNowLocked();
      return DAX_OK;
    }
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->ThreadRecvPacket: Flow Control detected out of window packet! -> packet sequence number = %03d "
           "(acceptance window [%03d, %03d])",
           static_cast<void*>(this), psn, start, (start + window - 1) & 0xFF);
    return DAX_OK;
  }

  bool delivered = false;
  bool stop = false;
  VelmoraError err = DAX_OK;
  if (psn == expected) {
    // Packets without the ACK flag are sequenced and delivered the same
    // way; they only carry no acknowledgement to take.
    if (ack) ProcessACKLocked(packet->pan);
    err = ProcessInSequenceLocked(packet, &delivered, &stop);
    while (err == DAX_OK && !stop) {
      uint32_t next = (m_last_received + 1) & 0xFF;
      uint32_t found = m_out_of_order.length();
      for (uint32_t i = 0; i < m_out_of_order.length(); ++i) {
        if (m_out_of_order[i]->psn == next) {
          found = i;
          break;
        }
      }
      if (found == m_out_of_order.length()) break;
      DaxIAP2Packet* buffered = m_out_of_order[found];
      m_out_of_order.remove(found, 1);
      // Its acknowledgement counts where the packet takes its place in
      // sequence, so that a mark it completes lands just ahead of it (one
      // already taken finds nothing).
      if (buffered->control & kIAP2ControlACK) ProcessACKLocked(buffered->pan);
      err = ProcessInSequenceLocked(buffered, &delivered, &stop);
      buffered->Release();
    }
  } else if (psn == last) {
    if (ack) ProcessACKLocked(packet->pan);
    if (!has_payload) return DAX_OK;
    err = ProcessInSequenceLocked(packet, &delivered, &stop);
  } else {
    if (data) {
      bool already = false;
      for (uint32_t i = 0; i < m_out_of_order.length(); ++i) already = already || m_out_of_order[i]->psn == psn;
      // A copy of a packet already waiting is not kept twice.
      if (!already) {
        if (m_out_of_order.append(packet) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
        packet->AddRef();
      }
    }
    return ThreadSendEAKLocked();
  }
  // The control thread is woken once for the whole read.
  return err;
}

VelmoraError DaxIAP2Link::ProcessInSequenceLocked(DaxIAP2Packet* packet, bool* delivered, bool* stop) {
  m_last_received = packet->psn;
  if (packet->control & kIAP2ControlEAK) return ProcessEAKLocked(packet);
  if (packet->control & kIAP2ControlSYN) {
    *stop = true;  // what follows a SYN belongs to the old parameters
    return ProcessSYNLocked(packet);
  }
  VelmoraError err = ThreadSendACKLocked(packet->psn);
  if (err != DAX_OK) return err;
  if (packet->payload.length()) {
    if (m_ctrl_queue.Append(packet) != DAX_OK) {
      DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->ThreadRecvPacket: Error appending packet to control queue: %e", static_cast<void*>(this),
             DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
    packet->AddRef();
    *delivered = true;
  }
  return DAX_OK;
}

VelmoraError DaxIAP2Link::ProcessSYNLocked(DaxIAP2Packet* packet) {
  bool restart = false;
  bool queues_empty = m_send_queue.length() == 0 && m_ctrl_queue.length() == 0;
  VelmoraError err =
      m_negotiation.OnReceiveSYN(packet->payload.data(), packet->payload.length(), queues_empty, &restart);
  if (err == DAX_OK) {
    m_zero_ack = m_negotiation.ZeroAck();
    uint32_t growth = m_negotiation.Host().params.max_outstanding_packets;
    m_out_of_order.set_granularity(growth ? growth : 1);
    m_state_cond.Broadcast();
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_FINEST, "[0x%p]->ThreadSendACK: ACKDifference(%u, %u) = %u",
           static_cast<void*>(this), packet->psn, m_last_acknowledged & 0xFF,
           (packet->psn - m_last_acknowledged) & 0xFF);
    return AckNowLocked();
  }
  // Values the device cannot take while packets of the old ones wait.
  if (err == DAXERR_NOT_AVAILABLE) return err;
  if (restart) ResetSequenceLocked();
  if (++m_syn_tries > 10) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->ThreadRecvProcessSYNPacket: Link negotiation retry count exhausted: %e", static_cast<void*>(this),
           112);
    return 112;
  }
  err = DoDeliverSYNLocked();
  if (err != DAX_OK)
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadRecvProcessSYNPacket: DoDeliverSYN returned %e",
           static_cast<void*>(this), err);
  return err;
}

void DaxIAP2Link::CompletePacketLocked(DaxIAP2Packet* packet, VelmoraError result) {
  packet->Complete(result);
  DaxIAP2Packet* mark = packet->control_mark;
  if (!mark || result != DAX_OK) return;
  packet->control_mark = nullptr;
  // Called while the receive thread orders what the device sent, before
  // the packet whose acknowledgement this was joins the control queue:
  // the mark sits between what the device sent before and after it.
  if (m_ctrl_queue.Append(mark) != DAX_OK) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->CompletePacket: mark %u lost: %e", static_cast<void*>(this),
           mark->mark_tag, DAXERR_OUT_OF_MEMORY);
    mark->Release();
    return;
  }
  if (m_ctrl_waiting) {
    m_ctrl_waiting = false;
    m_ctrl_cond.Signal();
  }
}

void DaxIAP2Link::ProcessACKLocked(uint8_t pan) {
  uint32_t found = m_send_queue.length();
  for (uint32_t i = 0; i < m_send_queue.length() && m_send_queue[i]->psn_assigned; ++i) {
    if (m_send_queue[i]->psn == pan) {
      found = i;
      break;
    }
  }
  if (found == m_send_queue.length()) return;
  for (uint32_t i = 0; i <= found; ++i) {
    CompletePacketLocked(m_send_queue[i], DAX_OK);
    m_send_queue[i]->Release();
  }
  m_send_queue.DropFront(found + 1);
  m_state_cond.Broadcast();
  // Room in the window matters to the send thread only with packets pending.
  if (m_pend_queue.length()) WakeSenderLocked(nullptr);
}

VelmoraError DaxIAP2Link::ThreadSendACKLocked(uint8_t psn) {
  uint32_t difference = (psn - m_last_acknowledged) & 0xFF;
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_FINEST, "[0x%p]->ThreadSendACK: ACKDifference(%u, %u) = %u",
         static_cast<void*>(this), psn, m_last_acknowledged & 0xFF, difference);
  const DaxIAP2LinkParams& peer = m_negotiation.Peer().params;
  if (difference >= peer.max_cumulative_acks) return AckNowLocked();
  if (difference == 1) {
    uint32_t delay = peer.cumulative_ack_timeout > m_schedule_allowance + 9
                         ? peer.cumulative_ack_timeout - m_schedule_allowance
                         : 10;
    m_ack_deadline = LinkAddMs(LinkNow(), delay);
    WakeSenderLocked(&m_ack_deadline);
  }
  return DAX_OK;
}

VelmoraError DaxIAP2Link::AckNowLocked() {
  // The next pass sends it: on its first packet when one is due, else as
  // a pure ACK.
  m_ack_now = true;
  WakeSenderLocked(nullptr);
  return DAX_OK;
}

VelmoraError DaxIAP2Link::ThreadSendEAKLocked() {
  // The list as it is now; a later request before it leaves lists more.
  m_eak_count = 0;
  for (uint32_t i = 0; i < m_out_of_order.length() && m_eak_count < sizeof m_eak_list; ++i)
    m_eak_list[m_eak_count++] = m_out_of_order[i]->psn;
  m_eak_pending = true;
  WakeSenderLocked(nullptr);
  return DAX_OK;
}

VelmoraError DaxIAP2Link::ProcessEAKLocked(DaxIAP2Packet* packet) {
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadRecvProcessEAKPacket()", static_cast<void*>(this));
  bool rescheduled = false;
  for (uint32_t k = 0; k < packet->payload.length(); ++k) {
    uint8_t listed = packet->payload[k];
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->ThreadRecvProcessEAKPacket: EAK for packet sequence number %03d received.",
           static_cast<void*>(this), listed);
    uint32_t found = m_send_queue.length();
    for (uint32_t i = 0; i < m_send_queue.length(); ++i) {
      if (m_send_queue[i]->psn_assigned && m_send_queue[i]->psn == listed) {
        found = i;
        break;
      }
    }
    if (found == m_send_queue.length()) {
      DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->ThreadRecvProcessEAKPacket: EAK packet sequence number %03d not found in send queue.",
             static_cast<void*>(this), listed);
      return DAXERR_NOT_FOUND;
    }
    m_send_queue[found]->received_by_peer = 1;
    // The packets sent before the listed one (the send queue is in send
    // order, which holds across the PSN wrap) are what the device missed.
    for (uint32_t i = 0; i < found; ++i) {
      DaxIAP2Packet* earlier = m_send_queue[i];
      if (earlier->received_by_peer || !earlier->psn_assigned) continue;
      earlier->deadline = {0, 0};
      rescheduled = true;
      DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_TRACE,
             "[0x%p]->ThreadRecvProcessEAKPacket: scheduling packet %03d for immediate retransmission.",
             static_cast<void*>(this), earlier->psn);
    }
  }
  if (rescheduled) WakeSenderLocked(nullptr);
  return DAX_OK;
}

// ---------------------------------------------------------------------------
// Delivery

VelmoraError DaxIAP2Link::ThreadCtrl() {
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadCtrl()", static_cast<void*>(this));
  // Every waiting packet is taken at once and handed over without the
  // mutex; the two rings trade places, so their storage is reused.
  DaxIAP2PacketRing taken;
  pthread_mutex_lock(&m_mutex);
  for (;;) {
    if (m_ctrl_queue.length()) {
      m_ctrl_queue.Swap(taken);
      IDaxIAP2LinkListener* listener = m_listener;
      pthread_mutex_unlock(&m_mutex);
      while (taken.length()) {
        DaxIAP2Packet* packet = taken.TakeFront();
        if (listener) {
          if (packet->mark_tag)
            listener->OnControlMark(packet->mark_tag);
          else
            listener->OnPacket(packet);
        }
        packet->Release();
      }
      pthread_mutex_lock(&m_mutex);
      continue;
    }
    if (m_status != DAX_OK) break;
    IDaxIAP2LinkListener* listener = m_listener;
    struct timespec next;
    bool timed = false;
    m_ctrl_wake = false;
    if (listener) {
      pthread_mutex_unlock(&m_mutex);
      timed = listener->OnControlIdle(&next);
      pthread_mutex_lock(&m_mutex);
      if (m_ctrl_queue.length() || m_status != DAX_OK || m_ctrl_wake) continue;
    }
    m_ctrl_waiting = true;
    if (timed)
      m_ctrl_cond.WaitUntil(&m_mutex, next);
    else
      m_ctrl_cond.Wait(&m_mutex);
    m_ctrl_waiting = false;
  }
  VelmoraError status = m_status;
  pthread_mutex_unlock(&m_mutex);
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadCtrl() returned %e", static_cast<void*>(this), status);
  return status;
}
