/*
 * Runs one connected device over iAP2: Create builds the locks, pools and helpers, starts the
 * engine with this object as its listener and blocks until identification is over. The engine's
 * calls store what the device reports under the state mutex and wake event sinks, while getters
 * copy the values out and forwarders pass requests to the engine or the HID and native EAP
 * helpers. Now-playing updates are shared by the player and the sinks, so attaching and detaching
 * decide when they start or stop. Delete undoes Create, ending the engine before the locks go.
 */
#include "DaxIAP2Device.h"

#include <string.h>

#include <new>

#include "DaxAtomic.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxPoolUtils.h"
#include "transport/DaxIAPTransport.h"

namespace {

const DaxLogEx::Description kIap2DeviceLogDescription = {"Velmora/iAP/iAP2/device", "DaxIAP2Device", 0};
const DaxLogEx::Logger s_iap2_device_log(kIap2DeviceLogDescription);

// The two event codes the sinks receive here: an update carries no values, an error carries its
// code in the first word.
constexpr uint32_t kIap2DeviceUpdateEvent = 21;
constexpr uint32_t kIap2DeviceErrorEvent = 15;
constexpr uint16_t kIap2DeviceStartNowPlaying = 0x5000;
// A mask for one bit of the configuration flags, not a number to compare with: flags of 0x30 have
// it set, flags of 0x20 do not.
constexpr uint32_t kIap2DeviceQueueGatedByBrowsing = 0x10;

}  // namespace

// A mutex status of -1 means that the mutex does not exist yet. Methods test for status 0 before
// they lock, so they can be called before Create and after Delete and just return early.
DaxIAP2Device::DaxIAP2Device()
    : m_delete_count(0),
      m_created(false),
      m_usb_vid(0),
      m_usb_pid(0),
      m_pool(nullptr),
      m_nowplaying_allowed(false),
      m_browsing_gates_queue(false),
      m_eap_sink(nullptr),
      m_error_sink(nullptr),
      m_neap(nullptr),
      m_hid(nullptr),
      m_events_mutex_status(-1),
      m_targets(1),
      m_player(false),
      m_npp_count(0),
      m_state_mutex_status(-1),
      m_time{false, 0, 0, 0, 0},
      m_carplay_valid(false),
      m_carplay_status(0),
      m_usb_serial_valid(false),
      m_bt_mac_valid(false),
      m_repeat(0),
      m_shuffle(1),
      m_track_pool(nullptr),
      m_npu_started(false),
      m_uid_started(false),
      m_library_mutex_status(-1),
      m_library_client(nullptr),
      m_browsing_ready(false),
      m_info_started(false),
      m_callback_running(false) {
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this));
}

DaxIAP2Device::~DaxIAP2Device() {
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this));
  // Delete comes first because it ends the engine's threads, whose listener calls use the helpers
  // freed below. If Delete has already run, this call finds its count raised and returns at once.
  Delete();
  delete m_neap;
  m_neap = nullptr;
  delete m_hid;
  m_hid = nullptr;
  if (m_pool) m_pool->Release();
  m_pool = nullptr;
  if (m_track_pool) m_track_pool->Release();
  m_track_pool = nullptr;
}

// The object frees itself, so it must have been made with new, and the caller may not touch it
// afterwards.
void DaxIAP2Device::Release() { delete this; }

VelmoraError DaxIAP2Device::CreateMutex(pthread_mutex_t* mutex, int32_t* status) {
  // A live mutex is refused rather than initialised again, which would be undefined while it is in
  // use. Create reports this refusal to its caller as out of memory, so Delete has to come before
  // another Create.
  if (*status == 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutexattr_t attributes;
  *status = pthread_mutexattr_init(&attributes);
  if (*status) return DAXERR_OUT_OF_MEMORY;
  *status = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_NORMAL);
  // The mutex is of the normal, non-recursive kind: a thread that locks it twice blocks itself.
  // That is why methods here let go of a lock before they call another method that takes it.
  if (*status == 0) *status = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  // Whatever error number pthread gave, the status goes back to -1, so that it never reads as a
  // live mutex and a later try is allowed.
  if (*status) {
    *status = -1;
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

// Can be called for a mutex that was never made, since only status 0 leads to a destroy. The -1
// left behind turns later callers away and lets CreateMutex run again.
void DaxIAP2Device::DestroyMutex(pthread_mutex_t* mutex, int32_t* status) {
  if (*status == 0) pthread_mutex_destroy(mutex);
  *status = -1;
}

// Each step returns at its first error and leaves the earlier ones in place; cleaning up is left
// to Delete or the destructor. The call blocks until the device is identified or fails, because
// CompleteIdentification waits without a time limit.
VelmoraError DaxIAP2Device::Create(const char* url, DaxIAPOpenParameters& params, const DaxIAPSinks& sinks,
                                   const DaxIAPComponents& components, IDaxOptions* options) {
  void* self = static_cast<void*>(this);
  // Rearms Delete: the next call to it will read 0 and do the real work.
  int32_t previous = DaxInterlockedExchange(&m_delete_count, 0);
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Create() count = %d", self, previous);
  // Set before anything is built, so that Delete also cleans up after a Create that failed
  // halfway.
  m_created = true;

  // A second Create without Delete finds its locks and leaves them alone.
  VelmoraError err = CreateMutex(&m_events_mutex, &m_events_mutex_status);
  if (err) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error creating mutex: %e", self, err);
    return DAXERR_OUT_OF_MEMORY;
  }
  if ((err = CreateMutex(&m_state_mutex, &m_state_mutex_status))) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error creating state mutex: %e", self, err);
    return DAXERR_OUT_OF_MEMORY;
  }
  if ((err = m_signal.Create())) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error creating signal: %e", self, err);
    return err;
  }
  if ((err = CreateMutex(&m_library_mutex, &m_library_mutex_status))) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error creating medialibrary mutex: %e", self,
           err);
    return err;
  }
  if ((err = m_library_cond.Create())) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error creating medialibrary condition: %e",
           self, err);
    return err;
  }

  if (!url || !url[0]) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Provided URL is empty: %e", self,
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if ((err = m_url.assign(url))) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error storing the URL: %e", self, err);
    return err;
  }

  // Delete has normally released this pool already; the release here covers a pool that is still
  // held, so the pointer is never overwritten with its reference lost.
  if (m_track_pool) m_track_pool->Release();
  m_track_pool = nullptr;
  if ((err = DaxCreatePool(&m_track_pool))) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error creating track metapool: %e", self, err);
    return err;
  }

  uint32_t protocol = 0;
  // The USB values are asked for only when the transport reports protocol 1. With no transport, a
  // failed query or another protocol they stay as they were.
  if (components.transport && components.transport->GetParam_Protocol(&protocol) == DAX_OK && protocol == 1) {
    // Only for the listing: a failing query leaves its value empty.
    components.transport->GetParam_USB_VID(&m_usb_vid);
    components.transport->GetParam_USB_PID(&m_usb_pid);
    components.transport->GetParam_USB_Manufacturer(&m_usb_manufacturer);
    components.transport->GetParam_USB_Product(&m_usb_product);
    components.transport->GetParam_USB_SerialNumber(&m_usb_serial);
  }

  // The helper outlives Delete, which only shuts it down, and is freed by the destructor. A later
  // Create therefore finds it and sets it up again instead of allocating a second one.
  if (!m_hid) m_hid = new (std::nothrow) DaxIAP2HID;
  if (!m_hid) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error allocating HID helper class: %e", self,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  if ((err = m_hid->Create(components.transport, !params.IsMediaEngineEnabledIAP2()))) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error creating HID helper class: %e", self, err);
    return err;
  }

  if (m_pool) m_pool->Release();
  m_pool = params.identification_pool;
  if (m_pool) {
    // The device keeps a reference of its own, because the pool is used long after params, for
    // every HID start and report. Delete does not give it back; the destructor or the next Create
    // does.
    m_pool->AddRef();
    // Now-playing updates may be requested only if message 0x5000 is among the messages listed in
    // the identification pool. AttachEvents, DetachEvents and the player calls all test this flag.
    m_nowplaying_allowed = find_entry(m_pool, DAXMETANAME_IAP_SEND_MSGS, kIap2DeviceStartNowPlaying);
  }

  if (!m_neap) m_neap = new (std::nothrow) DaxIAP2NEAP;
  if (!m_neap) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error allocation native EAP session helper: %e",
           self, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  if ((err = m_neap->Create(components.transport, m_pool, this))) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error creating native EAP session helper: %e",
           self, err);
    return err;
  }

  uint32_t flags = 0;
  if (m_pool) {
    VelmoraError read = m_pool->GetUint32(DAXMETANAME_IAP_IAP2_CONFIG_FLAGS, 0, 0, &flags);
    // A missing entry is the ordinary case and is not logged. After any failure the flags count as
    // 0, so the queue is not gated by browsing.
    if (read && read != DAXERR_NOT_FOUND)
      DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->IDaxPool::GetUint32(%s, 0, %d) returned %e", self,
             DAXMETANAME_IAP_IAP2_CONFIG_FLAGS, 0, read);
    if (read) flags = 0;
  }
  // The sinks must be in place before the engine is created, since its listener calls can come
  // from its own threads as soon as it runs.
  m_eap_sink = sinks.eap;
  m_error_sink = sinks.error;
  m_browsing_gates_queue = (flags & kIap2DeviceQueueGatedByBrowsing) != 0;

  DaxIAP2TransportRecord record = {components.transport, components.audio_reader, components.auth};
  // The engine gets this object as its listener, so everything its calls touch, such as locks,
  // signal and helpers, has to exist by now. Moving this step up would let a call arrive too
  // early.
  if ((err = m_engine.Create(&params, record, options, this))) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error creating iAP2: %e", self, err);
    return err;
  }
  err = CompleteIdentification();
  if (!err) DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Create() successful", self);
  return err;
}

// Waits for the engine's stages one after the other, and the first failure ends the sequence. The
// power source update goes out only after authentication, and the last wait is on the device's own
// signal rather than on the engine.
VelmoraError DaxIAP2Device::CompleteIdentification() {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->CompleteIdentification()", self);
  VelmoraError err = m_engine.WaitIdentification();
  if (!err) err = m_engine.WaitAuthentication();
  if (!err) err = m_engine.InitialPowerSourceUpdate();
  if (!err) err = m_engine.WaitDeviceName();
  if (err) return err;
  if (!m_engine.IsDeviceUUIDExpected()) {
    // The local library's identifier stands in for the UUID: the device
    // announces its libraries before any client attaches.
    pthread_mutex_lock(&m_library_mutex);
    m_libraries.clear();
    err = m_engine.StartMediaLibraryInformation();
    // The flag is set only after the engine accepted the start. The list is emptied before the
    // request, under the same lock, so entries from an earlier run cannot mix with the new ones.
    if (!err) m_info_started = true;
    pthread_mutex_unlock(&m_library_mutex);
    if (err) return err;
  }
  // Missing HID support does not stop the device from being used, so the failure is logged and
  // identification goes on.
  VelmoraError hid = m_hid ? m_hid->SetupHID(m_pool) : DAXERR_NOT_AVAILABLE;
  if (hid)
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->CompleteIdentification: SetupHID failed <%e> - No HID events will be sent to the iAP device!", self,
           hid);
  uint32_t word = 0;
  // There is no time limit: the wait ends when kReady or kDeviceError is raised. OnDeviceUUID
  // raises the first and OnDeviceError the second, which keeps Create from hanging on a device
  // that fails.
  if (m_signal.wait(kReady | kDeviceError, DaxSignal::kInfinite, &word) != DAX_OK) return DAXERR_INVALID_REQUEST;
  // If both bits are set, the error wins.
  return (word & kDeviceError) ? DaxIAP2::kIdentificationGivenUp : DAX_OK;
}

// May be called several times; only the first call after a Create does the work. The order inside
// matters: library callbacks first, then the engine's threads, then the stored values, the sinks
// and finally the locks.
VelmoraError DaxIAP2Device::Delete() {
  void* self = static_cast<void*>(this);
  // The exchange hands 0 to exactly one caller, even if two threads arrive together. For example,
  // an explicit Delete reads 0 and works, and the destructor's call then reads 1 and returns.
  int32_t previous = DaxInterlockedExchangeAdd(&m_delete_count, 1);
  if (previous != 0 || !m_created) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() redundant", self);
    return DAX_OK;
  }
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() count = %d", self, previous);
  m_created = false;
  if (m_library_mutex_status == 0) {
    // The client may be dropped only when no callback into it is running, so Delete waits for the
    // flag to clear. Wait gives up the mutex meanwhile, which lets the callback's thread take it,
    // and the loop tests the flag again after each wake.
    pthread_mutex_lock(&m_library_mutex);
    while (m_callback_running && m_library_cond.status() == 0) m_library_cond.Wait(&m_library_mutex);
    m_info_started = false;
    m_browsing_ready = false;
    m_library_client = nullptr;
    m_library_flags = 0;
    // Both inputs were cleared just above, so this stores 0. Release order means that a thread
    // which reads this 0 with acquire order also sees the clears made before it.
    __atomic_store_n(&m_listing_ready, (m_library_client && (m_library_flags & 2)) ? 1u : 0u, __ATOMIC_RELEASE);
    m_libraries.clear();
    pthread_mutex_unlock(&m_library_mutex);
  }
  // The engine's threads end here: no listener call comes after this.
  m_engine.Delete();
  if (m_neap) m_neap->Delete();
  if (m_hid) m_hid->Delete();
  m_signal.Destroy();
  if (m_state_mutex_status == 0) {
    // The device's values are cleared under the lock the getters use, so a getter sees either the
    // old values or the cleared ones, not a mixture.
    pthread_mutex_lock(&m_state_mutex);
    m_name.assign(nullptr);
    m_language.assign(nullptr);
    m_uuid.assign(nullptr);
    m_time = TimeUpdate{false, 0, 0, 0, 0};
    m_carplay_valid = false;
    m_usb_serial_valid = false;
    m_bt_mac_valid = false;
    m_device_usb_serial.assign(nullptr);
    m_device_bt_mac.assign(nullptr);
    m_shuffle = 0;
    m_repeat = 0;
    m_npu_started = false;
    m_uid_started = false;
    EmptyQueueLocked();
    m_queue_list_available = false;
    m_np_app_name.assign(nullptr);
    m_np_bundle_id.assign(nullptr);
    m_held_scan_key = 0;
    if (m_track_pool) m_track_pool->Release();
    m_track_pool = nullptr;
    pthread_mutex_unlock(&m_state_mutex);
  }
  m_usb_manufacturer.assign(nullptr);
  m_usb_product.assign(nullptr);
  m_usb_serial.assign(nullptr);
  m_usb_vid = m_usb_pid = 0;
  m_url.assign(nullptr);
  if (m_events_mutex_status == 0) {
    // Clearing both sinks under the events mutex keeps them from changing while OnDeviceError is
    // in the middle of its calls.
    pthread_mutex_lock(&m_events_mutex);
    m_player = false;
    m_eap_sink = nullptr;
    m_error_sink = nullptr;
    // The last event goes to each target whatever its kind, unlike OnDeviceError, which names
    // three kinds. The sinks learn that the connection is gone before the list is emptied, and
    // later events no longer reach them.
    DaxEvent event = {kIap2DeviceErrorEvent, {static_cast<uint32_t>(DAXERR_NOT_CONNECTED), 0, 0, 0, 0, 0, 0, 0}};
    for (uint32_t i = 0; i < m_targets.length(); ++i) m_targets[i].sink->OnEvent(nullptr, event);
    m_targets.clear();
    m_npp_count = 0;
    pthread_mutex_unlock(&m_events_mutex);
  }
  // The locks go last, since the steps above need them. No other thread may still be inside a
  // method that uses them when this point is reached.
  m_library_cond.Destroy();
  DestroyMutex(&m_library_mutex, &m_library_mutex_status);
  DestroyMutex(&m_state_mutex, &m_state_mutex_status);
  DestroyMutex(&m_events_mutex, &m_events_mutex_status);
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() returns", self);
  return DAX_OK;
}

// ---- event targets ----

void DaxIAP2Device::SignalLocked(int32_t kind, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t filter) {
  // Runs with the events mutex held by the caller. The mutex is not recursive, so a sink must not
  // call back on the same thread into a method that takes it, such as AttachEvents or
  // DetachEvents. The three values fill the first words of the event and the other five stay 0.
  DaxEvent event = {code, {p1, p2, p3, 0, 0, 0, 0, 0}};
  // The count is read again after every call: a sink may have been the last.
  for (uint32_t i = 0; i < m_targets.length(); ++i) {
    const EventTarget& target = m_targets[i];
    if (target.kind != kind) continue;
    // A filter of 0 reaches every target of the kind, while 7 reaches only those registered with
    // id 7. A target registered with id 0 therefore cannot be addressed alone.
    if (filter && static_cast<uint32_t>(target.id) != filter) continue;
    target.sink->OnEvent(nullptr, event);
  }
}

// Locks the targets and signals one kind of them. Without a live events mutex there is nobody to
// tell, which counts as success. Callers must not hold the events mutex already.
VelmoraError DaxIAP2Device::SignalUpdate(int32_t kind, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3,
                                         uint32_t filter) {
  if (m_events_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_events_mutex);
  SignalLocked(kind, code, p1, p2, p3, filter);
  pthread_mutex_unlock(&m_events_mutex);
  return DAX_OK;
}

// Removes the first entry with this sink and returns its kind, or -1 if there is none. A sink
// attached twice has to be detached twice. The caller holds the events mutex.
int32_t DaxIAP2Device::RemoveTargetLocked(IDaxEventSink* sink, int32_t* id) {
  for (uint32_t i = 0; i < m_targets.length(); ++i) {
    if (m_targets[i].sink != sink) continue;
    // Kind and id are copied out before the removal, because the slot may then hold the next entry
    // or none.
    int32_t kind = m_targets[i].kind;
    if (id) *id = m_targets[i].id;
    m_targets.remove(i, 1);
    // The count must follow the list exactly: DecideNowPlaying relies on it reaching 0 when the
    // last now-playing target leaves.
    if (kind == kNowPlayingTarget && m_npp_count) --m_npp_count;
    return kind;
  }
  return -1;
}

uint32_t DaxIAP2Device::NowPlayingTargetCount() {
  if (m_events_mutex_status != 0) return 0;
  pthread_mutex_lock(&m_events_mutex);
  uint32_t count = m_npp_count;
  pthread_mutex_unlock(&m_events_mutex);
  return count;
}

// The URL decides the kind of target: no pid makes a device target, pid=0 a now-playing target,
// pid=1 a query target and any other pid the remaining kind. Only a now-playing target also causes
// updates to be requested from the device.
VelmoraError DaxIAP2Device::AttachEvents(const char* url, uint32_t id, IDaxEventSink* target) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->AttachEvents(%s, 0x%p)", self, url ? url : "",
         static_cast<void*>(target));
  DaxString parsed;
  if (parsed.assign(url ? url : "")) return DAXERR_OUT_OF_MEMORY;
  DaxString value;
  // This kind of reader needs no events, so the call succeeds without registering anything.
  if (parsed.get_url_parameter("mmlocalereader", &value) == DAX_OK && strcmp(value.c_str(), "1") == 0) return DAX_OK;
  int32_t kind = kDeviceTarget;
  if (parsed.get_url_parameter("pid", &value) == DAX_OK)
    kind = strcmp(value.c_str(), "0") == 0 ? kNowPlayingTarget
           : strcmp(value.c_str(), "1") == 0 ? kQueryTarget
                                             : kOtherTarget;
  if (m_events_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_events_mutex);
  if (!target) {
    pthread_mutex_unlock(&m_events_mutex);
    return DAX_OK;
  }
  EventTarget entry = {kind, static_cast<int32_t>(id), target};
  VelmoraError err = m_targets.append(entry);
  if (err) {
    pthread_mutex_unlock(&m_events_mutex);
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->AttachEvents() Error appending event queue: %e", self,
           err);
    return DAXERR_OUT_OF_MEMORY;
  }
  if (kind != kNowPlayingTarget) {
    pthread_mutex_unlock(&m_events_mutex);
    return DAX_OK;
  }
  // Counted under the same lock as the append, so nobody sees the new target without its count.
  ++m_npp_count;
  // The lock has to be released here, because HandleNowPlayingUpdates takes the same mutex to read
  // the count.
  pthread_mutex_unlock(&m_events_mutex);
  if (!m_nowplaying_allowed) {
    // The registration stays: the target still hears the device's events.
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->AttachEvents: Not allowed to call StartNowPlayingUpdates! -> %e", self, DAXERR_NOT_FOUND);
    return DAXERR_NOT_FOUND;
  }
  err = HandleNowPlayingUpdates(true);
  if (err) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->AttachEvents: HandleNowPlayingUpdates() returned %e",
           self, err);
    // The updates could not be requested, so the registration is taken back and the caller need
    // not detach after this error. The removal also lowers the count raised above.
    pthread_mutex_lock(&m_events_mutex);
    RemoveTargetLocked(target);
    pthread_mutex_unlock(&m_events_mutex);
  }
  return err;
}

// The target is found by its sink alone; the id argument is not used. The list changes first, so
// that HandleNowPlayingUpdates already counts without this target when it decides whether to stop.
VelmoraError DaxIAP2Device::DetachEvents(uint32_t, IDaxEventSink* target) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->DetachEvents(%p)", self, static_cast<void*>(target));
  if (m_events_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_events_mutex);
  int32_t registration = 0;
  int32_t kind = RemoveTargetLocked(target, &registration);
  pthread_mutex_unlock(&m_events_mutex);
  // A query target's watch on the media library ends with it.
  if (kind == kQueryTarget) StopWatching(static_cast<uint32_t>(registration));
  if (kind != kNowPlayingTarget) return DAX_OK;
  if (!m_nowplaying_allowed) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->AttachEvents: Not allowed to call StartNowPlayingUpdates! -> %e", self, DAXERR_NOT_FOUND);
    return DAXERR_NOT_FOUND;
  }
  VelmoraError err = HandleNowPlayingUpdates(false);
  if (err)
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->AttachEvents: HandleNowPlayingUpdates() returned %e",
           self, err);
  return err;
}

bool DaxIAP2Device::MediaCallbackWanted() {
  if (m_library_mutex_status != 0) return false;
  pthread_mutex_lock(&m_library_mutex);
  // With the gating flag from the configuration, browsing must be ready before the queue list is
  // wanted; without it, an attached library client is enough.
  bool wanted = m_browsing_gates_queue ? m_browsing_ready : m_library_client != nullptr;
  pthread_mutex_unlock(&m_library_mutex);
  return wanted;
}

// Decides from its arguments alone, without locks or engine calls, and sets at most one of the
// three actions. The input uid_started tells that the running updates were begun with the queue
// list, and mm_callback that the list is wanted now. No match means that nothing is to be done.
DaxIAP2Device::NowPlayingActions DaxIAP2Device::DecideNowPlaying(const NowPlayingInputs& in) {
  // Updates are wanted while a player or at least one now-playing target is there. With a player
  // and one target, detaching the target gives count 0 but player true, so quiet is false and the
  // updates go on.
  bool quiet = !in.player && in.npp_count == 0;
  bool wanted = in.npp_count > 0 || in.player;
  NowPlayingActions out = {false, false, false};
  // With file transfer version 1 the updates are only started and stopped, never restarted to add
  // or drop the queue list.
  if (in.file_transfer_version == 1) {
    if (in.start && !in.npu_started) out.start = wanted;
    else if (!in.start && in.npu_started) out.stop = quiet;
  } else if (!in.start && in.npu_started && !in.uid_started) {
    out.stop = quiet;
  } else if (in.start && !in.npu_started) {
    out.start = wanted;
  } else if (in.start && in.npu_started) {
    // Updates are already running, so a new listener needs no start. They are restarted only to
    // add the queue list, when it is wanted now and was not part of the running request.
    out.restart = !in.uid_started && in.mm_callback;
  } else if (!in.start && in.uid_started) {
    // The last listener's leaving ends the updates. If others remain, a restart drops the queue
    // list once it is no longer wanted: with one target left and mm_callback false, restart is
    // true.
    if (quiet) out.stop = true;
    else out.restart = !in.mm_callback;
  }
  return out;
}

// Called after each change of listeners, with no lock held. It takes the library, events and state
// locks one after another, never nested, and calls the engine only once all are free.
VelmoraError DaxIAP2Device::HandleNowPlayingUpdates(bool start) {
  uint8_t version = 0;
  // The result is not tested: if the engine writes no version, it stays 0 and is treated like any
  // version other than 1.
  m_engine.GetFileTransferSessionVersion(&version);
  bool mm_callback = MediaCallbackWanted();
  if (m_events_mutex_status != 0 || m_state_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_events_mutex);
  bool player = m_player;
  uint32_t npp_count = m_npp_count;
  pthread_mutex_unlock(&m_events_mutex);

  // Decision and flag change happen under one lock. Two threads attaching at once therefore cannot
  // both find the updates stopped and both start them.
  pthread_mutex_lock(&m_state_mutex);
  NowPlayingActions actions =
      DecideNowPlaying({version, start, m_npu_started, m_uid_started, player, npp_count, mm_callback});
  bool do_start = actions.start, do_stop = actions.stop, do_restart = actions.restart;
  if (m_closing) {
    // A close sends stops only: running updates are stopped, nothing is
    // started or restarted.
    do_stop = m_npu_started;
    do_start = do_restart = false;
  }
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_TRACE,
         "[0x%p]->HandleNowPlayingUpdates(start=%d, npu_started=%d, uid_started=%d, player=%d, npp_count=%d, "
         "mm_callback=%d, perform=[%d,%d,%d])",
         static_cast<void*>(this), start, m_npu_started, m_uid_started, player, npp_count, mm_callback, do_start,
         do_stop, do_restart);
  if (!do_start && !do_stop && !do_restart) {
    pthread_mutex_unlock(&m_state_mutex);
    return DAX_OK;
  }
  // After a stop alone both flags become false. After a start or restart the first is true and the
  // second records whether the queue list was asked for, which the next decision needs.
  m_npu_started = do_start || do_restart;
  m_uid_started = mm_callback && (do_start || do_restart);
  pthread_mutex_unlock(&m_state_mutex);
  VelmoraError err = DAX_OK;
  // A restart is a stop followed by a start, in that order. The value returned is then the start's
  // result.
  if (do_stop || do_restart) err = EngineStopNowPlayingUpdates();
  if (do_start || do_restart) return EngineStartNowPlayingUpdates(mm_callback);
  return err;
}

// Once the closing flag is set, HandleNowPlayingUpdates can only stop updates. The result is true
// only if updates were running and stopping them reported no error; with nothing running it is
// false.
bool DaxIAP2Device::BeginClose() {
  if (m_state_mutex_status != 0) return false;
  pthread_mutex_lock(&m_state_mutex);
  m_closing = true;
  const bool running = m_npu_started;
  // Released before the call below, which locks the state mutex itself.
  pthread_mutex_unlock(&m_state_mutex);
  // The now-playing updates a player started end with the connection too.
  return running && HandleNowPlayingUpdates(false) == DAX_OK;
}

VelmoraError DaxIAP2Device::PlayerAttached() {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->PlayerAttached()", self);
  if (m_events_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  // A failure to start the playback HID is only logged: now-playing information is useful without
  // the controls.
  VelmoraError hid = m_hid ? m_hid->StartPlaybackHID(m_engine, m_pool) : DAX_OK;
  if (hid)
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->PlayerAttached: StartPlaybackHID failed: %e", self, hid);
  pthread_mutex_lock(&m_events_mutex);
  // Must be set before HandleNowPlayingUpdates, which counts the player as a reason to start. It
  // stays set even if now-playing is not allowed or the start fails, until PlayerDetached or
  // Delete clears it.
  m_player = true;
  pthread_mutex_unlock(&m_events_mutex);
  if (!m_nowplaying_allowed) {
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->PlayerAttached: Not allowed to call StartNowPlayingUpdates!-> %e", self, DAXERR_NOT_FOUND);
    return DAXERR_NOT_FOUND;
  }
  VelmoraError err = HandleNowPlayingUpdates(true);
  if (err)
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->PlayerAttached: HandleNowPlayingUpdates() returned %e",
           self, err);
  return err;
}

VelmoraError DaxIAP2Device::PlayerDetached() {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->PlayerDetached()", self);
  if (m_events_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_events_mutex);
  // Cleared first, for otherwise the player would still count as a listener and the updates would
  // never be stopped on its account.
  m_player = false;
  pthread_mutex_unlock(&m_events_mutex);
  VelmoraError err;
  if (m_nowplaying_allowed) {
    err = HandleNowPlayingUpdates(false);
    if (err)
      DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_DEBUG,
             "[0x%p]->PlayerDetached: HandleNowPlayingUpdates() returned %e", self, err);
  } else {
    err = DAXERR_NOT_FOUND;
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->PlayerDetached: Not allowed to call StopNowPlayingUpdates!-> %e", self, err);
  }
  // Stopping the playback HID does not depend on the now-playing permission, just as
  // PlayerAttached starts it before testing that permission.
  if (m_hid) {
    err = m_hid->StopPlaybackHID(m_engine);
    if (err)
      DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->PlayerDetached: StopPlaybackHID failed: %e", self,
             err);
  }
  return err;
}

VelmoraError DaxIAP2Device::EngineStartNowPlayingUpdates(bool queue_list) {
  return m_engine.StartNowPlayingUpdates(queue_list);
}
VelmoraError DaxIAP2Device::EngineStopNowPlayingUpdates() { return m_engine.StopNowPlayingUpdates(); }

// ---- device information ----

VelmoraError DaxIAP2Device::StoreInformation(DaxString* field, const char* text, const char* what) {
  // Information that arrives without a live state mutex is dropped, and the engine is still told
  // that all went well.
  if (m_state_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_state_mutex);
  VelmoraError err = field->assign(text);
  pthread_mutex_unlock(&m_state_mutex);
  if (err)
    DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->%s: failed to store the value: %e",
           static_cast<void*>(this), what, err);
  // Sent after the state mutex is released, so a device target woken by it can read the values
  // through the getters, and the two locks are not nested. The event says only that something
  // changed, not what.
  SignalUpdate(kDeviceTarget, kIap2DeviceUpdateEvent, 0, 0, 0, 0);
  return DAX_OK;
}

VelmoraError DaxIAP2Device::OnDeviceName(const char* name) {
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceName(%s)", static_cast<void*>(this), name);
  return StoreInformation(&m_name, name, "OnDeviceName");
}

VelmoraError DaxIAP2Device::OnDeviceLanguage(const char* language) {
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceLanguage(%s)", static_cast<void*>(this), language);
  return StoreInformation(&m_language, language, "OnDeviceLanguage");
}

VelmoraError DaxIAP2Device::OnDeviceUUID(const char* uuid) {
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceUUID(%s)", static_cast<void*>(this), uuid);
  StoreInformation(&m_uuid, uuid, "OnDeviceUUID");
  // The UUID is stored before the signal is raised, so the thread waiting in
  // CompleteIdentification can read it as soon as it wakes.
  m_signal.broadcast_bitwise_or(kReady);
  return DAX_OK;
}

VelmoraError DaxIAP2Device::OnDeviceTimeUpdate(uint64_t seconds, int16_t zone_offset, int8_t dst_offset,
                                               DaxTime received) {
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceTimeUpdate(%llu, %d, %d, %T)",
         static_cast<void*>(this), static_cast<unsigned long long>(seconds), zone_offset, dst_offset, received);
  if (m_state_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_state_mutex);
  // All parts are replaced in one step under the lock, so GetTimeUpdate cannot pair new seconds
  // with an old zone offset.
  m_time = TimeUpdate{true, seconds, zone_offset, dst_offset, received};
  pthread_mutex_unlock(&m_state_mutex);
  SignalUpdate(kDeviceTarget, kIap2DeviceUpdateEvent, 0, 0, 0, 0);
  return DAX_OK;
}

VelmoraError DaxIAP2Device::OnWirelessCarPlayUpdate(uint8_t status) {
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnWirelessCarPlayUpdate(%d)", static_cast<void*>(this),
         status);
  if (m_state_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_state_mutex);
  m_carplay_status = status;
  // The flag tells a reported status of 0 from no report at all; GetWirelessCarPlayStatus depends
  // on the difference.
  m_carplay_valid = true;
  pthread_mutex_unlock(&m_state_mutex);
  SignalUpdate(kDeviceTarget, kIap2DeviceUpdateEvent, 0, 0, 0, 0);
  return DAX_OK;
}

// A null argument means that this identifier is not part of the report, so its earlier value
// stays. Targets are woken only if at least one identifier was stored.
VelmoraError DaxIAP2Device::OnDeviceTransportIdentifier(const char* usb_serial_number, const char* bluetooth_mac) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceTransportIdentifier()", self);
  if (m_state_mutex_status != 0) return DAX_OK;
  bool stored = false;
  pthread_mutex_lock(&m_state_mutex);
  if (usb_serial_number) {
    // The flag follows the assignment: if storing the new text fails, the identifier counts as
    // unknown rather than keeping the old one in use.
    m_usb_serial_valid = m_device_usb_serial.assign(usb_serial_number) == DAX_OK;
    if (!m_usb_serial_valid)
      DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->OnDeviceTransportIdentifier: failed to assign usb serial number: %s", self, usb_serial_number);
    stored = stored || m_usb_serial_valid;
  }
  if (bluetooth_mac) {
    m_bt_mac_valid = m_device_bt_mac.assign(bluetooth_mac) == DAX_OK;
    if (!m_bt_mac_valid)
      DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->OnDeviceTransportIdentifier: failed to assign bt mac addr: %s", self, bluetooth_mac);
    stored = stored || m_bt_mac_valid;
  }
  pthread_mutex_unlock(&m_state_mutex);
  if (stored) SignalUpdate(kDeviceTarget, kIap2DeviceUpdateEvent, 0, 0, 0, 0);
  return DAX_OK;
}

// The text is copied while the lock is held, so the caller gets its own string and a later
// OnDeviceName cannot change it during the copy. The UUID and language getters work the same way.
VelmoraError DaxIAP2Device::GetDeviceName(DaxString* out) {
  if (m_state_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_state_mutex);
  VelmoraError err = out->assign(m_name);
  pthread_mutex_unlock(&m_state_mutex);
  return err;
}

VelmoraError DaxIAP2Device::GetDeviceUUID(DaxString* out) {
  if (m_state_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_state_mutex);
  VelmoraError err = out->assign(m_uuid);
  pthread_mutex_unlock(&m_state_mutex);
  return err;
}

VelmoraError DaxIAP2Device::GetDeviceLanguage(DaxString* out) {
  if (m_state_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_state_mutex);
  VelmoraError err = out->assign(m_language);
  pthread_mutex_unlock(&m_state_mutex);
  return err;
}

// Returns a copy. Its first member is false until the device has sent a time, so callers must look
// at it before using the rest.
DaxIAP2Device::TimeUpdate DaxIAP2Device::GetTimeUpdate() {
  TimeUpdate time = {false, 0, 0, 0, 0};
  if (m_state_mutex_status != 0) return time;
  pthread_mutex_lock(&m_state_mutex);
  time = m_time;
  pthread_mutex_unlock(&m_state_mutex);
  return time;
}

VelmoraError DaxIAP2Device::GetTransportIdentifiers(DaxString* usb_serial, DaxString* bluetooth_mac) {
  if (m_state_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_state_mutex);
  // One known identifier is enough for success. If only the Bluetooth address has been reported,
  // the call returns it and does not fail over the missing serial number. With neither, both
  // outputs are left untouched.
  VelmoraError err = (m_usb_serial_valid || m_bt_mac_valid) ? DAX_OK : DAXERR_NOT_FOUND;
  if (!err) {
    err = usb_serial->assign(m_usb_serial_valid ? m_device_usb_serial.c_str() : "");
    if (!err) err = bluetooth_mac->assign(m_bt_mac_valid ? m_device_bt_mac.c_str() : "");
  }
  pthread_mutex_unlock(&m_state_mutex);
  return err;
}

VelmoraError DaxIAP2Device::GetWirelessCarPlayStatus(uint8_t* status) {
  if (m_state_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_state_mutex);
  VelmoraError err = m_carplay_valid ? DAX_OK : DAXERR_NOT_FOUND;
  // Written only on success, so on an error the caller's variable keeps its old value.
  if (!err) *status = m_carplay_status;
  pthread_mutex_unlock(&m_state_mutex);
  return err;
}

VelmoraError DaxIAP2Device::OnDeviceError(VelmoraError error) {
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceError(%e)", static_cast<void*>(this), error);
  // Raised before the events mutex is looked at, so a thread blocked in CompleteIdentification
  // wakes whether or not anyone listens for events.
  m_signal.broadcast_bitwise_or(kDeviceError);
  if (m_events_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_events_mutex);
  // Called with the events mutex held, which keeps Delete from clearing the sink in the meantime.
  // The sink must not call back into a method that takes this mutex.
  if (m_error_sink) m_error_sink->OnIAPDeviceError(error);
  SignalLocked(kDeviceTarget, kIap2DeviceErrorEvent, static_cast<uint32_t>(error), 0, 0, 0);
  SignalLocked(kNowPlayingTarget, kIap2DeviceErrorEvent, static_cast<uint32_t>(error), 0, 0, 0);
  SignalLocked(kQueryTarget, kIap2DeviceErrorEvent, static_cast<uint32_t>(error), 0, 0, 0);
  pthread_mutex_unlock(&m_events_mutex);
  return DAX_OK;
}

VelmoraError DaxIAP2Device::OnNativeEAPSessionActivity() {
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnNativeEAPSessionActivity()", static_cast<void*>(this));
  return SignalUpdate(kDeviceTarget, kIap2DeviceUpdateEvent, 0, 0, 0, 0);
}

VelmoraError DaxIAP2Device::OnEAPSessionEvent(const DaxIAP2EAPSessionEvent& event) {
  // An event without data takes the same path as one with data, with an empty array, so the sink
  // has a single entry point.
  DaxArray<uint8_t> none(1);
  return OnEAPSessionData(event, none);
}

VelmoraError DaxIAP2Device::OnEAPSessionData(const DaxIAP2EAPSessionEvent& event, const DaxArray<uint8_t>& data) {
  // Set at Create and cleared only after the engine's threads have ended.
  IDaxIAPEAPActivitySink* sink = m_eap_sink;
  if (!sink) return DaxIAP2::kIdentificationGivenUp;
  EAPSessionActivity record = {event.kind, event.session_id, event.protocol_index, 0};
  DaxArray<uint8_t> packet(1);
  // The sink receives a packet built for this call, not the engine's own array. If the copy fails,
  // the event is not delivered and the engine gets the error.
  if (packet.append(data.data(), data.length())) return DAXERR_OUT_OF_MEMORY;
  return sink->OnEAPSessionActivity(record, packet);
}

// Without a helper an identify call counts as handled, while a start of native HID is refused,
// since nothing could serve it.
VelmoraError DaxIAP2Device::OnIdentifyHID(uint32_t kind) { return m_hid ? m_hid->OnIdentifyHID(kind) : DAX_OK; }
VelmoraError DaxIAP2Device::OnStartNativeHID() {
  return m_hid ? m_hid->OnStartNativeHID() : DAXERR_NOT_AVAILABLE;
}

// ---- forwarders ----

VelmoraError DaxIAP2Device::StartPowerUpdates(const VelmoraIAPPowerUpdateAttributes* attributes) {
  if (!attributes) return DAXERR_INVALID_ARG;
  // The request names the values wanted: only the presence flags travel.
  VelmoraIAPPowerUpdate request = {};
  // The numbering shifts after the third value: hasValue0 to hasValue2 map to parameters 0 to 2,
  // but hasValue3 to hasValue5 map to 4 to 6. Parameter 3 stays absent through the zeroed request.
  request.Parameter0Present = attributes->hasValue0;
  request.Parameter1Present = attributes->hasValue1;
  request.Parameter2Present = attributes->hasValue2;
  request.Parameter4Present = attributes->hasValue3;
  request.Parameter5Present = attributes->hasValue4;
  request.Parameter6Present = attributes->hasValue5;
  return m_engine.StartPowerUpdates(request);
}
// Callers pass a byte where the engine takes a bool, so any nonzero value counts as true. The
// other stop calls with a send argument convert it the same way.
VelmoraError DaxIAP2Device::StopPowerUpdates(uint8_t send) { return m_engine.StopPowerUpdates(send != 0); }
VelmoraError DaxIAP2Device::WaitUntilAcknowledged(uint32_t timeout_ms) { return m_engine.WaitUntilAcknowledged(timeout_ms); }
uint32_t DaxIAP2Device::AcknowledgementBoundMs(uint32_t resends) { return m_engine.AcknowledgementBoundMs(resends); }
VelmoraError DaxIAP2Device::SendPowerSourceUpdate(const VelmoraIAPPowerSourceUpdate* record) {
  // The engine takes the record by reference, so a null pointer has to be refused before it is
  // dereferenced. The other forwarders that take a record follow the same rule.
  if (!record) return DAXERR_INVALID_ARG;
  return m_engine.SendPowerSourceUpdate(*record);
}
VelmoraError DaxIAP2Device::CanSeek() { return m_engine.CanSeek(); }
VelmoraError DaxIAP2Device::GetFileTransferSessionVersion(uint8_t* version) {
  if (!version) return DAXERR_INVALID_ARG;
  return m_engine.GetFileTransferSessionVersion(version);
}
VelmoraError DaxIAP2Device::IdentificationInformationUpdate(const char* name, const char* model,
                                                            const char* manufacturer, const char* serial,
                                                            const char* firmware, const char* hardware,
                                                            const char* product_plan) {
  return m_engine.IdentificationInformationUpdate(name, model, manufacturer, serial, firmware, hardware,
                                                  product_plan);
}
// Answers from the stored value under the state mutex and sends nothing to the device. GetShuffle
// does the same.
VelmoraError DaxIAP2Device::GetRepeat(int32_t* mode) {
  if (!mode) return DAXERR_INVALID_ARG;
  if (m_state_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_state_mutex);
  *mode = m_repeat;
  pthread_mutex_unlock(&m_state_mutex);
  return DAX_OK;
}
VelmoraError DaxIAP2Device::GetShuffle(int32_t* mode) {
  if (!mode) return DAXERR_INVALID_ARG;
  if (m_state_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_state_mutex);
  *mode = m_shuffle;
  pthread_mutex_unlock(&m_state_mutex);
  return DAX_OK;
}

VelmoraError DaxIAP2Device::StartHID(const char* component) {
  return m_hid ? m_hid->StartHID(m_engine, component, m_pool) : DAXERR_NOT_AVAILABLE;
}
VelmoraError DaxIAP2Device::SendHIDReport(const char* component, const uint8_t* bytes, size_t size) {
  return m_hid ? m_hid->SendHIDReport(m_engine, component, bytes, size, m_pool) : DAXERR_NOT_AVAILABLE;
}
VelmoraError DaxIAP2Device::StopHID(const char* component) {
  return m_hid ? m_hid->StopHID(m_engine, component) : DAXERR_NOT_AVAILABLE;
}

VelmoraError DaxIAP2Device::AttachNEAPSession(int32_t session) {
  // The helper numbers sessions without a sign, so a session of -1 would arrive as 0xFFFFFFFF; no
  // range is tested here.
  return m_neap ? m_neap->AttachSession(static_cast<uint32_t>(session)) : DAXERR_NOT_AVAILABLE;
}
VelmoraError DaxIAP2Device::DetachNEAPSession(int32_t session) {
  return m_neap ? m_neap->DetachSession(static_cast<uint32_t>(session)) : DAXERR_NOT_AVAILABLE;
}
VelmoraError DaxIAP2Device::SendNEAPData(int32_t session, const uint8_t* bytes, size_t size, int64_t* sent) {
  if (!m_neap) return DAXERR_NOT_AVAILABLE;
  size_t count = 0;
  VelmoraError err = m_neap->Send(static_cast<uint32_t>(session), bytes, size, &count);
  // The count is handed out even when Send fails, so the caller can see what the helper reported
  // as sent. Without a helper the output is not written, and it may be null if the caller does not
  // need it.
  if (sent) *sent = static_cast<int64_t>(count);
  return err;
}
VelmoraError DaxIAP2Device::RecvNEAPData(int32_t session, uint8_t* buffer, size_t size, uint64_t* received) {
  if (!m_neap) return DAXERR_NOT_AVAILABLE;
  size_t count = 0;
  VelmoraError err = m_neap->Recv(static_cast<uint32_t>(session), buffer, size, &count);
  // As in SendNEAPData, the count is written on failure too, so the error has to be checked
  // separately.
  if (received) *received = count;
  return err;
}
VelmoraError DaxIAP2Device::CancelNEAPSession(int32_t session) {
  return m_neap ? m_neap->Cancel(static_cast<uint32_t>(session)) : DAXERR_NOT_AVAILABLE;
}
VelmoraError DaxIAP2Device::EnableNEAPSession(int32_t session) {
  return m_neap ? m_neap->Enable(static_cast<uint32_t>(session)) : DAXERR_NOT_AVAILABLE;
}

void DaxIAP2Device::StartUSBDeviceModeAudio(const DaxIAPResponseRef& response) {
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->StartUSBDeviceModeAudio()", static_cast<void*>(this));
  // There is no return value: the response object goes to the engine along with the request.
  m_engine.StartUSBDeviceModeAudio(response);
}
void DaxIAP2Device::StopUSBDeviceModeAudio(const DaxIAPResponseRef& response) {
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->StopUSBDeviceModeAudio()", static_cast<void*>(this));
  m_engine.StopUSBDeviceModeAudio(response);
}

VelmoraError DaxIAP2Device::RequestAppLaunch(const char* bundle_id, uint32_t option) {
  DAXLOG(s_iap2_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->RequestAppLaunch(%s, %d)", static_cast<void*>(this),
         bundle_id ? bundle_id : "(null)", option);
  // Only the low 8 bits of the option travel, so 0x101 would be sent as 1.
  return m_engine.RequestAppLaunch(bundle_id, static_cast<uint8_t>(option));
}

VelmoraError DaxIAP2Device::SendEAPData(uint16_t session, const uint8_t* bytes, size_t size, uint8_t synchronous) {
  return m_engine.SendEAPData(session, bytes, size, synchronous != 0);
}
VelmoraError DaxIAP2Device::AcceptEAPSession(uint16_t session) {
  // Accepting and removing a session are the same status call and differ only in the last
  // argument, 0 here and 1 for removal.
  return m_engine.StatusExternalAccesoryProtocolSession(session, 0);
}
VelmoraError DaxIAP2Device::RemoveEAPSession(uint16_t session) {
  return m_engine.StatusExternalAccesoryProtocolSession(session, 1);
}

VelmoraError DaxIAP2Device::SendLocationInformation(const VelmoraIAPLocationInformation* record) {
  if (!record) return DAXERR_INVALID_ARG;
  return m_engine.SendLocationInformation(*record);
}
VelmoraError DaxIAP2Device::TriggerLocCallback() { return m_engine.TriggerLocCallback(); }
VelmoraError DaxIAP2Device::SendVehicleStatus(const VelmoraIAPVehicleStatusRecord* record) {
  if (!record) return DAXERR_INVALID_ARG;
  return m_engine.SendVehicleStatus(*record);
}
VelmoraError DaxIAP2Device::TriggerVehicleStatusCallback() { return m_engine.TriggerVehicleCallback(); }

VelmoraError DaxIAP2Device::StartAppDiscoveryUpdates(const VelmoraIAPAppDiscoveryRequest* record) {
  if (!record) return DAXERR_INVALID_ARG;
  return m_engine.StartAppDiscoveryUpdates(*record);
}
VelmoraError DaxIAP2Device::RequestAppDiscoveryAppIcons(const VelmoraIAPAppIconRequest* record) {
  if (!record) return DAXERR_INVALID_ARG;
  return m_engine.RequestAppDiscoveryAppIcons(*record);
}
VelmoraError DaxIAP2Device::StopAppDiscoveryUpdates() { return m_engine.StopAppDiscoveryUpdates(); }

VelmoraError DaxIAP2Device::OOBBTPairingAccessoryInformation(uint16_t component, uint32_t value) {
  return m_engine.OOBBTPairingAccessoryInformation(component, value);
}
VelmoraError DaxIAP2Device::OOBBTPairingCompletionInformation(uint8_t result) {
  return m_engine.OOBBTPairingCompletionInformation(result);
}
VelmoraError DaxIAP2Device::BluetoothPairingAccessoryInformation(uint16_t component, size_t size1,
                                                                 const uint8_t* bytes1, size_t size2,
                                                                 const uint8_t* bytes2, size_t size3,
                                                                 const uint8_t* bytes3, size_t size4,
                                                                 const uint8_t* bytes4) {
  // The four sizes and their byte pointers are passed on as pairs without a test, so each size
  // must match its own pointer.
  return m_engine.BluetoothPairingAccessoryInformation(component, size1, bytes1, size2, bytes2, size3, bytes3, size4,
                                                       bytes4);
}
// The device core hands the marker as a byte and the cancel reason with
// its size: a reason is given when its size is not 0.
VelmoraError DaxIAP2Device::BluetoothPairingStatus(uint16_t component, uint8_t status, size_t size, const char* text) {
  return m_engine.BluetoothPairingStatus(component, status != 0, size != 0, text);
}
VelmoraError DaxIAP2Device::TriggerOOBBTPairingCallback() { return m_engine.TriggerOOBBTCallback(); }
VelmoraError DaxIAP2Device::TriggerBluetoothPairingCallback() { return m_engine.TriggerBluetoothPairingCallback(); }

VelmoraError DaxIAP2Device::StartCallStateUpdates(uint32_t attributes) {
  return m_engine.StartCallStateUpdates(attributes);
}
VelmoraError DaxIAP2Device::StopCallStateUpdates(uint8_t send) { return m_engine.StopCallStateUpdates(send != 0); }
VelmoraError DaxIAP2Device::StartCommunicationsUpdates(const VelmoraIAPCommunicationsUpdateAttributes* attributes) {
  if (!attributes) return DAXERR_INVALID_ARG;
  return m_engine.StartCommunicationsUpdates(*attributes);
}
VelmoraError DaxIAP2Device::StopCommunicationsUpdates(uint8_t send) {
  return m_engine.StopCommunicationsUpdates(send != 0);
}
VelmoraError DaxIAP2Device::StartListUpdates(const VelmoraIAPListUpdateRequest* request) {
  if (!request) return DAXERR_INVALID_ARG;
  return m_engine.StartListUpdates(*request);
}
VelmoraError DaxIAP2Device::StopListUpdates(uint8_t send) { return m_engine.StopListUpdates(send != 0); }
VelmoraError DaxIAP2Device::RequestWiFiInformation() { return m_engine.RequestWiFiInformation(); }
VelmoraError DaxIAP2Device::AccessoryWiFiConfigurationInformation(const VelmoraIAPAccessoryWiFiConfiguration* record) {
  if (!record) return DAXERR_INVALID_ARG;
  return m_engine.AccessoryWiFiConfigurationInformation(*record);
}
VelmoraError DaxIAP2Device::StartAssistiveTouch() { return m_engine.StartAssistiveTouch(); }
VelmoraError DaxIAP2Device::StopAssistiveTouch() { return m_engine.StopAssistiveTouch(); }
VelmoraError DaxIAP2Device::StartAssistiveTouchInformation() { return m_engine.StartAssistiveTouchInformation(); }
VelmoraError DaxIAP2Device::StopAssistiveTouchInformation() { return m_engine.StopAssistiveTouchInformation(); }
VelmoraError DaxIAP2Device::StartVoiceOver() { return m_engine.StartVoiceOver(); }
VelmoraError DaxIAP2Device::StopVoiceOver() { return m_engine.StopVoiceOver(); }
VelmoraError DaxIAP2Device::RequestVoiceOverMoveCursor(uint32_t direction) {
  return m_engine.RequestVoiceOverMoveCursor(direction);
}
VelmoraError DaxIAP2Device::RequestVoiceOverActivateCursor() { return m_engine.RequestVoiceOverActivateCursor(); }
VelmoraError DaxIAP2Device::RequestVoiceOverScrollPage(uint32_t direction) {
  return m_engine.RequestVoiceOverScrollPage(direction);
}
VelmoraError DaxIAP2Device::RequestVoiceOverSpeakText(uint64_t id, const char* text) {
  return m_engine.RequestVoiceOverSpeakText(id, text);
}
VelmoraError DaxIAP2Device::RequestVoiceOverPauseText() { return m_engine.RequestVoiceOverPauseText(); }
VelmoraError DaxIAP2Device::RequestVoiceOverResumeText() { return m_engine.RequestVoiceOverResumeText(); }
VelmoraError DaxIAP2Device::StartVoiceOverUpdates(uint8_t a, uint8_t b, uint8_t c) {
  // Each byte becomes a bool on its own, so 2 and 1 mean the same to the engine.
  return m_engine.StartVoiceOverUpdates(a != 0, b != 0, c != 0);
}
VelmoraError DaxIAP2Device::StopVoiceOverUpdates() { return m_engine.StopVoiceOverUpdates(); }
VelmoraError DaxIAP2Device::RequestVoiceOverConfiguration(uint32_t a, uint32_t b) {
  // Both values are cut to 16 bits: 0x10001 would arrive as 1.
  return m_engine.RequestVoiceOverConfiguration(static_cast<uint16_t>(a), static_cast<uint16_t>(b));
}
VelmoraError DaxIAP2Device::StartVoiceOverCursorUpdates(uint8_t a, uint8_t b, uint8_t c, int32_t d) {
  return m_engine.StartVoiceOverCursorUpdates(a != 0, b != 0, c != 0, d != 0);
}
VelmoraError DaxIAP2Device::StopVoiceOverCursorUpdates() { return m_engine.StopVoiceOverCursorUpdates(); }
VelmoraError DaxIAP2Device::StartDestinationInformation(uint8_t options) {
  // Any nonzero option makes the engine add the empty parameter that asks for the source name.
  return m_engine.StartDestinationInformation(options != 0);
}
VelmoraError DaxIAP2Device::StopDestinationInformation() { return m_engine.StopDestinationInformation(); }
VelmoraError DaxIAP2Device::DestinationInformationStatus(const char* text, uint32_t status, uint32_t value) {
  // The second argument takes precedence in the engine: if status is nonzero, value is not sent. A
  // status of 0 with a value of 3 sends markers for its two lowest bits.
  return m_engine.DestinationInformationStatus(text, static_cast<int32_t>(status), static_cast<int32_t>(value));
}
VelmoraError DaxIAP2Device::StartRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers, uint8_t flag,
                                                      int32_t value) {
  // A count without a list is refused, because the engine would have nothing to read. A count of 0
  // is allowed with or without a list.
  if (count && !identifiers) return DAXERR_INVALID_ARG;
  return m_engine.StartRouteGuidanceUpdates(static_cast<size_t>(count), identifiers, flag != 0, value != 0);
}
VelmoraError DaxIAP2Device::StopRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers) {
  // The same rule as for the start: null is accepted only together with a count of 0.
  if (count && !identifiers) return DAXERR_INVALID_ARG;
  return m_engine.StopRouteGuidanceUpdates(static_cast<size_t>(count), identifiers);
}
VelmoraError DaxIAP2Device::InitiateCall(uint32_t type, const char* destination, uint32_t service,
                                         const char* address_book_id) {
  // The texts are handed on as they come, null included; this layer does not test them. The other
  // call controls treat the call's UUID in the same way.
  return m_engine.InitiateCall(type, destination, service, address_book_id);
}
VelmoraError DaxIAP2Device::AcceptCall(uint32_t action, const char* call_uuid) {
  return m_engine.AcceptCall(action, call_uuid);
}
VelmoraError DaxIAP2Device::EndCall(uint32_t action, const char* call_uuid) { return m_engine.EndCall(action, call_uuid); }
VelmoraError DaxIAP2Device::SwapCalls() { return m_engine.SwapCalls(); }
VelmoraError DaxIAP2Device::MergeCalls() { return m_engine.MergeCalls(); }
VelmoraError DaxIAP2Device::HoldStatusUpdate(uint32_t status, const char* call_uuid) {
  return m_engine.HoldStatusUpdate(status, call_uuid);
}
VelmoraError DaxIAP2Device::MuteStatusUpdate(uint32_t status) { return m_engine.MuteStatusUpdate(status); }
VelmoraError DaxIAP2Device::SendDTMF(uint32_t tone, const char* call_uuid) { return m_engine.SendDTMF(tone, call_uuid); }

VelmoraError DaxIAP2Device::BluetoothComponentInformation(uint32_t count,
                                                         const VelmoraIAPBluetoothComponentInformation* records) {
  // Unlike the route guidance calls, count and records are not checked against each other here but
  // passed on unchanged.
  return m_engine.BluetoothComponentInformation(count, records);
}
VelmoraError DaxIAP2Device::StartBluetoothConnectionUpdates() { return m_engine.StartBluetoothConnectionUpdates(); }
VelmoraError DaxIAP2Device::StopBluetoothConnectionUpdates(uint8_t send) {
  return m_engine.StopBluetoothConnectionUpdates(send != 0);
}
