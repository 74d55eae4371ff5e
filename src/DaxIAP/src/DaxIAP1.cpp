/*
 * Runs the accessory side of the iAP1 protocol on top of m_link: it sets the engine up and takes
 * it down, builds and queues packets, checks answers against their requests and routes the
 * device's own commands to handlers. Packets leave through SendIAP1Command, PostIAP1Command or
 * AsyncIAP1Command; the link gets this object at its creation and comes back through OnReceive,
 * OnDeviceCommand and OnDeviceError. State shared between threads sits behind several mutexes,
 * each paired with a status that is 0 only while the mutex exists. A second Create needs a Delete
 * first, while ReCreate swaps parameters under a running link.
 */
#include "DaxIAP1.h"

#include <new>
#include <string.h>
#include <time.h>

#include "DaxAtomic.h"
#include "DaxIAP1Metapool.h"
#include "DaxMedia.h"
#include "DaxMetaNames.h"
#include "transport/DaxIAPAudioReader.h"
#include "transport/DaxIAPTransport.h"

namespace {

const DaxLogEx::Description kIAP1EngineLogDescription = {"Velmora/iAP/iAP1/protocol", "DaxIAP1", 0};
const DaxLogEx::Logger s_iap1_engine_log(kIAP1EngineLogDescription);

/// References the link holds on a request while it delivers an answer:
/// the waiting list's and the receive thread's own.
constexpr int32_t kIAP1EngineLinkReferences = 2;
constexpr uint32_t kIAP1EngineDefaultRetryCount = 1;
constexpr uint32_t kIAP1EngineDefaultMaxPayload = 506;
constexpr uint32_t kIAP1EngineDefaultIncoming = 65536;
// The 128-byte minimum payload plus the 11 overhead bytes.
constexpr uint32_t kIAP1EngineSmallestIncoming = 139;
/// Header and framing bytes the incoming limit adds to the payload size.
constexpr uint32_t kIAP1EngineIncomingOverhead = 11;
// Together with the 11 overhead bytes this gives 65536, the same block size as the default.
constexpr uint32_t kIAP1EngineLargestIncomingPayload = 65525;
/// The incoming maximum payload identification announces without a setting.
constexpr uint32_t kIAP1EngineAnnouncedIncoming = 0xFFF9;
/// Lingo, 16-bit command and transaction id: the largest packet header.
constexpr uint32_t kIAP1EngineLargestHeader = 5;
constexpr uint32_t kIAP1EngineLargestLength = 0xFFFF;
constexpr uint32_t kIAP1EngineDefaultRate = 44100;
// OnReceive's result for an artwork request without a response handler: the data is meant for the
// owner, so this value is no failure.
constexpr VelmoraError kIAP1EngineHandOver = 40;

constexpr uint32_t kIAP1EngineLingoDigitalAudio = 0x0A;
constexpr uint32_t kIAP1EngineLingoLocation = 0x0E;

// These codes mean artwork only within the extended lingo, so both callers establish the lingo
// before they ask.
bool IAP1EngineIsArtwork(uint32_t command) { return command == 0x0010 || command == 0x004E; }

}  // namespace

// A lock status of -1 marks a mutex that does not exist: DestroyMutex then leaves it alone and
// CreateMutex may initialise it.
DaxIAP1::DaxIAP1()
    : m_delete_count(0),
      m_components(nullptr),
      m_owner(nullptr),
      m_options(nullptr),
      m_command_state(-1),
      m_identification_pool(nullptr),
      m_identification_result(nullptr),
      m_ipod_software_version{0, 0, 0},
      m_lingo_versions(),
      m_lingo_options(),
      m_resource_a_status(-1),
      m_max_outgoing_payload(0),
      m_sample_rate(0),
      m_supported_event_notifications(0),
      m_one_byte_notifications(0),
      m_notifications_off(0),
      m_challenge_mutex_status(-1),
      m_challenge_tid(-1),
      m_identifying(0),
      m_idps(0),
      m_play_status(),
      m_audio_start_count(0),
      m_usb_vendor_id(0),
      m_usb_product_id(0),
      m_full_authentication_required(0),
      m_media_engine_disabled(0),
      m_default_sample_rate_device(0),
      m_transport_protocol(0),
      m_command_timeout(0),
      m_command_retry_count(kIAP1EngineDefaultRetryCount),
      m_auth_mutex_status(-1),
      m_auth_flags(0),
      m_change_mutex_status(-1),
      m_change_armed(0),
      m_change_consumed(0),
      m_change_mark(),
      m_play_status_mutex_status(-1),
      m_play_status_stored(0),
      m_play_status_handoff_status(-1),
      m_play_status_handed(0),
      m_resource_b_status(-1),
      m_location_data_on(0),
      m_location_type1(0),
      m_location_mask(0),
      m_location_power(0),
      m_location_missing(0),
      m_location_client(nullptr),
      m_bluetooth_client(nullptr) {
  DaxIAPPlayStatusInit(&m_play_status);
  // The cache's locks live as long as the engine: the device's threads may
  // read the cache between a Delete and the next Create.
  CreateMutex(&m_play_status_mutex, &m_play_status_mutex_status);
  CreateMutex(&m_play_status_handoff_mutex, &m_play_status_handoff_status);
}

DaxIAP1::~DaxIAP1() {
  // Ends the threads before any lock goes. The destroy calls below that repeat Delete's work find
  // a status of -1 and do nothing; the change detector and the two play-status locks are destroyed
  // only here.
  Delete();
  DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this));
  DestroyMutex(&m_resource_b, &m_resource_b_status);
  DestroyMutex(&m_challenge_mutex, &m_challenge_mutex_status);
  DestroyMutex(&m_change_mutex, &m_change_mutex_status);
  DestroyMutex(&m_play_status_handoff_mutex, &m_play_status_handoff_status);
  DestroyMutex(&m_play_status_mutex, &m_play_status_mutex_status);
  DestroyMutex(&m_resource_a, &m_resource_a_status);
  m_auth_condition.Destroy();
  DestroyMutex(&m_auth_mutex, &m_auth_mutex_status);
  // ReCreate can store a pool even after a Delete, so the reference is dropped here once more.
  TakePool(nullptr);
}

VelmoraError DaxIAP1::CreateMutex(pthread_mutex_t* mutex, int32_t* status) {
  // Initialising a live mutex again is undefined, so an existing one is refused. This is also what
  // makes a second Create without a Delete between them fail.
  if (*status == 0) return DAXERR_NOT_AVAILABLE;
  *status = pthread_mutex_init(mutex, nullptr);
  return *status == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

void DaxIAP1::DestroyMutex(pthread_mutex_t* mutex, int32_t* status) {
  // The status test makes repeated calls harmless, which Delete followed by the destructor relies
  // on.
  if (*status == 0) pthread_mutex_destroy(mutex);
  *status = -1;
}

void DaxIAP1::TakePool(IDaxPool* pool) {
  // Adding before releasing matters when the same pool is passed again: the other order could drop
  // its last reference and leave a dead pointer.
  if (pool) pool->AddRef();
  if (m_identification_pool) m_identification_pool->Release();
  m_identification_pool = pool;
}

// A missing pool and a failed lookup look the same to the caller: both give false, and the
// caller's default applies.
bool DaxIAP1::PoolValue(const char* key, uint32_t* value) {
  return m_identification_pool && m_identification_pool->GetUint32(key, 0, 0, value) == DAX_OK;
}

// Works out the two switches that depend on both device and settings. Product 0x120A forces full
// authentication whatever the parameters say. For the media engine, flags in the pool override the
// parameter entirely: a pool value of 4 has neither of the two low bits set, so the engine stays
// on even with media_engine_off. The USB product id must be known before the call; ReCreate relies
// on the one Create read.
void DaxIAP1::DeriveTraits(const DaxIAPOpenParameters& params) {
  m_full_authentication_required = m_usb_product_id == 0x120A ? 1 : (params.full_authentication ? 1 : 0);
  uint32_t flags = 0;
  if (PoolValue(DAXMETANAME_IAP_IAP1_CONFIG_FLAGS, &flags))
    m_media_engine_disabled = (flags & 0x3) ? 1 : 0;
  else
    m_media_engine_disabled = params.media_engine_off ? 1 : 0;
}

// Builds the engine in dependency order: locks, owned copies, device traits, limits and finally
// the link. An error return leaves the parts made so far in place; the delete count is already
// back at 0, so the following Delete runs in full and takes them down.
VelmoraError DaxIAP1::Create(DaxIAPOpenParameters& params, const DaxIAPComponents& components, IDaxOptions* options,
                             IDaxIAP1Owner* owner) {
  int32_t old = DaxInterlockedExchange(&m_delete_count, 0);
  DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Create() count = %d", static_cast<void*>(this), old);
  // The chain stops at the first failure, and each cause is reported as out of memory, including a
  // lock that still exists because Delete was not called.
  if (CreateMutex(&m_auth_mutex, &m_auth_mutex_status) || m_auth_condition.Create() ||
      CreateMutex(&m_challenge_mutex, &m_challenge_mutex_status)) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error creating authentication signal: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // The change detector lives until the destructor: after a Delete the
  // next Create finds it and only clears it.
  VelmoraError err = m_change_mutex_status == 0 ? DAX_OK : CreateMutex(&m_change_mutex, &m_change_mutex_status);
  if (err) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error creating change detector: %e",
           static_cast<void*>(this), err);
    return err;
  }
  // These two locks were made in the constructor, which cannot return an error, so their failure
  // is reported here.
  if (m_play_status_mutex_status != 0 || m_play_status_handoff_status != 0) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error creating play-status lock: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  ResetTrackChange();
  pthread_mutex_lock(&m_play_status_mutex);
  m_play_status.now_playing_index = -1;
  pthread_mutex_unlock(&m_play_status_mutex);
  // The engine keeps its own copy of the component set, so the caller's structure need not outlive
  // this call. Delete frees the copy.
  m_components = new (std::nothrow) DaxIAPComponents(components);
  if (!m_components) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error allocating DaxIAPComponents: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  m_owner = owner;
  m_options = options;
  TakePool(params.identification_pool);
  m_identification_result = params.strict ? params.identification_result.get() : nullptr;
  m_command_state = -1;
  DaxInterlockedExchange(&m_notifications_off, 0);
  pthread_mutex_lock(&m_auth_mutex);
  m_auth_flags = 0;
  pthread_mutex_unlock(&m_auth_mutex);
  err = CreateMutex(&m_resource_a, &m_resource_a_status);
  if (!err) err = CreateMutex(&m_resource_b, &m_resource_b_status);
  if (err) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error allocating threading resources: %e",
           static_cast<void*>(this), err);
    return err;
  }

  DaxIAPTransport* transport = m_components->transport;
  // Zero is the value for no transport or for one whose protocol is not 1; USB ids are asked for
  // only with protocol 1. This comes before DeriveTraits, which compares the product id.
  m_transport_protocol = 0;
  m_usb_vendor_id = m_usb_product_id = 0;
  if (transport) {
    transport->GetParam_Protocol(&m_transport_protocol);
    if (m_transport_protocol == 1) {
      transport->GetParam_USB_VID(&m_usb_vendor_id);
      transport->GetParam_USB_PID(&m_usb_product_id);
    }
  }
  DeriveTraits(params);
  // For these two products StartAudio assumes 44100 when no rate is known, instead of waiting for
  // the device to announce one.
  m_default_sample_rate_device = (m_usb_product_id == 0x1209 || m_usb_product_id == 0x120A) ? 1 : 0;

  // Zero stands unless the pool has an entry. The value replaces a timeout of -1 in
  // SendIAP1Command and AsyncIAP1Command, and only a nonzero setting draws the warning.
  m_command_timeout = 0;
  if (PoolValue(DAXMETANAME_IAP_COMMAND_TIMEOUT, &m_command_timeout) && m_command_timeout)
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->Create: Setting IAP_COMMAND_TIMEOUT can lead to undesired behaviour! Consider turning it off.",
           static_cast<void*>(this));
  // Used when a caller passes a negative number of tries. A configured 0 or 1 is accepted without
  // a warning.
  m_command_retry_count = kIAP1EngineDefaultRetryCount;
  if (PoolValue(DAXMETANAME_IAP_COMMAND_RETRY_COUNT, &m_command_retry_count) && m_command_retry_count > 1)
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->Create: Setting IAP_COMMAND_RETRY_COUNT can lead to undesired behaviour! Consider turning it off.",
           static_cast<void*>(this));

  // A rate of 0 means that none has been announced yet; StartAudio and OnTrackNewAudioAttributes
  // take their decisions from it, so a new session must not inherit the old rate or start count.
  pthread_mutex_lock(&m_resource_a);
  m_sample_rate = 0;
  m_supported_event_notifications = 0;
  m_max_outgoing_payload = kIAP1EngineDefaultMaxPayload;
  m_audio_start_count = 0;
  pthread_mutex_unlock(&m_resource_a);
  pthread_mutex_lock(&m_resource_b);
  m_location_client = params.location_info.get();
  m_location_missing = 0;
  m_location_buffer.resize(0);
  pthread_mutex_unlock(&m_resource_b);
  m_bluetooth_client = params.bluetooth_updates.get();

  uint32_t incoming = kIAP1EngineDefaultIncoming;
  // The payload the device may send: what identification announces
  // (GetAccessoryInfo's 0xFFF9 without a setting), never below the 128 bytes
  // the link always takes.
  uint32_t payload = kIAP1EngineAnnouncedIncoming;
  uint32_t configured = 0;
  if (PoolValue(DAXMETANAME_IAP_INCOMING_MAX_PAYLOAD_SIZE, &configured)) {
    // A setting of 100 gives a block of 139 and a payload of 128; 1000 gives 1011 and 1000; 70000
    // is capped at 65525 for the block, giving 65536, while the payload stays 70000 and is limited
    // below.
    incoming = configured < 128 ? kIAP1EngineSmallestIncoming
                                : (configured < kIAP1EngineLargestIncomingPayload ? configured
                                                                                  : kIAP1EngineLargestIncomingPayload) +
                                      kIAP1EngineIncomingOverhead;
    payload = configured < 128 ? 128 : configured;
  }
  // The largest length is payload plus 5 header bytes, capped at what 16 bits hold. The default
  // 0xFFF9 is 65529 and gives 65534; a payload of 1000 gives 1005; 70000 gives 65535. Comparing
  // before adding keeps a huge setting from wrapping around.
  DaxIAP1LinkParameters link_parameters;
  link_parameters.receive_block_size = incoming;
  link_parameters.largest_length =
      payload < kIAP1EngineLargestLength - kIAP1EngineLargestHeader ? payload + kIAP1EngineLargestHeader
                                                                    : kIAP1EngineLargestLength;
  // Comes last because it hands this object to the link for its callbacks, which use the locks,
  // limits and clients set above.
  err = m_link.Create(transport, link_parameters, this);
  if (err) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error creating iAP1 link layer: %e",
           static_cast<void*>(this), err);
    return err;
  }
  DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Create() successful", static_cast<void*>(this));
  return DAX_OK;
}

// Takes new parameters while link, transport, locks and component copy stay as they are. The pool,
// the derived traits and the two clients are replaced; the USB ids, command timeout, retry count
// and payload limits keep the values Create read. The delete count is only logged, not reset.
VelmoraError DaxIAP1::ReCreate(DaxIAPOpenParameters& params) {
  DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ReCreate() : count = %d", static_cast<void*>(this),
         DaxInterlockedRead(&m_delete_count));
  DaxInterlockedExchange(&m_notifications_off, 0);
  // The status tests let this run when the locks do not exist, as after a Delete.
  if (m_auth_mutex_status == 0) {
    pthread_mutex_lock(&m_auth_mutex);
    m_auth_flags = 0;
    pthread_mutex_unlock(&m_auth_mutex);
  }
  TakePool(params.identification_pool);
  // Must follow TakePool, because the configuration flags are looked up in the new pool.
  DeriveTraits(params);
  if (m_resource_b_status == 0) {
    pthread_mutex_lock(&m_resource_b);
    // The device's location requests stay for a client that was there
    // before; without one they start afresh.
    if (!m_location_client) {
      m_location_data_on = m_location_type1 = m_location_mask = m_location_power = 0;
      m_location_missing = 0;
      m_location_buffer.resize(0);
    }
    m_location_client = params.location_info.get();
    pthread_mutex_unlock(&m_resource_b);
  }
  m_bluetooth_client = params.bluetooth_updates.get();
  DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ReCreate() : successful", static_cast<void*>(this));
  return DAX_OK;
}

// Takes the engine down in an order that lets each thread finish before what it uses disappears:
// cancel authentication, turn notifications off, stop link and transport, wait for identification,
// then free locks and components.
VelmoraError DaxIAP1::Delete() {
  // The atomic add lets one caller do the work. A second caller returns DAX_OK at once, possibly
  // while the first is still busy, so its return does not prove that the engine is down.
  int32_t old = DaxInterlockedExchangeAdd(&m_delete_count, 1);
  DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() count = %d", static_cast<void*>(this), old);
  if (old != 0) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() redundant!", static_cast<void*>(this));
    return DAX_OK;
  }
  // The signature under way is not posted any more; a waiting
  // identification ends with 14.
  if (m_auth_mutex_status == 0) {
    // The flag is set under the lock, so a thread that checks the flags before it waits cannot
    // miss the wake-up. The flags are copied and the lock is dropped before the join, because a
    // challenge thread that wants the lock could not finish otherwise.
    pthread_mutex_lock(&m_auth_mutex);
    m_auth_flags |= kIAP1AuthCanceled;
    m_auth_condition.Broadcast();
    uint32_t flags = m_auth_flags;
    pthread_mutex_unlock(&m_auth_mutex);
    JoinChallengeThread();
    // Only needed when authentication had reached the provisional or full stage.
    if (flags & (kIAP1AuthProvisional | kIAP1AuthFull)) NotificationsOff(-1);
  }
  // The link's receive thread leaves the transport's Recv only once the
  // transport is aborted: after the notification-offs, which needed it.
  // The link is cancelled first, so that the requests still waiting end
  // with 14 (cancel), as this end is ours, and not with the 30 (device
  // gone) the receive thread would otherwise report for the aborted read,
  // to them and to the owner, whenever it got there before the link's
  // Delete.
  m_link.Cancel();
  if (m_components && m_components->transport) m_components->transport->Abort();
  // The threads end and what is still queued is released (handlers with 14).
  m_link.Delete();
  // A handler of the control thread may have started a challenge thread
  // meanwhile (it sees the cancel and posts nothing); an identification
  // still inside leaves now that its sends and waits ended.
  JoinChallengeThread();
  // Polls once a millisecond until no identification is left inside. The locks and components go
  // next, and destroying a mutex that a thread still uses is undefined.
  while (DaxInterlockedRead(&m_identifying) > 0) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  // Cleared only now, since callbacks from the link's threads read the owner until those threads
  // have ended.
  m_owner = nullptr;
  m_options = nullptr;
  TakePool(nullptr);
  DestroyMutex(&m_resource_a, &m_resource_a_status);
  m_auth_condition.Destroy();
  DestroyMutex(&m_auth_mutex, &m_auth_mutex_status);
  DestroyMutex(&m_resource_b, &m_resource_b_status);
  DestroyMutex(&m_challenge_mutex, &m_challenge_mutex_status);
  m_challenge.clear();
  m_command_state = -1;
  m_auth_flags = 0;
  delete m_components;
  m_components = nullptr;
  DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() returns", static_cast<void*>(this));
  return DAX_OK;
}

// Builds a request and gives it to the link's Send. On success *out carries one reference that the
// caller must release; on failure *out is not written and the request is released here. A timeout
// of -1 and a negative number of tries select the configured values.
VelmoraError DaxIAP1::SendIAP1Command(DaxIAP1Cmd** out, uint32_t lingo, uint32_t command, int32_t expected,
                                      uint32_t queue, int32_t timeout_ms, const uint8_t* payload, uint32_t length,
                                      int32_t max_tries, int32_t transaction_id, uint64_t log_limit) {
  if (!out) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendIAP1Command: invalid command pointer: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  DaxIAP1Cmd* cmd = new (std::nothrow) DaxIAP1Cmd();
  if (!cmd) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendIAP1Command: cmd=0x%X, error allocating iAP1 packet: %e",
           static_cast<void*>(this), command, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  cmd->AddRef();
  // Only the marker value draws a fresh number from the link; another id goes into the packet as
  // given, which lets a caller answer under the device's own transaction.
  if (transaction_id == kIAP1DrawTransactionId) transaction_id = m_link.NextTransactionId();
  VelmoraError err = cmd->Create(lingo, command, expected, transaction_id, payload, length);
  if (err) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendIAP1Command: cmd=0x%04X, error creating iAP1 packet: %e",
           static_cast<void*>(this), command, err);
  } else {
    cmd->SetSuppressionOffset(log_limit);
    // Only -1 is replaced, so an explicit 0 is passed to the link as 0 even when a timeout is
    // configured.
    uint32_t timeout = timeout_ms == -1 ? m_command_timeout : static_cast<uint32_t>(timeout_ms);
    err = m_link.Send(cmd, timeout, max_tries < 0 ? m_command_retry_count : static_cast<uint32_t>(max_tries), queue);
  }
  if (!err) {
    *out = cmd;  // the caller's reference is ours
    return DAX_OK;
  }
  // Reached when Create or Send failed; gives back the reference taken after the allocation.
  cmd->Release();
  return err;
}

// Queues a packet that expects no answer: the expected command is -1, the timeout 0 and the number
// of tries 1. The device handlers use it for replies, passing on the transaction id of the command
// they answer.
VelmoraError DaxIAP1::PostIAP1Command(uint32_t lingo, uint32_t command, int32_t transaction_id, uint32_t queue,
                                      const uint8_t* payload, uint32_t length) {
  DaxIAP1Cmd* cmd = new (std::nothrow) DaxIAP1Cmd();
  if (!cmd) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PostIAP1Command: cmd=0x%04X, error allocating iAP1 packet: %e",
           static_cast<void*>(this), command, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  cmd->AddRef();
  VelmoraError err = cmd->Create(lingo, command, -1, transaction_id, payload, length);
  if (err)
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PostIAP1Command: cmd=0x%04X, error creating iAP1 packet: %e",
           static_cast<void*>(this), command, err);
  else
    err = m_link.Post(cmd, 0, 1, queue);
  // The local reference ends here on success and failure alike, since the caller gets no pointer
  // to the packet.
  cmd->Release();
  return err;
}

// Queues a request whose answer goes to the handler instead of a waiting caller. For an artwork
// request the handler may be null: OnReceive then directs the data to the owner.
VelmoraError DaxIAP1::AsyncIAP1Command(DaxIAP1Response* handler, uint32_t lingo, uint32_t command, int32_t expected,
                                       uint32_t queue, int32_t timeout_ms, const uint8_t* payload, uint32_t length,
                                       int32_t transaction_id, int32_t max_tries) {
  DaxIAP1Cmd* cmd = new (std::nothrow) DaxIAP1Cmd(handler);
  if (!cmd) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->AsyncIAP1Command: cmd=0x%04X, error allocating iAP1 packet: %e",
           static_cast<void*>(this), command, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  cmd->AddRef();
  // Here -1 asks for a fresh number, unlike in PostIAP1Command, which passes -1 through to the
  // packet.
  if (transaction_id == -1) transaction_id = m_link.NextTransactionId();
  VelmoraError err = cmd->Create(lingo, command, expected, transaction_id, payload, length);
  if (err) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->AsyncIAP1Command: cmd=0x%04X, error creating iAP1 packet: %e",
           static_cast<void*>(this), command, err);
  } else {
    // Set before the packet is queued, because the answer may arrive at once and OnReceive applies
    // a different reference rule to asynchronous requests.
    cmd->async = 1;
    uint32_t timeout = timeout_ms == -1 ? m_command_timeout : static_cast<uint32_t>(timeout_ms);
    err = m_link.Post(cmd, timeout, max_tries < 0 ? m_command_retry_count : static_cast<uint32_t>(max_tries), queue);
  }
  cmd->Release();
  return err;
}

// Decides whether a response belongs to a request and gathers answers that come in parts. The
// checks run from lingo and transaction id through the command to the state of the request; a
// mismatch gives DAXERR_INVALID_ARG and changes nothing. DAX_OK accepts the answer,
// kIAP1EngineHandOver sends the request's data on to the owner, and other results come from the
// append step.
VelmoraError DaxIAP1::OnReceive(DaxIAP1Cmd* request, DaxIAP1Cmd* response) {
  if (!request || !response) return DAXERR_INVALID_ARG;
  if (response->lingo != request->lingo) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR,
           "OnReceive() Response lingo does not match request lingo (%d != %d): %e", response->lingo, request->lingo,
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // A response id of -1 carries no transaction number and is accepted for a request with any id.
  if (response->transaction_id != request->transaction_id && response->transaction_id != -1) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR,
           "OnReceive() Response transaction ID does not match request (%d != %d): %e", response->transaction_id,
           request->transaction_id, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  uint32_t status = 0;
  uint32_t acked = 0;
  bool is_ack = response->IsAcknowledgement(&status, &acked);
  // Either the expected answer or an acknowledgement naming this request will do. A request 0x0010
  // that expects 0x0011 takes 0x0011, or an acknowledgement of 0x0010.
  if (static_cast<int32_t>(response->command) != request->command_acknowledge && !(is_ack && acked == request->command)) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR,
           "OnReceive() Response command ID does not match requested command (%d != %d): %e", response->command,
           request->command_acknowledge, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // AddRef returns the raised count, so one less is the count before this probe. A synchronous
  // request needs more than the link's two references: with 3 its caller still waits, with 2
  // nobody is left to read the answer. An asynchronous one has no such caller and needs just one.
  int32_t references = request->AddRef() - 1;
  request->Release();
  if (!(references > kIAP1EngineLinkReferences || (request->async && references > 0))) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "OnReceive() Invalid packet refcount %d (async=%d): %e",
           references, request->async, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // A request takes one response; a second answer to the same request is refused.
  if (request->response) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "OnReceive() Invalid response (%d): %e", request->response,
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // Gets here when the device acknowledges a packet that was sent with no expected answer.
  if (request->command_acknowledge == -1) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "OnReceive() Invalid packet acknowledge (-1): %e",
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // Answers are gathered in parts only in the extended lingo; elsewhere the response is complete
  // as it stands.
  if (request->lingo != kIAP1LingoExtended) return DAX_OK;

  // Without a handler there is no one to call for an asynchronous artwork request, so its data
  // goes to the owner.
  bool handed_over = IAP1EngineIsArtwork(request->command) && request->async && !request->ResponseHandler();
  if (handed_over && is_ack && status != 0) {
    // A refused artwork request without handler still reaches the owner,
    // with no data.
    request->payload.resize(0);
    return kIAP1EngineHandOver;
  }
  VelmoraError result = DAX_OK;
  DaxArray<uint8_t>& part = response->payload;
  switch (request->command) {
    case 0x0010:
      // An acknowledgement in place of data is accepted without being appended; the other cases do
      // the same.
      if (response->command != 0x0011) return DAX_OK;
      result = request->AppendTrackArtworkData(part);
      break;
    case 0x001A:
      if (response->command != 0x001B) return DAX_OK;
      result = request->AppendCategorizedDBRecord(part);
      break;
    case 0x003E:
    case 0x0040:
    case 0x0042: {
      // In this group the answer is numbered one above the request: 0x003E is answered by 0x003F,
      // 0x0040 by 0x0041.
      uint32_t answer = request->command + 1;
      if (response->command != answer) return DAX_OK;
      // A chapter-time entry that comes with its head only is completed as
      // "next chapter, start 0", so that it decodes like the others.
      uint32_t head = request->command == 0x003E ? 9 : 5;
      // The last head byte, index 8 for 0x003E and 4 for the others, holds the entry type. The six
      // bytes added turn a head of 9 into 15 bytes and a head of 5 into 11.
      if (part.length() == head && part[head - 1] == 9) {
        static const uint8_t kIAP1EngineEmptyChapter[] = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
        VelmoraError err = part.append(kIAP1EngineEmptyChapter, sizeof kIAP1EngineEmptyChapter);
        if (err) return err;
      }
      result = request->command == 0x003E ? request->AppendUIDTrackInfo(part) : request->AppendTrackInfo(part);
      break;
    }
    case 0x004E:
      if (response->command != 0x004F) return DAX_OK;
      result = request->AppendArtworkData(part, m_usb_product_id == 0x1266 || m_usb_product_id == 0x1267);
      break;
    default:
      return DAX_OK;
  }
  // A nonzero append result goes back to the link before the swap, so what has been gathered so
  // far stays in the request.
  if (result) return result;
  if (handed_over) return kIAP1EngineHandOver;
  // Moves the data gathered in the request into the response, where answers that are not gathered
  // have theirs as well. The handover above skips this because the owner is served from the
  // request's payload.
  request->payload.swap(response->payload);
  return DAX_OK;
}

// Routes a command by lingo and then by code, and returns the handler's result. Codes without a
// handler give DAX_OK, so unknown commands are ignored rather than treated as errors.
VelmoraError DaxIAP1::OnDeviceCommand(DaxIAP1Cmd* command) {
  if (!command) return DAXERR_INVALID_ARG;
  uint32_t c = command->command;
  switch (command->lingo) {
    case kIAP1LingoGeneral:
      switch (c) {
        case 0x14: return OnGetAccessoryAuthenticationInfo(command);
        case 0x17: return OnGetAccessoryAuthenticationSignature(command);
        case 0x19: return OnAckAccessoryAuthenticationStatus(command);
        case 0x27: return OnGetAccessoryInfo(command);
        case 0x3F: return OnOpenDataSessionForProtocol(command);
        case 0x40: return OnCloseDataSession(command);
        case 0x43: return OniPodDataTransfer(command);
        case 0x46: return OnSetAccessoryStatusNotification(command);
        case 0x4A: return OniPodNotification(command);
        default: return DAX_OK;
      }
    case 0x03:
      return c == 0x09 ? OnRemoteEventNotification(command) : DAX_OK;
    case kIAP1LingoExtended:
      if (c == 0x0027) return OnPlayStatusChangeNotification(command);
      // These are the engine's own artwork requests, handed over by OnReceive with the picture
      // data in their payload.
      if (IAP1EngineIsArtwork(c)) {
        // One local copy serves both the null test and the call, so that a Delete clearing the
        // field between them cannot turn the call into one on null.
        IDaxIAP1Owner* owner = m_owner;
        if (!owner) return DAX_OK;
        // An empty payload, as after a refused request, is passed as a null pointer, while the
        // transaction id still tells the owner which request ended.
        return owner->OnNowPlayingCoverArt(command->payload.length() ? &command->payload : nullptr,
                                           command->transaction_id);
      }
      return DAX_OK;
    case kIAP1EngineLingoDigitalAudio:
      if (c == 0x02) return OnGetAccessorySampleRateCaps(command);
      if (c == 0x04) return OnTrackNewAudioAttributes(command);
      return DAX_OK;
    case kIAP1EngineLingoLocation:
      switch (c) {
        case 0x01:
          if (command->payload.length() != 1) {
            DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnGetAccessoryCaps: Invalid payload size: %e",
                   static_cast<void*>(this), DAXERR_INVALID_ARG);
            return DAXERR_INVALID_ARG;
          }
          return OnGetAccessoryCaps(command);
        case 0x03: return OnGetAccessoryControl(command);
        case 0x05: return OnSetAccessoryControl(command);
        case 0x06:
          DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->OnGetAccessoryData()", static_cast<void*>(this));
          return DAX_OK;
        case 0x08: return OnSetAccessoryData(command);
        default: return DAX_OK;
      }
    default:
      return DAX_OK;
  }
}

VelmoraError DaxIAP1::OnDeviceError(VelmoraError error) {
  DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceError(%e)", static_cast<void*>(this), error);
  // Wakes a waiting authentication before the owner hears of the error, so that the wait does not
  // outlast the device.
  InterruptAuthentication();
  IDaxIAP1Owner* owner = m_owner;
  if (owner) owner->OnDeviceError(error);
  return DAX_OK;
}

VelmoraError DaxIAP1::InterruptAuthentication() {
  DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_INFO, "[0x%p]->InterruptAuthentication()", static_cast<void*>(this));
  // Without the mutex there is no usable condition to signal, so the call succeeds without doing
  // anything.
  if (m_auth_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_auth_mutex);
  // The flag is stored under the lock before the signal: a thread that tests the flags first and
  // then waits sees one or the other.
  m_auth_flags |= kIAP1AuthInterrupted;
  m_auth_condition.Signal();
  pthread_mutex_unlock(&m_auth_mutex);
  return DAX_OK;
}

uint32_t DaxIAP1::AuthFlags() {
  // Before Create and after Delete the mutex does not exist, so the field is read directly. The
  // result is a snapshot that may be out of date once the lock is released.
  if (m_auth_mutex_status != 0) return m_auth_flags;
  pthread_mutex_lock(&m_auth_mutex);
  uint32_t flags = m_auth_flags;
  pthread_mutex_unlock(&m_auth_mutex);
  return flags;
}

// Returns 0 until a rate has been announced or assumed. The lock is skipped while it does not
// exist, as in AuthFlags.
uint32_t DaxIAP1::SampleRate() {
  if (m_resource_a_status != 0) return m_sample_rate;
  pthread_mutex_lock(&m_resource_a);
  uint32_t rate = m_sample_rate;
  pthread_mutex_unlock(&m_resource_a);
  return rate;
}

VelmoraError DaxIAP1::GetiPodSoftwareVersionString(DaxString* text) {
  if (!text) return DAXERR_INVALID_ARG;
  // The three stored numbers 4, 2 and 1 give "4.2.1".
  return text->format("%u.%u.%u", m_ipod_software_version[0], m_ipod_software_version[1], m_ipod_software_version[2]);
}

uint16_t DaxIAP1::GetLingoVersion(uint32_t lingo) const {
  // Only the low byte counts, so 0x0103 reads entry 3. An id of 16 or more gives 0 instead of
  // reading past the table; GetLingoOptions works the same way.
  uint8_t id = static_cast<uint8_t>(lingo);
  return id < 16 ? m_lingo_versions[id] : 0;
}

uint64_t DaxIAP1::GetLingoOptions(uint32_t lingo) const {
  uint8_t id = static_cast<uint8_t>(lingo);
  return id < 16 ? m_lingo_options[id] : 0;
}

VelmoraError DaxIAP1::WritePcmFormat(uint32_t rate) {
  // Both the component copy, absent after Delete, and its reader may be null; either case is
  // reported as not available.
  DaxIAPAudioReader* reader = m_components ? m_components->audio_reader : nullptr;
  if (!reader) return DAXERR_NOT_AVAILABLE;
  return reader->WritePcm16StereoFormat(rate);
}

// Counts the start and writes the PCM format if it is needed now. With no rate known, an ordinary
// device only gets counted and the format follows in OnTrackNewAudioAttributes, while a
// default-rate device is set to 44100 and written at once. With 48000 already announced, the first
// start moves the count from 0 to 1 and returns; a second start sees 1 and writes 48000 again.
VelmoraError DaxIAP1::StartAudio() {
  DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->StartAudio()", static_cast<void*>(this));
  if (m_resource_a_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_resource_a);
  if (m_sample_rate == 0) {
    if (!m_default_sample_rate_device) {
      ++m_audio_start_count;
      pthread_mutex_unlock(&m_resource_a);
      return DAX_OK;
    }
    m_sample_rate = kIAP1EngineDefaultRate;
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->StartAudio: audio lingo 1.01 device -> assign default (44100) sample rate", static_cast<void*>(this));
    ++m_audio_start_count;
  } else if (m_audio_start_count++ <= 0) {
    // The format went out with the rate's announcement already.
    pthread_mutex_unlock(&m_resource_a);
    return DAX_OK;
  }
  // The rate is copied so that the lock is not held while the reader writes the format.
  uint32_t rate = m_sample_rate;
  pthread_mutex_unlock(&m_resource_a);
  VelmoraError err = WritePcmFormat(rate);
  if (err)
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartAudio: AudioWriteSampleRate(%u) returned %e",
           static_cast<void*>(this), rate, err);
  return err;
}

// Answers with the sample rates from the identification pool, four bytes each, under the device's
// transaction id.
VelmoraError DaxIAP1::OnGetAccessorySampleRateCaps(DaxIAP1Cmd* command) {
  DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->OnGetAccessorySampleRateCaps()", static_cast<void*>(this));
  DaxArray<uint32_t> rates;
  get_array_from_pool(s_iap1_engine_log, m_identification_pool, DAXMETANAME_IAP_SAMPLE_RATES, &rates);
  DaxArray<uint8_t> body(1);
  VelmoraError err = body.resize(rates.length() * 4);
  // If the buffer cannot be sized, the loop is skipped and the reply goes out with an empty body.
  if (err) rates.clear();
  for (uint32_t i = 0; !err && i < rates.length(); ++i) {
    uint8_t* p = body.data() + 4 * i;
    // Most significant byte first: 44100 is 0x0000AC44 and is stored as 00 00 AC 44.
    p[0] = static_cast<uint8_t>(rates[i] >> 24);
    p[1] = static_cast<uint8_t>(rates[i] >> 16);
    p[2] = static_cast<uint8_t>(rates[i] >> 8);
    p[3] = static_cast<uint8_t>(rates[i]);
  }
  err = PostIAP1Command(kIAP1EngineLingoDigitalAudio, 0x03, command->transaction_id, 2, body.data(),
                        err ? 0 : body.length());
  if (err)
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnGetAccessorySampleRateCaps: error sending RetAccessorySampleRateCaps command: %e",
           static_cast<void*>(this), err);
  return err;
}

// Takes the rate the device announces for a track, writes the format if the rate is new and then
// acknowledges. An error on the way returns early, so the acknowledgement is sent only after the
// rate has been accepted and applied.
VelmoraError DaxIAP1::OnTrackNewAudioAttributes(DaxIAP1Cmd* command) {
  DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->OnTrackNewAudioAttributes()", static_cast<void*>(this));
  if (m_media_engine_disabled) return DAXERR_NOT_AVAILABLE;
  if (command->payload.length() < 4) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnTrackNewAudioAttributes: invalid payload size: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // The first four bytes hold the rate, most significant first: 00 00 BB 80 is 48000. Further
  // bytes are not read here.
  uint32_t rate = IAP1ReadBE32(command->payload.data());
  if (rate != 48000 && rate != 44100 && rate != 32000) {
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnTrackNewAudioAttributes: invalid sampling rate %u: %e",
           static_cast<void*>(this), rate, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (m_resource_a_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_resource_a);
  // Comparison and store share one lock, so another thread cannot change the rate between them. A
  // repeated rate is acknowledged without writing the format again.
  bool changed = m_sample_rate != rate;
  m_sample_rate = rate;
  pthread_mutex_unlock(&m_resource_a);
  if (changed) {
    VelmoraError err = WritePcmFormat(rate);
    if (err) {
      DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnTrackNewAudioAttributes: AudioWriteSampleRate(%u) returned %e", static_cast<void*>(this), rate,
             err);
      return err;
    }
  }
  // The second byte names the command being acknowledged, 0x04, which is the code that led here.
  static const uint8_t kIAP1EngineAckAttributes[] = {0x00, 0x04};
  VelmoraError err = PostIAP1Command(kIAP1EngineLingoDigitalAudio, 0x00, command->transaction_id, 2,
                                     kIAP1EngineAckAttributes, sizeof kIAP1EngineAckAttributes);
  if (err)
    DAXLOG(s_iap1_engine_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnTrackNewAudioAttributes: error sending AccessoryAck command: %e", static_cast<void*>(this), err);
  return err;
}
