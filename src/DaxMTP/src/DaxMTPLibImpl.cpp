/*
 * Speaks PTP/MTP to one USB device at a time through a handle that holds the USB library object,
 * the transport and the session id. Creating builds that handle by scanning descriptors, choosing
 * a configuration and claiming its interface; opening then starts session 1, after which queries
 * can run. A query fills a request container, passes it to ExecutePTPTransaction, which wraps
 * recovery and one retry around RunTransaction, and unpacks the reply, often from the shared
 * m_receiveBuffer. PTP response codes become VelmoraError values on the way out. Closing ends the
 * session but keeps the handle; destroying frees it.
 */
#include "DaxMTPLibImpl.h"

#include <string.h>

#include <new>

#include "DaxClassFactory.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kMtpLibImplLogDescription = {"Velmora/mtp/DaxMTPLibImpl", "DaxMTPLibImpl", 0};
const DaxLogEx::Logger s_mtpLibImplLog(kMtpLibImplLogDescription);

// The do/while wrapper makes the macro one statement, so it can stand as the body of an unbraced
// if, as it does in many places below. The level is expanded twice, so it must have no side
// effects.
#define MTPL_LOG(level, ...)                                                                                        \
  do {                                                                                                              \
    if (s_mtpLibImplLog.Admits(level))                                                                              \
      DaxLogEx::Message(s_mtpLibImplLog, (level), __LINE__, "src/DaxMTP/src/DaxMTPLibImpl", __func__, __VA_ARGS__); \
  } while (0)

constexpr VelmoraError kMtpNoUsableDevice = 157;
constexpr VelmoraError kMtpSessionNotOpen = 201;
constexpr VelmoraError kMtpTransportFailure = 200;
constexpr uint32_t kMtpCloseSessionTimeoutMs = 5000;
constexpr unsigned kMtpUuidRequestTimeoutMs = 1000;
constexpr int kMtpUuidRequestKind = 67;
// Bounds the candidate array in InitMTPTransport; compatible configurations past the sixteenth are
// not looked at.
constexpr uint32_t kMtpMaxConfigurations = 16;

// Zeroes the whole container first, so the transaction id stays 0 until RunTransaction assigns one
// and unused parameters are 0. The count must match the parameters passed: MtpRequest(0x1008, 1,
// handle) has paramCount 1, params[0] = handle and zeros in params[1] to params[4].
DaxPTPContainer MtpRequest(uint16_t code, uint8_t count = 0, uint32_t p0 = 0, uint32_t p1 = 0, uint32_t p2 = 0,
                           uint32_t p3 = 0, uint32_t p4 = 0) {
  DaxPTPContainer r;
  memset(&r, 0, sizeof r);
  r.code = code;
  r.paramCount = count;
  r.params[0] = p0;
  r.params[1] = p1;
  r.params[2] = p2;
  r.params[3] = p3;
  r.params[4] = p4;
  return r;
}

// A device that still holds a session from an earlier connection counts as open, so OpenMTPDevice
// does not rebuild the handle for it.
bool MtpIsOpen(uint16_t rc) { return rc == DAX_PTP_RC_OK || rc == DAX_PTP_RC_SESSION_ALREADY_OPEN; }

// The data type GetObjectPropValue reads each property as; 0 for a
// property it does not read.
uint16_t MtpPropValueType(uint16_t property) {
  switch (property) {
    case 0xDC01:
      return DAX_PTP_DTC_UINT32;
    case 0xDC02:
      return DAX_PTP_DTC_UINT16;
    case 0xDC04:
      return DAX_PTP_DTC_UINT64;
    case 0xDC05:
      return DAX_PTP_DTC_UINT16;
    case 0xDC06:
      return DAX_PTP_DTC_UINT32;
    case 0xDC07:
      return DAX_PTP_DTC_STR;
    case 0xDC08:
      return DAX_PTP_DTC_STR;
    case 0xDC09:
      return DAX_PTP_DTC_STR;
    case 0xDC0B:
      return DAX_PTP_DTC_UINT32;
    case 0xDC0D:
      return DAX_PTP_DTC_UINT16;
    case 0xDC41:
      return DAX_PTP_DTC_UINT128;
    case 0xDC44:
      return DAX_PTP_DTC_STR;
    // The 0 makes GetObjectPropValue return DAXERR_INVALID_ARG before anything is sent to the
    // device.
    default:
      return 0;
  }
}

// The USB path of a device URL: what follows "://", or the URL itself.
const char* MtpUsbPathOf(const char* url) {
  const char* sep = strstr(url, "://");
  return sep ? sep + 3 : url;
}

}  // namespace

// Several response codes share one error, so a caller that must tell them apart has to look at the
// raw code first. DAX_PTP_RC_SESSION_ALREADY_OPEN has no case and would become DAXERR_UNEXPECTED,
// which is why OpenMTPDevice tests MtpIsOpen before mapping.
VelmoraError DaxMTPErrorOfResponse(uint16_t code) {
  switch (code) {
    case DAX_PTP_RC_OK:
      return DAX_OK;
    case DAX_PTP_RC_SESSION_NOT_OPEN:
      return kMtpSessionNotOpen;
    case DAX_PTP_RC_INVALID_TRANSACTION_ID:
      return kMtpTransportFailure;
    case DAX_PTP_RC_INVALID_STORAGE_ID:
    case DAX_PTP_RC_INVALID_OBJECT_HANDLE:
      return DAXERR_NOT_FOUND_OBJECT;
    case DAX_PTP_RC_DEVICE_BUSY:
      return DAXERR_BUSY;
    case DAX_PTP_RC_DEVICE_GONE:
      return DAXERR_NOT_CONNECTED;
    case DAX_PTP_RC_PIPE:
    case DAX_PTP_RC_UNEXPECTED_TYPE:
    case DAX_PTP_RC_NO_DATA:
    case DAX_PTP_RC_IO:
      return kMtpTransportFailure;
    case DAX_PTP_RC_TIMEOUT:
      return DAXERR_TIMEOUT;
    case DAX_PTP_RC_CANCELLED:
      return DAXERR_CANCELLED;
    default:
      return DAXERR_UNEXPECTED;
  }
}

// A null m_handle means that no device exists; the public methods test for it before touching the
// transport.
DaxMTPLibImpl::DaxMTPLibImpl() : m_handle(nullptr), m_receiveBuffer(4096) {}

// Frees the handle without going through CloseMTPDevice, so a caller that wants CloseSession sent
// must call that first.
DaxMTPLibImpl::~DaxMTPLibImpl() { DestroyMTPDevice(); }

// Returns null when memory runs out instead of throwing; InitMTPTransport checks for that and then
// closes the device itself.
DaxMTPUsbTransport* DaxMTPLibImpl::NewTransport() { return new (std::nothrow) DaxMTPUsbTransport; }

namespace {

// Failures after which the pipe may hold the rest of the transaction or the
// device may still run it: the next transaction starts only after the
// recovery. A device's own response code ended its transaction cleanly.
bool MtpNeedsRecovery(uint16_t rc) {
  switch (rc) {
    case DAX_PTP_RC_PIPE:
    case DAX_PTP_RC_TIMEOUT:
    case DAX_PTP_RC_CANCELLED:
    case DAX_PTP_RC_UNEXPECTED_TYPE:
    case DAX_PTP_RC_IO:
    case DAX_PTP_RC_INVALID_TRANSACTION_ID:
      return true;
    // DAX_PTP_RC_DEVICE_GONE ends up here too, so ExecutePTPTransaction hands it back at once
    // without trying to resynchronise.
    default:
      return false;
  }
}

}  // namespace

// Runs one transaction, with recovery after transport failures and at most one repeat. The request
// is an in/out argument: after success it holds the device's response, from which callers such as
// GetNumObjects read parameters. The result is a raw PTP code, and callers map it with
// DaxMTPErrorOfResponse.
uint16_t DaxMTPLibImpl::ExecutePTPTransaction(DaxPTPContainer* request, IDaxMTPDataInput* source,
                                              IDaxMTPDataOutput* sink, uint32_t timeoutMs) {
  DaxMTPUsbTransport* t = m_handle ? m_handle->transport : nullptr;
  if (!t) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "IDaxMTPTransport instance is unavailable");
    return DAX_PTP_RC_INVALID_ARG;
  }
  if (source && sink) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "Either send or receive data in one transaction, no both");
    return DAX_PTP_RC_INVALID_ARG;
  }
  // RunTransaction writes a transaction id into the request and GetResponse overwrites it with the
  // reply, so a retry needs this untouched copy.
  const DaxPTPContainer asked = *request;
  for (int attempt = 0;; ++attempt) {
    uint16_t rc = RunTransaction(request, source, sink, timeoutMs);
    if (!MtpNeedsRecovery(rc)) return rc;
    // A stalled endpoint is cleared and the transaction tried once more;
    // anything else is cancelled at the device. Either way the device is
    // asked until it is ready and what it still sent is read away.
    bool stalled = (t->StalledEndpoints() & (DaxMTPUsbTransport::kStalledIn | DaxMTPUsbTransport::kStalledOut)) != 0;
    // Cancels the transaction by the id RunTransaction assigned, and does so when no endpoint
    // stalled. The stall state is read before this call because both the cancel flag and the retry
    // decision depend on it.
    uint16_t ready = t->Resynchronise(request->transactionId, !stalled, timeoutMs);
    // A device that vanished during recovery replaces the original failure, so the caller sees a
    // lost connection rather than, say, a timeout.
    if (ready == DAX_PTP_RC_DEVICE_GONE) return ready;
    // A source that was partly read cannot be sent again from its start. With 4096 bytes in total
    // and 3584 remaining, 512 are already gone and the retry is refused; without a source, or with
    // an empty one, this is true.
    bool unsent = !source || source->Remaining() == source->Size();
    // Returns the transaction's own failure, not the recovery's. The attempt test is what ends the
    // loop: a second stall comes back to the caller.
    if (!stalled || attempt > 0 || ready != DAX_PTP_RC_OK || !unsent) return rc;
    MTPL_LOG(DaxLogEx::LEVEL_WARNING, "retrying 0x%04x after a stall", asked.code);
    *request = asked;
    // Drops whatever the failed attempt had delivered, otherwise the repeated data would follow
    // the partial data.
    if (sink) sink->Resize(0);
  }
}

// Runs the PTP phases in order: request, at most one data phase, response. It relies on
// ExecutePTPTransaction having checked that the handle and transport exist and that source and
// sink are not both given.
uint16_t DaxMTPLibImpl::RunTransaction(DaxPTPContainer* request, IDaxMTPDataInput* source, IDaxMTPDataOutput* sink,
                                       uint32_t timeoutMs) {
  DaxMTPUsbTransport* t = m_handle->transport;
  // A retry passes through here again, so the repeated transaction asks the transport for a new id
  // instead of reusing the failed one.
  request->transactionId = t->NextTransactionID(m_handle->sessionId, 1);
  uint16_t rc = t->SendRequest(*request, timeoutMs);
  if (rc != DAX_PTP_RC_OK) return rc;
  if (source || sink) {
    rc = source ? t->SendData(*request, source, timeoutMs) : t->GetData(*request, sink, timeoutMs);
    // Applies to receiving; when sending, the same code is treated as a failure by the check
    // below.
    if (rc == DAX_PTP_RC_NO_DATA && sink) {
      // The device answered OK in place of data: the response is consumed.
      sink->Resize(0);
      return DAX_PTP_RC_OK;
    }
    if (rc != DAX_PTP_RC_OK) return rc;
  }
  // Kept for the log messages, since GetResponse overwrites the request with the reply.
  uint16_t code = request->code;
  // Reads up to three packets while looking for the response, skipping those of another type. If
  // the third is still wrong, DAX_PTP_RC_UNEXPECTED_TYPE is returned and ExecutePTPTransaction
  // starts its recovery.
  for (int attempt = 0; attempt < 3; ++attempt) {
    rc = t->GetResponse(request, timeoutMs);
    if (rc != DAX_PTP_RC_UNEXPECTED_TYPE) break;
    MTPL_LOG(DaxLogEx::LEVEL_DEBUG,
             "received the unexpected packet (code: 0x%04x), while response is expected => try again", code);
  }
  // This may be a transport failure or the device's own refusal; MtpNeedsRecovery tells the two
  // apart in the caller.
  if (rc != DAX_PTP_RC_OK) {
    MTPL_LOG(DaxLogEx::LEVEL_INFO, "GetResponse(code: 0x%04x) failed with %u", code, rc);
    return rc;
  }
  return DAX_PTP_RC_OK;
}

// Calls CancelUSB on the transport first and then sends the device a cancel request naming the
// transport's current transaction id. Without a handle or transport nothing is sent and
// DAXERR_NOT_CONNECTED is returned.
VelmoraError DaxMTPLibImpl::CancelReq(uint32_t timeoutMs) {
  MTPL_LOG(DaxLogEx::LEVEL_INFO, "CancelCurrentTransaction(%p, %d)", static_cast<void*>(m_handle),
           static_cast<int>(timeoutMs));
  VelmoraError e = DAXERR_NOT_CONNECTED;
  if (m_handle && m_handle->transport) {
    DaxMTPUsbTransport* t = m_handle->transport;
    t->CancelUSB();
    uint16_t rc = t->CancelRequest(t->GetTransactionID(), timeoutMs);
    if (rc != DAX_PTP_RC_OK) MTPL_LOG(DaxLogEx::LEVEL_DEBUG, "CancelRequest() failed: %04X", rc);
    e = DaxMTPErrorOfResponse(rc);
  }
  MTPL_LOG(DaxLogEx::LEVEL_INFO, "CancelReq() returned: %e", e);
  return e;
}

// Leaves the caller's event untouched on failure, a timeout included, because the packet is first
// read into a local container.
VelmoraError DaxMTPLibImpl::ReadEvent(uint32_t timeoutMs, DaxMTPEvent* event) {
  if (!m_handle || !m_handle->transport) return DAXERR_NOT_CONNECTED;
  if (!event) return DAXERR_INVALID_ARG;
  DaxPTPContainer e;
  memset(&e, 0, sizeof e);
  uint16_t rc = m_handle->transport->ReadEvent(&e, timeoutMs);
  if (rc != DAX_PTP_RC_OK) {
    MTPL_LOG(DaxLogEx::LEVEL_DEBUG, "ReadEvent() failed: %04X", rc);
    return DaxMTPErrorOfResponse(rc);
  }
  event->code = e.code;
  // The session id is taken from the handle, not from the received packet.
  event->sessionId = m_handle->sessionId;
  event->transactionId = e.transactionId;
  // A PTP event carries at most three parameters, so the container's other two are not copied.
  for (int i = 0; i < 3; ++i) event->params[i] = e.params[i];
  return DAX_OK;
}

// Refuses to replace an existing handle, even one that CloseMTPDevice has closed; DestroyMTPDevice
// must run first. Build failures are reduced to DAXERR_UNEXPECTED, and the specific cause appears
// in the log alone.
VelmoraError DaxMTPLibImpl::CreateMTPDevice(const char* url, const DaxMTPDevAttrs& attributes, const char* uuid) {
  if (m_handle) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "Underlying device is not closed.");
    return DAXERR_NOT_AVAILABLE;
  }
  if (BuildMTPDeviceImpl(url, attributes, uuid) != DAX_OK) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "BuildMTPDeviceImpl(%s) failed", url ? url : "");
    return DAXERR_UNEXPECTED;
  }
  return DAX_OK;
}

// Replaces the handle, whether or not one exists. If the rebuild fails the old handle is already
// gone, so later calls report that nothing is connected. The arguments must not refer to memory
// inside the current handle, since it is freed before they are used. Note that uuid and attributes
// come in the opposite order to CreateMTPDevice.
VelmoraError DaxMTPLibImpl::ReCreateMTPDevice(const char* url, const char* uuid, const DaxMTPDevAttrs& attributes) {
  // The reset needs the old transport, so it has to come before the handle is destroyed. It
  // happens when bit 0x10 is set in the new attributes.
  if (m_handle && (attributes.flags & 0x10) && m_handle->transport) m_handle->transport->ResetDevice();
  DestroyMTPDevice();
  if (BuildMTPDeviceImpl(url, attributes, uuid) != DAX_OK) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "BuildMTPDeviceImpl(%s) failed.", url ? url : "");
    return DAXERR_UNEXPECTED;
  }
  return DAX_OK;
}

uint16_t DaxMTPLibImpl::OpenSession(uint32_t sessionId, uint32_t timeoutMs) {
  if (!m_handle || !m_handle->transport) return DAX_PTP_RC_DEVICE_GONE;
  MTPL_LOG(DaxLogEx::LEVEL_INFO, "OpenSession(%s, %u)", m_handle->url.c_str(), sessionId);
  // Cleared before the request so that RunTransaction passes 0 to NextTransactionID while the
  // session is being opened. A failed open also leaves 0 here, which makes CloseMTPDevice skip
  // CloseSession.
  m_handle->sessionId = 0;
  m_handle->transport->ResetTransactionID();
  DaxPTPContainer r = MtpRequest(0x1002, 1, sessionId);
  // A configured open timeout wins over the caller's: with openTimeoutMs 3000 and timeoutMs 1000
  // the open waits with 3000, and with openTimeoutMs 0 it uses 1000.
  uint32_t t = m_handle->attributes.openTimeoutMs >= 1 ? m_handle->attributes.openTimeoutMs : timeoutMs;
  uint16_t rc = ExecutePTPTransaction(&r, nullptr, nullptr, t);
  MTPL_LOG(DaxLogEx::LEVEL_INFO, "OpenSession responded %04X", rc);
  if (MtpIsOpen(rc)) m_handle->sessionId = sessionId;
  return rc;
}

// Opens session 1 and, if that fails, rebuilds the device from its own URL and attributes and
// tries once more. Trace: attempt 0 fails, the handle is rebuilt, attempt 1 fails, and its mapped
// error is returned. If the rebuild itself fails, no handle is left.
VelmoraError DaxMTPLibImpl::OpenMTPDevice(const char* uuid, uint32_t timeoutMs) {
  if (!m_handle) return DAXERR_NOT_CONNECTED;
  MTPL_LOG(DaxLogEx::LEVEL_INFO, "OpenMTPDevice(%s)", m_handle->url.c_str());
  for (int attempt = 0;; ++attempt) {
    uint16_t rc = OpenSession(1, timeoutMs);
    if (MtpIsOpen(rc)) return DAX_OK;
    MTPL_LOG(DaxLogEx::LEVEL_WARNING, "Failed to open the session: %u", rc);
    if (attempt == 1) return DaxMTPErrorOfResponse(rc);
    // URL and attributes are copied because ReCreateMTPDevice frees the handle that holds them
    // before it reads its arguments.
    DaxString url;
    url.assign(m_handle->url);
    DaxMTPDevAttrs attributes = m_handle->attributes;
    if (ReCreateMTPDevice(url.c_str(), uuid, attributes) != DAX_OK) {
      MTPL_LOG(DaxLogEx::LEVEL_ERROR, "ReCreateMTPDevice(%s) failed: %e", url.c_str(), DAXERR_UNEXPECTED);
      return DAXERR_UNEXPECTED;
    }
  }
}

// Returns a raw PTP code like OpenSession, but reports a missing handle as
// DAX_PTP_RC_GENERAL_ERROR, not as a lost device.
uint16_t DaxMTPLibImpl::CloseSession(uint32_t timeoutMs) {
  if (!m_handle || !m_handle->transport) return DAX_PTP_RC_GENERAL_ERROR;
  DaxPTPContainer r = MtpRequest(0x1003);
  return ExecutePTPTransaction(&r, nullptr, nullptr, timeoutMs);
}

// Ends the session and shuts the transport down but keeps the handle. It returns DAX_OK in every
// case: a failed CloseSession is logged and shutdown goes on.
VelmoraError DaxMTPLibImpl::CloseMTPDevice() {
  if (!m_handle) return DAX_OK;
  MTPL_LOG(DaxLogEx::LEVEL_INFO, "CloseMTPDevice(%s)", m_handle->url.c_str());
  if (m_handle->transport) {
    // A session id of 0 means that no open succeeded, so there is nothing to end at the device.
    // CloseSession comes before Shutdown because it is a transaction that still needs the working
    // transport.
    if (m_handle->sessionId != 0) {
      uint16_t rc = CloseSession(kMtpCloseSessionTimeoutMs);
      MTPL_LOG(DaxLogEx::LEVEL_INFO, "CloseSession(): %04X", rc);
    }
    m_handle->transport->Shutdown();
  }
  return DAX_OK;
}

// Also takes half-built handles from BuildMTPDeviceImpl, where the transport or the USB library
// may still be missing. The transport goes first, because closing its device depends on the USB
// library it was created with.
void DaxMTPLibImpl::DestroyHandle(DaxMTPHandleInternal* handle) {
  if (!handle) return;
  MTPL_LOG(DaxLogEx::LEVEL_DEBUG, "DestroyMTPDevice(%s)", handle->url.c_str());
  delete handle->transport;  // closes the device
  if (handle->usbLib) handle->usbLib->Destroy();
  delete handle;
}

// Clears m_handle before freeing, so the member does not point at a handle that is being torn
// down. Calling it again, or without a device, does nothing.
VelmoraError DaxMTPLibImpl::DestroyMTPDevice() {
  DaxMTPHandleInternal* h = m_handle;
  m_handle = nullptr;
  DestroyHandle(h);
  return DAX_OK;
}

// Returns values stored in the handle by InitMTPTransport, without asking the device again. Each
// output is optional. The ids are written first, then the strings in turn until one assignment
// fails, so after an error some outputs may already be set.
VelmoraError DaxMTPLibImpl::GetUSBAttrs(uint16_t* vid, uint16_t* pid, DaxString* product, DaxString* manufacturer,
                                        DaxString* serial) {
  if (!m_handle) return DAXERR_NOT_CONNECTED;
  if (vid) *vid = m_handle->idVendor;
  if (pid) *pid = m_handle->idProduct;
  VelmoraError e = DAX_OK;
  if (product && e == DAX_OK) e = product->assign(m_handle->product);
  if (manufacturer && e == DAX_OK) e = manufacturer->assign(m_handle->manufacturer);
  if (serial && e == DAX_OK) e = serial->assign(m_handle->serialNumber);
  return e;
}

// Builds into a local handle and publishes it in m_handle when everything has succeeded, so a
// failure leaves m_handle unchanged. It does not free an earlier handle: CreateMTPDevice refuses
// if there is one, and ReCreateMTPDevice destroys it first.
VelmoraError DaxMTPLibImpl::BuildMTPDeviceImpl(const char* url, const DaxMTPDevAttrs& attributes, const char* uuid) {
  MTPL_LOG(DaxLogEx::LEVEL_INFO, "BuildMTPDeviceImpl(%s, uuid: %s)", url ? url : "", uuid ? "given" : "none");
  DaxMTPHandleInternal* h = new (std::nothrow) DaxMTPHandleInternal;
  if (!h) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "No memory for creating DaxMTPHandleInternal");
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraError e = h->url.assign(url ? url : "");
  h->attributes = attributes;
  if (e == DAX_OK) {
    e = g_class_factory.CreateUSBLib(&h->usbLib);
    if (e != DAX_OK) MTPL_LOG(DaxLogEx::LEVEL_ERROR, "Failed to create the USB-lib: %e", e);
  }
  if (e == DAX_OK) {
    e = InitMTPTransport(h, uuid);
    if (e != DAX_OK) MTPL_LOG(DaxLogEx::LEVEL_ERROR, "InitMTPTransport(%s) failed: %d", h->url.c_str(), e);
  }
  if (e != DAX_OK) {
    // Frees whatever had been set up by the step that failed, including the USB library object.
    DestroyHandle(h);
    return e;
  }
  m_handle = h;
  return DAX_OK;
}

// Sends the UUID in braces to the device by a vendor control request. This is best effort:
// failures are logged and InitMTPTransport goes on. The uuid must not be null; kSeedUUID asks for
// a generated system UUID, and other text is sent as given apart from the braces.
void DaxMTPLibImpl::SendUUID(DaxMTPHandleInternal* handle, DaxUSBDevice* device, const char* uuid) {
  DaxString text;
  if (strcmp(uuid, kSeedUUID) == 0) {
    DaxUUIDGenerator generator;
    VelmoraError e = generator.Create();
    if (e != DAX_OK) {
      MTPL_LOG(DaxLogEx::LEVEL_ERROR, "DaxUUIDGenerator::Create() failed: %e", e);
    } else {
      DaxUUID system = generator.getSystemUUID(kMtpUuidRequestKind);
      DaxString body;
      if (system.isNull()) {
        MTPL_LOG(DaxLogEx::LEVEL_ERROR, "Failed to generate UUID");
      } else if (system.toString(&body) == DAX_OK) {
        text.format("{%s}", body.c_str());
      }
    }
  } else if (uuid[0]) {
    size_t n = strlen(uuid);
    // Adds the braces that are missing: "abc", "{abc" and "abc}" each become "{abc}".
    text.format("%s%s%s", uuid[0] == '{' ? "" : "{", uuid, uuid[n - 1] == '}' ? "" : "}");
  }
  // The generator branches that fail leave the text empty as well, so they too end here without a
  // transfer.
  if (text.empty()) {
    MTPL_LOG(DaxLogEx::LEVEL_WARNING, "Invalid empty UUID");
    return;
  }
  // The UUID identifies the head unit to the device: debug level only.
  MTPL_LOG(DaxLogEx::LEVEL_DEBUG, "UUID: %s", text.c_str());
  // Request type 0x40 is a vendor request from host to device. The length is that of the text, so
  // the terminating zero is not sent.
  int r = handle->usbLib->ControlTransfer(device, 0x40, 0xA3, 0, 0,
                                          reinterpret_cast<uint8_t*>(const_cast<char*>(text.c_str())),
                                          static_cast<uint16_t>(text.length()), kMtpUuidRequestTimeoutMs);
  if (r < 0)
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "Failed to set the 0xA3 (UUID: %s) to the samsung device, error: %d", text.c_str(),
             r);
}

// Finds the MTP configurations, picks one, creates the transport and prepares the interface.
// Failing to open the device, find a configuration or create the transport is fatal and gives
// kMtpNoUsableDevice; later configuration and interface errors are logged and ignored. Device
// ownership changes on the way: this method closes it until Create is called on the transport, and
// from then on deleting the transport does.
VelmoraError DaxMTPLibImpl::InitMTPTransport(DaxMTPHandleInternal* h, const char* uuid) {
  MTPL_LOG(DaxLogEx::LEVEL_INFO, "InitMTPTransport(%s)", h->url.c_str());
  IDaxUSBLib* lib = h->usbLib;
  const char* path = MtpUsbPathOf(h->url.c_str());
  DaxUSBDescHandle* desc = nullptr;
  DaxUSBRawDevice* raw = nullptr;
  DaxUSBDevice* device = nullptr;
  DaxPTPConfig found[kMtpMaxConfigurations];
  uint32_t foundCount = 0;
  bool opened = false;
  // Each step needs the result of the previous one. A failure falls through to the shared cleanup
  // below instead of returning, so descriptors are released on every path.
  if (lib->OpenDescHandle(path, &desc) != 0 || !desc) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "Failed to OpenUSBDescHandle(%s)", path);
  } else if (lib->GetRawDevice(desc, &raw) != 0 || !raw) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "Failed to get the device-descriptor");
  } else {
    h->idVendor = raw->device.idVendor;
    h->idProduct = raw->device.idProduct;
    if (lib->OpenDevice(desc, &device) != 0 || !device) {
      MTPL_LOG(DaxLogEx::LEVEL_ERROR, "Failed to open the device %s", path);
    } else {
      opened = true;
      // Every configuration is tested with a freshly initialised record, and just the compatible
      // ones take a slot, so found[] has no gaps and foundCount is its length.
      for (uint32_t i = 0; i < raw->configCount && foundCount < kMtpMaxConfigurations; ++i) {
        DaxPTPConfig c;
        DaxMTPBase::InitPTPConfig(&c);
        if (DaxMTPBase::DetectCompatibleMTPConfig(lib, device, raw, &raw->configs[i], &h->attributes, &c))
          found[foundCount++] = c;
      }
    }
  }
  // Released after the scan, which still reads raw->configs; the opened device is used on without
  // either of them.
  if (raw) lib->FreeRawDevice(raw);
  if (desc) lib->CloseDescHandle(desc);
  if (!opened) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "Failed to open the USB device: %s", path);
    return kMtpNoUsableDevice;
  }
  int active = -1;
  // With -1 for an unknown configuration, the SetConfiguration step further down is skipped.
  if (lib->GetConfiguration(device, &active) != 0) active = -1;
  MTPL_LOG(DaxLogEx::LEVEL_INFO, "the active configuration of %s is %d", h->url.c_str(), active);
  // Runs before the check for MTP configurations, so a matching device receives the UUID even if
  // none was found. The vendor is taken from the attributes, not from the descriptor's idVendor.
  if (h->attributes.idVendor == kSamsungVendorId && uuid) SendUUID(h, device, uuid);
  if (foundCount == 0) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "no MTP interface has been found.");
    lib->CloseDevice(device);
    return kMtpNoUsableDevice;
  }
  // Prefers the configuration that is already active, since that avoids a switch. With candidates
  // 1 and 2 and active 2, chosen becomes 1 and found[1] is used; if no candidate is active, the
  // first one is kept.
  uint32_t chosen = 0;
  if (foundCount > 1) {
    MTPL_LOG(DaxLogEx::LEVEL_INFO, "The device has %d MTP configurations => try to find the best one",
             static_cast<int>(foundCount));
    for (uint32_t i = 0; i < foundCount; ++i) {
      if (found[i].configValue == active) {
        chosen = i;
        break;
      }
    }
  }
  // Copied into the handle before Create, which receives a pointer to this copy and not to the
  // local array.
  h->config = found[chosen];
  DaxMTPUsbTransport* t = NewTransport();
  if (!t) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "Failed to create DaxMTPUsbTransport");
    // No transport has taken the device over yet, so it must be closed here.
    lib->CloseDevice(device);
    return kMtpNoUsableDevice;
  }
  // Once Create has been called the transport is responsible for the device, even if Create fails.
  // A CloseDevice here as well would close it twice.
  if (!t->Create(lib, device, h->url.c_str(), &h->config, h->attributes.flags)) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "Failed to init DaxMTPUsbTransport");
    delete t;  // closes the device
    return kMtpNoUsableDevice;
  }
  // From here DestroyHandle frees the transport along with the handle.
  h->transport = t;
  h->sessionId = 0;
  const uint8_t want = h->config.configValue;
  // Switches when the active configuration is known and is not the wanted one. A value of 0, which
  // USB uses for an unconfigured device, also leads to the switch.
  if (active >= 0 && active != want) {
    MTPL_LOG(DaxLogEx::LEVEL_INFO, "Get the active configuration (%d) does not support MTP, we select %u", active,
             want);
    MTPL_LOG(DaxLogEx::LEVEL_INFO, "set the configuration we want: %u", want);
    MTPL_LOG(DaxLogEx::LEVEL_INFO, "Call SetConfiguration(%u) for the first time", want);
    int r = lib->SetConfiguration(device, want);
    // Busy suggests that a kernel driver holds an interface. Drivers on the wanted configuration's
    // interfaces are detached and the switch is tried once more.
    if (r == DAX_USB_ERROR_BUSY) {
      MTPL_LOG(DaxLogEx::LEVEL_INFO, "Device Busy => check the kernel driver ...");
      DaxUSBConfigDescriptor* cd = nullptr;
      if (lib->GetConfigDescriptor(device, want, &cd) != 0 || !cd) {
        MTPL_LOG(DaxLogEx::LEVEL_ERROR, "Failed to get the config-descriptor from %s", h->url.c_str());
      } else {
        for (uint32_t i = 0; i < cd->settingCount; ++i) {
          uint8_t number = cd->settings[i].bInterfaceNumber;
          // An interface is listed once per alternate setting; taking setting 0 alone handles each
          // interface number once.
          if (cd->settings[i].bAlternateSetting != 0) continue;
          if (lib->KernelDriverActive(device, number) == 1) {
            MTPL_LOG(DaxLogEx::LEVEL_INFO, "Detach the kernel driver of interface %d of Configuration(%u)", number,
                     want);
            lib->DetachKernelDriver(device, number);
          }
        }
        lib->FreeConfigDescriptor(cd);
      }
      // Repeated even if the descriptor could not be read and nothing was detached.
      r = lib->SetConfiguration(device, want);
    }
    if (r < 0)
      MTPL_LOG(DaxLogEx::LEVEL_WARNING, "ignore the failure when calling SetConfiguration with the error: %d", r);
  }
  const int iface = h->config.interfaceNumber;
  // If the interface is busy, its holder is removed and the claim repeated once. An active kernel
  // driver is detached; otherwise, including when the driver query fails, the interface is
  // released.
  int r = lib->ClaimInterface(device, iface);
  if (r == DAX_USB_ERROR_BUSY) {
    if (lib->KernelDriverActive(device, iface) != 1) {
      MTPL_LOG(DaxLogEx::LEVEL_INFO, "Try to release the interface");
      lib->ReleaseInterface(device, iface);
    } else {
      MTPL_LOG(DaxLogEx::LEVEL_INFO, "pusblib->DetachKernelDriver()");
      int d = lib->DetachKernelDriver(device, iface);
      MTPL_LOG(DaxLogEx::LEVEL_INFO, "pusblib->DetachKernelDriver() returned %d", d);
    }
    MTPL_LOG(DaxLogEx::LEVEL_INFO, "claim the interface again");
    r = lib->ClaimInterface(device, iface);
  }
  if (r < 0)
    MTPL_LOG(DaxLogEx::LEVEL_WARNING, "ignore the failure when calling usb_claim_interface with the error: %d", r);
  // Setting 0 is what a USB interface starts in, so no request is needed for it. Other settings
  // are selected after the claim.
  if (h->config.alternateSetting != 0) {
    r = lib->SetAltInterface(device, iface, h->config.alternateSetting);
    if (r < 0)
      MTPL_LOG(DaxLogEx::LEVEL_WARNING, "ignore the failure when calling usb_set_altinterface with the error: %d", r);
  }
  // Fills the strings that the class's own GetUSBAttrs later hands out. A failure is logged and
  // the device stays usable without them.
  uint16_t rc = t->GetUSBAttrs(&h->product, &h->manufacturer, &h->serialNumber);
  if (rc != DAX_PTP_RC_OK) MTPL_LOG(DaxLogEx::LEVEL_WARNING, "GetUSBAttrs() failed: 0x%04x", rc);
  return DAX_OK;
}

// Common receive step of the dataset queries. The result stays in m_receiveBuffer until the next
// query resets it, so unpack it before starting another. The failure text is a format string
// taking the response code as its one argument. The caller must have checked the handle, and *rc
// is not written when DAXERR_OUT_OF_MEMORY is returned.
VelmoraError DaxMTPLibImpl::ReceiveDataset(DaxPTPContainer* request, uint32_t timeoutMs, const char* failure,
                                           uint16_t* rc) {
  m_receiveBuffer.Reset();
  // Makes room for one bulk-in packet up front, so a lack of memory is reported before anything is
  // sent. The Reset that follows takes the size back, letting callers read Size() == 0 as an empty
  // reply.
  if (!m_receiveBuffer.MayGrow() || m_receiveBuffer.Resize(m_handle->config.bulkInMaxPacket) < 0)
    return DAXERR_OUT_OF_MEMORY;
  m_receiveBuffer.Reset();
  *rc = ExecutePTPTransaction(request, nullptr, &m_receiveBuffer, timeoutMs);
  if (*rc != DAX_PTP_RC_OK) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, failure, *rc);
    return DaxMTPErrorOfResponse(*rc);
  }
  return DAX_OK;
}

// Receives a dataset and unpacks it as a list of ids. The output is cleared after the transaction
// has succeeded, so a failed transaction leaves the caller's old list in place.
VelmoraError DaxMTPLibImpl::ReceiveIdArray(DaxPTPContainer* request, uint32_t timeoutMs, const char* failure,
                                           const char* unpackFailure, DaxMTPIdArray* out) {
  uint16_t rc;
  VelmoraError e = ReceiveDataset(request, timeoutMs, failure, &rc);
  if (e != DAX_OK) return e;
  out->clear();
  // No data means an empty list here, not a corrupt reply.
  if (m_receiveBuffer.Size() == 0) return DAX_OK;
  size_t pos = 0;
  e = DaxMTPHelper::ReadIdArray(m_handle->transport->GetByteOrder(), m_receiveBuffer.Data(), m_receiveBuffer.Size(),
                                &pos, out);
  if (e != DAX_OK) MTPL_LOG(DaxLogEx::LEVEL_ERROR, unpackFailure, e);
  return e;
}

// Returns from the enclosing method, so it belongs at the start of methods that return
// VelmoraError, before anything is acquired. Code after it may use m_handle->transport and
// m_handle->config.
#define MTPL_NEED_HANDLE() \
  if (!m_handle || !m_handle->transport) return DAXERR_NOT_CONNECTED

VelmoraError DaxMTPLibImpl::GetDeviceInfo(uint32_t timeoutMs, DaxMTPDeviceInfo* out) {
  MTPL_NEED_HANDLE();
  DaxPTPContainer r = MtpRequest(0x1001);
  uint16_t rc;
  VelmoraError e = ReceiveDataset(&r, timeoutMs, "PTP_OPCODE_GetDeviceInfo failed: 0x%04X", &rc);
  if (e != DAX_OK) return e;
  // Unlike an id list, this dataset has mandatory fields, so an empty one is an error and the
  // unpacker is not called.
  if (m_receiveBuffer.Size() == 0) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "The size of the retrieved buffer is zero.");
    return DAXERR_CORRUPT;
  }
  e = DaxMTPHelper::UnpackDeviceInfo(m_handle->transport->GetByteOrder(), m_receiveBuffer.Data(),
                                     m_receiveBuffer.Size(), out);
  if (e != DAX_OK) MTPL_LOG(DaxLogEx::LEVEL_ERROR, "UnpackDeviceInfo() failed: %e", e);
  return e;
}

VelmoraError DaxMTPLibImpl::GetStorageIDs(uint32_t timeoutMs, DaxMTPIdArray* out) {
  MTPL_NEED_HANDLE();
  DaxPTPContainer r = MtpRequest(0x1004);
  return ReceiveIdArray(&r, timeoutMs, "PTP_OPCODE_GetStorageIDs failed: 0x%04X", "Failed to unpack storage-ids: %e",
                        out);
}

VelmoraError DaxMTPLibImpl::GetStorageInfo(uint32_t timeoutMs, uint32_t storageId, DaxMTPStorageInfo* out) {
  MTPL_NEED_HANDLE();
  DaxPTPContainer r = MtpRequest(0x1005, 1, storageId);
  uint16_t rc;
  VelmoraError e = ReceiveDataset(&r, timeoutMs, "PTP_OPCODE_GetStorageInfo failed: 0x%04X", &rc);
  // An empty dataset ends with DAX_OK here and leaves the output untouched, its storageId
  // included.
  if (e != DAX_OK || m_receiveBuffer.Size() == 0) return e;
  e = DaxMTPHelper::UnpackStorageInfo(m_handle->transport->GetByteOrder(), m_receiveBuffer.Data(),
                                      m_receiveBuffer.Size(), out);
  // The dataset does not carry its own storage id, so it is filled in from the request, even if
  // unpacking failed.
  out->storageId = storageId;
  if (e != DAX_OK) MTPL_LOG(DaxLogEx::LEVEL_ERROR, "UnpackStorageInfo() failed: %e", e);
  return e;
}

// Has no data phase: the count comes back as the first response parameter, in the same container
// that carried the request.
VelmoraError DaxMTPLibImpl::GetNumObjects(uint32_t timeoutMs, uint32_t storageId, uint32_t format, uint32_t parent,
                                          uint32_t* count) {
  MTPL_NEED_HANDLE();
  DaxPTPContainer r = MtpRequest(0x1006, 3, storageId, format, parent);
  uint16_t rc = ExecutePTPTransaction(&r, nullptr, nullptr, timeoutMs);
  if (rc != DAX_PTP_RC_OK) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "PTP_OPCODE_GetNumObjects failed: 0x%04X", rc);
    return DaxMTPErrorOfResponse(rc);
  }
  *count = r.params[0];
  return DAX_OK;
}

// Takes the same three filters as GetNumObjects, in the same order, but returns the matching
// handles. A reply without data gives an empty list.
VelmoraError DaxMTPLibImpl::GetObjectHandles(uint32_t timeoutMs, uint32_t storageId, uint32_t format, uint32_t parent,
                                             DaxMTPIdArray* out) {
  MTPL_NEED_HANDLE();
  DaxPTPContainer r = MtpRequest(0x1007, 3, storageId, format, parent);
  return ReceiveIdArray(&r, timeoutMs, "PTP_OPCODE_GetObjectHandles failed: 0x%04X",
                        "Failed to unpack the object-handles: %e", out);
}

VelmoraError DaxMTPLibImpl::GetObjectInfo(uint32_t timeoutMs, uint32_t handle, DaxMTPObjectInfo* out) {
  MTPL_NEED_HANDLE();
  DaxPTPContainer r = MtpRequest(0x1008, 1, handle);
  uint16_t rc;
  VelmoraError e = ReceiveDataset(&r, timeoutMs, "PTP_OPCODE_GetObjectInfo failed: 0x%04X", &rc);
  if (e != DAX_OK) return e;
  // An object without its dataset is no object with empty fields: its
  // listing entry becomes a zombie.
  if (m_receiveBuffer.Size() == 0) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "The size of the retrieved buffer is zero.");
    return DAXERR_CORRUPT;
  }
  e = DaxMTPHelper::UnpackObjectInfo(m_handle->transport->GetByteOrder(), m_receiveBuffer.Data(),
                                     m_receiveBuffer.Size(), out);
  if (e != DAX_OK) MTPL_LOG(DaxLogEx::LEVEL_ERROR, "UnpackObjectInfo() failed: %e", e);
  return e;
}

// Collects the image directly in the caller's array through a sink, leaving m_receiveBuffer alone.
// The array is cleared first, and a thumbnail of zero bytes counts as success.
VelmoraError DaxMTPLibImpl::GetThumb(uint32_t timeoutMs, uint32_t handle, DaxArray<uint8_t>* out) {
  MTPL_NEED_HANDLE();
  out->clear();
  DaxMTPArraySink sink(out);
  DaxPTPContainer r = MtpRequest(0x100A, 1, handle);
  uint16_t rc = ExecutePTPTransaction(&r, nullptr, &sink, timeoutMs);
  if (rc != DAX_PTP_RC_OK) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "PTP_OPCODE_GetThumb failed: 0x%04X", rc);
    return DaxMTPErrorOfResponse(rc);
  }
  return DAX_OK;
}

VelmoraError DaxMTPLibImpl::GetDevicePropValue(uint32_t timeoutMs, uint16_t property, DaxMTPPropValueRecord* out) {
  MTPL_NEED_HANDLE();
  // Only the friendly name is read, as a string.
  if (property != 0xD402) return DAXERR_INVALID_ARG;
  DaxPTPContainer r = MtpRequest(0x1015, 1, property);
  // Follows the steps of ReceiveDataset without calling it, as the failure message here also
  // prints the property and that helper's format takes the response code alone.
  m_receiveBuffer.Reset();
  if (m_receiveBuffer.Resize(m_handle->config.bulkInMaxPacket) < 0) return DAXERR_OUT_OF_MEMORY;
  m_receiveBuffer.Reset();
  uint16_t rc = ExecutePTPTransaction(&r, nullptr, &m_receiveBuffer, timeoutMs);
  if (rc != DAX_PTP_RC_OK) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "PTP_OPCODE_GetDevicePropValue(0x%X) failed: 0x%04X", property, rc);
    return DaxMTPErrorOfResponse(rc);
  }
  if (m_receiveBuffer.Size() == 0) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "The size of the retrieved buffer is zero.");
    return DAXERR_CORRUPT;
  }
  out->propertyCode = property;
  size_t pos = 0;
  VelmoraError e = DaxMTPHelper::UnpackPropValue(m_handle->transport->GetByteOrder(), DAX_PTP_DTC_STR,
                                                 m_receiveBuffer.Data(), m_receiveBuffer.Size(), &pos, &out->value);
  if (e != DAX_OK) MTPL_LOG(DaxLogEx::LEVEL_ERROR, "UnpackObjectPropValue() failed: %e", e);
  return e;
}

// Reads up to count bytes of an object and reports how many arrived. On failure *received is 0,
// though the buffer may have been written to. The sink's capacity is capped at 0x7FFFFFFF bytes.
VelmoraError DaxMTPLibImpl::GetPartialObject(uint32_t timeoutMs, uint32_t handle, uint64_t offset, uint32_t count,
                                             uint8_t* buffer, uint32_t* received) {
  MTPL_NEED_HANDLE();
  if (!buffer || !received) return DAXERR_INVALID_ARG;
  *received = 0;
  // Straight into the caller's buffer; a device sending more than asked
  // finds no room.
  DaxMTPMemoryBuffer sink(buffer, count > 0x7FFFFFFFu ? 0x7FFFFFFFu : count);
  DaxPTPContainer r = MtpRequest(0x101B, 3, handle, static_cast<uint32_t>(offset), count);
  uint16_t rc = ExecutePTPTransaction(&r, nullptr, &sink, timeoutMs);
  if (rc != DAX_PTP_RC_OK) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "PTP_OPCODE_GetPartialObject failed: 0x%04X", rc);
    return DaxMTPErrorOfResponse(rc);
  }
  *received = static_cast<uint32_t>(sink.Size());
  // The response states how many bytes the device sent: a data phase that
  // brought fewer lost some, and is no short read at the end of the file.
  if (r.paramCount >= 1 && r.params[0] != *received) {
    // For example, with 1000 bytes stated and 488 stored, the read fails and *received goes back
    // to 0. If both are 488 for a request of 4096, it is a valid short read. A response without
    // parameters is not checked, and the stored size stands.
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "GetPartialObject: the device sent %u bytes of the %u it states", *received,
             r.params[0]);
    *received = 0;
    return DAXERR_CORRUPT;
  }
  return DAX_OK;
}

// Lists 16-bit property codes, not 32-bit ids, so it uses ReadCodeArray instead of ReceiveIdArray.
// An empty reply gives an empty list.
VelmoraError DaxMTPLibImpl::GetObjectPropsSupported(uint32_t timeoutMs, uint16_t format, DaxMTPCodeArray* out) {
  MTPL_NEED_HANDLE();
  DaxPTPContainer r = MtpRequest(0x9801, 1, format);
  uint16_t rc;
  VelmoraError e = ReceiveDataset(&r, timeoutMs, "PTP_OPCODE_GetObjectPropsSupported failed: 0x%04X", &rc);
  if (e != DAX_OK) return e;
  out->clear();
  if (m_receiveBuffer.Size() == 0) return DAX_OK;
  size_t pos = 0;
  e = DaxMTPHelper::ReadCodeArray(m_handle->transport->GetByteOrder(), m_receiveBuffer.Data(), m_receiveBuffer.Size(),
                                  &pos, out);
  if (e != DAX_OK) MTPL_LOG(DaxLogEx::LEVEL_ERROR, "Failed to unpack supported object-properties: %e", e);
  return e;
}

// The property goes first and the format second in the request; both are 16-bit codes, so the
// compiler would not notice a swap.
VelmoraError DaxMTPLibImpl::GetObjectPropDesc(uint32_t timeoutMs, uint16_t property, uint16_t format,
                                              DaxMTPObjectPropDesc* out) {
  MTPL_NEED_HANDLE();
  DaxPTPContainer r = MtpRequest(0x9802, 2, property, format);
  uint16_t rc;
  VelmoraError e = ReceiveDataset(&r, timeoutMs, "PTP_OPCODE_GetObjectPropDesc failed: 0x%04X", &rc);
  if (e != DAX_OK) return e;
  if (m_receiveBuffer.Size() == 0) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "The size of the retrieved buffer is zero.");
    return DAXERR_CORRUPT;
  }
  e = DaxMTPHelper::UnpackObjectPropDesc(m_handle->transport->GetByteOrder(), m_receiveBuffer.Data(),
                                         m_receiveBuffer.Size(), out);
  if (e != DAX_OK) MTPL_LOG(DaxLogEx::LEVEL_ERROR, "UnpackObjectPropDesc() failed: %e", e);
  return e;
}

// The reply holds the bare value without a type, so the type must be known beforehand from
// MtpPropValueType. To support another property, add it there; until then it is refused without
// contacting the device.
VelmoraError DaxMTPLibImpl::GetObjectPropValue(uint32_t timeoutMs, uint32_t handle, uint16_t property,
                                               DaxMTPPropValueRecord* out) {
  MTPL_NEED_HANDLE();
  uint16_t type = MtpPropValueType(property);
  if (type == 0) return DAXERR_INVALID_ARG;
  DaxPTPContainer r = MtpRequest(0x9803, 2, handle, property);
  uint16_t rc;
  VelmoraError e = ReceiveDataset(&r, timeoutMs, "PTP_OPCODE_GetObjectPropValue failed: 0x%04X", &rc);
  if (e != DAX_OK) return e;
  if (m_receiveBuffer.Size() == 0) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "The size of the retrieved buffer is zero.");
    return DAXERR_CORRUPT;
  }
  out->propertyCode = property;
  size_t pos = 0;
  e = DaxMTPHelper::UnpackPropValue(m_handle->transport->GetByteOrder(), type, m_receiveBuffer.Data(),
                                    m_receiveBuffer.Size(), &pos, &out->value);
  if (e != DAX_OK) MTPL_LOG(DaxLogEx::LEVEL_ERROR, "UnpackObjectPropValue() failed: %e", e);
  return e;
}

// Uses all five request parameters. Property list entries carry their own data types, so no lookup
// in MtpPropValueType is needed and properties outside that table can be returned.
VelmoraError DaxMTPLibImpl::GetObjectPropList(uint32_t timeoutMs, uint32_t handle, uint32_t format, uint32_t property,
                                              uint32_t group, uint32_t depth, DaxMTPObjectPropList* out) {
  MTPL_NEED_HANDLE();
  DaxPTPContainer r = MtpRequest(0x9805, 5, handle, format, property, group, depth);
  uint16_t rc;
  VelmoraError e = ReceiveDataset(&r, timeoutMs, "PTP_OPCODE_GetObjectPropList failed: 0x%04X", &rc);
  if (e != DAX_OK) return e;
  // A list without entries still starts with its element count, so a reply of zero bytes is
  // treated as corrupt.
  if (m_receiveBuffer.Size() == 0) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "The size of the retrieved buffer is zero.");
    return DAXERR_CORRUPT;
  }
  e = DaxMTPHelper::UnpackObjectProps(m_handle->transport->GetByteOrder(), m_receiveBuffer.Data(),
                                      m_receiveBuffer.Size(), out);
  if (e != DAX_OK) MTPL_LOG(DaxLogEx::LEVEL_ERROR, "UnpackObjectProps() failed: %e", e);
  return e;
}

// An object without references may answer with no data, which yields an empty list and DAX_OK.
VelmoraError DaxMTPLibImpl::GetObjectReferences(uint32_t timeoutMs, uint32_t handle, DaxMTPIdArray* out) {
  MTPL_NEED_HANDLE();
  DaxPTPContainer r = MtpRequest(0x9810, 1, handle);
  return ReceiveIdArray(&r, timeoutMs, "PTP_OPCODE_GetObjectReferences failed: 0x%04X",
                        "Failed to unpack Object-References: %e", out);
}

// Sends a caller-chosen operation code with up to five parameters. A source is passed even when
// size is 0, so the transaction has a data phase in every case; data may be null just when size is
// 0. Response parameters are not returned to the caller.
VelmoraError DaxMTPLibImpl::SendVendorPacket(uint32_t timeoutMs, uint16_t code, const uint32_t* params,
                                             uint32_t paramCount, const uint8_t* data, uint32_t size) {
  MTPL_NEED_HANDLE();
  // A command container holds five parameters: more are refused, not cut.
  if (paramCount > 5 || (paramCount && !params) || (size && !data)) return DAXERR_INVALID_ARG;
  DaxPTPContainer r = MtpRequest(code, static_cast<uint8_t>(paramCount));
  // Fills the slots that MtpRequest left at 0; the check above keeps the index within the five of
  // the container.
  for (uint32_t i = 0; i < paramCount; ++i) r.params[i] = params[i];
  DaxMTPMemoryInput source(data, size);
  uint16_t rc = ExecutePTPTransaction(&r, &source, nullptr, timeoutMs);
  if (rc != DAX_PTP_RC_OK) {
    MTPL_LOG(DaxLogEx::LEVEL_ERROR, "SendVendorPacket(0x%04X) failed: 0x%04X", code, rc);
    return DaxMTPErrorOfResponse(rc);
  }
  return DAX_OK;
}
