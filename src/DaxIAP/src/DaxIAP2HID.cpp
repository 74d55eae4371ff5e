// The HID side of an iAP2 device: the components of the identification,
// the media-remote report descriptor and its keys, and the two report
// paths (AccessoryHIDReport of started components, or the transport's
// native HID data ports).

#include "DaxIAP2HID.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "DaxAtomic.h"
#include "DaxIAP2.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxPoolUtils.h"
#include "IDaxBlob.h"
#include "transport/DaxIAPTransport.h"

namespace {

const DaxLogEx::Description kIap2HidLogDescription = {"Velmora/iAP/iAP2/hid", "DaxIAP2HID", 0};
const DaxLogEx::Logger s_iap2_hid_log(kIap2HidLogDescription);

// Pool indices double as 16-bit component ids, so neither scan over the pool goes beyond the
// largest value a uint16_t can hold.
constexpr uint32_t kIap2HidMostIndex = 0xFFFF;
// Returned when the transport accepts a native report without an error but took fewer bytes than
// it was given.
constexpr VelmoraError kIap2HidShortWrite = 55;

// One key the media remote can carry. The usage ties it to a bit while the descriptor is parsed,
// the codes tie it to key events, and the name serves the log and KeyName. Two code slots let two
// codes reach the same key: codes 1 and 4 both give PLAY.
struct Iap2HidKeyEntry {
  const char* name;
  uint16_t usage;
  uint32_t codes[2];  ///< media-engine key codes (0: none)
};

// The table order is the key order of DaxIAP2HID::Key.
const Iap2HidKeyEntry kIap2HidKeys[DaxIAP2HID::kKeyCount] = {
    {"PLAY", 0xB0, {1, 4}},
    {"PAUSE", 0xB1, {3, 0}},
    {"SCAN_NEXT_TRACK", 0xB5, {7, 0}},
    {"SCAN_PREVIOUS_TRACK", 0xB6, {8, 0}},
    {"RANDOM_PLAY", 0xB9, {1026, 0}},
    {"REPEAT", 0xBC, {1025, 0}},
    {"TRACKING_NORMAL", 0xBE, {0, 0}},
    {"TRACKING_INCREMENT", 0xCA, {0, 0}},
    {"TRACKING_DECREMENT", 0xCB, {0, 0}},
    {"MUTE", 0xE2, {1281, 0}},
    {"VOLUME_INCREMENT", 0xE9, {1282, 0}},
    {"VOLUME_DECREMENT", 0xEA, {1283, 0}},
    {"PROMOTE", 0x025B, {1409, 0}},
    {"DEMOTE", 0x025C, {1410, 0}},
    {"ADD_TO_CART", 0x0262, {1363, 0}},
};

// Usage Page Consumer, Usage Consumer Control, Collection Application,
// Logical Minimum 0, Logical Maximum 1.
const uint8_t kIap2HidDescriptorHead[10] = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01};

// A blob of pool key at index: 0 with its bytes, else the pool's error
// (118 for none).
VelmoraError Iap2HidReadBlob(IDaxPool* pool, const char* key, uint32_t index, DaxArray<uint8_t>* out) {
  // The blob is released on every path, the failing one included, in case the pool handed one out
  // along with an error. A successful call without a blob is reported as not found, so the caller
  // has one error to test for an absent entry. On a pool error the array keeps its former bytes,
  // so callers must look at the result before using it.
  IDaxBlob* blob = nullptr;
  VelmoraError err = pool ? pool->GetData(key, 0, index, &blob) : DAXERR_INVALID_ARG;
  if (err) {
    if (blob) blob->Release();
    return err;
  }
  out->clear();
  err = blob ? out->append(static_cast<const uint8_t*>(blob->GetData()), blob->GetSize()) : DAXERR_NOT_FOUND;
  if (blob) blob->Release();
  return err;
}

// A 32-bit value of key at index: 0 with it, else the pool's error.
VelmoraError Iap2HidReadU32(IDaxPool* pool, const char* key, uint32_t index, uint32_t* out) {
  *out = 0;
  // A missing pool yields an error like a missing entry, and the output is zeroed beforehand so a
  // failed read never leaves an old value behind.
  return pool ? pool->GetUint32(key, 0, index, out) : DAXERR_INVALID_ARG;
}

// The index found here is shared by kIap2HidKeys and m_keys, which is how a usage in the
// descriptor leads to its key record. Usage 0xB1, for example, gives 1, the PAUSE row. The output
// is untouched when nothing matches.
bool Iap2HidKeyForUsage(uint16_t usage, uint32_t* key) {
  for (uint32_t k = 0; k < DaxIAP2HID::kKeyCount; ++k) {
    if (kIap2HidKeys[k].usage == usage) {
      *key = k;
      return true;
    }
  }
  return false;
}

// The monotonic clock keeps the first-report deadline independent of changes to the system's
// wall-clock time.
void Iap2HidNow(struct timespec* now) { clock_gettime(CLOCK_MONOTONIC, now); }

}  // namespace

// The starting values are markers the other methods test: mutex status -1 means there is no mutex
// and Lock fails, media-remote id 0xFFFF means no media remote is known, and an all-zero
// m_earliest means no report has to wait.
DaxIAP2HID::DaxIAP2HID()
    : m_delete_count(0),
      m_mutex_status(-1),
      m_state(kUnset),
      m_transport(nullptr),
      m_native_capable(0),
      m_reports_disabled(0),
      m_protocol(0),
      m_mr_size(0),
      m_mr_id(0xFFFF),
      m_mr_report(1),
      m_iap2_hid(0),
      m_usb_host_hid(0),
      m_bluetooth_hid(0),
      m_started_by_start_hid(0),
      m_started_for_playback(0),
      m_earliest{0, 0} {
  memset(m_keys, 0, sizeof m_keys);
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this));
}

// Delete comes first so that the mutex is destroyed if it still exists; after an earlier Delete
// the call does nothing. The containers are emptied afterwards, when Lock already refuses every
// new operation.
DaxIAP2HID::~DaxIAP2HID() {
  Delete();
  m_components.Clear();
  m_started.Clear();
  m_native.Clear();
  m_dataports.Clear();
  m_mr_report.clear();
  m_mr_name.clear();
}

// Makes the mutex that every locked operation depends on, then records what the transport can do.
// The transport is kept as a plain pointer and used later for native reports, so it has to stay
// valid for as long as reports may be sent.
VelmoraError DaxIAP2HID::Create(DaxIAPTransport* transport, bool reports_disabled) {
  void* self = static_cast<void*>(this);
  DaxInterlockedExchange(&m_delete_count, 0);
  // Status 0 means a mutex exists. Initialising it a second time would be undefined behaviour, so
  // a repeated Create without a Delete in between is refused.
  if (m_mutex_status == 0) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error creating threading resources: %e", self,
           DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  pthread_mutexattr_t attributes;
  int rc = pthread_mutexattr_init(&attributes);
  if (rc == 0) {
    // A normal mutex is not recursive: a thread that locks it twice blocks itself. This is why the
    // public methods lock once and do their work in the Locked variants, which must call each
    // other and never the public forms.
    rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_NORMAL);
    if (rc == 0) rc = pthread_mutex_init(&m_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  if (rc) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error creating threading resources: %e", self,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  m_mutex_status = 0;
  uint32_t protocol = 0;
  VelmoraError err = transport ? transport->GetParam_Protocol(&protocol) : DAXERR_NOT_AVAILABLE;
  if (err) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error getting transport protocol: %e", self, err);
    return err;
  }
  m_transport = transport;
  m_protocol = protocol;
  // Native HID is possible when the transport reports state 2 or runs protocol 2. SetupHIDLocked
  // uses this flag to choose between native reports and AccessoryHIDReport.
  m_native_capable = (transport->GetState() == 2 || protocol == 2) ? 1 : 0;
  m_reports_disabled = reports_disabled ? 1 : 0;
  m_state = kUnset;
  return DAX_OK;
}

VelmoraError DaxIAP2HID::Delete() {
  void* self = static_cast<void*>(this);
  // The atomic add returns the old count, so of several calls only the first sees 0 and goes on to
  // tear down. A call on an object without a mutex also ends here with success. Create sets the
  // count back to 0, which lets a recreated object be deleted again.
  int32_t previous = DaxInterlockedExchangeAdd(&m_delete_count, 1);
  if (previous != 0 || m_mutex_status != 0) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() redundant", self);
    return DAX_OK;
  }
  // Taking the mutex waits for an operation in progress to finish before the state becomes
  // kDisabled. It must be unlocked again before it is destroyed, since destroying a locked mutex
  // is undefined.
  pthread_mutex_lock(&m_mutex);
  m_state = kDisabled;
  pthread_mutex_unlock(&m_mutex);
  pthread_mutex_destroy(&m_mutex);
  m_mutex_status = -1;
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() successful", self);
  return DAX_OK;
}

// Fails instead of locking when there is no mutex, before Create or after Delete. Unlock may only
// follow a call that returned true.
bool DaxIAP2HID::Lock() {
  if (m_mutex_status != 0) return false;
  pthread_mutex_lock(&m_mutex);
  return true;
}

void DaxIAP2HID::Unlock() { pthread_mutex_unlock(&m_mutex); }

// Runs op under the mutex: 13 once the object is deleted.
#define DAX_IAP2_HID_LOCKED(op)                 \
  do {                                          \
    if (!Lock()) return DAXERR_NOT_AVAILABLE;   \
    VelmoraError locked_result = (op);          \
    Unlock();                                   \
    return locked_result;                       \
  } while (0)

// A component without an entry counts as not started, which is why stopping one can simply erase
// it. Expects the caller to hold the mutex where one exists.
bool DaxIAP2HID::Started(uint16_t id) {
  DaxMap<uint16_t, uint8_t>::Node* node = m_started.Find(id);
  return node != m_started.end() && node->value == 1;
}

// ---- identification ----

VelmoraError DaxIAP2HID::OnIdentifyHID(uint32_t kind) {
  // Unlike the other locked operations, this one reports success when the object has no mutex; the
  // identification is then dropped. Kind 0 clears all three flags and kinds 1 to 3 each add one,
  // so a fresh identification has to begin with 0: the sequence 0, 1, 3 leaves iAP2 and Bluetooth
  // set and USB host clear.
  if (!Lock()) return DAX_OK;
  switch (kind) {
    case 0:
      m_iap2_hid = m_usb_host_hid = m_bluetooth_hid = 0;
      break;
    case 1:
      m_iap2_hid = 1;
      break;
    case 2:
      m_usb_host_hid = 1;
      break;
    case 3:
      m_bluetooth_hid = 1;
      break;
    default:
      break;
  }
  Unlock();
  return DAX_OK;
}

VelmoraError DaxIAP2HID::OnStartNativeHID() {
  if (!Lock()) return DAXERR_NOT_AVAILABLE;
  // Only the state changes here. The native components are read by SetupHID, which does so only if
  // it finds the state at kNative, so this must run before it unless SetupHID selects native mode
  // on its own.
  m_state = kNative;
  Unlock();
  return DAX_OK;
}

VelmoraError DaxIAP2HID::SetupHID(IDaxPool* pool) {
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SetupHID()", static_cast<void*>(this));
  DAX_IAP2_HID_LOCKED(SetupHIDLocked(pool));
}

VelmoraError DaxIAP2HID::SetupHIDLocked(IDaxPool* pool) {
  void* self = static_cast<void*>(this);
  // The tests run from the strongest reason to the weakest: reports switched off altogether, then
  // a transport that cannot do native HID, then the messages listed in the pool. Each of the first
  // two settles the state and returns before the pool is looked at.
  if (m_reports_disabled) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_INFO, "[0x%p]->SetupHID: HID reports disabled due to DISABLE_MEDIA_ENGINE flag",
           self);
    m_state = kDisabled;
    return DAX_OK;
  }
  if (!m_native_capable && m_iap2_hid) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->SetupHID: Native HID reports disabled due to missing transport library support", self);
    m_state = kIap2;
    return DAX_OK;
  }
  bool native_expected = find_entry(pool, DAXMETANAME_IAP_RECV_MSGS, kStartNativeHIDMessage);
  bool start_hid = find_entry(pool, DAXMETANAME_IAP_SEND_MSGS, kStartHIDMessage);
  bool native = true;
  // Without a USB host component the message lists decide. If neither start message is listed,
  // reports are disabled. If only StartHID is listed, native reading is ruled out even when the
  // state is already kNative, and the code falls through to kIap2 below.
  if (!m_usb_host_hid) {
    if (!native_expected && !start_hid) {
      DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_INFO,
             "[0x%p]->SetupHID: Neither StartHID nor StartNativeHID identified, disabling HID reports", self);
      m_state = kDisabled;
      return DAX_OK;
    }
    if (!native_expected) native = false;
  } else if (m_native_capable && m_protocol == 1) {
    // With a USB host component on a native-capable transport of protocol 1, native mode is chosen
    // at once, without OnStartNativeHID having been called.
    m_state = kNative;
  }
  if (native && m_state == kNative) {
    VelmoraError err = ReadNativeHID(pool);
    // Not found means that no usable native media-remote descriptor came out of the scan. The
    // fallback to iAP2 reports needs StartHID in the send list, an iAP2 component and a protocol
    // other than 2. The error is still returned after the fallback, so a caller has to read the
    // state to learn which mode applies.
    if (err == DAXERR_NOT_FOUND) {
      DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_INFO, "[0x%p]->SetupHID: No native Media Remote HID descriptor found", self);
      if (start_hid && m_iap2_hid && m_protocol != 2) m_state = kIap2AfterNative;
    }
    return err;
  }
  if (start_hid) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->SetupHID: StartNativeHID message not received from iAP device, native HID reports disabled", self);
    m_state = kIap2;
  }
  return DAX_OK;
}

// ---- the component configuration (under the caller's lock) ----

VelmoraError DaxIAP2HID::ReadiAP2HID(IDaxPool* pool) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->ReadiAP2HID()", self);
  if (!m_iap2_hid) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadiAP2HID: No iAP2 HID components identified!", self);
    return DAXERR_INVALID_ARG;
  }
  // A filled component map is the sign that the configuration was read, so StartHID,
  // StartPlaybackHID and SendHIDReport can all call this on demand without repeating the scan.
  if (!m_components.empty()) return DAX_OK;
  uint32_t expected = 0;
  // The number of vendor ids in the pool says how many complete components to expect. With none
  // there is nothing to read, and the call succeeds with an empty map.
  if (!pool || pool->Count(DAXMETANAME_IAP_HID_VENDOR_ID, &expected) != DAX_OK) expected = 0;
  if (expected == 0) {
    m_state = kIap2;
    return DAX_OK;
  }
  uint32_t stored = 0;
  DaxString name;
  DaxArray<uint8_t> descriptor(1);
  // Indices may have gaps, so the scan steps over those without a name and stops as soon as the
  // expected number is stored. With two vendor ids and complete entries at 0 and 5, it returns at
  // 5. If one of the two lacks its descriptor, only one is stored, the whole range is walked and
  // the call ends with the error after the loop.
  for (uint32_t index = 0; index <= kIap2HidMostIndex; ++index) {
    if (!get_string_from_pool(pool, DAXMETANAME_IAP_HID_COMPONENT_NAME, index, &name)) continue;
    if (m_components.Find(name) != m_components.end()) {
      DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadiAP2HID: Duplicate IAP_HID_COMPONENT_NAME detected",
             self);
      return DAXERR_INVALID_ARG;
    }
    uint32_t function = 0, vendor = 0, product = 0;
    // The all-ones value is treated like an absent entry. The vendor and product checks below do
    // the same but compare just the low 16 bits, because only those are sent when the component is
    // started.
    if (Iap2HidReadU32(pool, DAXMETANAME_IAP_HID_COMPONENT_FUNCTION, index, &function) || function == 0xFFFFFFFFu) {
      DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ReadiAP2HID: DAXMETANAME_IAP_HID_COMPONENT_FUNCTION missing!",
             self);
      continue;
    }
    if (Iap2HidReadU32(pool, DAXMETANAME_IAP_HID_VENDOR_ID, index, &vendor) || (vendor & 0xFFFF) == 0xFFFF) {
      DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ReadiAP2HID: DAXMETANAME_IAP_HID_VENDOR_ID missing!", self);
      continue;
    }
    if (Iap2HidReadU32(pool, DAXMETANAME_IAP_HID_PRODUCT_ID, index, &product) || (product & 0xFFFF) == 0xFFFF) {
      DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ReadiAP2HID: DAXMETANAME_IAP_HID_PRODUCT_ID missing!", self);
      continue;
    }
    if (Iap2HidReadBlob(pool, DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, index, &descriptor) || descriptor.length() == 0)
      continue;
    // An entry the map cannot add counts as absent.
    DaxMap<DaxString, Component>::InsertResult entry = m_components.FindOrInsert(name, Component{uint16_t(index), -1});
    if (entry.node == m_components.end()) continue;
    // The flag 0 makes SendHIDReportCombined send this component's reports as AccessoryHIDReport.
    // It is assigned separately as well, so an entry that already existed for this id ends up with
    // the right value.
    DaxMap<uint16_t, uint8_t>::InsertResult flag = m_native.FindOrInsert(uint16_t(index), 0);
    if (flag.node != m_native.end()) flag.node->value = 0;
    // Function 1 marks the media remote. Its descriptor is parsed here so that key events can
    // later find their bits; a descriptor the parser refuses ends the whole read.
    if (function == 1) {
      VelmoraError err = StoreMediaRemoteDescriptor(descriptor.data(), descriptor.length(), name.c_str(), uint16_t(index));
      if (err) return err;
    }
    if (++stored == expected) {
      m_state = kIap2;
      return DAX_OK;
    }
  }
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadiAP2HID: Invalid metapool entries detected!", self);
  return DAXERR_INVALID_ARG;
}

VelmoraError DaxIAP2HID::ReadNativeHID(IDaxPool* pool) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->ReadNativeHID()", self);
  uint32_t expected = 0;
  if (!pool || pool->Count(DAXMETANAME_IAP_HID_COMPONENT_NAME, &expected) != DAX_OK) expected = 0;
  // No named component is not an error. The map stays empty, and in native mode
  // SendHIDReportLocked then refuses reports until components have been read.
  if (expected == 0) return DAX_OK;
  VelmoraError result = DAX_OK;
  uint32_t counted = 0;
  DaxString name;
  DaxArray<uint8_t> descriptor(1);
  // Native components are looked up from index 1, unlike the iAP2 scan, which begins at 0. The
  // result variable follows the last index visited: a gap at index 1 followed by a complete
  // component at 2 gives success, while a component with a missing entry visited last passes that
  // error to the caller. SetupHIDLocked relies on this to notice that there is no media-remote
  // descriptor.
  for (uint32_t index = 1; counted < expected && index <= kIap2HidMostIndex; ++index) {
    uint32_t function = 0;
    if ((result = Iap2HidReadU32(pool, DAXMETANAME_IAP_HID_COMPONENT_FUNCTION, index, &function))) {
      DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_DEBUG,
             "[0x%p]->ReadNativeHID: Skipping index %u due to missing HID_COMPONENT_FUNCTION entry", self, index);
      continue;
    }
    if ((result = pool->GetString(DAXMETANAME_IAP_HID_COMPONENT_NAME, 0, index, &name))) {
      DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_DEBUG,
             "[0x%p]->ReadNativeHID: Skipping index %u due to missing HID_COMPONENT_NAME entry", self, index);
      continue;
    }
    // Counted as soon as function and name are there, even if a later entry turns out to be
    // missing, because the expected number is a count of names. The loop can therefore end without
    // visiting the rest of the index range.
    ++counted;
    if (m_components.Find(name) != m_components.end()) {
      DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadNativeHID: Duplicate IAP_HID_COMPONENT_NAME detected: %s",
             self, name.c_str());
      return DAXERR_INVALID_ARG;
    }
    uint32_t port = 0;
    if ((result = Iap2HidReadU32(pool, DAXMETANAME_CTLI_DATAPORT_INDEX, index, &port))) continue;
    if (port == 0xFFFFFFFFu) {
      DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadNativeHID: No dataport_index found for index %u", self,
             index);
      return DAXERR_INVALID_ARG;
    }
    DaxMap<DaxString, Component>::InsertResult entry =
        m_components.FindOrInsert(name, Component{uint16_t(index), int16_t(port)});
    if (entry.node == m_components.end()) continue;
    DaxMap<uint16_t, uint8_t>::InsertResult flag = m_native.FindOrInsert(uint16_t(index), 1);
    if (flag.node != m_native.end()) flag.node->value = 1;
    // Records the data port under the component id. Together with the flag 1 set above, this is
    // what sends the component's reports through DataPort_Send instead of AccessoryHIDReport.
    DaxMap<uint16_t, uint16_t>::InsertResult slot = m_dataports.FindOrInsert(uint16_t(index), uint16_t(port));
    if (slot.node != m_dataports.end()) slot.node->value = uint16_t(port);
    if (function == 1) {
      const char* transport_key = nullptr;
      if (m_protocol == 1) {
        transport_key = DAXMETANAME_IAP_HID_USBHOST_TRANS_COMP_ID;
      } else if (m_protocol == 2) {
        transport_key = DAXMETANAME_IAP_HID_BLUETOOTH_TRANS_COMP_ID;
      } else {
        DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadNativeHID: Unsupported transport protocol detected: %d",
               self, static_cast<int>(m_protocol));
        return DAXERR_INVALID_ARG;
      }
      uint32_t transport_component = 0;
      // Only the presence of the transport component id matters here; its value is not used
      // further. Without it the media-remote descriptor is not stored, although the component
      // itself stays in the maps and can be addressed by name.
      if ((result = Iap2HidReadU32(pool, transport_key, index, &transport_component))) {
        DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_DEBUG,
               "[0x%p]->ReadNativeHID: Skipping index %u due to missing transport component id", self, index);
        continue;
      }
      if ((result = Iap2HidReadBlob(pool, DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, index, &descriptor))) {
        DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_DEBUG,
               "[0x%p]->ReadNativeHID: No HID report descriptor found for native HID component %u!", self, index);
        continue;
      }
      VelmoraError err =
          StoreMediaRemoteDescriptor(descriptor.data(), descriptor.length(), name.c_str(), uint16_t(index));
      if (err) return err;
    }
    result = DAX_OK;
  }
  return result;
}

// ---- the media-remote descriptor ----

VelmoraError DaxIAP2HID::StoreMediaRemoteDescriptor(const uint8_t* descriptor, size_t size, const char* name,
                                                    uint16_t id) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->StoreMediaRemoteDescriptor(%s, %u)", self, name ? name : "",
         id);
  // The first media remote wins. A non-empty name marks one as stored, so the descriptors of
  // further components with function 1 are ignored without an error.
  if (!m_mr_name.empty()) return DAX_OK;
  if (!descriptor || size <= 22) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StoreMediaRemoteDescriptor: VELMORA_METANAME_HID_REPORT_DESCRIPTOR for component %s is too short",
           self, name ? name : "");
    return DAXERR_INVALID_ARG;
  }
  if (memcmp(descriptor, kIap2HidDescriptorHead, sizeof kIap2HidDescriptorHead) != 0) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StoreMediaRemoteDescriptor: VELMORA_METANAME_HID_REPORT_DESCRIPTOR contains invalid data in first "
           "10 bytes",
           self);
    return DAXERR_INVALID_ARG;
  }
  VelmoraError err = ParseMediaRemote(descriptor, size);
  if (err) return err;
  // The buffer gets exactly the parsed report size, because SendHIDReportCombined copies a
  // caller's report into it after comparing the size with m_mr_size alone. It starts zeroed, so
  // key events sent before any caller's report carry nothing but the held keys.
  if (m_mr_report.resize(0) || m_mr_report.reserve(m_mr_size) || m_mr_report.resize(m_mr_size)) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StoreMediaRemoteDescriptor: Error allocating memory for customer HID report", self);
    return DAXERR_OUT_OF_MEMORY;
  }
  if (m_mr_size) memset(m_mr_report.data(), 0, m_mr_size);
  if ((err = m_mr_name.assign(name ? name : ""))) return err;
  // A component with an empty name gets its id as text, for example 7 becomes the name "7", since
  // an empty name would read as no media remote stored.
  if (m_mr_name.empty() && (err = m_mr_name.format("%u", id))) return err;
  // The id is set last, after every step that can fail. Until then it keeps its former value, and
  // 0xFFFF makes key events report that no media remote is available.
  m_mr_id = id;
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->StoreMediaRemoteDescriptor: size=%u, name=%s id=%u", self,
         m_mr_size, m_mr_name.c_str(), id);
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->StoreMediaRemoteDescriptor: mapping for keys used by Velmora",
         self);
  for (uint32_t k = 0; k < kKeyCount; ++k)
    if (m_keys[k].present) LogHIDKeyInfo(m_keys[k], kIap2HidKeys[k].name);
  return DAX_OK;
}

// Groups of Report Size, Report Count, usages and one Input item, from
// offset 10 up to the closing End Collection. Every usage takes one bit;
// padding (Input 0x03) takes size x count bits.
VelmoraError DaxIAP2HID::ParseMediaRemote(const uint8_t* d, size_t size) {
  void* self = static_cast<void*>(this);
  // Example after the 10-byte head: 75 01 95 02 09 B0 09 B1 81 02 puts PLAY at byte 0, bit 0 and
  // PAUSE at byte 0, bit 1. Then 75 06 95 01 81 03 pads 6 x 1 bits, which makes 8, and the closing
  // C0 yields a report size of 1 byte.
  size_t pos = 10;
  uint32_t bits = 0;  // the position as a bit offset
  size_t bad = 0;
  for (;;) {
    // A group, or the End Collection that must be the last byte.
    if (pos >= size) {
      bad = size - 1;  // the last byte should have closed the collection
      break;
    }
    if (pos == size - 1) {
      if (d[pos] != 0xC0) {
        bad = pos;
        break;
      }
      // The groups must fill whole bytes, as the report is sent in bytes. Nine bits are refused,
      // and the log then gives 1 byte and 1 bit with 2 bytes as the size they would need.
      if (bits % 8) {
        DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->StoreMediaRemoteDescriptor: Incomplete byte in VELMORA_METANAME_IAP_HID_REPORT_DESCRIPTOR "
               "detected",
               self);
        DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->StoreMediaRemoteDescriptor: Your descriptor contains %u bytes and %u bits (should be %d bytes)",
               self, bits / 8, bits % 8, static_cast<int>(bits / 8 + 1));
        return DAXERR_INVALID_ARG;
      }
      m_mr_size = static_cast<uint16_t>(bits / 8);
      return DAX_OK;
    }
    if (d[pos] != 0x75 || pos + 1 >= size) {
      bad = pos;
      break;
    }
    uint32_t report_size = d[pos + 1];
    pos += 2;
    if (pos >= size || d[pos] != 0x95 || pos + 1 >= size) {
      bad = pos < size ? pos : size - 1;
      break;
    }
    uint32_t report_count = d[pos + 1];
    pos += 2;
    uint32_t usages = 0;
    bool closed = false;
    while (!closed) {
      if (pos >= size) {
        bad = size - 1;
        break;
      }
      uint8_t item = d[pos];
      if (item == 0x81) {
        if (pos + 1 >= size) {
          bad = pos;
          break;
        }
        uint8_t data = d[pos + 1];
        // Only padding moves the position here. Usages have already advanced it one bit each, so
        // an Input item with any other data byte just closes the group.
        if (data == 0x03) bits += report_size * report_count;
        // A report must fit one AccessoryHIDReport and the 16-bit size.
        if (bits > 0xFFFFu * 8u) {
          bad = pos;
          break;
        }
        pos += 2;
        closed = true;
        continue;
      }
      // Accepts a one-byte usage (0x09) or a two-byte one (0x0A); any other item gives length 0
      // and is refused. A group may not name more usages than its Report Count, and an item must
      // not run past the end of the descriptor.
      size_t length = item == 0x09 ? 2 : (item == 0x0A ? 3 : 0);
      if (length == 0 || usages == report_count || pos + length > size) {
        bad = pos;
        break;
      }
      // The two-byte form has its low byte first: 0A 5B 02 is usage 0x025B, the PROMOTE row of the
      // table.
      uint16_t usage = item == 0x09 ? d[pos + 1] : static_cast<uint16_t>(d[pos + 1] | (d[pos + 2] << 8));
      uint32_t key = 0;
      // The bit offset is split into the byte and bit that ApplyHeldKeys uses later: offset 10
      // becomes byte 1, bit 2.
      if (Iap2HidKeyForUsage(usage, &key)) {
        m_keys[key].present = 1;
        m_keys[key].byte = static_cast<uint16_t>(bits / 8);
        m_keys[key].bit = static_cast<uint8_t>(bits % 8);
      } else if (usage != 0xCD && usage != 0xCF) {
        if (item == 0x09)
          DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR,
                 "[0x%p]->StoreMediaRemoteDescriptor: Unsupported USAGE (0x%02x) in "
                 "VELMORA_METANAME_IAP_HID_REPORT_DESCRIPTOR detected",
                 self, usage);
        else
          DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR,
                 "[0x%p]->StoreMediaRemoteDescriptor: Unsupported USAGE (0x%04x) in "
                 "VELMORA_METANAME_IAP_HID_REPORT_DESCRIPTOR detected",
                 self, usage);
        // A usage outside the table makes the whole descriptor invalid. The exceptions are 0xCD
        // and 0xCF, which take up their bit in the report but get no key record, so no key event
        // can set them.
        return DAXERR_INVALID_ARG;
      }
      ++bits;
      ++usages;
      pos += length;
    }
    if (!closed) break;
  }
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR,
         "[0x%p]->StoreMediaRemoteDescriptor: Invalid data at position %d in VELMORA_METANAME_IAP_HID_REPORT_DESCRIPTOR "
         "detected",
         self, static_cast<int>(bad));
  return DAXERR_INVALID_ARG;
}

void DaxIAP2HID::LogHIDKeyInfo(const KeyRecord& key, const char* name) {
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_TRACE, "[0x%p]  bit [%u:%u] -> %s", static_cast<void*>(this), key.byte,
         key.bit, name);
}

// Only sets bits and never clears any, so it has to work on a copy of the stored report; otherwise
// a released key would stay pressed. The size test keeps a key position from reaching beyond the
// report.
void DaxIAP2HID::ApplyHeldKeys(uint8_t* report, size_t size) {
  for (uint32_t k = 0; k < kKeyCount; ++k) {
    const KeyRecord& key = m_keys[k];
    if (key.present && key.held && key.byte < size) report[key.byte] |= static_cast<uint8_t>(1u << key.bit);
  }
}

// ---- starting and stopping ----

VelmoraError DaxIAP2HID::StartiAP2HID(DaxIAP2& engine, uint16_t id, IDaxPool* pool, bool media_remote) {
  void* self = static_cast<void*>(this);
  uint32_t vendor = 0, product = 0, country = 0;
  if (Iap2HidReadU32(pool, DAXMETANAME_IAP_HID_VENDOR_ID, id, &vendor) || (vendor & 0xFFFF) == 0xFFFF) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartiAP2HID: DAXMETANAME_IAP_HID_VENDOR_ID missing!", self);
    return DAXERR_INVALID_ARG;
  }
  if (Iap2HidReadU32(pool, DAXMETANAME_IAP_HID_PRODUCT_ID, id, &product) || (product & 0xFFFF) == 0xFFFF) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartiAP2HID: DAXMETANAME_IAP_HID_PRODUCT_ID missing!", self);
    return DAXERR_INVALID_ARG;
  }
  bool has_country = Iap2HidReadU32(pool, DAXMETANAME_IAP_HID_L8N_KBD_COUNTRY_CODE, id, &country) == DAX_OK;
  DaxArray<uint8_t> descriptor(1);
  if (Iap2HidReadBlob(pool, DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, id, &descriptor) || descriptor.length() == 0)
    return DAXERR_INVALID_ARG;
  // The low byte 1 says that a country code is present and the high byte holds it: code 33 becomes
  // 0x2101. Country code 0 thus becomes 0x0001 and stays distinct from 0, which is passed when the
  // pool has no code.
  uint16_t country_arg = has_country ? static_cast<uint16_t>(((country & 0xFF) << 8) | 1) : 0;
  VelmoraError err = engine.StartHID(id, static_cast<uint16_t>(vendor), static_cast<uint16_t>(product), country_arg,
                                     descriptor.data(), descriptor.length());
  if (err) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartiAP2HID: iap2[0x%p]->StartHID() returned %e", self,
           static_cast<void*>(&engine), err);
    return err;
  }
  // Once the engine has accepted the start, a deadline is set before which no report should go
  // out; WaitForFirstReport enforces it. The nanoseconds are carried over into seconds, so a sum
  // of 1100000000 ns becomes one more second and 100000000 ns.
  if (media_remote) {
    Iap2HidNow(&m_earliest);
    m_earliest.tv_nsec += static_cast<long>(kFirstReportWindowMs) * 1000000L;
    m_earliest.tv_sec += m_earliest.tv_nsec / 1000000000L;
    m_earliest.tv_nsec %= 1000000000L;
  }
  return DAX_OK;
}

// A null name is looked up as the empty name. The id is written only on success, so callers must
// not use it after false.
bool DaxIAP2HID::FindComponent(const char* name, uint16_t* id) {
  DaxString key;
  if (key.assign(name ? name : "") != DAX_OK) return false;
  DaxMap<DaxString, Component>::Node* node = m_components.Find(key);
  if (node == m_components.end()) return false;
  *id = node->value.id;
  return true;
}

void DaxIAP2HID::SetStarted(uint16_t id, bool started) {
  if (started) {
    // A start the map cannot record leaves the component unstarted.
    DaxMap<uint16_t, uint8_t>::InsertResult entry = m_started.FindOrInsert(id, 1);
    if (entry.node != m_started.end()) entry.node->value = 1;
  } else {
    m_started.EraseKey(id);
  }
}

VelmoraError DaxIAP2HID::StopMediaRemoteLocked(DaxIAP2& engine) {
  VelmoraError err = engine.StopHID(m_mr_id);
  // The component counts as stopped even if the engine reports an error, so a later start sends
  // StartHID again instead of being taken for already done.
  SetStarted(m_mr_id, false);
  return err;
}

VelmoraError DaxIAP2HID::StartHID(DaxIAP2& engine, const char* name, IDaxPool* pool) {
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->StartHID(%s)", static_cast<void*>(this), name ? name : "");
  DAX_IAP2_HID_LOCKED(StartHIDLocked(engine, name, pool));
}

VelmoraError DaxIAP2HID::StartHIDLocked(DaxIAP2& engine, const char* name, IDaxPool* pool) {
  void* self = static_cast<void*>(this);
  if (m_reports_disabled) return DAX_OK;
  // Components are started by message only in the two iAP2 states. Native, disabled and not yet
  // set up all end here, which means SetupHID has to have chosen an iAP2 state first.
  if (m_state != kIap2 && m_state != kIap2AfterNative) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartHID: called in wrong HID state!", self);
    return DAXERR_NOT_AVAILABLE;
  }
  VelmoraError err = ReadiAP2HID(pool);
  if (err) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartHID: Error reading iAP2 HID configuration", self);
    return err;
  }
  uint16_t id = 0;
  if (!FindComponent(name, &id)) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StartHID: Unknown component name %s: no corresponding HID descriptor found", self, name ? name : "");
    return DAXERR_INVALID_ARG;
  }
  if (Started(id)) return DAX_OK;
  err = StartiAP2HID(engine, id, pool, id == m_mr_id);
  if (!err) {
    SetStarted(id, true);
    // Only a start that took place holds the media remote: a failed one
    // must not keep StopPlaybackHID from stopping it later.
    if (id == m_mr_id) m_started_by_start_hid = 1;
  }
  return err;
}

VelmoraError DaxIAP2HID::StopHID(DaxIAP2& engine, const char* name) {
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->StopHID(%s)", static_cast<void*>(this), name ? name : "");
  DAX_IAP2_HID_LOCKED(StopHIDLocked(engine, name));
}

VelmoraError DaxIAP2HID::StopHIDLocked(DaxIAP2& engine, const char* name) {
  void* self = static_cast<void*>(this);
  if (m_reports_disabled) return DAX_OK;
  if (m_state != kIap2 && m_state != kIap2AfterNative) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StopHID: called in wrong HID state!", self);
    return DAXERR_NOT_AVAILABLE;
  }
  uint16_t id = 0;
  if (!FindComponent(name, &id)) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StopHID: Unknown component name %s: no corresponding HID descriptor found", self, name ? name : "");
    return DAXERR_INVALID_ARG;
  }
  if (!Started(id)) return DAX_OK;
  if (id == m_mr_id) {
    // The media remote has two possible holders, StartHID and playback, each with its own flag.
    // This gives up the StartHID hold first; while playback still holds the component it keeps
    // running and the call succeeds. Other components have a single holder and are stopped
    // directly.
    m_started_by_start_hid = 0;
    if (m_started_for_playback) return DAX_OK;
    return StopMediaRemoteLocked(engine);
  }
  VelmoraError err = engine.StopHID(id);
  SetStarted(id, false);
  return err;
}

VelmoraError DaxIAP2HID::StartPlaybackHID(DaxIAP2& engine, IDaxPool* pool) {
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->StartPlaybackHID()", static_cast<void*>(this));
  DAX_IAP2_HID_LOCKED(StartPlaybackHIDLocked(engine, pool));
}

VelmoraError DaxIAP2HID::StartPlaybackHIDLocked(DaxIAP2& engine, IDaxPool* pool) {
  // Native reports need no start message, so playback has nothing to do in that mode. The matching
  // stop returns early for the same reason.
  if (m_state == kNative) return DAX_OK;
  if (m_state != kIap2 && m_state != kIap2AfterNative) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartPlaybackHID: called in wrong HID state!",
           static_cast<void*>(this));
    return DAXERR_NOT_AVAILABLE;
  }
  // The configuration is read only if no media remote is known yet. The id is tested again
  // afterwards because the read can succeed without finding a component of function 1.
  if (m_mr_id == 0xFFFF && (ReadiAP2HID(pool) != DAX_OK || m_mr_id == 0xFFFF)) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartPlaybackHID: Unable to identify media remote HID component",
           static_cast<void*>(this));
    return DAXERR_INVALID_ARG;
  }
  VelmoraError err = DAX_OK;
  if (!Started(m_mr_id)) {
    err = StartiAP2HID(engine, m_mr_id, pool, true);
    if (!err) SetStarted(m_mr_id, true);
  }
  m_started_for_playback = 1;
  return err;
}

VelmoraError DaxIAP2HID::StopPlaybackHID(DaxIAP2& engine) {
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->StopPlaybackHID()", static_cast<void*>(this));
  DAX_IAP2_HID_LOCKED(StopPlaybackHIDLocked(engine));
}

VelmoraError DaxIAP2HID::StopPlaybackHIDLocked(DaxIAP2& engine) {
  if (m_state == kNative) return DAX_OK;
  // The playback hold is dropped before the other one is looked at. If StartHID also holds the
  // media remote, it stays started, and the later StopHID then stops it.
  m_started_for_playback = 0;
  if (m_mr_id == 0xFFFF || !Started(m_mr_id) || m_started_by_start_hid) return DAX_OK;
  return StopMediaRemoteLocked(engine);
}

// ---- reports ----

VelmoraError DaxIAP2HID::SendHIDReport(DaxIAP2& engine, const char* name, const uint8_t* bytes, size_t size,
                                       IDaxPool* pool) {
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SendHIDReport(%s, %zu bytes)", static_cast<void*>(this),
         name ? name : "", size);
  DAX_IAP2_HID_LOCKED(SendHIDReportLocked(engine, name, bytes, size, pool));
}

VelmoraError DaxIAP2HID::SendHIDReportLocked(DaxIAP2& engine, const char* name, const uint8_t* bytes, size_t size,
                                             IDaxPool* pool) {
  void* self = static_cast<void*>(this);
  VelmoraError err = DAX_OK;
  // In native mode the component map must already have been filled by SetupHID, as nothing here
  // can read it. In the iAP2 states it is read on first use.
  if (m_state == kNative) {
    if (m_components.empty()) {
      DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendHIDReport: Native HID component map not yet initialized!",
             self);
      return DAXERR_NOT_AVAILABLE;
    }
  } else if (m_state == kIap2 || m_state == kIap2AfterNative) {
    if (m_components.empty() && (err = ReadiAP2HID(pool))) {
      DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendHIDReport: Error reading iAP2 HID configuration", self);
      return err;
    }
  } else {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendHIDReport: HID component is in wrong state!", self);
    return DAXERR_NOT_AVAILABLE;
  }
  uint16_t id = 0;
  if (!FindComponent(name, &id)) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendHIDReport: No matching HID component found for \"%s\"",
           self, name ? name : "");
    return DAXERR_INVALID_ARG;
  }
  // Native components can send as soon as they are known; the others need a recorded start, since
  // the start is what passes their descriptor to the engine.
  if (m_state != kNative && !Started(id)) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendHIDReport: HID component has not been started via StartHID yet",
           self);
    return DAXERR_NOT_AVAILABLE;
  }
  return SendHIDReportCombined(engine, id, bytes, size);
}

void DaxIAP2HID::WaitForFirstReport() {
  // An all-zero deadline means no start is pending. The deadline is cleared below before sleeping,
  // so at most one report waits after each start of the media remote, and the ones that follow go
  // out at once.
  if (m_earliest.tv_sec == 0 && m_earliest.tv_nsec == 0) return;
  struct timespec now;
  Iap2HidNow(&now);
  int64_t remaining_ns = (static_cast<int64_t>(m_earliest.tv_sec) - now.tv_sec) * 1000000000LL +
                         (static_cast<int64_t>(m_earliest.tv_nsec) - now.tv_nsec);
  m_earliest.tv_sec = 0;
  m_earliest.tv_nsec = 0;
  if (remaining_ns <= 0) return;
  // Rounds up to whole milliseconds so the wait never ends before the deadline: 1500000 ns
  // remaining gives 2 ms. The cap limits how long the caller blocks, which matters because the
  // mutex is held during the sleep and other operations have to wait as well.
  long long wait_ms = (remaining_ns + 999999) / 1000000;
  if (wait_ms > kLongestReportWaitMs) wait_ms = kLongestReportWaitMs;
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_DEBUG,
         "[0x%p]->SendHIDReportCombined: iAP2 HID report sent too early, blocking for %lld ms",
         static_cast<void*>(this), wait_ms);
  struct timespec pause = {static_cast<time_t>(wait_ms / 1000), static_cast<long>((wait_ms % 1000) * 1000000L)};
  // A signal can interrupt the sleep. The time left is then written back into pause, so the loop
  // continues with the remainder instead of starting over.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

VelmoraError DaxIAP2HID::SendHIDReportCombined(DaxIAP2& engine, uint16_t id, const uint8_t* bytes, size_t size) {
  void* self = static_cast<void*>(this);
  if (size && !bytes) return DAXERR_INVALID_ARG;
  DaxArray<uint8_t> copy(1);
  const uint8_t* report = bytes;
  size_t length = size;
  // The media remote combines two sources: the last report a caller sent, kept in m_mr_report, and
  // the keys held by key events. With 0x01 stored and a key held at bit 1, the bytes sent are
  // 0x03; after the release 0x01 goes out again. Size 0 keeps the stored report and just sends the
  // current combination, which is how key events use this method.
  if (id == m_mr_id) {
    if (size) {
      if (size != m_mr_size) {
        DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendHIDReportCombined: Wrong HID descriptor size detected!",
               self);
        return DAXERR_INVALID_ARG;
      }
      memcpy(m_mr_report.data(), bytes, size);
    }
    // Held keys are added to a copy, so the stored report keeps only what the caller set and a
    // release needs no undoing.
    if (copy.append(m_mr_report.data(), m_mr_report.length())) return DAXERR_OUT_OF_MEMORY;
    ApplyHeldKeys(copy.data(), copy.length());
    report = copy.data();
    length = copy.length();
  }
  // The path is chosen per component rather than by the state. Without a flag of 1 the report goes
  // to the engine, after any wait still due from a recent start.
  DaxMap<uint16_t, uint8_t>::Node* native = m_native.Find(id);
  if (native != m_native.end() && native->value == 1) {
    DaxMap<uint16_t, uint16_t>::Node* port = m_dataports.Find(id);
    size_t sent = 0;
    VelmoraError err = (port != m_dataports.end() && m_transport)
                           ? m_transport->DataPort_Send(port->value, report, length, &sent)
                           : DAXERR_NOT_AVAILABLE;
    if (err) {
      DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendHIDReportCombined: Error sending native HID report: %e",
             self, err);
      return err;
    }
    if (sent < length) {
      DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->SendHIDReportCombined: Native HID report was not sent completely: %e", self, kIap2HidShortWrite);
      return kIap2HidShortWrite;
    }
    return DAX_OK;
  }
  WaitForFirstReport();
  return engine.AccessoryHIDReport(id, report, length);
}

// 0 when key events may go: a media remote is there and, outside native
// HID, started; else 13 with the line saying which is missing.
VelmoraError DaxIAP2HID::MediaRemoteReadyLocked(const char* caller) {
  void* self = static_cast<void*>(this);
  if (m_mr_id == 0xFFFF) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->%s: No media remote descriptor available! Check your HID configuration!", self, caller);
    return DAXERR_NOT_AVAILABLE;
  }
  if (m_state != kNative && !Started(m_mr_id)) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_FATAL, "[0x%p]->%s: Media remote descriptor has not been started yet!", self,
           caller);
    return DAXERR_NOT_AVAILABLE;
  }
  return DAX_OK;
}

VelmoraError DaxIAP2HID::KeyUserEvent(DaxIAP2& engine, uint32_t press, uint32_t key, int32_t argument) {
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->KeyUserEvent(%d, %d, %d)", static_cast<void*>(this),
         static_cast<int>(press), static_cast<int>(key), static_cast<int>(argument));
  DAX_IAP2_HID_LOCKED(KeyUserEventLocked(engine, press, key, argument));
}

VelmoraError DaxIAP2HID::KeyUserEventLocked(DaxIAP2& engine, uint32_t press, uint32_t key, int32_t argument) {
  VelmoraError err = MediaRemoteReadyLocked("KeyUserEvent");
  if (err) return err;
  uint32_t k = KeyOfCode(key, argument);
  if (k == kKeyCount || !m_keys[k].present) {
    DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->KeyUserEvent: Invalid or undefined key pressed! Check your HID configuration!",
           static_cast<void*>(this));
    return DAXERR_NOT_FOUND;
  }
  // Only press value 1 holds the key; every other value releases it. The whole report is then sent
  // again, so keys that are still held remain pressed in it.
  m_keys[k].held = press == 1 ? 1 : 0;
  return SendHIDReportCombined(engine, m_mr_id, nullptr, 0);
}

VelmoraError DaxIAP2HID::TapKey(DaxIAP2& engine, KeyRecord* key) {
  // A tap is two reports, one with the key set and one without it. A key the descriptor does not
  // contain gives 1, and nothing is sent.
  if (!key->present) return 1;
  key->held = 1;
  VelmoraError err = SendHIDReportCombined(engine, m_mr_id, nullptr, 0);
  if (err) return err;
  key->held = 0;
  return SendHIDReportCombined(engine, m_mr_id, nullptr, 0);
}

VelmoraError DaxIAP2HID::SetAudiobookSpeed(DaxIAP2& engine, int32_t permille) {
  DAXLOG(s_iap2_hid_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->SetAudiobookSpeed(%d)", static_cast<void*>(this),
         static_cast<int>(permille));
  DAX_IAP2_HID_LOCKED(SetAudiobookSpeedLocked(engine, permille));
}

VelmoraError DaxIAP2HID::SetAudiobookSpeedLocked(DaxIAP2& engine, int32_t permille) {
  // As for key events: reports only go for a media remote that is there
  // and started (or native).
  VelmoraError err = MediaRemoteReadyLocked("SetAudiobookSpeed");
  if (err) return err;
  // The speed is relative to 1000, the normal rate, and only the direction counts: 1500 and 2000
  // both tap the increment key once, 800 taps the decrement key once, and exactly 1000 taps the
  // normal key.
  uint32_t k = permille == 1000 ? kTrackingNormal : (permille < 1000 ? kTrackingDecrement : kTrackingIncrement);
  return TapKey(engine, &m_keys[k]);
}

// ---- read access and the key table ----

uint32_t DaxIAP2HID::GetState() {
  // Without a mutex the field is read directly, so the state can still be queried before Create
  // and after Delete, when it is kDisabled. The other read methods work the same way.
  if (!Lock()) return m_state;
  uint32_t state = m_state;
  Unlock();
  return state;
}

uint16_t DaxIAP2HID::MediaRemoteId() {
  if (!Lock()) return m_mr_id;
  uint16_t id = m_mr_id;
  Unlock();
  return id;
}

uint16_t DaxIAP2HID::MediaRemoteReportSize() {
  if (!Lock()) return m_mr_size;
  uint16_t size = m_mr_size;
  Unlock();
  return size;
}

DaxIAP2HID::KeyRecord DaxIAP2HID::GetKey(uint32_t key) {
  // An index outside the table gives a zeroed record, which reads as a key that is not present.
  // Callers receive a copy, so changing it does not affect the key state.
  KeyRecord out = {0, 0, 0, 0};
  if (key >= kKeyCount) return out;
  bool locked = Lock();
  out = m_keys[key];
  if (locked) Unlock();
  return out;
}

bool DaxIAP2HID::IsStarted(uint16_t id) {
  bool locked = Lock();
  bool started = Started(id);
  if (locked) Unlock();
  return started;
}

const char* DaxIAP2HID::KeyName(uint32_t key) { return key < kKeyCount ? kIap2HidKeys[key].name : ""; }

uint16_t DaxIAP2HID::KeyUsage(uint32_t key) { return key < kKeyCount ? kIap2HidKeys[key].usage : 0; }

uint32_t DaxIAP2HID::KeyOfCode(uint32_t code, int32_t argument) {
  // Code 6 has no row in the table because its argument selects the key: 0 gives PAUSE, a positive
  // value the next track and a negative one the previous track.
  if (code == 6) return argument == 0 ? kPause : (argument > 0 ? kScanNextTrack : kScanPreviousTrack);
  // Code 0 has to be turned away before the search, since 0 marks an empty slot in the table and
  // would otherwise match PAUSE through its unused second code. The result kKeyCount means no key,
  // and callers must test for it before indexing m_keys.
  if (code == 0) return kKeyCount;
  for (uint32_t k = 0; k < kKeyCount; ++k)
    if (kIap2HidKeys[k].codes[0] == code || kIap2HidKeys[k].codes[1] == code) return k;
  return kKeyCount;
}

#undef DAX_IAP2_HID_LOCKED
