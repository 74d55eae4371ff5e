// The MTP device object: creation, the opening exchange, the requester
// bookkeeping, running operations, the descriptor cache, the device thread
// and the teardown. Browsing is in DaxMTPDeviceBrowse.cpp, events and
// reading in DaxMTPDeviceEvents.cpp.
#include "DaxMTPDevice.h"

#include <time.h>
#include <unistd.h>

#include <new>

#include "DaxAtomic.h"
#include "DaxClassFactory.h"
#include "DaxClock.h"
#include "DaxLogEx.h"
#include "DaxMTPMutexLock.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "IDaxUSBLib.h"
#include "DaxMTPDeviceLog.h"

// The address of this array serves as the id, not its text: QueryInterface compares pointers.
// Callers wanting the internal interface must pass this very object.
const char kDaxMTPDeviceIid[] = "IDaxMTPDevice";

namespace {
const DaxLogEx::Description kMtpDeviceLogDescription = {"Velmora/mtp/DaxMTPDevice", "DaxMTPDevice", 0};
}  // namespace
const DaxLogEx::Logger g_mtpDeviceLog(kMtpDeviceLogDescription);

namespace {

// These limits cover only opening the link and reading the device info. The other queries of the
// opening exchange use m_shortTimeoutMs, which the device list can change.
constexpr uint32_t kMtpDeviceOpenTimeoutMs = 5000;
constexpr uint32_t kMtpDeviceInfoTimeoutMs = 2000;
constexpr int32_t kMtpDevicePriority = 10;

// status doubles as the record of whether the mutex exists: 0 means it is live, anything else
// means it is not. A live mutex is refused, since initialising it twice is undefined. The other
// methods test the same value before they lock.
VelmoraError MtpDeviceCreateMutex(pthread_mutex_t* mutex, int* status) {
  if (*status == 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return DAXERR_OUT_OF_MEMORY;
  // A normal mutex is not recursive. Code that already holds it, such as OpenExchange or
  // CloseImpl, must not call methods that lock it again, such as GetState.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_NORMAL);
  *status = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return *status == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

}  // namespace

// Allocates nothing and marks both mutexes as missing with -1, so an object whose Create failed at
// any step can still be destroyed. The timeouts are defaults until InitDeviceInfo finds positive
// values in the device list.
DaxMTPDevice::DaxMTPDevice()
    : m_state(eIdle),
      m_pMTPLink(nullptr),
      m_deviceInfoValid(false),
      m_devAttrs(),
      m_changeTime(0),
      m_totalObjects(0),
      m_samsungInitDone(false),
      m_nativeMetadataOption(false),
      m_samsungNoMetadata(false),
      m_usbVendorId(0),
      m_usbProductId(0),
      m_canPartialRead(false),
      m_canReferences(false),
      m_canPropList(false),
      m_canPropsSupported(false),
      m_canPropDesc(false),
      m_canFriendlyName(false),
      m_canNumObjects(false),
      m_canVendor9503(false),
      m_nativeMetadata(false),
      m_hasPropObjectSize(false),
      m_hasPropHidden(false),
      m_hasPropPUOID(false),
      m_objectEvents(false),
      m_longTimeoutMs(60000),
      m_shortTimeoutMs(4000),
      m_mutexStatus(-1),
      m_threadStarted(false),
      m_pTransactions(nullptr),
      m_cacheMutexStatus(-1),
      m_deleted(0),
      m_processedSignals(0) {}

DaxMTPDevice::~DaxMTPDevice() {
  // Delete comes first because it closes the link and joins the device thread, after which that
  // thread can no longer use the members freed below. The link goes before the transactions and
  // the mutex, as it was given pointers to both.
  Delete();
  delete m_pMTPLink;
  m_pMTPLink = nullptr;
  delete m_pTransactions;
  m_pTransactions = nullptr;
  m_workCond.Destroy();
  m_stateCond.Destroy();
  if (m_mutexStatus == 0) pthread_mutex_destroy(&m_mutex);
  m_mutexStatus = -1;
  // The cache holds raw pointers to maps it owns, so each map is freed by hand before the nodes
  // are cleared.
  for (DescCache::Node* n = m_propDescCache.begin(); n && n != m_propDescCache.end(); n = DescCache::Next(n))
    delete n->value;
  m_propDescCache.Clear();
  if (m_cacheMutexStatus == 0) pthread_mutex_destroy(&m_cacheMutex);
  m_cacheMutexStatus = -1;
}

VelmoraError DaxMTPDevice::QueryInterface(void** out, const char* iid) {
  if (!out) return DAXERR_INVALID_ARG;
  // Only this plug-in's own id object: a copy of the text elsewhere is a
  // request from outside, which the base answers.
  if (iid == kDaxMTPDeviceIid) {
    // This reference belongs to the caller. DaxCreateVfsMTPDevice depends on it, since it drops
    // its own reference straight afterwards.
    AddRef();
    *out = static_cast<IDaxMTPDevice*>(this);
    return DAX_OK;
  }
  return DaxDeviceClass::QueryInterface(out, iid);
}

DaxMTPDevice::State DaxMTPDevice::GetState() {
  // Without a mutex Create has not got far enough for other threads to matter, and the plain value
  // is returned.
  if (m_mutexStatus != 0) return m_state;
  DaxMTPMutexLock lock(&m_mutex);
  return m_state;
}

uint32_t DaxMTPDevice::ProcessedSignals() {
  if (m_mutexStatus != 0) return 0;
  DaxMTPMutexLock lock(&m_mutex);
  return m_processedSignals;
}

// The outputs are left untouched when there is no mutex yet, so callers should set them
// beforehand.
void DaxMTPDevice::GetTimeouts(uint32_t* longMs, uint32_t* shortMs) {
  if (m_mutexStatus != 0) return;
  DaxMTPMutexLock lock(&m_mutex);
  *longMs = m_longTimeoutMs;
  *shortMs = m_shortTimeoutMs;
}

// The order matters: the mutexes and conditions come first, then the transactions that share
// m_mutex, then InitAttrs, whose attributes and option text the link needs. A failure simply
// returns and leaves the clean-up to the destructor. No MTP session is opened here; that waits for
// Connect.
VelmoraError DaxMTPDevice::Create(DaxClassAttributes& attributes) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "Create()");
  VelmoraError e = DaxDeviceClass::Create(attributes);
  if (e != DAX_OK) return e;
  if ((e = MtpDeviceCreateMutex(&m_mutex, &m_mutexStatus)) != DAX_OK) return e;
  if ((e = MtpDeviceCreateMutex(&m_cacheMutex, &m_cacheMutexStatus)) != DAX_OK) return e;
  if (m_stateCond.status() == 0 || m_workCond.status() == 0) return DAXERR_NOT_AVAILABLE;
  if (m_stateCond.Create() != DAX_OK || m_workCond.Create() != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  m_pTransactions = new (std::nothrow) DaxMTPTransactions;
  if (!m_pTransactions) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to create MTPTransactions");
    return DAXERR_OUT_OF_MEMORY;
  }
  // The transactions work with the device's own mutex, which OpenExchange already holds when its
  // queries reach ExecuteOp and wait there.
  m_pTransactions->SetMutex(&m_mutex);
  if (!attributes.url || !*attributes.url) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "empty url is not allowed");
    return DAXERR_INVALID_ARG;
  }
  if (m_url.assign(attributes.url) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  // The caller's options take precedence; the factory's are used only when none were passed.
  IDaxOptions* options = attributes.io.options ? attributes.io.options : g_class_factory.Options();
  if ((e = InitAttrs(options)) != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "InitAttrs() failed: %e", e);
    return e;
  }
  m_pMTPLink = new (std::nothrow) DaxMTPLink;
  if (!m_pMTPLink) return DAXERR_OUT_OF_MEMORY;
  DaxMTPMutexLock lock(&m_mutex);
  e = m_pMTPLink->Create(m_url.c_str(), m_optionString.empty() ? nullptr : m_optionString.c_str(), m_devAttrs,
                         &m_mutex, m_pTransactions, this);
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_WARNING, "Failed to create DaxMTPLink: %e", e);
    return e;
  }
  m_state = eIdle;
  return DAX_OK;
}

// Reads the USB vendor and product ids from the descriptor and looks the device up in the device
// list. The library, the handle and the raw descriptor are separate resources, so each early
// return has to release exactly those obtained so far, the latest first.
VelmoraError DaxMTPDevice::InitAttrs(IDaxOptions* options) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "InitAttrs(%p)", static_cast<void*>(options));
  IDaxUSBLib* usb = nullptr;
  VelmoraError e = g_class_factory.CreateUSBLib(&usb);
  if (e != DAX_OK || !usb) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to initialize usb-lib: %e", e);
    // A success code with a null library must not reach the caller as success, so it is turned
    // into an out-of-memory error.
    return e ? e : DAXERR_OUT_OF_MEMORY;
  }
  DaxString path;
  e = path.assign(m_url);
  // The USB library is given the device path alone, without the URL scheme.
  if (e == DAX_OK) e = path.remove_protocol();
  if (e != DAX_OK) {
    usb->Destroy();
    return e;
  }
  DaxUSBDescHandle* handle = nullptr;
  if (usb->OpenDescHandle(path.c_str(), &handle) != 0 || !handle) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to open desc-handle for %s", path.c_str());
    usb->Destroy();
    return DAXERR_NOT_CONNECTED;
  }
  DaxUSBRawDevice* raw = nullptr;
  if (usb->GetRawDevice(handle, &raw) != 0 || !raw) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to read device-descriptor from %s", path.c_str());
    usb->CloseDescHandle(handle);
    usb->Destroy();
    return DAXERR_NOT_CONNECTED;
  }
  // A device that is not listed is no error: InitDeviceInfo checks m_devAttrs.found before it
  // applies anything.
  DaxMTPDeviceList::Lookup(raw->device.idVendor, raw->device.idProduct, &m_devAttrs);
  if (options) {
    DaxString text;
    // If the option is missing, m_optionString stays empty and the link is later created with a
    // null option string.
    if (options->GetOption(DAXOPTION_MTP_OPTIONS, &text) == DAX_OK) m_optionString.assign(text);
    m_nativeMetadataOption = options->GetOptionInt(DAXOPTION_MTP_NATIVE_METADATA, 0) != 0;
  }
  usb->FreeRawDevice(raw);
  usb->CloseDescHandle(handle);
  usb->Destroy();
  return DAX_OK;
}

// -- the opening exchange ---------------------------------------------------

VelmoraError DaxMTPDevice::Connect(void* requester) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "Connect(%p)", requester);
  if (m_mutexStatus != 0) return DAXERR_NOT_CONNECTED;
  DaxMTPMutexLock lock(&m_mutex);
  // One thread runs the exchange while others wait in eConnecting. Every wake-up starts over,
  // because the broadcast may mean success, failure, closing or a cancellation. After a failure
  // the state is eIdle again, so a waiting thread that wakes makes the next try itself.
  for (;;) {
    // Tested before the state, so a cancelled requester is refused even on a connected device
    // until Enable or DetachVfs clears its mark.
    if (requester && IsCancelled(requester)) return DAXERR_CANCELLED;
    switch (m_state) {
      case eIdle:
        return OpenExchange();
      case eConnecting:
        m_stateCond.Wait(&m_mutex);
        break;
      case eConnected:
        return DAX_OK;
      case eClosed:
      default:
        return DAXERR_NOT_CONNECTED;
    }
  }
}

// Called with m_mutex held and the state eIdle. It opens the link, reads the device info, then
// asks for the friendly name and the supported properties, and starts the device thread last. Each
// failure of the exchange itself wakes the waiting threads, so that none stays in Connect.
VelmoraError DaxMTPDevice::OpenExchange() {
  m_state = eConnecting;
  if (m_pMTPLink->GetState() != DaxMTPLink::eStarting) {
    // An earlier exchange failed and its link could not be renewed then
    // (the device was away): a closed link never opens again, so this try
    // starts with the fresh one.
    VelmoraError renewed = RenewLink();
    if (renewed != DAX_OK) {
      // Only eConnecting is set back; if the device was closed in the meantime, eClosed has to
      // stand.
      if (m_state == eConnecting) m_state = eIdle;
      m_stateCond.Broadcast();
      return renewed;
    }
  }
  // This first call applies the USB attributes, device-list flags and timeouts before the link
  // opens. On a first try no device info exists yet, so the second call further down adds the
  // announced capabilities.
  InitDeviceInfo();
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "OpenLink(%p)", static_cast<void*>(this));
  VelmoraError e = m_pMTPLink->OpenMTPDevice(kMtpDeviceOpenTimeoutMs);
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "OpenMTPDevice() failed: %e", e);
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "OpenLink() failed: %e", e);
  } else {
    MTPD_LOG(DaxLogEx::LEVEL_TRACE, "OpenLink(%p) succeeded", static_cast<void*>(this));
  }
  // Device info that was read once is kept: if a later step failed, the next try skips this query.
  if (e == DAX_OK && !m_deviceInfoValid) {
    MTPD_LOG(DaxLogEx::LEVEL_TRACE, "RetrieveDeviceInfo(%d)", static_cast<int>(kMtpDeviceInfoTimeoutMs));
    e = m_pMTPLink->GetDeviceInfo(kMtpDeviceInfoTimeoutMs, &m_deviceInfo);
    if (e != DAX_OK) {
      MTPD_LOG(DaxLogEx::LEVEL_INFO, "GetDeviceInfo() failed: %e", e);
      MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to get the device-info: %e", e);
    } else {
      MTPD_LOG(DaxLogEx::LEVEL_TRACE, "DeviceInfo: ");
      MTPD_LOG(DaxLogEx::LEVEL_TRACE, " => StandardVersion: %u", m_deviceInfo.standardVersion);
      MTPD_LOG(DaxLogEx::LEVEL_TRACE, " => VendorExtensionID: %u", m_deviceInfo.vendorExtensionId);
      MTPD_LOG(DaxLogEx::LEVEL_TRACE, " => MTPVersion: %u", m_deviceInfo.vendorExtensionVersion);
      MTPD_LOG(DaxLogEx::LEVEL_TRACE, " => VendorExtensionDesc: %s", m_deviceInfo.vendorExtensionDesc.c_str());
      MTPD_LOG(DaxLogEx::LEVEL_TRACE, " => FunctionalMode: %u", m_deviceInfo.functionalMode);
      MTPD_LOG(DaxLogEx::LEVEL_TRACE, " => Manufacturer: %s", m_deviceInfo.manufacturer.c_str());
      MTPD_LOG(DaxLogEx::LEVEL_TRACE, " => Model: %s", m_deviceInfo.model.c_str());
      MTPD_LOG(DaxLogEx::LEVEL_TRACE, " => DeviceVersion: %s", m_deviceInfo.deviceVersion.c_str());
      m_deviceInfoValid = true;
    }
  }
  if (e == DAX_OK) {
    InitDeviceInfo();
    if (m_canFriendlyName) {
      // The name is optional, so its error goes into a separate variable and is only logged. A
      // failed property query below, by contrast, ends the whole exchange.
      VelmoraError f = RetrieveFriendlyName();
      if (f != DAX_OK) MTPD_LOG(DaxLogEx::LEVEL_WARNING, "RetrieveFriendlyName() failed: %e", f);
    }
    if (m_canPropsSupported) {
      e = RetrieveObjectPropsSupported();
      if (e != DAX_OK) {
        MTPD_LOG(DaxLogEx::LEVEL_WARNING, "RetrieveObjectPropsSupported() failed: %e", e);
      } else {
        MTPD_LOG(DaxLogEx::LEVEL_TRACE, "Supported Object Properties:");
        for (uint32_t i = 0; i < m_supportedProps.length(); ++i) {
          uint16_t code = m_supportedProps[i];
          MTPD_LOG(DaxLogEx::LEVEL_TRACE, "=> 0x%04X", code);
          if (code == kDaxMTPPropObjectSize) m_hasPropObjectSize = true;
          if (code == kDaxMTPPropHidden) m_hasPropHidden = true;
          if (code == kDaxMTPPropPUOID) m_hasPropPUOID = true;
        }
      }
    }
  }
  if (e != DAX_OK) {
    // A closed device stays closed; otherwise the next Connect tries again,
    // on a fresh link when this one got as far as opening the session.
    if (m_pMTPLink->GetState() != DaxMTPLink::eStarting) RenewLink();
    if (m_state == eConnecting) m_state = eIdle;
    m_stateCond.Broadcast();
    return e;
  }
  // The device may have been closed while the queries waited. The exchange then succeeded for
  // nothing, and eClosed must not be overwritten.
  if (m_state != eConnecting) return DAXERR_NOT_CONNECTED;
  // Native metadata needs all three: property lists, property descriptions and the list of
  // supported properties. A device-list flag that removes one of them turns it off as well.
  m_nativeMetadata = m_canPropList && m_canPropDesc && m_canPropsSupported;
  m_changeTime = static_cast<uint32_t>(DaxRealTimeSeconds());
  // Has to be set before the lock is let go, because DeviceThreadProc ends as soon as it sees any
  // state but eConnected.
  m_state = eConnected;
  m_stateCond.Broadcast();
  if (m_thread.init(&DeviceThreadEntry, this, "DaxMTPDeviceThreadProc", 0) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  // Tells CloseImpl that there is a thread to join.
  m_threadStarted = true;
  return DAX_OK;
}

// The replacement is completed before the old link is deleted, so m_pMTPLink never becomes null
// here. If that fails, the closed link stays in place and OpenExchange tries to renew it on the
// next attempt.
VelmoraError DaxMTPDevice::RenewLink() {
  m_pMTPLink->CloseMTPDevice();
  DaxMTPLink* fresh = new (std::nothrow) DaxMTPLink;
  if (!fresh) return DAXERR_OUT_OF_MEMORY;
  VelmoraError e = fresh->Create(m_url.c_str(), m_optionString.empty() ? nullptr : m_optionString.c_str(), m_devAttrs,
                                 &m_mutex, m_pTransactions, this);
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_WARNING, "Failed to create DaxMTPLink: %e", e);
    delete fresh;
    return e;
  }
  delete m_pMTPLink;
  m_pMTPLink = fresh;
  return DAX_OK;
}

// Capabilities are collected in layers: what the device announces switches flags on, then the
// device list corrects them. The list must come last, because it holds overrides in both
// directions. OpenExchange calls this twice, and repeating it gives the same result for the same
// input.
void DaxMTPDevice::InitDeviceInfo() {
  m_pMTPLink->GetUSBAttrs(&m_usbVendorId, &m_usbProductId, &m_usbProduct, &m_usbManufacturer, &m_usbSerial);
  if (m_deviceInfoValid) {
    const DaxMTPCodeArray& events = m_deviceInfo.eventsSupported;
    for (uint32_t i = 0; i < events.length(); ++i) {
      MTPD_LOG(DaxLogEx::LEVEL_TRACE, "event %X is supported", events[i]);
      // In PTP these are object added, object removed and object info changed. One of them is
      // enough to set the flag.
      if (events[i] == 0x4002 || events[i] == 0x4003 || events[i] == 0x4007) m_objectEvents = true;
    }
    const DaxMTPCodeArray& ops = m_deviceInfo.operationsSupported;
    for (uint32_t i = 0; i < ops.length(); ++i) {
      MTPD_LOG(DaxLogEx::LEVEL_TRACE, "operation %X is supported", ops[i]);
      // These are PTP and MTP operation codes, for example 0x101B for GetPartialObject and 0x9805
      // for GetObjectPropList. Codes without a case are logged and otherwise ignored.
      switch (ops[i]) {
        case 0x101B: m_canPartialRead = true; break;
        case 0x1006: m_canNumObjects = true; break;
        case 0x9801: m_canPropsSupported = true; break;
        case 0x9802: m_canPropDesc = true; break;
        case 0x9805: m_canPropList = true; break;
        case 0x9810: m_canReferences = true; break;
        case 0x9503: m_canVendor9503 = true; break;
        default: break;
      }
    }
    // Reports what the device announced; the list flag 0x400 below can still switch partial
    // reading on.
    if (!m_canPartialRead)
      MTPD_LOG(DaxLogEx::LEVEL_WARNING, "%s(%s) doesnot support GetPartialObject", m_deviceInfo.model.c_str(),
               m_deviceInfo.manufacturer.c_str());
  }
  const DaxMTPCodeArray& props = m_deviceInfo.devicePropertiesSupported;
  for (uint32_t i = 0; i < props.length(); ++i) {
    MTPD_LOG(DaxLogEx::LEVEL_TRACE, "device-property %X is supported", props[i]);
    if (props[i] == 0xD402) m_canFriendlyName = true;
  }
  if (m_devAttrs.found) {
    // Four bits withdraw a capability even if the device announces it, and 0x400 grants one it
    // does not. Flags of 0x6, for example, clear m_canPropList and m_canPropsSupported, so
    // OpenExchange leaves m_nativeMetadata false.
    uint32_t flags = m_devAttrs.flags;
    if (flags & 0x8) m_canFriendlyName = false;
    if (flags & 0x2) m_canPropList = false;
    if (flags & 0x4) m_canPropsSupported = false;
    if (flags & 0x200) m_canNumObjects = false;
    if (flags & 0x400) m_canPartialRead = true;
    // Zero in the list means no override, so the default from the constructor stays.
    if (m_devAttrs.longTimeoutMs > 0) m_longTimeoutMs = m_devAttrs.longTimeoutMs;
    if (m_devAttrs.shortTimeoutMs > 0) m_shortTimeoutMs = m_devAttrs.shortTimeoutMs;
  }
}

VelmoraError DaxMTPDevice::RetrieveFriendlyName() {
  int32_t trx = -1;
  VelmoraError e = m_pTransactions->BeginTrx(&trx);
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_WARNING, "Failed to begin the transaction");
    return e;
  }
  DaxMTPPropValueRecord value;
  // The operation fills a local record, so it is run through ExecuteOp, which waits for the
  // result, and not posted as a batch. It has no owner, so Cancel marks do not stop it. EndTrx
  // follows on success and failure alike.
  e = ExecuteOp(trx, DaxMTPOps::CreateGetDevicePropValue(trx, nullptr, m_shortTimeoutMs, kMtpDevicePriority, 0xD402,
                                                         &value));
  if (e == DAX_OK) e = m_friendlyName.assign(value.value.str);
  m_pTransactions->EndTrx(trx);
  return e;
}

VelmoraError DaxMTPDevice::RetrieveObjectPropsSupported() {
  int32_t trx = -1;
  VelmoraError e = m_pTransactions->BeginTrx(&trx);
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_WARNING, "Failed to begin the transaction");
    return e;
  }
  // Emptied first, so a retry does not mix in codes from an earlier attempt. OpenExchange then
  // scans the list for the three properties it needs to know about.
  m_supportedProps.resize(0);
  e = ExecuteOp(trx, DaxMTPOps::CreateGetObjectPropsSupported(trx, nullptr, m_shortTimeoutMs, kMtpDevicePriority,
                                                              0x3000, &m_supportedProps));
  m_pTransactions->EndTrx(trx);
  return e;
}

// -- running operations -------------------------------------------------------

bool DaxMTPDevice::IsCancelled(void* requester) const {
  // Requesters are identified by address alone and never dereferenced. The set is guarded by
  // m_mutex, which the caller has to hold. A null requester is never cancelled.
  return requester && m_cancelledRequesters.Find(reinterpret_cast<uintptr_t>(requester)) != m_cancelledRequesters.end();
}

// Posts without waiting; the results are collected later by WaitBatch for the same transaction. An
// empty reference is reported as lack of memory.
VelmoraError DaxMTPDevice::PostBatchOp(int32_t trx, const DaxMTPOpRef& op) {
  (void)trx;
  if (!op) return DAXERR_OUT_OF_MEMORY;
  // Registered first, so that its room in the table exists before the link
  // can hand it back; a refused post is taken back out at once.
  VelmoraError e = m_pTransactions->AddOp(op.get());
  if (e != DAX_OK) return e;
  e = m_pMTPLink->PostOp(op);
  if (e != DAX_OK) {
    // The link will never finish a refused operation, so it is finished here. Otherwise it would
    // stay pending and keep WaitBatch waiting.
    op->SetResult(e);
    m_pTransactions->OpFinished(op);
  }
  return e;
}

// The return value covers only the waiting itself. Failures of single operations show up as a
// lower count, and stopping keeps the first cancellation or lost connection. Results of success, a
// failure with a zombie written, a plain failure and a cancellation give counted 2, stopping
// DAXERR_CANCELLED and a return of DAX_OK.
VelmoraError DaxMTPDevice::WaitBatch(int32_t trx, uint32_t* counted, VelmoraError* stopping) {
  *counted = 0;
  *stopping = DAX_OK;
  // Starts at 1 so that the loop runs at least once; WaitForTrx then supplies the real number.
  // Finished operations may arrive over several rounds.
  int32_t pending = 1;
  VelmoraError e = DAX_OK;
  while (pending > 0) {
    DaxArray<DaxMTPOpRef> ops;
    e = m_pTransactions->WaitForTrx(trx, &ops, &pending);
    if (e != DAX_OK) break;
    for (uint32_t i = 0; i < ops.length(); ++i) {
      VelmoraError r = ops[i]->GetResult();
      // A zombie item is an item written in spite of the failure.
      if (r == DAX_OK || (r != DAXERR_CANCELLED && r != DAXERR_NOT_CONNECTED && ops[i]->IsPostProcessed()))
        ++*counted;
      if ((r == DAXERR_CANCELLED || r == DAXERR_NOT_CONNECTED) && *stopping == DAX_OK) *stopping = r;
    }
  }
  return e;
}

// Posts one operation and blocks until its transaction has nothing pending. The operations handed
// back are discarded, so the transaction should not also hold batch operations whose results
// matter.
VelmoraError DaxMTPDevice::ExecuteOp(int32_t trx, const DaxMTPOpRef& op) {
  if (!op) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "No memory for the operation: %e", DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // Checked before the operation is registered, so there is nothing to take back.
  if (IsCancelled(op->GetOwner())) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Operation of %p has been cancelled", op->GetOwner());
    return DAXERR_CANCELLED;
  }
  VelmoraError e = m_pTransactions->AddOp(op.get());
  if (e != DAX_OK) return e;
  e = m_pMTPLink->PostOp(op);
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "PostOp(%s) failed: %e", op->GetName(), e);
    // A refused operation is marked finished but still collected by the loop below, which leaves
    // the transaction empty. The post's error is returned after that.
    op->SetResult(e);
    m_pTransactions->OpFinished(op);
  }
  int32_t pending = 1;
  while (pending > 0) {
    DaxArray<DaxMTPOpRef> ops;
    VelmoraError w = m_pTransactions->WaitForTrx(trx, &ops, &pending);
    if (w != DAX_OK) {
      MTPD_LOG(DaxLogEx::LEVEL_ERROR, "WaitForTrx(%s, %d) failed with %e", op->GetName(), trx, w);
      return w;
    }
  }
  if (e != DAX_OK) return e;
  e = op->GetResult();
  if (e != DAX_OK) MTPD_LOG(DaxLogEx::LEVEL_DEBUG, "Failed to %s: %e", op->GetName(), e);
  return e;
}

// -- requesters -----------------------------------------------------------------

DaxMTPDevice::AttachedVfs* DaxMTPDevice::FindAttached(void* requester) {
  // The record stays owned by m_attachedVfs and DetachVfs deletes it, so the pointer is good only
  // while m_mutex remains held.
  if (!requester) return nullptr;
  for (uint32_t i = 0; i < m_attachedVfs.length(); ++i)
    if (m_attachedVfs[i]->requester == requester) return m_attachedVfs[i];
  return nullptr;
}

// Duplicates are not looked for: attaching the same requester twice makes two records, and each
// DetachVfs removes one.
VelmoraError DaxMTPDevice::AttachVfs(void* requester) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "AttachVfs(%p)", requester);
  if (m_mutexStatus != 0) return DAXERR_NOT_CONNECTED;
  DaxMTPMutexLock lock(&m_mutex);
  AttachedVfs* record = new (std::nothrow) AttachedVfs;
  if (!record) return DAXERR_OUT_OF_MEMORY;
  record->requester = requester;
  record->cacheValid = false;
  record->cacheParent = 0;
  // The array takes over the record only if append succeeds; until then it has to be freed here.
  if (m_attachedVfs.append(record) != DAX_OK) {
    delete record;
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

void DaxMTPDevice::DetachVfs(void* requester) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "DetachVfs(%p)", requester);
  if (m_mutexStatus != 0) return;
  DaxMTPMutexLock lock(&m_mutex);
  for (uint32_t i = 0; i < m_attachedVfs.length(); ++i) {
    if (m_attachedVfs[i]->requester == requester) {
      delete m_attachedVfs[i];
      m_attachedVfs.remove(i, 1);
      break;
    }
  }
  // The cancel mark goes too, even if no record was found. Marks are keyed by address, and a new
  // requester created at the same address would otherwise start out cancelled.
  if (m_cancelledRequesters.EraseKey(reinterpret_cast<uintptr_t>(requester))) m_stateCond.Broadcast();
}

VelmoraError DaxMTPDevice::Cancel(void* requester) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "Cancel(%p)", requester);
  if (m_mutexStatus != 0) return DAXERR_NOT_CONNECTED;
  DaxMTPMutexLock lock(&m_mutex);
  if (m_pMTPLink) {
    // Operations already at the link are cancelled first. If that fails, no mark is set and the
    // requester can go on working.
    VelmoraError e = m_pMTPLink->CancelOps(requester);
    if (e != DAX_OK) {
      MTPD_LOG(DaxLogEx::LEVEL_WARNING, "m_pMTPLink->CancelOps(%p) failed: %e", requester, e);
      return e;
    }
  }
  RequesterSet::InsertResult r = m_cancelledRequesters.FindOrInsert(reinterpret_cast<uintptr_t>(requester));
  if (r.node == m_cancelledRequesters.end()) return DAXERR_OUT_OF_MEMORY;
  // Wakes threads waiting in Connect, so that a cancelled one notices its mark and returns.
  m_stateCond.Broadcast();
  return DAX_OK;
}

// Lifts the mark for later calls; operations that Cancel already stopped are not restarted.
void DaxMTPDevice::Enable(void* requester) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "Enable(%p)", requester);
  if (m_mutexStatus != 0) return;
  DaxMTPMutexLock lock(&m_mutex);
  if (m_cancelledRequesters.EraseKey(reinterpret_cast<uintptr_t>(requester))) m_stateCond.Broadcast();
}

VelmoraError DaxMTPDevice::BlockRead(void* requester) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "BlockRead(%p)", requester);
  if (m_mutexStatus != 0) return DAXERR_NOT_CONNECTED;
  DaxMTPMutexLock lock(&m_mutex);
  // This is a set, not a counter: blocking the same requester twice is undone by a single
  // UnblockRead.
  RequesterSet::InsertResult r = m_blockedReaders.FindOrInsert(reinterpret_cast<uintptr_t>(requester));
  return r.node == m_blockedReaders.end() ? DAXERR_OUT_OF_MEMORY : DAX_OK;
}

void DaxMTPDevice::UnblockRead(void* requester) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "UnblockRead(%p)", requester);
  if (m_mutexStatus != 0) return;
  DaxMTPMutexLock lock(&m_mutex);
  m_blockedReaders.EraseKey(reinterpret_cast<uintptr_t>(requester));
}

bool DaxMTPDevice::IsPartialReadSupported() {
  if (m_mutexStatus != 0) return false;
  DaxMTPMutexLock lock(&m_mutex);
  return m_canPartialRead;
}

// -- descriptor cache ---------------------------------------------------------------

VelmoraError DaxMTPDevice::Get(uint16_t format, DaxMTPPropDescMap* out) {
  if (m_cacheMutexStatus != 0) return DAXERR_NOT_FOUND;
  DaxMTPMutexLock lock(&m_cacheMutex);
  DescCache::Node* n = m_propDescCache.Find(format);
  if (n == m_propDescCache.end()) return DAXERR_NOT_FOUND;
  // A null out turns the call into a test of whether the format is cached. Otherwise the caller
  // receives a copy, which stays valid when Update replaces the entry.
  if (!out) return DAX_OK;
  out->Clear();
  return out->CopyFrom(*n->value);
}

VelmoraError DaxMTPDevice::Update(uint16_t format, const DaxMTPPropDescMap& descriptors) {
  if (m_cacheMutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  // The copy is made before locking, so other users of the cache do not wait for it.
  DaxMTPPropDescMap* copy = new (std::nothrow) DaxMTPPropDescMap;
  if (!copy) return DAXERR_OUT_OF_MEMORY;
  if (copy->CopyFrom(descriptors) != DAX_OK) {
    delete copy;
    return DAXERR_OUT_OF_MEMORY;
  }
  DaxMTPMutexLock lock(&m_cacheMutex);
  DescCache::InsertResult r = m_propDescCache.FindOrInsert(format, copy);
  if (r.node == m_propDescCache.end()) {
    delete copy;
    return DAXERR_OUT_OF_MEMORY;
  }
  // For a new format the cache now owns copy. For a known one the old map is still in place and is
  // exchanged here, its memory freed first.
  if (!r.inserted) {
    delete r.node->value;
    r.node->value = copy;
  }
  return DAX_OK;
}

// -- firing -----------------------------------------------------------------------------

void DaxMTPDevice::FireTo(IDaxEventSink* sink, const DaxEvent& event) {
  if (event.code == 15)
    MTPD_LOG(DaxLogEx::LEVEL_TRACE, "Fire EC_ERROR with %e", static_cast<VelmoraError>(event.param[0]));
  else
    MTPD_LOG(DaxLogEx::LEVEL_FINEST, "Fire EC_METADATA");
  sink->fire(&event);
}

// CloseImpl calls this with m_mutex held and the sinks run inline, so a sink must not call back
// into methods that take the lock.
void DaxMTPDevice::FireToAll(const DaxEvent& event) {
  for (uint32_t i = 0; i < m_subscriptions.length(); ++i) {
    Subscription* s = m_subscriptions[i];
    for (uint32_t j = 0; j < s->sinks.length(); ++j) FireTo(s->sinks[j], event);
  }
}

// -- device thread --------------------------------------------------------------------

int32_t DaxMTPDevice::DeviceThreadEntry(void* self) {
  static_cast<DaxMTPDevice*>(self)->DeviceThreadProc();
  return 0;
}

void DaxMTPDevice::WaitWork(uint64_t ms) {
  // Limits the value before it is cut to 32 bits; 0x100000005 would otherwise turn into a wait of
  // 5 ms. Waking too early does no harm, since DeviceThreadProc works out the remaining time
  // again.
  if (ms > 0x7FFFFFFF) ms = 0x7FFFFFFF;
  // On a test clock nothing signals its moves: look again every few ms.
  if (DaxMonotonicIsReplaced() && ms > 5) ms = 5;
  m_workCond.WaitFor(&m_mutex, static_cast<uint32_t>(ms));
}

void DaxMTPDevice::DeviceThreadProc() {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "DaxMTPDeviceThreadProc() begins");
  DaxMTPMutexLock lock(&m_mutex);
  // The lock is held except during waits. Each step returns to the top, so closing is noticed
  // first, and queued signals are handled before events that are due.
  for (;;) {
    if (m_state != eConnected) break;
    if (m_signals.length()) {
      ThreadProcessSignalsImpl();
      continue;
    }
    if (m_pendingEvents.length()) {
      uint64_t now = DaxMonotonicMs();
      // Finds the event that is due first: with 120, 40 and 300 ms left the thread sleeps 40 ms,
      // and 0 means that something is due now.
      uint64_t soonest = 0xFFFFFFFF;
      for (uint32_t i = 0; i < m_pendingEvents.length(); ++i) {
        uint64_t left = GetExpireTimeOfEvent(m_pendingEvents[i], now);
        if (left < soonest) soonest = left;
      }
      if (soonest == 0) {
        ThreadProcessEventsImpl();
        continue;
      }
      WaitWork(soonest);
      continue;
    }
    // With the real clock and empty queues the thread sleeps without limit, so whoever queues work
    // has to signal m_workCond.
    if (DaxMonotonicIsReplaced())
      WaitWork(5);
    else
      m_workCond.Wait(&m_mutex);
  }
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "DaxMTPDeviceThreadProc() ends");
}

// -- teardown -------------------------------------------------------------------------------

void DaxMTPDevice::CloseImpl() {
  // Called with m_mutex held and returns with it held, but gives it up while joining the thread.
  // It must not run on the device thread, which would then wait for itself.
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "CloseImpl()");
  if (m_state == eClosed) return;
  // Set before anything else: it ends the thread's loop, makes waiting Connect calls fail and
  // turns a second CloseImpl into a no-op, even during the unlocked stretch below.
  m_state = eClosed;
  m_workCond.Broadcast();
  m_stateCond.Broadcast();
  DaxEvent gone = {};
  gone.code = 15;
  gone.param[0] = DAXERR_NOT_CONNECTED;
  FireToAll(gone);
  if (m_pMTPLink) m_pMTPLink->CloseMTPDevice();
  if (m_threadStarted) {
    MTPD_LOG(DaxLogEx::LEVEL_TRACE, "Wait for the DaxMTPDeviceThreadProc ...");
    // The thread needs m_mutex to come out of its wait and see the new state; joining it with the
    // lock held would never end.
    pthread_mutex_unlock(&m_mutex);
    m_thread.wait_thread();
    pthread_mutex_lock(&m_mutex);
    m_threadStarted = false;
  }
  // Records that were not detached are freed here, and a late DetachVfs then finds nothing to
  // remove.
  if (m_attachedVfs.length()) {
    MTPD_LOG(DaxLogEx::LEVEL_WARNING, "pending attached VFS: %d", static_cast<int>(m_attachedVfs.length()));
    for (uint32_t i = 0; i < m_attachedVfs.length(); ++i) delete m_attachedVfs[i];
    m_attachedVfs.clear();
  }
}

void DaxMTPDevice::Disconnect() {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "Disconnect()");
  if (m_mutexStatus != 0) return;
  {
    DaxMTPMutexLock lock(&m_mutex);
    CloseImpl();
  }
  // Called after the lock was released, so that the device can be locked again if this call leads
  // back into it.
  VelmoraError e = g_class_factory.Devices().Disconnect(static_cast<IDaxDevice*>(this), nullptr);
  if (e != DAX_OK) MTPD_LOG(DaxLogEx::LEVEL_INFO, "g_class_factory.DisconnectDevice() failed: %e", e);
}

VelmoraError DaxMTPDevice::Delete() {
  // Only the first call does the work; the destructor calls Delete again and returns from here.
  if (DaxInterlockedExchange(&m_deleted, 1) != 0) return DAX_OK;
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "Delete()");
  DaxDeviceClass::Delete();
  if (m_mutexStatus == 0) {
    DaxMTPMutexLock lock(&m_mutex);
    // Must come before the lists are emptied, because the device thread uses the queues until it
    // has been joined.
    CloseImpl();
    if (m_subscriptions.length()) MTPD_LOG(DaxLogEx::LEVEL_WARNING, "All events should have been detached!");
    for (uint32_t i = 0; i < m_subscriptions.length(); ++i) {
      Subscription* s = m_subscriptions[i];
      // Each subscribed sink holds a reference that is given back here. Pending events hold one of
      // their own for their sink, released in the next loop.
      for (uint32_t j = 0; j < s->sinks.length(); ++j) s->sinks[j]->Release();
      delete s;
    }
    m_subscriptions.clear();
    for (uint32_t i = 0; i < m_pendingEvents.length(); ++i) m_pendingEvents[i].sink->Release();
    m_pendingEvents.clear();
    m_signals.clear();
    if (!m_blockedReaders.empty()) MTPD_LOG(DaxLogEx::LEVEL_WARNING, "Pending blocking calls when being deleted");
  }
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "Delete() Finished");
  return DAX_OK;
}

// -- factory ----------------------------------------------------------------------------------

extern "C" DAX_API VelmoraError DaxCreateVfsMTPDevice(void** out, DaxClassAttributes& attributes) {
  if (!out) return DAXERR_INVALID_ARG;
  DaxMTPDevice* device = new (std::nothrow) DaxMTPDevice;
  if (!device) return DAXERR_OUT_OF_MEMORY;
  // This reference keeps the object alive during Create and QueryInterface. The Release at the end
  // destroys the device if either failed; on success the caller's reference from QueryInterface
  // remains.
  device->AddRef();
  VelmoraError e = device->Create(attributes);
  if (e == DAX_OK) e = device->QueryInterface(out, attributes.iid);
  device->Release();
  return e;
}
