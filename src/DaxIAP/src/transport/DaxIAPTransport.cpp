/*
 * Puts one engine transport behind calls that return an error while none is active. Create makes
 * the parameter mutex first and the transport after it; Delete frees the audio channel, the
 * transport, the caches and the mutex in that order, and then Create may run again. Data goes
 * straight through: Send repeats until all bytes are gone, while Recv, Abort and the data-port
 * calls are handed on as they are. The cached getters take the mutex, look at their cache and ask
 * the transport through Query only while the cache still holds its "unknown" value.
 */
#include "DaxIAPTransport.h"

#include <string.h>

#include <new>

#include "DaxLogEx.h"
#include "DaxOptionNames.h"

namespace {

const DaxLogEx::Description kTransportLogDescription = {"Velmora/iAP/device/transport", "DaxIAPTransport", 0};
const DaxLogEx::Logger s_transportLog(kTransportLogDescription);

// Marks the interface number as not known yet. Zero cannot do that here as it does for the ids,
// because USB interface numbers start at 0.
const uint8_t kNoNcmInterface = 255;
// Texts in the 256-byte record: at most this many bytes are read, so that a
// device string that fills the record without a terminator stays bounded.
const size_t kMaxRecordText = 255;

// Only logs: the caller still has to return its own failure value, which is 13 in the getters with
// an error code but 0 in GetStateMask.
void NoTransport(const void* self, const char* operation) {
  DAXLOG(s_transportLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: called without active transport: %e", self, operation,
         DAXERR_NOT_AVAILABLE);
}

}  // namespace

DaxIAPTransport::DaxIAPTransport()
    : m_delete_count(0),
      m_audio(nullptr),
      m_transport(nullptr),
      m_param_mutex_status(-1),
      m_protocol(0),
      m_vid(0),
      m_pid(0),
      m_ncm_interface(kNoNcmInterface) {
  DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this));
}

// Delete does the work unless it has already run since the last Create. The lines after it act
// only on what it left behind; a status of -1 and null pointers make them do nothing.
DaxIAPTransport::~DaxIAPTransport() {
  Delete();
  DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this));
  if (m_param_mutex_status == 0) pthread_mutex_destroy(&m_param_mutex);
  delete m_audio;
  delete m_transport;
}

VelmoraError DaxIAPTransport::Create(const ctli_create_params* params, IDaxOptions* options) {
  // Re-arms Delete before any check, so that even after a failed Create the next Delete runs in
  // full.
  int32_t old = __atomic_exchange_n(&m_delete_count, 0, __ATOMIC_SEQ_CST);
  DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create() count = %d", static_cast<void*>(this), old);
  if (!params) {
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create: called without valid create_params!",
           static_cast<void*>(this));
    return DAXERR_INVALID_ARG;
  }
  // An existing mutex is the sign of an earlier Create. It also stays after a factory error below,
  // so a retry without Delete in between ends here with 13.
  if (m_param_mutex_status == 0) {
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error creating threading resources: %e",
           static_cast<void*>(this), DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc == 0) {
    // A normal mutex is not recursive: a thread that locks it twice blocks forever. Code that
    // already holds it must use ProtocolLocked, not GetParam_Protocol.
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL);
    if (rc == 0) rc = pthread_mutex_init(&m_param_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  if (rc != 0) {
    // Any status but 0 means there is no mutex: Delete and the destructor leave it alone, and a
    // later Create may try again.
    m_param_mutex_status = DAXERR_OUT_OF_MEMORY;
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error creating threading resources: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  m_param_mutex_status = 0;
  DaxString first, second;
  // Without options the factory gets two empty texts.
  if (options) {
    options->GetOption(DAXOPTION_IAP_TRANSPORT_1, &first);
    options->GetOption(DAXOPTION_IAP_TRANSPORT_2, &second);
  }
  DaxTransportFactory factory;
  DaxTransport* made = nullptr;
  VelmoraError err = factory.CreateTransport(params, first.c_str(), second.c_str(), &made);
  if (err) {
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create: Could not create iAP transport: %e",
           static_cast<void*>(this), err);
    return err;
  }
  if (made != m_transport) {
    delete m_transport;
    m_transport = made;
  }
  DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create() successful", static_cast<void*>(this));
  return DAX_OK;
}

// Gives each cache the value its getter takes for unknown, so that the next connection does not
// report the last device's identity. It takes no lock and relies on Delete running while no getter
// does.
void DaxIAPTransport::ResetCaches() {
  m_protocol = 0;
  m_vid = 0;
  m_pid = 0;
  for (DaxString& text : m_texts) text.clear();
  m_ncm_interface = kNoNcmInterface;
}

VelmoraError DaxIAPTransport::Delete() {
  // The add returns the count before it, so only the call that sees 0 tears down. Three calls in a
  // row see 0, 1 and 2, and the last two return at once.
  int32_t old = __atomic_fetch_add(&m_delete_count, 1, __ATOMIC_SEQ_CST);
  DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() count = %d", static_cast<void*>(this), old);
  if (old != 0) {
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() redundant", static_cast<void*>(this));
    return DAX_OK;
  }
  // The channel was created on m_transport, so it is closed and freed while that object still
  // exists.
  if (m_audio) {
    if (m_transport) {
      m_audio->Delete();
      delete m_audio;
      m_audio = nullptr;
    } else {
      // Kept for the destructor.
      NoTransport(this, "DeleteAudio");
    }
  }
  delete m_transport;
  m_transport = nullptr;
  ResetCaches();
  if (m_param_mutex_status == 0) {
    pthread_mutex_destroy(&m_param_mutex);
    m_param_mutex_status = -1;
  }
  DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() returns", static_cast<void*>(this));
  return DAX_OK;
}

// Repeats the engine's send on the unsent tail: with 10 bytes and a first send of 4, data moves on
// by 4, remaining falls to 6, and the loop ends at 0. Size 0 succeeds without a call to the
// transport. No lock is taken, so the pieces of two concurrent sends can interleave; one message
// at a time must be sent.
VelmoraError DaxIAPTransport::Send(const uint8_t* data, size_t size) {
  if (!m_transport) return DAXERR_NOT_AVAILABLE;
  size_t remaining = size;
  while (remaining > 0) {
    size_t sent = 0;
    VelmoraError err = m_transport->Send(data, remaining, &sent);
    if (err) return err;
    if (sent == 0 || sent > remaining) {
      // A transport that moves nothing (or claims more than it was given)
      // would make this loop spin or overrun: the send fails instead.
      DAXLOG(s_transportLog, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->Send: transport reported success with %zu of %zu bytes sent -> %e", static_cast<void*>(this),
             sent, remaining, DAXERR_UNEXPECTED);
      return DAXERR_UNEXPECTED;
    }
    if (sent < remaining)
      DAXLOG(s_transportLog, DaxLogEx::LEVEL_FINEST, "[0x%p]->Send: Partial send of data (%zu of %zu bytes)",
             static_cast<void*>(this), sent, remaining);
    data += sent;
    remaining -= sent;
    if (!m_transport) return DAXERR_NOT_AVAILABLE;
  }
  return DAX_OK;
}

// Takes no lock: the call can block for long, and holding m_param_mutex meanwhile would stall the
// cached getters.
VelmoraError DaxIAPTransport::Recv(DaxArray<uint8_t>& chunk) {
  if (!m_transport) return DAXERR_NOT_AVAILABLE;
  return m_transport->Recv(chunk);
}

// Has to get through while another thread sits in Recv, so it must not wait for a lock held there.
VelmoraError DaxIAPTransport::Abort() {
  DAXLOG(s_transportLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->Abort()", static_cast<void*>(this));
  if (!m_transport) return DAXERR_NOT_AVAILABLE;
  return m_transport->Abort();
}

// Clears the record first, so that bytes the transport leaves unwritten read as zero. m_transport
// is used unchecked; callers test it before.
VelmoraError DaxIAPTransport::Query(CTLI_PARAM id, ctli_params* value) {
  memset(value, 0, sizeof(*value));
  return m_transport->GetParam(id, value);
}

// Needs m_param_mutex held and m_transport set. A nonzero m_protocol is the answer; otherwise the
// transport is asked and its answer kept. On an error neither *protocol nor the cache changes.
VelmoraError DaxIAPTransport::ProtocolLocked(uint32_t* protocol, const char* function) {
  (void)function;
  if (m_protocol) {
    *protocol = m_protocol;
    return DAX_OK;
  }
  ctli_params value;
  VelmoraError err = Query(CTLI_PARAM_PROTOCOL, &value);
  if (err) {
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetParam_Protocol: GetParam failed for CTLI_PARAM_PROTOCOL with error %e",
           static_cast<void*>(this), err);
    return err;
  }
  // Tested before the store, so a value such as 4 never enters the cache and the next call asks
  // again.
  if (value.u32 > CTLI_PROTOCOL_WIFI) {
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetParam_Protocol: GetParam for CTLI_PARAM_PROTOCOL returned unknown value %d",
           static_cast<void*>(this), static_cast<int>(value.u32));
    return DAXERR_INVALID_ARG;
  }
  m_protocol = value.u32;  // 0 stays "not known yet": asked again next time
  *protocol = value.u32;
  return DAX_OK;
}

VelmoraError DaxIAPTransport::GetParam_Protocol(uint32_t* protocol) {
  if (!m_transport) {
    NoTransport(this, "GetParam_Protocol");
    return DAXERR_NOT_AVAILABLE;
  }
  // Tested here because ProtocolLocked writes through the pointer unchecked.
  if (!protocol) return DAXERR_INVALID_ARG;
  pthread_mutex_lock(&m_param_mutex);
  VelmoraError err = ProtocolLocked(protocol, "GetParam_Protocol");
  pthread_mutex_unlock(&m_param_mutex);
  return err;
}

// Turns the engine's state number into two bits: state 1 gives 3 (both bits), state 2 gives 1 (bit
// 0 alone), and 0, 3 or any other value gives 0. Failures give 0 as well, so a caller cannot tell
// them from a USB link with no bit set.
uint32_t DaxIAPTransport::GetStateMask() {
  if (!m_transport) {
    NoTransport(this, "GetStateMask");
    return 0;
  }
  uint32_t protocol = 0;
  pthread_mutex_lock(&m_param_mutex);
  VelmoraError err = ProtocolLocked(&protocol, "GetStateMask");
  pthread_mutex_unlock(&m_param_mutex);
  if (err) {
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetStateMask: GetParam_Protocol failed with %e -> 0",
           static_cast<void*>(this), err);
    return 0;
  }
  // Other links end here without a state query. The state is asked for on each call and never
  // cached, since it can change during a connection.
  if (protocol != CTLI_PROTOCOL_USB) return 0;
  ctli_params value;
  err = Query(CTLI_PARAM_STATE, &value);
  if (err) {
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetStateMask: GetParam failed for CTLI_PARAM_STATE with error %e",
           static_cast<void*>(this), err);
    return 0;
  }
  switch (value.u32) {
    case 1:
      return 3;
    case 2:
      return 1;
    case 0:
      DAXLOG(s_transportLog, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->GetStateMask: Transport lib returned \"unknown\" for CTLI_PARAM_STATE", static_cast<void*>(this));
      return 0;
    case 3:
      return 0;
    default:
      DAXLOG(s_transportLog, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->GetStateMask: Transport lib returned undefined value (%d) for CTLI_PARAM_STATE",
             static_cast<void*>(this), static_cast<int>(value.u32));
      return 0;
  }
}

// Returns the engine's number unmapped and for any kind of link, unlike GetStateMask. A 0 can be a
// failure or the engine's own "unknown".
int32_t DaxIAPTransport::GetState() {
  if (!m_transport) {
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetState: called without active transport!", static_cast<void*>(this));
    return 0;
  }
  ctli_params value;
  VelmoraError err = Query(CTLI_PARAM_STATE, &value);
  if (err) {
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetState: GetParam failed for CTLI_PARAM_STATE with error %e",
           static_cast<void*>(this), err);
    return 0;
  }
  return static_cast<int32_t>(value.u32);
}

// Fetches a 16-bit id through the given cache field. A cache of 0 means unknown, so an id reported
// as 0 is asked for again each time. *out is written only on success.
VelmoraError DaxIAPTransport::CachedId(CTLI_PARAM id, uint16_t* cache, uint16_t* out, const char* function,
                                       const char* name) {
  if (!m_transport) {
    NoTransport(this, function);
    return DAXERR_NOT_AVAILABLE;
  }
  if (!out) return DAXERR_INVALID_ARG;
  // Held over test, query and store: of two getters arriving together, one asks and the other
  // finds the cached id.
  pthread_mutex_lock(&m_param_mutex);
  VelmoraError err = DAX_OK;
  if (!*cache) {
    ctli_params value;
    err = Query(id, &value);
    if (!err) *cache = value.u16;
  }
  if (!err) *out = *cache;
  pthread_mutex_unlock(&m_param_mutex);
  // An unsupported parameter is still returned as an error; only the log line is left out.
  if (err && err != DAXERR_NOT_IMPLEMENTED)
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->%s: GetParam failed for %s with error %e", static_cast<void*>(this),
           function, name, err);
  return err;
}

VelmoraError DaxIAPTransport::GetParam_USB_VID(uint16_t* vid) {
  return CachedId(CTLI_PARAM_DEVICE_VID, &m_vid, vid, "GetParam_USB_VID", "CTLI_PARAM_DEVICE_VID");
}

VelmoraError DaxIAPTransport::GetParam_USB_PID(uint16_t* pid) {
  return CachedId(CTLI_PARAM_DEVICE_PID, &m_pid, pid, "GetParam_USB_PID", "CTLI_PARAM_DEVICE_PID");
}

// The text counterpart of CachedId: an empty entry in m_texts means unknown, so an empty device
// text is asked for again each time. The arguments id and which must name the same parameter,
// because which alone picks the cache entry; a wrong pair would hand out one text as another.
VelmoraError DaxIAPTransport::CachedText(CTLI_PARAM id, TextParam which, DaxString* out, const char* function,
                                         const char* name) {
  if (!m_transport) {
    NoTransport(this, function);
    return DAXERR_NOT_AVAILABLE;
  }
  if (!out) return DAXERR_INVALID_ARG;
  pthread_mutex_lock(&m_param_mutex);
  VelmoraError err = DAX_OK;
  if (m_texts[which].empty()) {
    ctli_params value;
    err = Query(id, &value);
    if (!err) {
      // Never past the record: a text without terminator ends at 255 bytes.
      size_t length = strnlen(value.text, kMaxRecordText);
      err = m_texts[which].assign(value.bytes, length, DAX_CHARSET_UTF8);
    }
  }
  // Copied before the unlock, so that no other getter can be filling the entry meanwhile.
  if (!err) err = out->assign(m_texts[which]);
  pthread_mutex_unlock(&m_param_mutex);
  if (err && err != DAXERR_NOT_IMPLEMENTED)
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->%s: GetParam failed for %s with error %e", static_cast<void*>(this),
           function, name, err);
  return err;
}

VelmoraError DaxIAPTransport::GetParam_USB_Manufacturer(DaxString* text) {
  return CachedText(CTLI_PARAM_DEVICE_MANUFACTURER, kManufacturer, text, "GetParam_USB_Manufacturer",
                    "CTLI_PARAM_DEVICE_MANUFACTURER");
}

VelmoraError DaxIAPTransport::GetParam_USB_Product(DaxString* text) {
  return CachedText(CTLI_PARAM_DEVICE_PRODUCT, kProduct, text, "GetParam_USB_Product", "CTLI_PARAM_DEVICE_PRODUCT");
}

VelmoraError DaxIAPTransport::GetParam_USB_SerialNumber(DaxString* text) {
  return CachedText(CTLI_PARAM_DEVICE_SERIALNO, kSerial, text, "GetParam_USB_SerialNumber",
                    "CTLI_PARAM_DEVICE_SERIALNO");
}

VelmoraError DaxIAPTransport::GetParam_BT_Adapter_Name(DaxString* text) {
  return CachedText(CTLI_PARAM_BLUETOOTH_ADAPTER_NAME, kAdapterName, text, "GetParam_BT_Adapter_Name",
                    "CTLI_PARAM_BLUETOOTH_ADAPTER_NAME");
}

VelmoraError DaxIAPTransport::GetParam_NCM_InterfaceNumber(uint8_t* number) {
  if (!m_transport) {
    NoTransport(this, "GetParam_NCM_InterfaceNumber");
    return DAXERR_NOT_AVAILABLE;
  }
  if (!number) return DAXERR_INVALID_ARG;
  pthread_mutex_lock(&m_param_mutex);
  VelmoraError err = DAX_OK;
  // Interface 0 is a real answer and gets cached. After a failed query the field stays 255 and the
  // next call tries again.
  if (m_ncm_interface == kNoNcmInterface) {
    ctli_params value;
    err = Query(CTLI_PARAM_NCM_IF_NUM, &value);
    if (!err) m_ncm_interface = value.u8;
  }
  if (!err) *number = m_ncm_interface;
  pthread_mutex_unlock(&m_param_mutex);
  if (err && err != DAXERR_NOT_IMPLEMENTED)
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->GetParam_NCM_InterfaceNumber: GetParam failed for CTLI_PARAM_NCM_IF_NUM with error %e",
           static_cast<void*>(this), err);
  return err;
}

VelmoraError DaxIAPTransport::GetParam_BT_Mac_Address(uint8_t* address) {
  if (!m_transport) {
    NoTransport(this, "GetParam_BT_Mac_Address");
    return DAXERR_NOT_AVAILABLE;
  }
  if (!address) return DAXERR_INVALID_ARG;
  ctli_params value;
  VelmoraError err = Query(CTLI_PARAM_BLUETOOTH_BT_ADDRESS, &value);
  if (err) {
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->GetParam_BT_Mac_Address: GetParam failed for CTLI_PARAM_BLUETOOTH_BT_ADDRESS with error %e",
           static_cast<void*>(this), err);
    return err;
  }
  // Writes exactly 6 bytes, for which the caller's buffer must have room; after a failed query it
  // is left untouched.
  memcpy(address, value.bytes, 6);
  return DAX_OK;
}

// Opens the new channel before letting go of the kept one, so a failure leaves the old channel in
// place. After a success, pointers to the old channel are dead, because it is deleted here.
VelmoraError DaxIAPTransport::CreateAudio(DaxTransportAudio** audio) {
  if (!m_transport) {
    NoTransport(this, "CreateAudio");
    return DAXERR_NOT_AVAILABLE;
  }
  if (!audio) return DAXERR_INVALID_ARG;
  // The non-throwing form gives null when memory runs out, which becomes error 12 below.
  DaxTransportAudio* made = new (std::nothrow) DaxTransportAudio;
  if (!made) {
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->CreateAudio: Could not allocate DaxTransportAudio",
           static_cast<void*>(this));
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraError err = made->Create(m_transport);
  if (err) {
    delete made;
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->CreateAudio: DaxTransportAudio create failed with %e",
           static_cast<void*>(this), err);
    return err;
  }
  if (m_audio && m_audio != made) {
    m_audio->Delete();
    delete m_audio;
  }
  m_audio = made;
  *audio = made;
  return DAX_OK;
}

VelmoraError DaxIAPTransport::DeleteAudio(DaxTransportAudio* audio) {
  if (!m_transport) {
    NoTransport(this, "DeleteAudio");
    return DAXERR_NOT_AVAILABLE;
  }
  // The null test matters when no channel is kept: null would then equal m_audio and the calls
  // below would go through a null pointer.
  if (audio != m_audio || !audio) {
    DAXLOG(s_transportLog, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->DeleteAudio: called with wrong instance of audio transport: have=0x%p, got=0x%p",
           static_cast<void*>(this), static_cast<void*>(m_audio), static_cast<void*>(audio));
    return DAXERR_INVALID_ARG;
  }
  m_audio->Delete();
  delete m_audio;
  m_audio = nullptr;
  return DAX_OK;
}

// Like the four data-port calls after it, this tests only m_transport; the arguments reach the
// engine unchecked and its result comes back unchanged.
VelmoraError DaxIAPTransport::DataPort_Select(ctli_dataport_transit* entries, uint32_t count) {
  if (!m_transport) {
    NoTransport(this, "DataPort_Select");
    return DAXERR_NOT_AVAILABLE;
  }
  return m_transport->DataPort_Select(entries, count);
}

VelmoraError DaxIAPTransport::DataPort_Send(uint16_t port, const void* data, size_t size, size_t* sent) {
  if (!m_transport) {
    NoTransport(this, "DataPort_Send");
    return DAXERR_NOT_AVAILABLE;
  }
  return m_transport->DataPort_Send(port, data, size, sent);
}

VelmoraError DaxIAPTransport::DataPort_Recv(uint16_t port, void* buffer, size_t size, size_t* received) {
  if (!m_transport) {
    NoTransport(this, "DataPort_Recv");
    return DAXERR_NOT_AVAILABLE;
  }
  return m_transport->DataPort_Recv(port, buffer, size, received);
}

VelmoraError DaxIAPTransport::DataPort_Cancel(uint16_t port) {
  if (!m_transport) {
    NoTransport(this, "DataPort_Cancel");
    return DAXERR_NOT_AVAILABLE;
  }
  return m_transport->DataPort_Cancel(port);
}

VelmoraError DaxIAPTransport::DataPort_Enable(uint16_t port) {
  if (!m_transport) {
    NoTransport(this, "DataPort_Enable");
    return DAXERR_NOT_AVAILABLE;
  }
  return m_transport->DataPort_Enable(port);
}

// Copies up to the terminator or until length characters are in. "abc" with length 4 stops at the
// terminator and returns 3; with length 3 the loop fills the buffer, the last character is
// overwritten by the terminator, "ab" remains and the result is -7.
int32_t DaxSafeStrCopy(char* buffer, const char* source, size_t length) {
  // Comes first, so that length 0 gives 0 even without a buffer and length - 1 below cannot wrap.
  if (length == 0) return 0;
  if (!buffer) return -14;
  if (!source) {
    buffer[0] = '\0';
    return -14;
  }
  size_t i = 0;
  for (; i < length && source[i]; ++i) buffer[i] = source[i];
  if (i == length) {
    buffer[length - 1] = '\0';
    return -7;
  }
  buffer[i] = '\0';
  return static_cast<int32_t>(i);
}
