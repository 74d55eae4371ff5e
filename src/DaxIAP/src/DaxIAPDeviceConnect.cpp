// The connection of a device: transport, version detection, identification
// entries and the protocol device; and the disconnection that tears it down.

#include <errno.h>
#include <time.h>

#include "DaxIAPDevice.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxLogEx.h"
#include "DaxIAPVersionScan.h"
#include "DaxOptionNames.h"
#include "base/DaxIAPSync.h"
#include "transport/DaxIAPAudioReader.h"
#include "transport/DaxIAPTransport.h"

namespace {

const DaxLogEx::Description kDeviceConnectLogDescription = {"Velmora/iAP/device", "DaxIAPDevice", 0};
const DaxLogEx::Logger s_deviceConnectLog(kDeviceConnectLogDescription);

// ConnectIAP retries this result, and DisconnectDevice then keeps the pending opens and the
// callbacks for the next attempt.
const VelmoraError kStunned = 164;
const VelmoraError kConnectionFailed = 113;
// ConnectDevice returns this when it fails before a new transport is installed. ConnectIAP then
// skips DisconnectDevice and reports kConnectionFailed instead.
const VelmoraError kWithdrawn = 19;
const VelmoraError kNoProtocol = 27;
// CreateTransport returns this once Components::closed is set. ConnectDevice replaces it with
// kWithdrawn, so the value itself shows up only in the log.
const VelmoraError kConnectionClosed = 112;

// General lingo RequestIdentify-style probe (command 0xEE): an iAP2 device
// echoes it, an iAP1 device acknowledges it with "bad parameter" (4).
const uint8_t kProbe[6] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
// IdentifyDeviceLingoes with every lingo, option and device bit set: the
// accessory tells an iAP1 device it cannot serve it.
const uint8_t kNotCompatible[18] = {0xFF, 0x55, 0x0E, 0x00, 0x13, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEB};
// The wait after each probe, not a fixed pause: a verdict from the reader thread ends it early. It
// also sets the pace at which unanswered attempts are used up.
const uint32_t kProbeIntervalMs = 1000;
const uint32_t kReceiveBufferSize = 1024;
// Available current per USB power setting 1..5, in mA.
const uint32_t kUsbCurrent[5] = {500, 1000, 1500, 2100, 2400};
// Looked up among the messages the accessory sends: a pool that lists it needs a HID component
// with a report descriptor.
const uint32_t kStartHID = 0x6800;
// Looked up among the messages the accessory receives: a customized pool without it is completed,
// or refused in strict mode.
const uint32_t kDeviceUUIDNotification = 0x4E0C;
// Pool items are found by trying indices one after another. This bound ends a scan when Count
// reports more items than the scan can read.
const uint32_t kMaxMetaIndex = 0xFFFF;

const char* const kWarningBox[] = {
    "+ WARNING: +++++++++++++++++++++++++++++++++++++++++++++++",
    "+ The Apple Device did NOT (YET) react to probe packets. +",
    "+ Apple RECOMMENDS to send the probes UNTIL the device   +",
    "+ RESPONDS. Thus no information about whether the Apple  +",
    "+ Device would react if the value of max probes is       +",
    "+ increased can be given. A low value can lead to giving +",
    "+ up the detection to early.                             +",
    "+      CONFIGURING THIS VALUE IS AT YOUR OWN RISK.       +",
    "++++++++++++++++++++++++++++++++++++++++++++++++++++++++++",
};

// The text is used for logging only. An internal identification is named as such whatever
// params.strict says.
const char* IdentificationKind(bool internal, const DaxIAPOpenParameters& params) {
  if (internal) return "internal";
  return params.strict ? "strict customized" : "customized";
}

}  // namespace

// ------------------------------------------------------------------ detector

/// One version detection: the thread that reads and classifies the Apple
/// device's reply while the connection sends probes. m_mutex guards
/// m_result, m_cond is signalled when it becomes non-zero.
class DaxIAPDevice::IAPDetector {
 public:
  // A status of -1 means "not created yet". The destructor destroys only primitives whose status
  // is 0, so a detector that never reached Create() can be deleted as well.
  explicit IAPDetector(DaxIAPTransport* transport)
      : m_count(0), m_transport(transport), m_mutex_status(-1), m_cond_status(-1), m_result(0) {}
  /// Waits for the thread and destroys the primitives.
  ~IAPDetector() {
    // The thread locks m_mutex and signals m_cond as its last steps, so it has to be over before
    // either is destroyed. It may sit in a blocking Recv() until then, which is why a
    // disconnection aborts the transport before it drops its reference.
    Delete();
    if (m_cond_status == 0) pthread_cond_destroy(&m_cond);
    if (m_mutex_status == 0) pthread_mutex_destroy(&m_mutex);
  }
  // The thread works on a raw pointer to this object and the pthread primitives live inside it, so
  // a detector must stay at one address.
  IAPDetector(const IAPDetector&) = delete;
  IAPDetector& operator=(const IAPDetector&) = delete;

  // Must succeed before Start(), because the thread posts its verdict through the mutex and
  // condition made here. A second call on a created detector changes neither primitive and returns
  // DAXERR_NOT_AVAILABLE.
  VelmoraError Create() {
    int32_t old = __atomic_exchange_n(&m_count, 0, __ATOMIC_SEQ_CST);
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->IAPDetector::Create() count = %d", static_cast<void*>(this), old);
    VelmoraError err = DAX_OK;
    if (m_mutex_status == 0) {
      err = DAXERR_NOT_AVAILABLE;
    } else {
      // Both creations are tried even if the first fails. Each status is kept separately, so after
      // a partial failure the destructor removes just the one that exists.
      m_mutex_status = DaxIAPCreateNormalMutex(&m_mutex) == 0 ? 0 : DAXERR_OUT_OF_MEMORY;
      m_cond_status = DaxIAPCreateMonotonicCond(&m_cond) == 0 ? 0 : DAXERR_OUT_OF_MEMORY;
      if (m_mutex_status || m_cond_status) err = DAXERR_OUT_OF_MEMORY;
    }
    if (err) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->IAPDetector::Create: version.Create() returned %e",
             static_cast<void*>(this), err);
      return err;
    }
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->IAPDetector::Create() successfull", static_cast<void*>(this));
    return DAX_OK;
  }

  // The counter only tells the log whether the call is redundant; the thread is waited for on
  // every call. The call can therefore block for as long as the thread is inside Recv().
  void Delete() {
    int32_t old = __atomic_fetch_add(&m_count, 1, __ATOMIC_SEQ_CST);
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->IAPDetector::Delete() count = %d", static_cast<void*>(this), old);
    if (old != 0)
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->IAPDetector::Delete() redundant", static_cast<void*>(this));
    m_thread.wait_thread();
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->IAPDetector::Delete() returns", static_cast<void*>(this));
  }

  // The thread gets this object as a raw pointer, which stays valid because the destructor waits
  // for the thread to end.
  VelmoraError Start() { return m_thread.init(&IAPDetector::ThreadDetect, this, "DaxIAPDetector::ThreadDetect", 0); }

  /// Sends one probe and waits up to timeout_ms for the thread's verdict:
  /// 0 with version 1 or 2; 24 no reply yet (the thread goes on reading);
  /// the thread's error (30 after an abort); the send error; 12.
  VelmoraError ProbeVersion(int32_t& version, uint32_t timeout_ms) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->ProbeVersion: Send(probe)", static_cast<void*>(this));
    // Counted before it goes out, so that its answer is never taken for
    // bytes of an earlier probe's period.
    __atomic_add_fetch(&m_probes_sent, 1, __ATOMIC_SEQ_CST);
    VelmoraError err = m_transport->Send(kProbe, sizeof(kProbe));
    if (err) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ProbeVersion: sending detection probe returned error %e",
             static_cast<void*>(this), err);
      return err;
    }
    // The deadline is taken from the monotonic clock because m_cond was created for that clock. It
    // is also absolute, so a spurious wakeup does not lengthen the wait.
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    // pthread_cond_timedwait needs tv_nsec below one second. For example, 10 s 700000000 ns plus
    // 1500 ms gives 11 s 1200000000 ns, which is carried over to 12 s 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&m_mutex);
    // The verdict is tested before the first wait, so one posted while the probe was being sent is
    // picked up without waiting. The loop also absorbs spurious wakeups.
    while (m_result == 0) {
      int rc = pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
      // A verdict that arrives together with the timeout wins: the loop then ends through its
      // condition instead of returning DAXERR_TIMEOUT.
      if (rc == ETIMEDOUT && m_result == 0) {
        pthread_mutex_unlock(&m_mutex);
        return DAXERR_TIMEOUT;
      }
      // The wait itself failed. The mutex is released before waiting for the thread, since the
      // thread needs it to post its result and could not end otherwise.
      if (rc != 0 && rc != ETIMEDOUT && rc != EINTR) {
        pthread_mutex_unlock(&m_mutex);
        m_thread.wait_thread();
        return DAXERR_OUT_OF_MEMORY;
      }
    }
    // Taking the word also clears it, so one verdict is delivered once. After a verdict the thread
    // is finished, and a further probe on this detector would find no reader.
    int32_t word = m_result;
    m_result = 0;
    pthread_mutex_unlock(&m_mutex);
    m_thread.wait_thread();
    // Versions are the plain words 1 and 2, while errors are shifted left by two, which keeps them
    // apart. Error 30 travels as 120 and comes back as 120 >> 2 = 30; a negative word is reported
    // as DAXERR_OUT_OF_MEMORY.
    if (word < 0) return DAXERR_OUT_OF_MEMORY;
    if (word == 1 || word == 2) {
      version = word;
      return DAX_OK;
    }
    return word >> 2;
  }

  /// The byte scan of the replies (thread side): 0 with the version, or 30
  /// once the transport was aborted or ended, or another receive error.
  VelmoraError ReceiveIAPVersion(int32_t& version) {
    // Each pass receives into a new buffer. What must survive from one chunk to the next is kept
    // in m_scan, so a reply split over several receptions can still be classified.
    for (;;) {
      DaxArray<uint8_t> buffer(1);
      if (buffer.reserve(kReceiveBufferSize)) return DAXERR_OUT_OF_MEMORY;
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->IAPDetector::ReceiveIAPVersion: Recv()", static_cast<void*>(this));
      VelmoraError err = m_transport->Recv(buffer);
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->IAPDetector::ReceiveIAPVersion: Recv() returned %e",
             static_cast<void*>(this), err);
      // A cancelled reception and an ended connection are merged into one code, so the prober sees
      // the same error whichever way the transport went away.
      if (err == DAXERR_CANCELLED || err == DAXERR_NOT_CONNECTED) return DAXERR_NOT_CONNECTED;
      if (err) return err;
      // The probe counter is read after the bytes have arrived. ProbeVersion raises it before
      // sending, so the count passed here already includes the probe that these bytes may answer.
      err = m_scan.Feed(buffer.data(), buffer.length(), __atomic_load_n(&m_probes_sent, __ATOMIC_SEQ_CST), &version);
      if (err == DAX_OK) return DAX_OK;
      // DAXERR_MORE_DATA is the normal "not decided yet" and leads to the next reception. Any
      // other error ends the thread and becomes its verdict.
      if (err != DAXERR_MORE_DATA) {
        DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->IAPDetector::ReceiveIAPVersion: adding received chunk failed: %e",
               static_cast<void*>(this), err);
        return err;
      }
    }
  }

 private:
  // Runs ReceiveIAPVersion to its end and posts one word, so an error ends the detection just as a
  // version does. The thread's own return value carries nothing; the outcome is in m_result.
  static int32_t ThreadDetect(void* self) {
    IAPDetector* detector = static_cast<IAPDetector*>(self);
    int32_t version = 0;
    VelmoraError err = detector->ReceiveIAPVersion(version);
    int32_t word = err ? err << 2 : (version & 3);
    pthread_mutex_lock(&detector->m_mutex);
    // The word is stored and signalled under the mutex that ProbeVersion holds while testing it,
    // so a wakeup cannot fall between its test and its wait.
    bool was_empty = detector->m_result == 0;
    detector->m_result = word;
    if (was_empty) pthread_cond_signal(&detector->m_cond);
    pthread_mutex_unlock(&detector->m_mutex);
    return 0;
  }

  // Number of Delete() calls since the last Create(). It is used in log messages and decides
  // nothing.
  volatile int32_t m_count;
  // Borrowed from Components and not deleted here. The transport has to outlive the thread, so
  // DisconnectDevice drops the detector before it calls ReleaseConnection().
  DaxIAPTransport* m_transport;
  pthread_mutex_t m_mutex;
  int32_t m_mutex_status;
  pthread_cond_t m_cond;
  int32_t m_cond_status;
  int32_t m_result;  ///< 0 nothing yet, 1 iAP1, 2 iAP2, else error << 2
  DaxThread m_thread;
  DaxIAPVersionScan m_scan;  ///< bytes received and not yet classified (thread side)
  uint32_t m_probes_sent = 0;  ///< probes sent (atomic: counted by the connection, read by the thread)
};

// Sends probes until the reader thread has a verdict, the attempts are used up, or a disconnection
// takes m_detect away. m_detect_mutex is held throughout except while a probe is sent and waited
// for, which is when DisconnectDevice can step in. *version is written only on success.
VelmoraError DaxIAPDevice::DetectIAPVersion(int32_t* version, uint32_t max_attempts) {
  void* self = static_cast<void*>(this);
  pthread_mutex_lock(&m_detect_mutex);
  DaxSharedRef<IAPDetector> detector;
  VelmoraError err = DaxSharedRef<IAPDetector>::Make(&detector, m_components.transport);
  if (err) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->DetectIAPVersion: Failed to allocate iAP version detector: %e", self,
           DAXERR_OUT_OF_MEMORY);
    pthread_mutex_unlock(&m_detect_mutex);
    return DAXERR_OUT_OF_MEMORY;
  }
  // Published while the mutex is held, so a disconnection cannot see the detector until it is
  // running or has been withdrawn again by the failure branches below.
  m_detect = detector;
  err = detector->Create();
  if (err) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->DetectIAPVersion: Failed to create iAP version detector: %e", self,
           err);
    m_detect.reset();
    pthread_mutex_unlock(&m_detect_mutex);
    return err;
  }
  if (detector->Start()) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->DetectIAPVersion: Failed to start iAP version detection: %e", self,
           DAXERR_OUT_OF_MEMORY);
    m_detect.reset();
    pthread_mutex_unlock(&m_detect_mutex);
    return DAXERR_OUT_OF_MEMORY;
  }
  // Leaves m_detect as the lasting owner. Otherwise this reference would keep the detector alive
  // until the function returns, even after a disconnection dropped it.
  detector.reset();
  // The reader is up before the first probe goes out.
  struct timespec pause = {0, 50 * 1000000L};
  // m_detect_mutex stays locked during this pause, so a disconnection that wants the detector
  // waits for up to about 50 ms here.
  nanosleep(&pause, nullptr);

  for (uint32_t attempt = 1;; ++attempt) {
    // Read again for each attempt under the mutex. An empty reference means DisconnectDevice
    // swapped the detector out since the last probe, and the detection ends as cancelled.
    DaxSharedRef<IAPDetector> local = m_detect;
    if (!local) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->DetectIAPVersion: m_detect.ProbeVersion returned %e", self,
             DAXERR_CANCELLED);
      err = DAXERR_CANCELLED;
      break;
    }
    // A disconnection drops m_detect under the detect mutex while the probe
    // waits; the local reference keeps the detector alive until it returns.
    pthread_mutex_unlock(&m_detect_mutex);
    int32_t found = 0;
    err = local->ProbeVersion(found, kProbeIntervalMs);
    // This may be the last reference after a disconnection, and the destructor then waits for the
    // thread. Dropping it before the mutex is locked again keeps that wait outside m_detect_mutex.
    local.reset();
    pthread_mutex_lock(&m_detect_mutex);
    if (err == DAX_OK) {
      // ProbeVersion has already waited for the thread to end, so destroying the detector under
      // the mutex does not block on a reception.
      m_detect.reset();
      *version = found;
      break;
    }
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->DetectIAPVersion: m_detect.ProbeVersion returned %e", self, err);
    // A timeout is the one result worth another probe. After a failed send or a verdict that is an
    // error, the loop ends and hands the error to the caller.
    if (err != DAXERR_TIMEOUT) break;
    // A max_attempts of 0 means no limit. With 3, the first two timeouts continue and the third
    // gives up, after about 3 seconds of waiting plus the initial pause.
    if (max_attempts > 0 && attempt >= max_attempts) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->DetectIAPVersion: max number of probe attempts (%u) reached. Giving up -> %e", self, max_attempts,
             DAXERR_TIMEOUT);
      for (const char* line : kWarningBox)
        DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_WARNING, "[0x%p]->DetectIAPVersion: %s", self, line);
      break;
    }
    if (max_attempts > 0)
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DetectIAPVersion: still %u probe attempts to go until giving up.",
             self, max_attempts - attempt);
  }
  // A detection that gave up keeps its reader blocked on the transport: the
  // disconnection that follows aborts the transport, then drops it.
  pthread_mutex_unlock(&m_detect_mutex);
  return err;
}

// -------------------------------------------------------------- components

VelmoraError DaxIAPDevice::Components::CreateTransport(const void* owner, const ctli_create_params* params,
                                                       IDaxOptions* options) {
  // The caller must hold the components lock, because the transport pointer is replaced here.
  // ConnectDevice calls this with exclusive ownership.
  if (!lock.IsHeld()) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "CreateTransport() Called without locking the mutex: %e", DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  (void)owner;
  // Set by a DisconnectDevice that found no transport to tear down. Without this check, an open
  // still on its way would connect after the disconnection had returned.
  if (closed) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "CreateTransport() Connection already closed, no new transport will be created: %e",
           kConnectionClosed);
    return kConnectionClosed;
  }
  DaxIAPTransport* made = new (std::nothrow) DaxIAPTransport;
  if (!made) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "DaxIAPTransport::Create() could not create new transport");
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraError err = made->Create(params, options);
  if (err) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "DaxIAPTransport::Create() returned %e", err);
    delete made;
    return err;
  }
  // The previous transport is given up only after the new one has been created completely. On a
  // failure above, the member still holds what it held before.
  delete transport;
  transport = made;
  return DAX_OK;
}

// Needs the transport in place, since the reader is constructed on it; CreateTransport therefore
// comes first. As there, the new object replaces the old one only after its Create() succeeded.
VelmoraError DaxIAPDevice::Components::CreateAudioReader(IDaxOptions* options) {
  if (!lock.IsHeld() || !transport) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "CreateAudioReader() called without the lock held or without a transport: %e",
           DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  DaxIAPAudioReader* made = new (std::nothrow) DaxIAPAudioReader(transport);
  if (!made) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "CreateAudioReader: error allocating DaxIAPAudioReader: %e",
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // Without options the reader gets priority 0, the same value as when the option is not set.
  int32_t priority = options ? options->GetOptionInt(DAXOPTION_IAP_AUDIO_READER_PRIORITY, 0) : 0;
  VelmoraError err = made->Create(priority);
  if (err) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "DaxIAPAudioReader::Create() returned %e", err);
    delete made;
    return err;
  }
  delete audio_reader;
  audio_reader = made;
  return DAX_OK;
}

// Tears down in reverse order of use: the protocol devices were given the transport and the audio
// reader, and the audio reader was built on the transport. The caller must hold the lock
// exclusively. Pointers are cleared as they go, so a repeated call does nothing; auth is left
// alone.
void DaxIAPDevice::Components::ReleaseConnection() {
  if (iap1) iap1->Release();
  iap1 = nullptr;
  if (iap2) iap2->Release();
  iap2 = nullptr;
  delete audio_reader;
  audio_reader = nullptr;
  delete transport;
  transport = nullptr;
}

// ---------------------------------------------------------- transport ports

namespace {

// Adds one data port to the comma-separated list and gives the pool entry
// that describes it the port's index in that list.
VelmoraError AddDataPort(const void* self, const char* caller, IDaxPool* pool, uint32_t index, const DaxString& port,
                         DaxString* ports, uint32_t* next_port) {
  // A comma goes in front of every port but the first. Adding "nhid:0" and then "nhid:bluetooth"
  // to an empty list with *next_port at 0 gives "nhid:0,nhid:bluetooth" and writes the indices 0
  // and 1 to their pool entries.
  VelmoraError err = ports->empty() ? DAX_OK : ports->append(",");
  if (!err) err = ports->append(port.c_str());
  if (err) return err;
  err = pool->AddUint32(DAXMETANAME_CTLI_DATAPORT_INDEX, index, (*next_port)++);
  if (err)
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: Error writing dataport index to metapool: %e", self, caller, err);
  return err;
}

// The native HID data ports of the identification pool, "nhid:<USB
// interface>" or "nhid:bluetooth", with their report descriptors; each
// component gets its data-port index written back into the pool.
VelmoraError SetCTLIParamsHID(const void* self, IDaxPool* pool, DaxString* ports, DaxArray<uint8_t>* bytes,
                              DaxArray<ctli_hid_descriptor>* descriptors, uint32_t* next_port) {
  // Works in two passes: the first collects ports, descriptor bytes and lengths, the second builds
  // the descriptor entries. Lengths and ports are appended in the same order, so the n-th
  // descriptor belongs to the n-th HID port. The entries point into *bytes, which the caller must
  // keep alive and unchanged while they are used.
  uint32_t count = 0;
  pool->Count(DAXMETANAME_IAP_HID_COMPONENT_NAME, &count);
  if (count == 0) return DAX_OK;
  DaxArray<uint64_t> lengths(1);
  uint32_t handled = 0;
  // Pool indices may have gaps, so the loop runs until as many components were handled as Count
  // reported, not until the first missing index.
  for (uint32_t index = 1; handled < count && index <= kMaxMetaIndex; ++index) {
    DaxString name;
    VelmoraError err = pool->GetString(DAXMETANAME_IAP_HID_COMPONENT_NAME, 0, index, &name);
    if (err == DAXERR_NOT_FOUND) continue;
    if (err) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_FINEST, "[0x%p]->SetCTLIParamsHID: Error reading HID component name from metapool: %e",
             self, err);
      return err;
    }
    // 0xFFFFFFFF stands for "no such transport" and remains when the pool has no value. An item
    // that is not found is acceptable here; other read errors end the setup.
    uint32_t usb_interface = 0xFFFFFFFF;
    uint32_t bt_component = 0xFFFFFFFF;
    err = pool->GetUint32(DAXMETANAME_IAP_HID_USBHOST_TRANS_IF_NUM, 0, index, &usb_interface);
    if (err && err != DAXERR_NOT_FOUND) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_FINEST,
             "[0x%p]->SetCTLIParamsHID: Error reading USB host transport interface number from metapool: %e", self, err);
      return err;
    }
    err = pool->GetUint32(DAXMETANAME_IAP_HID_BLUETOOTH_TRANS_COMP_ID, 0, index, &bt_component);
    if (err && err != DAXERR_NOT_FOUND) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_FINEST,
             "[0x%p]->SetCTLIParamsHID: Error reading BT transport component ID from metapool: %e", self, err);
      return err;
    }
    ++handled;
    // A component with neither transport needs no native data port. It has already been counted as
    // handled, so skipping it does not prolong the scan.
    if (usb_interface == 0xFFFFFFFF && bt_component == 0xFFFFFFFF) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_FINEST, "[0x%p]->SetCTLIParamsHID: Skipping metapool index %u", self, index);
      continue;
    }
    IDaxBlob* descriptor = nullptr;
    err = pool->GetData(DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, 0, index, &descriptor);
    if (err) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SetCTLIParamsHID: No HID report descriptor found for native HID component %u!",
             self, index);
      return err;
    }
    // The bytes are copied and the size is read before the blob is released. The result of the
    // append is checked only afterwards, so the blob is released on failure too.
    err = bytes->append(static_cast<const uint8_t*>(descriptor->GetData()), descriptor->GetSize());
    uint64_t length = descriptor->GetSize();
    descriptor->Release();
    if (!err) err = lengths.append(length);
    if (err) return err;
    DaxString port;
    // A component that has both transports gets the USB port only; the Bluetooth form is used when
    // no USB interface number is set.
    err = usb_interface != 0xFFFFFFFF ? port.format("nhid:%u", usb_interface) : port.assign("nhid:bluetooth");
    if (!err) err = AddDataPort(self, "SetCTLIParamsHID", pool, index, port, ports, next_port);
    if (err) return err;
  }
  // The entries point into the final buffer, which no longer grows.
  uint64_t offset = 0;
  // Descriptors lie back to back in the buffer. With lengths 50 and 30, the first entry starts at
  // offset 0 and the second at 50.
  for (uint32_t i = 0; i < lengths.length(); ++i) {
    ctli_hid_descriptor entry;
    entry.length = lengths[i];
    entry.bytes = bytes->data() + offset;
    offset += lengths[i];
    VelmoraError err = descriptors->append(entry);
    if (err) return err;
  }
  return DAX_OK;
}

// The native External Accessory data ports: "neap:<bundle>" for watched
// protocols, "pneap:<bundle>" for the others.
VelmoraError SetCTLIParamsNEAP(const void* self, IDaxPool* pool, DaxString* ports, uint32_t* next_port) {
  // Components without a bundle ID or with the transport ID 0xFFFFFFFF are counted but get no
  // port. Unlike the HID setup, a failed read skips the index instead of ending the setup.
  uint32_t count = 0;
  pool->Count(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, &count);
  if (count == 0) return DAX_OK;
  uint32_t indexed = 0;
  // Numbering goes on after the indices already in the pool. If the HID setup left the indices 0
  // and 1 there, the first port added here gets 2, matching its position in the shared list.
  pool->Count(DAXMETANAME_CTLI_DATAPORT_INDEX, &indexed);
  *next_port = indexed;
  uint32_t handled = 0;
  for (uint32_t index = 1; handled < count && index <= kMaxMetaIndex; ++index) {
    uint32_t transport_id = 0;
    if (pool->GetUint32(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, 0, index, &transport_id)) continue;
    ++handled;
    DaxString bundle;
    if (pool->GetString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 0, index, &bundle) || bundle.empty()) continue;
    if (transport_id == 0xFFFFFFFF) continue;
    // Sessions are watched unless the pool says otherwise. A bundle "abc" becomes "neap:abc" by
    // default and "pneap:abc" when the entry is 0.
    uint32_t watch = 1;
    pool->GetUint32(DAXMETANAME_IAP_EAP_WATCH_NATIVE_SESSION, 0, index, &watch);
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->SetCTLIParamsNEAP: WATCH_NATIVE_SESSION for %s = %u", self,
           bundle.c_str(), watch);
    DaxString port;
    VelmoraError err = port.format(watch ? "neap:%s" : "pneap:%s", bundle.c_str());
    if (!err) err = AddDataPort(self, "SetCTLIParamsNEAP", pool, index, port, ports, next_port);
    if (err) return err;
  }
  return DAX_OK;
}

}  // namespace

// -------------------------------------------------------------- connection

VelmoraError DaxIAPDevice::SignalNotCompatibleWithIAP1() {
  // The packet goes out on the transport of the current connection, so ConnectDevice calls this
  // only after its transport is installed.
  if (!m_components.transport) return DAXERR_NOT_AVAILABLE;
  return m_components.transport->Send(kNotCompatible, sizeof(kNotCompatible));
}

// Adds the power entries to the identification if the transport reports protocol 1, a pool exists
// and the power option is 1 to 5; otherwise it succeeds without a change. The transport must
// exist: ConnectDevice installs it first and ReConnect checks for it.
VelmoraError DaxIAPDevice::ApplyPowerSettings(DaxIAPOpenParameters& params, bool internal) {
  uint32_t protocol = 0;
  VelmoraError err = m_components.transport->GetParam_Protocol(&protocol);
  if (err) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ApplyPowerSettings: m_transport.GetParam_Protocol() returned %e",
           static_cast<void*>(this), err);
    return err;
  }
  if (protocol != 1 || !params.identification_pool) return DAX_OK;
  // The option defaults to 0, which means no entries. A negative value becomes a very large
  // unsigned one and fails the range check as well.
  uint32_t setting = m_options ? static_cast<uint32_t>(m_options->GetOptionInt(DAXOPTION_IAP_USB_POWER, 0)) : 0;
  if (setting < 1 || setting > 5) return DAX_OK;
  // A customized identification that already declares a power capability keeps its own value. The
  // variable protocol is reused here to receive the count.
  if (!internal && params.identification_pool->Count(DAXMETANAME_IAP_POWER_PROVIDING_CAP, &protocol) == DAX_OK &&
      protocol > 0)
    return DAX_OK;
  // The shared table is copied so that the current can be set for this connection only. The local
  // array limits power_meta_entries_count to 6.
  DaxIAPMetaEntry entries[6];
  for (uint32_t i = 0; i < power_meta_entries_count; ++i) entries[i] = power_meta_entries[i];
  // Settings count from 1 and the table from 0, so setting 4 reads kUsbCurrent[3], which is 2100
  // mA.
  entries[1].value = kUsbCurrent[setting - 1];
  err = add_to_metapool(params.identification_pool, entries, power_meta_entries_count);
  if (err)
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ApplyPowerSettings: add_to_metapool(power_meta_entries) returned %e",
           static_cast<void*>(this), err);
  return err;
}

// Completes the pool before the iAP2 device is created from it. An internal identification is
// filled from the built-in tables. A customized one is checked for the items needed here: strict
// mode refuses a gap with DAXERR_INVALID_ARG, otherwise a default is added with a warning.
VelmoraError DaxIAPDevice::CheckIAP2Identification(DaxIAPOpenParameters& params, bool internal) {
  void* self = static_cast<void*>(this);
  IDaxPool* pool = params.identification_pool;
  VelmoraError err;
  if (internal) {
    if ((err = add_to_metapool(pool, iAP2_meta_entries, iAP2_meta_entries_count))) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectDevice: add_to_metapool(iAP2_meta_entries) returned %e",
             self, err);
      return err;
    }
    if ((err = add_to_metapool(pool, startHID_meta_entries, startHID_meta_entries_count))) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectDevice: add_to_metapool(startHID_meta_entries) returned %e",
             self, err);
      return err;
    }
  }
  if (!pool) return DAX_OK;
  // The HID checks matter only when the media engine is enabled for iAP2, and only if StartHID is
  // among the messages to send. They run for internal identifications too, after the tables were
  // added.
  if (params.IsMediaEngineEnabledIAP2()) {
    bool start_hid = false;
    uint32_t sends = 0;
    pool->Count(DAXMETANAME_IAP_SEND_MSGS, &sends);
    // Counts the items actually read, so gaps in the indices do not end the search early. It stops
    // at the first StartHID.
    for (uint32_t index = 0, seen = 0; seen < sends && index <= kMaxMetaIndex && !start_hid; ++index) {
      uint32_t message = 0;
      if (pool->GetUint32(DAXMETANAME_IAP_SEND_MSGS, 0, index, &message)) continue;
      ++seen;
      start_hid = message == kStartHID;
    }
    // 0x10000 is one above the highest index tried and so means "no HID component". The search
    // below keeps the lowest index that exists.
    uint32_t hid_index = 0x10000;
    uint32_t components = 0;
    pool->Count(DAXMETANAME_IAP_HID_COMPONENT_NAME, &components);
    for (uint32_t index = 0; components && index < 0x10000; ++index) {
      if (pool->Exists(DAXMETANAME_IAP_HID_COMPONENT_NAME, index) == DAX_OK) {
        hid_index = index;
        break;
      }
    }
    if (start_hid && hid_index == 0x10000) {
      if (params.strict) {
        DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ConnectDevice: StartHID send message identified, but no iAP2 HID media remote component "
               "provided! <strict mode>",
               self);
        return DAXERR_INVALID_ARG;
      }
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->ConnectDevice: StartHID send message identified, but no iAP2 HID component defined! Adding a "
             "default, which might cause certification issues!",
             self);
      if ((err = add_to_metapool(pool, startHID_meta_entries, startHID_meta_entries_count))) {
        DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ConnectDevice: add_to_metapool(startHID_meta_entries) returned %e", self, err);
        return err;
      }
    } else if (start_hid && !DaxIAPPoolHasItem(pool, DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, DAX_POOL_BINARY,
                                               hid_index)) {
      // A component exists but has no report descriptor. Only the descriptor is added then, under
      // the index of that component, so that the two belong together.
      if (params.strict) {
        DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ConnectDevice: missing VELMORA_METANAME_IAP_HID_REPORT_DESCRIPTOR for the HID component with "
               "id = %u! <strict mode>",
               self, hid_index);
        return DAXERR_INVALID_ARG;
      }
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->ConnectDevice: attempting to fix missing VELMORA_METANAME_IAP_HID_REPORT_DESCRIPTOR! This might "
             "cause certification issues!",
             self);
      err = pool->AddData(DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, hid_index, kDaxIAPDefaultHIDReportDescriptor,
                          sizeof(kDaxIAPDefaultHIDReportDescriptor));
      if (err) {
        DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ConnectDevice: trying to fix missing hid_report_descriptor returned %e", self, err);
        return err;
      }
    }
  }
  // The internal tables are taken as they are; only a customized pool is searched for the
  // DeviceUUIDNotification message.
  if (!internal) {
    uint32_t count = 0;
    pool->Count(DAXMETANAME_IAP_RECV_MSGS, &count);
    bool found = false;
    uint32_t seen = 0;
    uint32_t last = 0;
    bool any = false;
    for (uint32_t index = 0; seen < count && index <= kMaxMetaIndex && !found; ++index) {
      uint32_t message = 0;
      if (pool->GetUint32(DAXMETANAME_IAP_RECV_MSGS, 0, index, &message)) continue;
      ++seen;
      last = index;
      any = true;
      found = message == kDeviceUUIDNotification;
    }
    if (!found) {
      if (params.strict) {
        DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ConnectDevice: missing DeviceUUIDNotification message in initial identification setup! "
               "<strict mode>",
               self);
        return DAXERR_INVALID_ARG;
      }
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->ConnectDevice: auto fix - adding missing DeviceUUIDNotification (0x4e0c) to ReciveMessages for "
             "Apple device identification!",
             self);
      // The scan read the whole list without a match, so last is the highest index in use and the
      // next one is free. A list with indices 0, 1 and 5 gets the message at 6, an empty list at
      // 0.
      err = pool->AddUint32(DAXMETANAME_IAP_RECV_MSGS, any ? last + 1 : 0, kDeviceUUIDNotification);
      if (err) {
        DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectDevice: add_to_metapool(device_uuid_entries) returned %e",
               self, err);
        return err;
      }
    }
  }
  return DAX_OK;
}

// Builds a connection in stages: transport and audio reader, version detection, identification
// entries, then the protocol device. The shared lock is held during the long stages and exchanged
// for exclusive ownership only to replace components. On an error, what was installed stays in
// m_components for ConnectIAP to release through DisconnectDevice.
VelmoraError DaxIAPDevice::ConnectDevice(DaxIAPOpenParameters& params, DaxIAPOpenCompletion* completion,
                                         bool internal) {
  void* self = static_cast<void*>(this);
  UpgradableLock::SharedGuard shared(&m_components.lock);
  DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_INFO, "[0x%p]->ConnectDevice: identification = %s", self,
         IdentificationKind(internal, params));
  bool iap1_enabled = OptionEnabled(DAXOPTION_IAP1_ENABLED) != 0;
  bool iap2_enabled = OptionEnabled(DAXOPTION_IAP2_ENABLED) != 0;

  // Components: upgrade, build the creation parameters, exclusive while the
  // transport is installed, then back to shared for the long parts.
  {
    // The try fails while a disconnection holds the upgrade lock. Returning, instead of waiting,
    // lets go of the components so that the disconnection can get its exclusive lock.
    UpgradableLock::UpgradeGuard upgrade = m_components.lock.TryUnlockSharedAndLockUpgrade(&shared);
    if (!upgrade.Owns()) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_INFO, "[0x%p]->ConnectDevice: Abort: disconnect already in progress.", self);
      return DAXERR_NOT_CONNECTED;
    }
    // The option string is a URL query without its '?': edited as one.
    DaxString query, options;
    const char* given = params.transport_options.c_str();
    VelmoraError err = query.assign("?");
    // Both "a=1" and "?a=1" become "?a=1" here, the form set_url_parameter works on. The leading
    // '?' is cut off again by the substr below.
    if (!err) err = query.append(given[0] == '?' ? given + 1 : given);
    if (!err) err = query.set_url_parameter("enable_carplay", params.carplay ? "1" : "0");
    if (!err) err = query.substr(&options, 1, query.length());
    if (err) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->ConnectDevice: Assign 'enable_carplay' transport library option string: %e", self, err);
      return kWithdrawn;
    }
    // The creation parameters hold plain pointers into these three objects and into options. They
    // are declared outside the exclusive block so that they live until CreateTransport has
    // returned.
    DaxString ports;
    DaxArray<uint8_t> descriptor_bytes(1);
    DaxArray<ctli_hid_descriptor> descriptors(1);
    // Native data ports are set up for iAP2 only. HID comes first because the External Accessory
    // ports continue its numbering and are appended to the same list.
    if (iap2_enabled && params.identification_pool) {
      uint32_t next_port = 0;
      err = SetCTLIParamsHID(self, params.identification_pool, &ports, &descriptor_bytes, &descriptors, &next_port);
      if (err) {
        DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ConnectDevice: SetCTLIParamsHID failed: %e", self, err);
        return err;
      }
      err = SetCTLIParamsNEAP(self, params.identification_pool, &ports, &next_port);
      if (err) {
        DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ConnectDevice: SetCTLIParamsNEAP failed: %e", self, err);
        return err;
      }
    }
    ctli_create_params create = {};
    create.url = m_url.c_str();
    create.options = options.c_str();
    create.dataports = ports.c_str();
    create.hid_descriptors = descriptors.length() ? descriptors.data() : nullptr;
    create.hid_descriptor_count = descriptors.length();
    {
      UpgradableLock::UpgradeToExclusiveGuard exclusive(&upgrade);
      err = m_components.CreateTransport(self, &create, m_options);
      if (err) {
        DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectDevice: failed to create transport component.", self);
        // No new transport was installed, so there is nothing of this attempt to disconnect.
        // kWithdrawn tells ConnectIAP exactly that; the real error is in the log.
        return kWithdrawn;
      }
      err = m_components.CreateAudioReader(m_options);
      if (err) {
        DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectDevice: failed to create audio reader component.", self);
        // Here the transport is already installed. An error other than kWithdrawn makes ConnectIAP
        // call DisconnectDevice, which aborts and releases it.
        return kConnectionFailed;
      }
    }
    // Back to shared ownership without a gap. DisconnectDevice can now start and abort the
    // transport, but cannot release the components while this function still uses them.
    upgrade.ToShared(&shared);
  }

  // Neither protocol may serve the device: it is told so on its own
  // transport (the packet needs one), and the open fails.
  if (!iap1_enabled && !iap2_enabled) {
    VelmoraError err = SignalNotCompatibleWithIAP1();
    if (err) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectDevice: SignalNotCompatibleWithIAP1() returned %e", self,
             err);
      return err;
    }
    return kNoProtocol;
  }

  // With iAP2 disabled no probe is sent and the device is treated as iAP1. Otherwise the detection
  // decides.
  int32_t version = 1;
  if (iap2_enabled) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_INFO, "[0x%p]->ConnectDevice: DetectIAPVersion()", self);
    VelmoraError err = DetectIAPVersion(&version, params.max_probe_attempts);
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_INFO, "[0x%p]->ConnectDevice: DetectIAPVersion() returned %e. Version is iAP%d.",
           self, err, version);
    // The detector may still be reading from the transport at this point. Any error returned here
    // leads ConnectIAP to DisconnectDevice, which aborts the reception and drops the detector.
    if (err) return err;
    if (version != 1 && version != 2) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectDevice: DetectIAPVersion() found invalid iAP version %d.",
             self, version);
      return DAXERR_INVALID_REQUEST;
    }
  }
  // Reached when only iAP2 is enabled but the device answered as iAP1. Even if the packet is sent
  // successfully, the open ends with kNoProtocol.
  if (version == 1 && !iap1_enabled) {
    VelmoraError err = SignalNotCompatibleWithIAP1();
    if (err) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectDevice: SignalNotCompatibleWithIAP1() returned %e", self,
             err);
      return err;
    }
    return kNoProtocol;
  }

  // The pool must be complete before the protocol device is created, since Create() receives it
  // within params.
  VelmoraError err = ApplyPowerSettings(params, internal);
  if (err) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectDevice: ApplyPowerSettings(...) returned %e", self, err);
    return err;
  }
  if (version == 2) {
    err = CheckIAP2Identification(params, internal);
    if (err) return err;
  } else if (internal && (err = add_to_metapool(params.identification_pool, iAP1_meta_entries,
                                                 iAP1_meta_entries_count))) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectDevice: add_to_metapool(iAP1_meta_entries) returned %e", self,
           err);
    return err;
  }

  // The protocol device: installed exclusively, created while shared.
  const char* stack = version == 2 ? "iAP2" : "iAP1";
  {
    // A disconnection may have begun during the detection, so the lock is tried again before a
    // protocol device is installed.
    UpgradableLock::UpgradeGuard upgrade = m_components.lock.TryUnlockSharedAndLockUpgrade(&shared);
    if (!upgrade.Owns()) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_INFO, "[0x%p]->ConnectDevice: %s give up%sdisconnect already in progress.", self,
             stack, version == 2 ? ": " : " - ");
      return DAXERR_NOT_CONNECTED;
    }
    {
      UpgradableLock::UpgradeToExclusiveGuard exclusive(&upgrade);
      if (version == 2) {
        DaxIAP2ProtocolDevice* made = nullptr;
        err = DaxIAPCreateIAP2Device(&made);
        if (!err) {
          // The old device is released only after the new one was made, so a failed creation
          // leaves the member unchanged.
          if (m_components.iap2) m_components.iap2->Release();
          m_components.iap2 = made;
        }
      } else {
        DaxIAP1ProtocolDevice* made = nullptr;
        err = DaxIAPCreateIAP1Device(&made);
        if (!err) {
          if (m_components.iap1) m_components.iap1->Release();
          m_components.iap1 = made;
        }
      }
    }
    if (err) {
      if (err == DAXERR_OUT_OF_MEMORY)
        DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectDevice: failed to allocate %s device instance.", self,
               stack);
      return err;
    }
    upgrade.ToShared(&shared);
  }
  DaxIAPSinks sinks = {completion, this, this};
  // Plain pointers that m_components goes on owning. They stay usable for the protocol device
  // because ReleaseConnection releases that device before the audio reader and the transport.
  DaxIAPComponents components = {m_components.transport, m_components.audio_reader, m_components.auth};
  if (version == 2) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ConnectDevice: instance of DaxIAP2Device: 0x%p", self,
           static_cast<void*>(m_components.iap2));
    // Runs under the shared lock only, so a disconnection can abort the transport while Create()
    // is still busy with the device.
    err = m_components.iap2->Create(m_url.c_str(), params, sinks, components, m_options);
    if (err)
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectDevice: [0x%p]->DaxIAP2Device::Create() returned %e", self,
             static_cast<void*>(m_components.iap2), err);
  } else {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ConnectDevice: instance of DaxIAP1Device: 0x%p", self,
           static_cast<void*>(m_components.iap1));
    err = m_components.iap1->Create(m_url.c_str(), params, sinks, components, m_options);
    if (err)
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectDevice: [0x%p]->DaxIAP1Device::Create() returned %e", self,
             static_cast<void*>(m_components.iap1), err);
  }
  // The failed protocol device is not released here: it stays installed until the DisconnectDevice
  // call in ConnectIAP.
  if (err) return err;
  DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ConnectDevice: successful", self);
  return DAX_OK;
}

// Identifies again over the existing connection: no transport is created and no version detected.
// Only an iAP1 device is taken through this; with an iAP2 device in place the call returns
// DAXERR_NOT_SUPPORTED.
VelmoraError DaxIAPDevice::ReConnect(DaxIAPOpenParameters& params, DaxIAPOpenCompletion*, bool internal) {
  void* self = static_cast<void*>(this);
  UpgradableLock::SharedGuard shared(&m_components.lock);
  if (!m_components.transport) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReConnect: device is not connected!", self);
    return DAXERR_NOT_CONNECTED;
  }
  DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_INFO, "[0x%p]->ReConnect: identification = %s", self,
         IdentificationKind(internal, params));
  if (m_components.iap2) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReConnect: iAP2 devices must not be reconnected! -> Spec R25 section 2.15",
           self);
    return DAXERR_NOT_SUPPORTED;
  }
  if (m_components.iap1) {
    VelmoraError err = ApplyPowerSettings(params, internal);
    if (err) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReConnect: ApplyPowerSettings(...) returned %e", self, err);
      return err;
    }
    // The parameters of a reopen bring their own pool, so the power and iAP1 entries have to be
    // added again before ReCreate() uses it.
    if (internal && (err = add_to_metapool(params.identification_pool, iAP1_meta_entries, iAP1_meta_entries_count))) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReConnect: add_to_metapool(iAP1_meta_entries) returned %e", self,
             err);
      return err;
    }
    err = m_components.iap1->ReCreate(m_url.c_str(), params);
    if (err) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Connect: DaxIAP1Device::ReCreate() returned %e", self, err);
      return err;
    }
  }
  DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ReConnect: successful", self);
  return DAX_OK;
}

// Runs the connection or the reconnection, cleans up after a failure and reports the outcome to
// the waiting opens. Success is reported the same way as an error, with DAX_OK.
VelmoraError DaxIAPDevice::ConnectIAP(DaxIAPOpenParameters& params, DaxIAPOpenCompletion* completion, bool internal) {
  const char* kind = params.reopen ? "Re" : "";
  VelmoraError result = DAX_OK;
  for (int attempt = 1;; ++attempt) {
    result = params.reopen ? ReConnect(params, completion, internal) : ConnectDevice(params, completion, internal);
    // kWithdrawn leaves the loop before DisconnectDevice, because that attempt installed no
    // transport.
    if (result == DAX_OK || result == kWithdrawn) break;
    // Three stunned attempts are the limit. The first two disconnect with kStunned and try again;
    // the third is turned into kConnectionFailed first, so that DisconnectDevice does its full
    // cleanup and the loop ends.
    if (result == kStunned && attempt == 3) result = kConnectionFailed;
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectIAP: calling %sConnect() returned error: %e -> DisconnectDevice()",
           static_cast<void*>(this), kind, result);
    DisconnectDevice(result);
    if (result != kStunned) break;
  }
  if (result == kWithdrawn) {
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ConnectIAP: calling %sConnect() returned error: %e -> mapping to %e",
           static_cast<void*>(this), kind, result, kConnectionFailed);
    result = kConnectionFailed;
  }
  // Also after a disconnection, which completes the pending opens itself:
  // an attempt that ended before any transport existed must not leave a
  // client waiting.
  VelmoraError reported = result;
  m_state.SetIAPOpenResult(reported);
  return result;
}

// ------------------------------------------------------------ disconnection

VelmoraError DaxIAPDevice::DisconnectDevice(VelmoraError reason) {
  void* self = static_cast<void*>(this);
  // The upgrade lock can be taken while a ConnectDevice holds its shared lock. That is what lets a
  // disconnection interrupt an open in progress instead of waiting for it.
  UpgradableLock::UpgradeGuard upgrade(&m_components.lock);
  DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_INFO, "[0x%p]->DisconnectDevice(%e)", self, reason);
  if (!m_components.transport) {
    UpgradableLock::UpgradeToExclusiveGuard exclusive(&upgrade);
    // Makes a later CreateTransport fail, so an open that has not reached its transport yet cannot
    // connect after this call. The flag is written under exclusive ownership.
    m_components.closed = 1;
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->DisconnectDevice: Transport not available!", self);
    return DAX_OK;
  }
  // Completes the pending opens early, before the waits below. For a stunned device they stay
  // pending, since the next attempt may still succeed.
  if (reason != kStunned) {
    VelmoraError result = reason;
    m_state.SetIAPOpenResult(result);
  }
  // Must come before the steps that wait. The abort ends the blocked reception of the detector
  // thread and lets a running ConnectDevice fail and return its shared lock.
  m_components.transport->Abort();
  DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_INFO, "[0x%p]->DisconnectDevice: called transport.Abort()", self);
  {
    // Takes the reference out under the mutex but lets it go at the end of this block, after the
    // unlock. The destructor may wait for the thread, and DetectIAPVersion needs the mutex to go
    // on meanwhile.
    DaxSharedRef<IAPDetector> dropped;
    pthread_mutex_lock(&m_detect_mutex);
    dropped.swap(m_detect);
    pthread_mutex_unlock(&m_detect_mutex);
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_INFO, dropped ? "[0x%p]->DisconnectDevice: released IAPDetector."
                                                : "[0x%p]->DisconnectDevice: no IAPDetector to release.",
           self);
  }
  {
    // Waits until the shared holders are gone. After that no ConnectDevice or ReConnect is still
    // using the component pointers that are released next.
    UpgradableLock::UpgradeToExclusiveGuard exclusive(&upgrade);
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DisconnectDevice: claimed unique lock", self);
    m_components.ReleaseConnection();
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_INFO, "[0x%p]->DisconnectDevice: transport and link released", self);
    // The callbacks remain registered for the next attempt, which still has to report to the same
    // clients.
    if (reason == kStunned) {
      DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->DisconnectDevice: leave because of stunned device", self);
      return DAX_OK;
    }
    // Queued callbacks are run before the registrations are cleared, so notifications already
    // queued still reach their receivers.
    m_callback_executor.WaitUntilQueueEmpty();
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_INFO, "[0x%p]->DisconnectDevice: all callbacks have been executed.", self);
    ClearAllCallbacks();
    DAXLOG(s_deviceConnectLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->DisconnectDevice() successful", self);
  }
  return DAX_OK;
}
