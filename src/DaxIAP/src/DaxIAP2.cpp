/*
 * Runs the accessory side of an iAP2 connection on top of a link object. Create makes the locks,
 * reads the identification pool and starts the link, which then hands received packets to OnPacket
 * and failures to OnLinkError. Control payloads are joined until a whole message decodes, then a
 * sorted id table picks the handler; file transfer and external accessory payloads go to their own
 * methods. Handlers record startup progress in m_startup, where WaitIdentification and
 * WaitAuthentication block. Outgoing messages are built as numbered parameters and leave through
 * SendControlMessage. Delete stops the link before it frees what the handlers use.
 */
#include "DaxIAP2.h"
#include "DaxIAPMediaLibraryAccess.h"

#include <string.h>

#include <new>

#include "DaxAtomic.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxPoolUtils.h"
#include "transport/DaxIAPTransport.h"

namespace {

const DaxLogEx::Description kIap2EngineLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_engine_log(kIap2EngineLogDescription);

// Must match the 0xF masks in WaitDevice: the low four bits of the startup signal are flags, and
// the bits above them carry an error code.
constexpr uint32_t kIap2EngineFailureShift = 4;
constexpr uint32_t kIap2EngineDeviceNameWaitMs = 1000;
constexpr uint32_t kIap2EngineMaxTransportIndex = 65536;

/// Entries of key in the pool (0 when it has none or cannot say).
uint32_t Iap2EngineCount(IDaxPool* pool, const char* key) {
  uint32_t count = 0;
  if (pool->Count(key, &count) != DAX_OK) return 0;
  return count;
}

// A pool error other than "not there" also reads as absent, so callers then keep their defaults.
bool Iap2EngineExists(IDaxPool* pool, const char* key, uint32_t index) {
  return pool->Exists(key, index) == DAX_OK;
}

}  // namespace

// Nothing that can fail is done here; Create makes the locks, the transport record and the link. A
// mutex status of -1 means that the mutex does not exist, which lets ReleaseFields run on an
// object that was never created.
DaxIAP2::DaxIAP2()
    : m_delete_count(0),
      m_transport(nullptr),
      m_listener(nullptr),
      m_options(nullptr),
      m_reassembly(1),
      m_pool(nullptr),
      m_result_dispatch(this),
      m_internal_result(this),
      m_identification_result(&m_internal_result),
      m_feature_mutex_status(-1),
      m_location_info(nullptr),
      m_power_updates(nullptr),
      m_communications(nullptr),
      m_vehicle_status(nullptr),
      m_bluetooth_updates(nullptr),
      m_destination_info(nullptr),
      m_wifi_info_sharing(nullptr),
      m_assistive_touch(nullptr),
      m_oob_bt_pairing(nullptr),
      m_voice_over(nullptr),
      m_route_guidance(nullptr),
      m_app_discovery(nullptr),
      m_bluetooth_pairing(nullptr),
      m_call_ctrl(0),
      m_call_state(0),
      m_list_updates(0),
      m_device_uuid_expected(0),
      m_eap_status_supported(0),
      m_name_mutex_status(-1),
      m_device_info_received(false),
      m_carplay(0),
      m_protocol(0),
      m_elapsed_settable(0) {
  DaxIAPPlayStatusInit(&m_play_status);
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this));
}

// The second ReleaseFields matters when Delete finds itself redundant and returns early. After a
// full Delete it finds null pointers and statuses of -1 and has no mutex or pool left to free.
DaxIAP2::~DaxIAP2() {
  Delete();
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this));
  ReleaseFields();
}

// Shared by the failure paths of Create, by Delete and by the destructor, so it has to cope with a
// half-built object and with being run twice. Each mutex is destroyed only while its status is 0,
// and each status or pointer is reset at once so that a repeat skips it.
void DaxIAP2::ReleaseFields() {
  m_startup.Destroy();
  m_name_cond.Destroy();
  if (m_name_mutex_status == 0) pthread_mutex_destroy(&m_name_mutex);
  m_name_mutex_status = -1;
  m_device_info_received = false;
  if (m_feature_mutex_status == 0) pthread_mutex_destroy(&m_feature_mutex);
  m_feature_mutex_status = -1;
  if (m_pool) m_pool->Release();
  m_pool = nullptr;
  m_reassembly.clear();
  m_file_transfers.Clear();
  m_unnamed_transfers.clear();
  m_pending_updates.clear();
  m_pending_since.clear();
  m_held_due_ms = 0;
  m_library_stops.clear();
  m_library_marks.clear();
  m_library_tag = 0;
  m_libraries_stopped.clear();
  m_library_stops_waiting = 0;
  if (m_library_stop_mutex_status == 0) pthread_mutex_destroy(&m_library_stop_mutex);
  m_library_stop_mutex_status = -1;
  m_pending_icons.clear();
  WipePairingDataLocked();
  m_oob_pairing_active = 0;
  m_bt_pairing_active = 0;
  m_bt_pairing_id = 0;
  delete m_transport;
  m_transport = nullptr;
}

VelmoraError DaxIAP2::Create(const DaxIAPOpenParameters* open, const DaxIAP2TransportRecord& transport,
                             IDaxOptions* options, IDaxIAP2DeviceListener* listener) {
  // Setting the count back to zero arms Delete again, so an object that was deleted can be created
  // and deleted once more.
  int32_t previous = DaxInterlockedExchange(&m_delete_count, 0);
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Create() count = %d", static_cast<void*>(this), previous);

  // A second Create finds its locks made and leaves the first set-up alone.
  if (m_startup.mutex_status() == 0 || m_name_mutex_status == 0) return DAXERR_OUT_OF_MEMORY;
  if (m_feature_mutex_status == 0) return DAXERR_NOT_AVAILABLE;
  if (m_startup.Create() != DAX_OK) {
    m_startup.Destroy();
    return DAXERR_OUT_OF_MEMORY;
  }
  m_name_mutex_status = pthread_mutex_init(&m_name_mutex, nullptr);
  if (m_name_mutex_status != 0) {
    m_name_mutex_status = -1;
    m_startup.Destroy();
    return DAXERR_OUT_OF_MEMORY;
  }
  // From this step on a failure is undone by ReleaseFields, which tells by the mutex statuses how
  // far the set-up got. The earlier steps undo their one or two objects by hand.
  if (m_name_cond.Create() != DAX_OK) {
    ReleaseFields();
    return DAXERR_OUT_OF_MEMORY;
  }
  m_feature_mutex_status = pthread_mutex_init(&m_feature_mutex, nullptr);
  if (m_feature_mutex_status != 0) {
    m_feature_mutex_status = -1;
    ReleaseFields();
    return DAXERR_OUT_OF_MEMORY;
  }

  m_library_stop_mutex_status = pthread_mutex_init(&m_library_stop_mutex, nullptr);
  if (m_library_stop_mutex_status != 0) {
    m_library_stop_mutex_status = -1;
    ReleaseFields();
    return DAXERR_OUT_OF_MEMORY;
  }

  // The record is copied, so the caller's own need not outlive this call. The copy belongs to this
  // object and is deleted in ReleaseFields.
  m_transport = new (std::nothrow) DaxIAP2TransportRecord(transport);
  if (!m_transport) {
    ReleaseFields();
    return DAXERR_OUT_OF_MEMORY;
  }
  m_listener = listener;
  m_options = options;

  // Protocol 0 stands for unknown. It matches no transport entry further down, so the link then
  // keeps the general defaults.
  m_protocol = 0;
  if (m_transport->transport && m_transport->transport->GetParam_Protocol(&m_protocol) != DAX_OK) m_protocol = 0;

  IDaxPool* pool = open ? open->identification_pool : nullptr;
  // The new reference is taken before the old one is dropped. If both are the same pool, its count
  // cannot reach zero in between.
  if (pool) pool->AddRef();
  if (m_pool) m_pool->Release();
  m_pool = pool;
  // The internal result is the fallback; the caller's object is used only when strict is set and
  // an object was really supplied.
  m_identification_result = &m_internal_result;
  if (open && open->strict && open->identification_result.get())
    m_identification_result = open->identification_result.get();
  if (!m_pool) {
    DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create(): Invalid identification setting pool=0x%p: %e",
           static_cast<void*>(this), static_cast<void*>(m_pool), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }

  // The feature interfaces are stored as plain pointers from get(), which takes no share in their
  // ownership, so they must stay alive for as long as handlers may use them. The lock is the one
  // OnIdentificationAccepted holds when it updates the flags below.
  pthread_mutex_lock(&m_feature_mutex);
  m_location_info = open->location_info.get();
  m_power_updates = open->power_updates.get();
  m_communications = open->communications.get();
  m_vehicle_status = open->vehicle_status.get();
  m_bluetooth_updates = open->bluetooth_updates.get();
  m_destination_info = open->destination_info.get();
  m_wifi_info_sharing = open->wifi_info_sharing.get();
  m_assistive_touch = open->assistive_touch.get();
  m_oob_bt_pairing = open->oob_bt_pairing.get();
  m_voice_over = open->voice_over.get();
  m_route_guidance = open->route_guidance.get();
  m_app_discovery = open->app_discovery.get();
  m_bluetooth_pairing = open->bluetooth_pairing.get();
  // Remembers whether 0x4161 was in the send list before identification. OnIdentificationAccepted
  // looks again and clears the flag if the id is still listed, so this first reading has to happen
  // before the device answers.
  m_call_state = find_entry(m_pool, DAXMETANAME_IAP_SEND_MSGS, static_cast<uint16_t>(0x4161)) ? 1 : 0;
  m_call_ctrl = 0;
  m_list_updates = 0;
  m_device_uuid_expected = 0;
  m_eap_status_supported = 0;
  pthread_mutex_unlock(&m_feature_mutex);

  m_carplay = open->carplay ? 1 : 0;
  __atomic_store_n(&m_elapsed_settable, 0u, __ATOMIC_RELEASE);

  uint32_t config_flags = 0;
  bool has_config = m_pool->GetUint32(DAXMETANAME_IAP_IAP2_CONFIG_FLAGS, 0, 0, &config_flags) == DAX_OK;
  uint32_t sessions = 0;
  if (m_carplay) sessions |= kIAP2LinkControlV2;
  // The external accessory session is offered only if the bundle ids outnumber the native
  // transport ids. Three bundle ids with two native ids enable it; two with two do not.
  if (Iap2EngineCount(m_pool, DAXMETANAME_IAP_EAP_APP_BUNDLE_ID) >
      Iap2EngineCount(m_pool, DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID))
    sessions |= kIAP2LinkExternalAccessory;
  if (has_config && (config_flags & 0x20)) sessions |= kIAP2LinkZeroAck;
  // These are the ids of media library and now-playing updates. The file transfer session is asked
  // for only if at least one of them may be received, and the V1 bit is never set without it.
  if (find_entry(m_pool, DAXMETANAME_IAP_RECV_MSGS, static_cast<uint16_t>(0x4C04)) ||
      find_entry(m_pool, DAXMETANAME_IAP_RECV_MSGS, static_cast<uint16_t>(0x5001))) {
    sessions |= kIAP2LinkFileTransfer;
    if (has_config && (config_flags & 0x08)) sessions |= kIAP2LinkFileTransferV1;
  }

  DaxIAP2LinkParams params;
  // Parameters are settled in layers, each overriding the one before: general defaults, values for
  // protocol 2, the payload size from the pool, then the timeouts of the matching transport entry.
  params.version = 1;
  params.max_outstanding_packets = 5;
  params.max_packet_length = 65535;
  params.retransmission_timeout = 2000;
  params.cumulative_ack_timeout = 22;
  params.max_retransmissions = 30;
  params.max_cumulative_acks = 3;
  if (m_protocol == 2) {
    params.max_packet_length = 2048;
    params.retransmission_timeout = 1500;
    params.cumulative_ack_timeout = 73;
  }
  // The pool holds a payload size while the link wants a packet size, hence the added 10. Small
  // results are raised to 24: a payload of 13 gives 23 and becomes 24, and a payload of 100 gives
  // 110. Without the key the earlier value stands.
  if (Iap2EngineExists(m_pool, DAXMETANAME_IAP_INCOMING_MAX_PAYLOAD_SIZE, 0)) {
    uint16_t length = static_cast<uint16_t>(
        get_uint32_from_pool_as<uint32_t>(m_pool, DAXMETANAME_IAP_INCOMING_MAX_PAYLOAD_SIZE, 0) + 10);
    params.max_packet_length = length <= 23 ? 24 : length;
  }
  uint32_t types = Iap2EngineCount(m_pool, DAXMETANAME_IAP_TRANSPORT_TYPE);
  // Type-0 entries are placeholders and do not count towards the entries
  // a configuration declares, so the walk may run past their number.
  for (uint32_t index = 1, counted = 0; counted < types; ++index) {
    // Nothing else ends the walk if fewer non-zero entries can be found than were counted.
    // Reaching the cap is not fatal: Create goes on with the parameters it has so far.
    if (index >= kIap2EngineMaxTransportIndex) {
      DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->Create(): Invalid transport configuration detected!",
             static_cast<void*>(this));
      break;
    }
    // Suppose two entries are declared and indexes 1, 2 and 3 hold types 0, 1 and 3. Index 1 is
    // skipped without being counted, so the loop still reaches index 3 before counted becomes 2.
    uint32_t type = get_uint32_from_pool_as<uint32_t>(m_pool, DAXMETANAME_IAP_TRANSPORT_TYPE, index);
    if (type == 0) continue;
    ++counted;
    // Only an entry for the protocol in use may change the parameters. The break after the
    // overrides makes the first such entry win over later ones of the same type.
    if (type < 1 || type > 3 || type != m_protocol) continue;
    // Each value is looked up separately, so an entry may set just one of them and leave the
    // others at their defaults.
    if (Iap2EngineExists(m_pool, DAXMETANAME_IAP_LINK_CUMULATIVE_ACK_TIMEOUT, index))
      params.cumulative_ack_timeout =
          get_uint32_from_pool_as<uint16_t>(m_pool, DAXMETANAME_IAP_LINK_CUMULATIVE_ACK_TIMEOUT, index);
    if (Iap2EngineExists(m_pool, DAXMETANAME_IAP_LINK_RETRANSMISSION_TIMEOUT, index))
      params.retransmission_timeout =
          get_uint32_from_pool_as<uint16_t>(m_pool, DAXMETANAME_IAP_LINK_RETRANSMISSION_TIMEOUT, index);
    if (Iap2EngineExists(m_pool, DAXMETANAME_IAP_LINK_MAX_RETRANSMISSION_COUNT, index))
      params.max_retransmissions =
          get_uint32_from_pool_as<uint8_t>(m_pool, DAXMETANAME_IAP_LINK_MAX_RETRANSMISSION_COUNT, index);
    break;
  }

  // The link comes last because it is given this object to call back. By then the pool, the
  // feature pointers and the locks that the handlers read are in place.
  return m_link.Create(options, m_transport->transport, this, params, sessions);
}

// Only the call that finds the count at zero tears down; later ones return DAX_OK at once. With
// two threads, that second return can come before the first thread has finished, so it is no proof
// that the teardown is over.
VelmoraError DaxIAP2::Delete() {
  int32_t previous = DaxInterlockedExchangeAdd(&m_delete_count, 1);
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() count = %d", static_cast<void*>(this), previous);
  if (previous != 0) {
    DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() redundant", static_cast<void*>(this));
    return DAX_OK;
  }
  // The link has to go first: it was given this object and the transport, and the steps below
  // clear the listener, destroy the mutexes and delete the transport record.
  m_link.Delete();
  m_listener = nullptr;
  m_options = nullptr;
  m_identification_result = &m_internal_result;
  m_carplay = 0;
  ReleaseFields();
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() returns", static_cast<void*>(this));
  return DAX_OK;
}

// Packs the error above the four flag bits so that one signal value carries both. Code 0x123
// becomes 0x1230 with kFailed added, and WaitDevice shifts it right by four to get 0x123 back. A
// code must fit in 28 bits to return unchanged.
void DaxIAP2::SetStartupFailure(VelmoraError error) {
  m_startup.broadcast_bitwise_or(static_cast<int>(static_cast<uint32_t>(error) << kIap2EngineFailureShift | kFailed));
}

VelmoraError DaxIAP2::WaitIdentification() {
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->WaitIdentification()", static_cast<void*>(this));
  return WaitDevice(kIdentified);
}

VelmoraError DaxIAP2::WaitAuthentication() {
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->WaitAuthentication()", static_cast<void*>(this));
  return WaitDevice(kAuthenticated | kIdentified);
}

// Blocks without a time limit until each bit in mask has been seen, or until a failure or a broken
// signal ends the wait. The bits may arrive in separate wake-ups: with both success flags asked
// for, kIdentified alone is kept in seen and the loop waits on for kAuthenticated.
VelmoraError DaxIAP2::WaitDevice(uint32_t mask) {
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->WaitDevice(0x%08X)", static_cast<void*>(this), mask);
  uint32_t seen = 0;
  // Wakes on all four flag bits and not just on mask, so a failure also ends the wait of a caller
  // that asked only for identification.
  uint32_t wake = 0xF;
  for (;;) {
    uint32_t flags = 0;
    VelmoraError err = m_startup.wait(wake, DaxSignal::kInfinite, &flags);
    // An all-ones value is tested before it is split up, since it would otherwise read as every
    // flag set, with kFailed among them.
    if (err != DAX_OK || flags == 0xFFFFFFFFu) {
      DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->WaitDevice: signal instance error -> %e",
             static_cast<void*>(this), DAXERR_CANCELLED);
      return DAXERR_CANCELLED;
    }
    seen |= flags & 0xF;
    // Failure is tested before success, so it wins when both show up in one wake-up. The code can
    // be taken from flags because the loop returns in the very round in which kFailed is first
    // seen.
    if (seen & kFailed) {
      VelmoraError failure = static_cast<VelmoraError>(flags >> kIap2EngineFailureShift);
      DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->WaitDevice: authentication or identification failed -> %e", static_cast<void*>(this), failure);
      return failure;
    }
    // Bits already noted are no longer waited for, so the next wait is for something new and does
    // not spin on a flag that is still set.
    wake &= ~(flags & 0xF);
    if ((seen & mask) == mask) return DAX_OK;
  }
}

// The name is optional, so each path returns DAX_OK, timeout included, and the caller learns
// nothing about it from the result. If 0x4E09 is not in the receive list no name can be expected,
// and the one-second wait is skipped.
VelmoraError DaxIAP2::WaitDeviceName() {
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->WaitDeviceName()", static_cast<void*>(this));
  if (!m_pool || !find_entry(m_pool, DAXMETANAME_IAP_RECV_MSGS, static_cast<uint16_t>(0x4E09))) {
    DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->WaitDeviceName: the 'DeviceNameNotification' message was not identified with the Apple device -> "
           "no device name",
           static_cast<void*>(this));
    return DAX_OK;
  }
  if (m_name_mutex_status != 0) return DAX_OK;
  // The deadline is fixed once, before the loop, so wake-ups that bring no name do not lengthen
  // the wait.
  struct timespec deadline = DaxMonotonicDeadline(kIap2EngineDeviceNameWaitMs);
  pthread_mutex_lock(&m_name_mutex);
  bool timed_out = false;
  while (!m_device_info_received) {
    // The flag is read again after a timeout because the name may have come in just as the wait
    // expired; that counts as received.
    if (m_name_cond.WaitUntil(&m_name_mutex, deadline) == DAXERR_TIMEOUT && !m_device_info_received) {
      timed_out = true;
      break;
    }
  }
  pthread_mutex_unlock(&m_name_mutex);
  if (timed_out)
    DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->WaitDeviceName: timeout waiting for 'DeviceNameNotification' to arrive from Apple device -> no "
           "device name",
           static_cast<void*>(this));
  return DAX_OK;
}

// Sends only for protocol 1 and a non-zero power providing capability; otherwise there is nothing
// to announce and the result is still DAX_OK. An available current of 2400 is sent with
// shouldCharge 1, and a current of 0 with shouldCharge 0.
VelmoraError DaxIAP2::InitialPowerSourceUpdate() {
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->InitialPowerSourceUpdate()", static_cast<void*>(this));
  if (m_protocol != 1 || !m_pool || !Iap2EngineExists(m_pool, DAXMETANAME_IAP_POWER_PROVIDING_CAP, 0) ||
      get_uint32_from_pool_as<uint8_t>(m_pool, DAXMETANAME_IAP_POWER_PROVIDING_CAP, 0) == 0)
    return DAX_OK;
  uint32_t current = get_uint32_from_pool_as<uint32_t>(m_pool, DAXMETANAME_IAP_AVAILABLE_CURRENT, 0);
  VelmoraIAPPowerSourceUpdate update = {};
  update.hasAvailableCurrent = 1;
  update.availableCurrent = static_cast<uint16_t>(current);
  update.hasShouldCharge = 1;
  update.shouldCharge = current != 0 ? 1 : 0;
  return SendPowerSourceUpdate(update);
}

VelmoraError DaxIAP2::OnPacket(DaxIAP2Packet* packet) {
  // A stop of the library updates takes effect before anything the device
  // sent after it: the updates of a restart never queue behind the held
  // ones of before. The held updates' bound is looked at here too, not
  // only when the thread is idle: a device that keeps sending must not
  // keep them held.
  TendHeldUpdatesIfDue();
  switch (packet->session_id) {
    case kIAP2SessionControl: {
      // The extra reference keeps the packet alive until OnControl returns, because the decoded
      // message may point straight into its payload.
      packet->AddRef();
      VelmoraError err = OnControl(packet);
      packet->Release();
      return err;
    }
    case kIAP2SessionFileTransfer:
      // Refused here so that OnFileTransfer can count on at least two bytes being present.
      if (packet->payload.length() < 2) return DAXERR_INVALID_ARG;
      return OnFileTransfer(packet->payload.data(), packet->payload.length());
    case kIAP2SessionExternalAccessory:
      return OnEAPacket(packet->payload.data(), packet->payload.length());
    default:
      DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnPacket() - link session = %d",
             static_cast<void*>(this), packet->session_id);
      return DAX_OK;
  }
}

void DaxIAP2::OnLinkError(VelmoraError error) {
  SetStartupFailure(error);
  // No name comes over a failed link: nobody waits for it any longer.
  SetDeviceNameEvent();
  // The listener is told last, after the waiters were released, so a slow listener cannot hold
  // them up.
  if (m_listener) m_listener->OnDeviceError(error);
}

// Joins control messages that span several packets. If the first packet holds 2000 bytes of a
// 3000-byte message, Decode asks for more and the bytes are kept; the next packet is appended and
// all 3000 are decoded together. Any other decode error drops what was collected, so the next
// packet starts a new message. An empty payload leaves a partial message as it is.
VelmoraError DaxIAP2::OnControl(DaxIAP2Packet* packet) {
  uint32_t length = packet->payload.length();
  if (length == 0) return DAX_OK;
  // The buffer leaves the object for the decode: the message borrows its bytes.
  DaxArray<uint8_t> collected(1);
  collected.swap(m_reassembly);
  const uint8_t* bytes = packet->payload.data();
  // With nothing kept from before, the packet is decoded in place and a message that fits into one
  // packet is never copied.
  if (collected.length() != 0) {
    if (collected.append(packet->payload.data(), length) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    bytes = collected.data();
    length = collected.length();
  }
  DaxIAP2Message message(0);
  VelmoraError err = message.Decode(bytes, length);
  if (err == DAXERR_MORE_DATA) {
    // A first fragment still lives only in the packet and must be copied now. A later one is
    // already part of collected, and appending it again would double it.
    if (collected.length() == 0 && collected.append(bytes, length) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    collected.swap(m_reassembly);
    return DAX_OK;
  }
  if (err != DAX_OK) return err;
  // The message points into the packet or into collected, both of which may be gone after this
  // call, so a handler must copy whatever it wants to keep.
  return Dispatch(message, packet);
}

// Rows must stay in strictly ascending id order when one is added. Dispatch halves the range on
// each comparison, so a misplaced row may never be found, and of two rows with the same id only
// one is ever called.
const DaxIAP2::HandlerRow DaxIAP2::kHandlers[] = {
    {0x00B0, &DaxIAP2::OnStartOOBBTPairing},
    {0x00B2, &DaxIAP2::OnOOBBTPairingLinkKeyInformation},
    {0x00B4, &DaxIAP2::OnStopOOBBTPairing},
    {0x0B00, &DaxIAP2::OnStartBluetoothPairing},
    {0x0B03, &DaxIAP2::OnStopBluetoothPairing},
    {0x10DB, &DaxIAP2::OnDestinationInformation},   // OnDestinationInformation
    {0x1D00, &DaxIAP2::OnStartIdentificationMessage},
    {0x1D02, &DaxIAP2::OnIdentificationAccepted},
    {0x1D03, &DaxIAP2::OnIdentificationRejected},
    {0x4155, &DaxIAP2::OnCallStateUpdate},
    {0x4158, &DaxIAP2::OnCommunicationsUpdate},
    {0x4171, &DaxIAP2::OnListUpdate},
    {0x4C01, &DaxIAP2::OnMediaLibraryInformation},
    {0x4C04, &DaxIAP2::OnMediaLibraryUpdate},
    {0x4E04, &DaxIAP2::OnBluetoothConnectionUpdate},
    {0x4E09, &DaxIAP2::OnDeviceInformationUpdate},  // OnDeviceInformationUpdate
    {0x4E0A, &DaxIAP2::OnDeviceLanguageUpdate},     // OnDeviceLanguageUpdate
    {0x4E0B, &DaxIAP2::OnDeviceTimeUpdate},         // OnDeviceTimeUpdate
    {0x4E0C, &DaxIAP2::OnDeviceUUIDNotification},   // OnDeviceUUIDNotification
    {0x4E0D, &DaxIAP2::OnWirelessCarPlayUpdate},    // OnWirelessCarPlayUpdate
    {0x4E0E, &DaxIAP2::OnDeviceTransportIdentifier},
    {0x5001, &DaxIAP2::OnNowPlayingUpdate},
    {0x5201, &DaxIAP2::OnRouteGuidanceUpdate},
    {0x5202, &DaxIAP2::OnRouteGuidanceManeuverUpdate},
    {0x5204, &DaxIAP2::OnLaneGuidanceInfoUpdate},
    {0x5403, &DaxIAP2::OnAssistiveTouchInformation},
    {0x560C, &DaxIAP2::OnVoiceOverUpdate},
    {0x5610, &DaxIAP2::OnVoiceOverCursorUpdate},
    {0x5701, &DaxIAP2::OnWiFiInformation},
    {0x5702, &DaxIAP2::OnRequestAccessoryWifiConfigurationInformation},
    {0x6806, &DaxIAP2::OnStartNativeHID},
    {0xA100, &DaxIAP2::OnStartVehicleStatusUpdates},
    {0xA102, &DaxIAP2::OnStopVehicleStatusUpdates},
    {0xAA00, &DaxIAP2::OnRequestAuthenticationCertificate},
    {0xAA02, &DaxIAP2::OnRequestAuthenticationChallengeResponse},
    {0xAA04, &DaxIAP2::OnAuthenticationFailed},
    {0xAA05, &DaxIAP2::OnAuthenticationSucceeded},
    {0xAD01, &DaxIAP2::OnAppDiscoveryUpdate},
    {0xAD04, &DaxIAP2::OnAppDiscoveryAppIcon},
    {0xAE01, &DaxIAP2::OnPowerUpdate},
    {0xDA01, &DaxIAP2::OnUSBDeviceModeAudioInformation},
    {0xEA00, &DaxIAP2::OnStartExternalAccessoryProtocolSession},
    {0xEA01, &DaxIAP2::OnStopExternalAccessoryProtocolSession},
    {0xFFF0, &DaxIAP2::OnGPRMCDataStatusValuesNotification},
    {0xFFFA, &DaxIAP2::OnStartLocationInformation},
    {0xFFFC, &DaxIAP2::OnStopLocationInformation},
};
const size_t DaxIAP2::kHandlerCount = sizeof(DaxIAP2::kHandlers) / sizeof(DaxIAP2::kHandlers[0]);

VelmoraError DaxIAP2::Dispatch(DaxIAP2Message& message, DaxIAP2Packet* packet) {
  // The table is sorted by id: a binary search keeps dispatch cheap for the
  // chatty now-playing and media-library messages.
  size_t low = 0;
  // The search range runs from low up to but not including high. For 0x4171 among the 46 rows,
  // index 23 holds 0x5202, which is larger, so high becomes 23; the next middle is 11, which is
  // the row wanted.
  size_t high = kHandlerCount;
  uint32_t id = message.Id() & 0xFFFF;
  while (low < high) {
    size_t middle = (low + high) / 2;
    if (kHandlers[middle].id == id) return (this->*kHandlers[middle].handler)(message, packet);
    if (kHandlers[middle].id < id) low = middle + 1;
    else high = middle;
  }
  return NotYetHandled(message, packet);
}

// An id without a row is logged and reported as success, so a message this code does not know does
// not turn into a packet error.
VelmoraError DaxIAP2::NotYetHandled(DaxIAP2Message& message, DaxIAP2Packet*) {
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnControl() - message_id: 0x%04x", static_cast<void*>(this),
         message.Id() & 0xFFFF);
  return DAX_OK;
}

VelmoraError DaxIAP2::OnStartNativeHID(DaxIAP2Message&, DaxIAP2Packet*) {
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnStartNativeHID()", static_cast<void*>(this));
  return m_listener ? m_listener->OnStartNativeHID() : DAXERR_NOT_AVAILABLE;
}

// Returns DAX_OK because the message itself was handled; the failed authentication reaches waiting
// callers through the startup signal.
VelmoraError DaxIAP2::OnAuthenticationFailed(DaxIAP2Message&, DaxIAP2Packet*) {
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnAuthenticationFailed()", static_cast<void*>(this));
  SetStartupFailure(kAuthenticationFailed);
  return DAX_OK;
}

VelmoraError DaxIAP2::OnAuthenticationSucceeded(DaxIAP2Message&, DaxIAP2Packet*) {
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnAuthenticationSucceeded()", static_cast<void*>(this));
  m_startup.broadcast_bitwise_or(static_cast<int>(kAuthenticated));
  return DAX_OK;
}

// Works out the feature flags from the pool before it broadcasts kIdentified, so a thread woken
// from WaitIdentification already finds the final values.
VelmoraError DaxIAP2::OnIdentificationAccepted(DaxIAP2Message&, DaxIAP2Packet*) {
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnIdentificationAccepted()", static_cast<void*>(this));
  if (m_pool && m_feature_mutex_status == 0) {
    pthread_mutex_lock(&m_feature_mutex);
    // CallStateUpdate keeps its legacy layout only when SendDTMF was
    // declared at first and the accepted configuration no longer lists it.
    for (uint32_t k = 0; k < 8; ++k)
      if (find_entry(m_pool, DAXMETANAME_IAP_SEND_MSGS, static_cast<uint16_t>(0x415A + k))) m_call_ctrl |= 1u << k;
    if (m_call_state && (m_call_ctrl & 0x80)) m_call_state = 0;
    m_list_updates = find_entry(m_pool, DAXMETANAME_IAP_SEND_MSGS, static_cast<uint16_t>(0x4170)) ? 1 : 0;
    if (m_communications)
      DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO,
             "[0x%p]->OnIdentificationAccepted(): Communications interface properties: call_ctrl=0x%08X, "
             "call_state=%s, list_updates=%s",
             static_cast<void*>(this), m_call_ctrl, m_call_state ? "legacy" : "default",
             m_list_updates ? "yes" : "no");
    m_device_uuid_expected = find_entry(m_pool, DAXMETANAME_IAP_RECV_MSGS, static_cast<uint16_t>(0x4E0C)) ? 1 : 0;
    m_eap_status_supported = find_entry(m_pool, DAXMETANAME_IAP_SEND_MSGS, static_cast<uint16_t>(0xEA03)) ? 1 : 0;
    pthread_mutex_unlock(&m_feature_mutex);
  }
  m_startup.broadcast_bitwise_or(static_cast<int>(kIdentified));
  return DAX_OK;
}

VelmoraError DaxIAP2::IdentificationInformationUpdate(const char* name, const char* model_identifier,
                                                      const char* manufacturer, const char* serial_number,
                                                      const char* firmware_version, const char* hardware_version,
                                                      const char* current_language) {
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->IdentificationInformationUpdate()",
         static_cast<void*>(this));
  const struct {
    const char* format;
    // The position in this table is the parameter id on the wire, 0 for the name up to 6 for the
    // language, so rows must not be reordered.
    const char* text;
  } kTexts[] = {{" -> Name = %s", name},
                {" -> ModelIdentifier = %s", model_identifier},
                {" -> Manufacturer = %s", manufacturer},
                {" -> SerialNumber = %s", serial_number},
                {" -> FirmwareVersion = %s", firmware_version},
                {" -> HardwareVersion = %s", hardware_version},
                {" -> CurrentLanguage = %s", current_language}};
  DaxIAP2Message message(0x1D06);
  uint32_t id = 0;
  for (const auto& t : kTexts) {
    // A null text is sent as an empty string, which keeps all seven parameters present. The length
    // includes the terminating zero: "Car" takes four bytes, an empty text one.
    const char* text = t.text ? t.text : "";
    DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO, t.format, text);
    VelmoraError err = message.Params().AddParam(id++, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
    if (err) return err;
  }
  return SendControlMessageAsync(message, 0);
}

// The common way out for control messages. SendPackets takes the opposite flag, asynchronous
// rather than synchronous, hence the negation, and no response object is attached. A message that
// cannot be encoded is reported as out of memory whatever the cause.
VelmoraError DaxIAP2::SendControlMessage(const DaxIAP2Message& message, size_t dump_offset, bool synchronous) {
  DaxArray<uint8_t> bytes(1);
  if (message.Encode(&bytes) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  return m_link.SendPackets(bytes.data(), bytes.length(), kIAP2SessionControl, !synchronous, dump_offset,
                            DaxWeakRef<DaxIAPResponse>());
}

VelmoraError DaxIAP2::SendControlMessageAsync(const DaxIAP2Message& message, size_t dump_offset) {
  return SendControlMessage(message, dump_offset, false);
}

VelmoraError DaxIAP2::GetFileTransferSessionVersion(uint8_t* version) {
  if (version) *version = m_link.FileTransferVersion();
  return DAX_OK;
}

uint16_t DaxIAP2::GetPeerMaxPacketLength() { return m_link.PeerRecord().params.max_packet_length; }
uint16_t DaxIAP2::GetPeerRetransmissionTimeout() { return m_link.PeerRecord().params.retransmission_timeout; }
uint16_t DaxIAP2::GetPeerCumulativeAckTimeout() { return m_link.PeerRecord().params.cumulative_ack_timeout; }
uint8_t DaxIAP2::GetPeerMaxRetransmissions() { return m_link.PeerRecord().params.max_retransmissions; }
// Longest time the peer's settings allow for the first send plus the given number of resends. With
// a timeout of 2000 and a limit of 30, two resends give 6000, while 100 are cut to 30 and give
// 62000. The cut also keeps the added one from wrapping for a huge argument.
uint32_t DaxIAP2::AcknowledgementBoundMs(uint32_t resends) {
  DaxIAP2LinkParams peer = m_link.PeerRecord().params;
  if (resends > peer.max_retransmissions) resends = peer.max_retransmissions;
  return static_cast<uint32_t>(peer.retransmission_timeout) * (resends + 1);
}

// Answers 0 while the mutex does not exist, and also until OnIdentificationAccepted has found
// 0x4E0C in the receive list.
uint8_t DaxIAP2::IsDeviceUUIDExpected() {
  if (m_feature_mutex_status != 0) return 0;
  pthread_mutex_lock(&m_feature_mutex);
  uint8_t expected = m_device_uuid_expected;
  pthread_mutex_unlock(&m_feature_mutex);
  return expected;
}

// An entry that already uses this id is overwritten, so a caller that must not replace a running
// transfer asks IsValidFileTransferID first.
VelmoraError DaxIAP2::AddFileTransfer(uint8_t id, const DaxSharedRef<DaxIAP2FileTransfer>& transfer) {
  auto entry = m_file_transfers.FindOrInsert(id);
  if (entry.node == m_file_transfers.end()) return DAXERR_OUT_OF_MEMORY;
  entry.node->value = transfer;
  return DAX_OK;
}

// An id is free if it has no entry, if its entry holds no transfer, or if its transfer is still in
// the setup-received state. In other states the id counts as taken.
uint8_t DaxIAP2::IsValidFileTransferID(uint8_t id) {
  auto* entry = m_file_transfers.Find(id);
  if (entry == m_file_transfers.end() || !entry->value.get() ||
      entry->value->State() == DaxIAP2FileTransfer::kStateSetupReceived)
    return 1;
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_WARNING,
         "[0x%p]->IsValidFileTransferID: Apple spec. violation: FileTransferIdentifier %d received, which is already "
         "in use -> transfer will be ignored",
         static_cast<void*>(this), id);
  return 0;
}

// A null transfer pointer turns this into a plain test for the id. DAX_OK does not promise a
// transfer object, since an entry may hold an empty reference.
VelmoraError DaxIAP2::FindFileTransfer(uint8_t id, DaxSharedRef<DaxIAP2FileTransfer>* transfer) {
  auto* entry = m_file_transfers.Find(id);
  if (entry == m_file_transfers.end()) return DAXERR_NOT_FOUND;
  if (transfer) *transfer = entry->value;
  return DAX_OK;
}

uint8_t DaxIAP2::IsCoverArtTransfer(uint8_t id) {
  auto* entry = m_file_transfers.Find(id);
  return entry != m_file_transfers.end() && entry->value.get() &&
                 entry->value->FileType() == DaxIAP2FileTransfer::kFileTypeCoverArt
             ? 1
             : 0;
}

VelmoraError DaxIAP2::SetNowPlayingInformation(int32_t elapsed_ms, bool has_elapsed, int32_t queue_index,
                                               bool has_queue_index) {
  if (!has_elapsed && !has_queue_index) return DAXERR_INVALID_ARG;
  if (has_elapsed && CanSeek()) return DAXERR_NOT_HONOURED;
  DaxIAP2Message message(0x5003);
  VelmoraError err = DAX_OK;
  if (has_elapsed) {
    // Made unsigned so that negative values shift in a defined way, then written with the high
    // byte first: 90000 is 0x00015F90 and goes out as 00 01 5F 90.
    uint32_t v = static_cast<uint32_t>(elapsed_ms);
    uint8_t be[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v)};
    err = message.Params().AddParam(0, be, sizeof be);
  }
  // The queue index keeps parameter id 1 even when no elapsed time is sent, so the receiver can
  // tell the two apart by id.
  if (!err && has_queue_index) {
    uint32_t v = static_cast<uint32_t>(queue_index);
    uint8_t be[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v)};
    err = message.Params().AddParam(1, be, sizeof be);
  }
  if (err) return err;
  return SendControlMessageAsync(message, 0);
}

VelmoraError DaxIAP2::AccessoryHIDReport(uint16_t component_id, const uint8_t* report, size_t length) {
  DAXLOG(s_iap2_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->AccessoryHIDReport()", static_cast<void*>(this));
  DaxIAP2Message message(0x6802);
  // The component id is written high byte first, so 0x0102 goes out as 01 02; the report bytes
  // follow unchanged as parameter 1.
  uint8_t id[2] = {static_cast<uint8_t>(component_id >> 8), static_cast<uint8_t>(component_id)};
  if (message.Params().AddParam(0, id, sizeof id) != DAX_OK ||
      message.Params().AddParam(1, report, length) != DAX_OK)
    return DAXERR_OUT_OF_MEMORY;
  return SendControlMessageAsync(message, 0);
}
