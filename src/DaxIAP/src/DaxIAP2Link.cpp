#include "DaxIAP2Link.h"

#include <errno.h>
#include <sched.h>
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
      m_pend_queue(1),
      m_send_queue(1),
      m_ctrl_queue(1),
      m_out_of_order(1),
      m_encoded(1),
      m_ack_deadline{0, 0},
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
  ReleaseQueue(&m_out_of_order);
  m_send_cond.Destroy();
  m_state_cond.Destroy();
  m_ctrl_cond.Destroy();
  if (m_mutex_status == 0) pthread_mutex_destroy(&m_mutex);
  m_mutex_status = -1;
}

void DaxIAP2Link::ReleaseQueue(DaxArray<DaxIAP2Packet*>* queue) {
  for (uint32_t i = 0; i < queue->length(); ++i) (*queue)[i]->Release();
  queue->resize(0);
}

void DaxIAP2Link::CompleteQueueLocked(DaxArray<DaxIAP2Packet*>* queue, VelmoraError result) {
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
  ReleaseQueue(&m_out_of_order);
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
  ReleaseQueue(&m_out_of_order);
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
  while (m_status == DAX_OK && (m_pend_queue.length() || m_send_queue.length()) && m_state_cond.status() == 0 &&
         m_state_cond.WaitUntil(&m_mutex, deadline) == DAX_OK) {
  }
  VelmoraError err = m_status;
  if (err == DAX_OK && (m_pend_queue.length() || m_send_queue.length())) err = DAXERR_TIMEOUT;
  pthread_mutex_unlock(&m_mutex);
  return err;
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
  if (syn->Create(kIAP2ControlSYN, 0, DaxWeakRef<DaxIAPResponse>(), payload, m_negotiation.SynLength()) != DAX_OK) {
    syn->Release();
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->DoDeliverSYN: Error creating packet: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  syn->remaining_sends = m_negotiation.Peer().params.max_retransmissions;
  // Straight into the send queue: the window does not hold the SYN back.
  if (m_send_queue.append(syn) != DAX_OK) {
    syn->Release();
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->DoDeliverSYN: Error appending packet to send queue: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  m_send_cond.Signal();
  return DAX_OK;
}

// ---------------------------------------------------------------------------
// Sending

VelmoraError DaxIAP2Link::SendPackets(const uint8_t* data, size_t length, uint8_t session_id, bool asynchronous,
                                      size_t dump_offset, const DaxWeakRef<DaxIAPResponse>& response) {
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
  size_t piece = peer.max_packet_length > 10 ? peer.max_packet_length - 10u : 1u;
  DaxIAP2Packet* last = nullptr;
  VelmoraError err = DAX_OK;
  for (size_t at = 0; at < length; at += piece) {
    uint32_t size = static_cast<uint32_t>(length - at < piece ? length - at : piece);
    DaxIAP2Packet* packet = new (std::nothrow) DaxIAP2Packet;
    if (!packet) {
      DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendPackets: Error allocating packet: %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
      err = DAXERR_OUT_OF_MEMORY;
      break;
    }
    if (packet->Create(0, session_id, response, data + at, size) != DAX_OK) {
      packet->Release();
      DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendPackets: Error creating packet: %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
      err = DAXERR_OUT_OF_MEMORY;
      break;
    }
    packet->remaining_sends = peer.max_retransmissions;
    // A secret's header travels in its first packet: the later ones show nothing.
    packet->SetDumpOffset(at == 0 || dump_offset == 0 ? dump_offset : DaxIAP2Packet::kDumpNothing);
    if (m_pend_queue.append(packet) != DAX_OK) {
      packet->Release();
      DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendPackets: Error appending packet to pend queue: %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
      err = DAXERR_OUT_OF_MEMORY;
      break;
    }
    last = packet;
  }
  m_send_cond.Signal();
  if (err != DAX_OK || asynchronous || !last) {
    pthread_mutex_unlock(&m_mutex);
    return err;
  }
  // The queues may drop the packet once it completes: keep it for the wait.
  last->AddRef();
  while (!last->completed && m_status == DAX_OK) m_state_cond.Wait(&m_mutex);
  err = m_status;
  pthread_mutex_unlock(&m_mutex);
  last->Release();
  return err;
}

void DaxIAP2Link::MovePendLocked() {
  if (m_pend_queue.length() == 0) return;
  if (m_send_queue.length() >= m_negotiation.Peer().params.max_outstanding_packets) return;
  if (m_send_queue.append(m_pend_queue[0]) != DAX_OK) return;  // stays pending; tried again next pass
  m_pend_queue.remove(0, 1);
}

DaxIAP2Packet* DaxIAP2Link::NextDueLocked(uint32_t* index) {
  struct timespec now = LinkNow();
  for (uint32_t i = 0; i < m_send_queue.length(); ++i) {
    DaxIAP2Packet* p = m_send_queue[i];
    if (p->received_by_peer) continue;
    if (!LinkTimeSet(p->deadline) || !LinkEarlier(now, p->deadline)) {
      *index = i;
      return p;
    }
  }
  return nullptr;
}

VelmoraError DaxIAP2Link::SendPacketLocked(DaxIAP2Packet* packet) {
  if (m_status != DAX_OK) return m_status;
  const DaxIAP2LinkParams& peer = m_negotiation.Peer().params;
  bool has_payload = packet->payload.length() > 0;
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
  VelmoraError err = packet->Encode(&m_encoded);
  if (err != DAX_OK) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadSendPacket: Error encoding packet: %e",
           static_cast<void*>(this), err);
    return err;
  }
  err = m_transport->Send(m_encoded.data(), m_encoded.length());
  if (err == DAXERR_CANCELLED || err == 55) return DAXERR_NOT_CONNECTED;
  if (err == DAXERR_TIMEOUT || err == DAXERR_NOT_CONNECTED) return err;
  if (err != DAX_OK) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadSendPacket: Transport library send returned %e",
           static_cast<void*>(this), err);
    return err;
  }
  packet->remaining_sends -= 1;
  m_ack_deadline = {0, 0};
  m_last_acknowledged = m_last_received;
  if (m_zero_ack) {
    packet->Complete(DAX_OK);
    m_state_cond.Broadcast();
  }
  return DAX_OK;
}

VelmoraError DaxIAP2Link::SendTakenPacketLocked(DaxIAP2Packet* packet, uint32_t index) {
  if (!m_zero_ack) return SendPacketLocked(packet);
  // Without acknowledgements a packet is done once it is out.
  m_send_queue.remove(index, 1);
  VelmoraError err = SendPacketLocked(packet);
  if (err != DAX_OK) packet->Complete(err);
  packet->Release();
  return err;
}

VelmoraError DaxIAP2Link::SendLinkPacketLocked(uint8_t control, const uint8_t* payload, uint32_t length,
                                               const char* function) {
  DaxIAP2Packet* packet = new (std::nothrow) DaxIAP2Packet;
  if (!packet) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: Error allocating packet: %e", static_cast<void*>(this),
           function, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  if (packet->Create(control, 0, DaxWeakRef<DaxIAPResponse>(), payload, length) != DAX_OK) {
    packet->Release();
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: Error creating packet: %e", static_cast<void*>(this),
           function, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  packet->remaining_sends = m_negotiation.Peer().params.max_retransmissions;
  VelmoraError err = SendPacketLocked(packet);
  packet->Release();
  return err;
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

VelmoraError DaxIAP2Link::ThreadSend() {
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadSend()", static_cast<void*>(this));
  VelmoraError result = DAX_OK;
  pthread_mutex_lock(&m_mutex);
  for (;;) {
    if (m_status != DAX_OK) {
      result = m_status;
      break;
    }
    MovePendLocked();
    uint32_t index = 0;
    DaxIAP2Packet* due = NextDueLocked(&index);
    if (due) {
      result = SendTakenPacketLocked(due, index);
      if (result != DAX_OK) break;
      // Let the receive thread take the mutex between packets.
      pthread_mutex_unlock(&m_mutex);
      sched_yield();
      pthread_mutex_lock(&m_mutex);
      continue;
    }
    if (m_zero_ack) {
      m_send_cond.Wait(&m_mutex);
      continue;
    }
    if (LinkTimeSet(m_ack_deadline) && !LinkEarlier(LinkNow(), m_ack_deadline)) {
      result = SendLinkPacketLocked(0, nullptr, 0, "ThreadSend");
      if (result != DAX_OK) break;
      continue;
    }
    struct timespec when;
    if (FindNextSendTimeLocked(&when)) {
      m_send_cond.WaitUntil(&m_mutex, when);
    } else {
      m_send_cond.Wait(&m_mutex);
    }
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
  VelmoraError result = DAX_OK;
  for (;;) {
    pthread_mutex_lock(&m_mutex);
    result = m_status;
    uint32_t most = m_negotiation.Host().params.max_packet_length;
    pthread_mutex_unlock(&m_mutex);
    if (result != DAX_OK) break;
    if (m_read_buffer.resize(most ? most : 128) != DAX_OK) {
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
    pthread_mutex_lock(&m_mutex);
    result = m_framer.Append(m_read_buffer.data(), m_read_buffer.length());
    while (result == DAX_OK || result == DAXERR_CORRUPT) {
      if (result == DAXERR_CORRUPT) m_framer.DropOne();
      result = ThreadRecvChunkLocked();
    }
    if (result == DAXERR_MORE_DATA) result = DAX_OK;
    pthread_mutex_unlock(&m_mutex);
    if (result != DAX_OK) break;
  }
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadRecv() returned %e", static_cast<void*>(this), result);
  if (result != DAX_OK) {
    pthread_mutex_lock(&m_mutex);
    FailLocked(result);
    pthread_mutex_unlock(&m_mutex);
  }
  return result;
}

VelmoraError DaxIAP2Link::ThreadRecvChunkLocked() {
  DaxIAP2Packet* packet = nullptr;
  size_t skipped = 0;
  VelmoraError err = m_framer.Next(&packet, &skipped);
  if (err != DAX_OK) return err;
  clock_gettime(CLOCK_REALTIME, &packet->receive_time);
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
    err = 164;
  } else if (packet->control & kIAP2ControlSLP) {
    DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadRecvChunk: Ignoring SLP packet from device",
           static_cast<void*>(this));
    err = DAX_OK;
  } else {
    err = ThreadRecvPacketLocked(packet);
  }
  packet->Release();
  return err;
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
      if (m_ctrl_queue.append(packet) != DAX_OK) {
        DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ThreadRecvPacketZeroAck: Error appending packet to control queue: %e", static_cast<void*>(this),
               DAXERR_OUT_OF_MEMORY);
        return DAXERR_OUT_OF_MEMORY;
      }
      packet->AddRef();
      m_ctrl_cond.Signal();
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
  if (delivered) m_ctrl_cond.Signal();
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
    if (m_ctrl_queue.append(packet) != DAX_OK) {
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
    m_send_queue[i]->Complete(DAX_OK);
    m_send_queue[i]->Release();
  }
  m_send_queue.remove(0, found + 1);
  m_state_cond.Broadcast();
  m_send_cond.Signal();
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
    m_send_cond.Signal();
  }
  return DAX_OK;
}

VelmoraError DaxIAP2Link::AckNowLocked() {
  // The acknowledgement rides on the next due packet when there is one.
  MovePendLocked();
  uint32_t index = 0;
  DaxIAP2Packet* due = NextDueLocked(&index);
  if (due) return SendTakenPacketLocked(due, index);
  return SendLinkPacketLocked(0, nullptr, 0, "ThreadSendACK");
}

VelmoraError DaxIAP2Link::ThreadSendEAKLocked() {
  uint8_t listed[128];
  uint32_t count = 0;
  for (uint32_t i = 0; i < m_out_of_order.length() && count < sizeof listed; ++i) listed[count++] = m_out_of_order[i]->psn;
  return SendLinkPacketLocked(kIAP2ControlEAK, listed, count, "ThreadSendEAK");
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
  if (rescheduled) m_send_cond.Signal();
  return DAX_OK;
}

// ---------------------------------------------------------------------------
// Delivery

VelmoraError DaxIAP2Link::ThreadCtrl() {
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadCtrl()", static_cast<void*>(this));
  pthread_mutex_lock(&m_mutex);
  for (;;) {
    while (m_ctrl_queue.length()) {
      DaxIAP2Packet* packet = m_ctrl_queue[0];
      m_ctrl_queue.remove(0, 1);
      IDaxIAP2LinkListener* listener = m_listener;
      pthread_mutex_unlock(&m_mutex);
      if (listener) listener->OnPacket(packet);
      pthread_mutex_lock(&m_mutex);
      packet->Release();
    }
    if (m_status != DAX_OK) break;
    IDaxIAP2LinkListener* listener = m_listener;
    struct timespec next;
    bool timed = false;
    if (listener) {
      pthread_mutex_unlock(&m_mutex);
      timed = listener->OnControlIdle(&next);
      pthread_mutex_lock(&m_mutex);
      if (m_ctrl_queue.length() || m_status != DAX_OK) continue;
    }
    if (timed)
      m_ctrl_cond.WaitUntil(&m_mutex, next);
    else
      m_ctrl_cond.Wait(&m_mutex);
  }
  VelmoraError status = m_status;
  pthread_mutex_unlock(&m_mutex);
  DAXLOG(s_iap2_link_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadCtrl() returned %e", static_cast<void*>(this), status);
  return status;
}
