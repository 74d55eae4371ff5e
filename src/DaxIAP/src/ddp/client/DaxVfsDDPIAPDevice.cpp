/*
 * Client side of a device that lives in another process: an operation becomes a named request
 * whose values are pushed in a fixed order and sent through m_stub, and the peer's answer or error
 * goes back to the caller. Create must succeed first, since it decodes the URL, connects the stub
 * and has the peer make its own object. Most operations go through Begin and Send, while OpenIAP,
 * CloseIAP and StartCommunicationsUpdates use stub methods of their own. Callbacks travel the
 * other way, from the stub to m_relay, which holds the caller's registrations. Opening, closing
 * and the media library calls must therefore keep the relay and the stub's callback lists in step.
 */
#include "DaxVfsDDPIAPDevice.h"

#include <new>

#include "DaxLogEx.h"
#include "DaxPlugin/DaxFactory.h"
#include "DaxPlugin/DaxPluginExport.h"
#include "DaxSocket.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "base/DaxIAPAppDiscovery.h"
#include "base/DaxIAPBluetoothUpdates.h"
#include "base/DaxIAPCommunications.h"
#include "base/DaxIAPLocationInfo.h"
#include "base/DaxIAPMediaLibraryCommands.h"
#include "base/DaxIAPPowerUpdates.h"
#include "base/DaxIAPVehicleStatus.h"
#include "base/DaxIAPWiFiInfoSharing.h"


using dax::ReceivedBuffer;
using dax::shared_ptr;

namespace {

const DaxLogEx::Description kDDPIAPDeviceLogDescription = {"Velmora/iAP/VFS/DDP/device", "DaxVfsDDPIAPDevice", 0};
const DaxLogEx::Logger s_ddpIAPDeviceLog(kDDPIAPDeviceLogDescription);

// The list ends at the null entry. It names the same two iids that QueryInterface answers itself,
// so an interface added there belongs here too.
const char* const kDDPIAPDeviceIids[] = {IDaxVfs::iid, IDaxVfsIAPDevice::iid, nullptr};
const DaxFactoryRule kDDPIAPDeviceRule = {"ddpiapdevice", kDDPIAPDeviceIids, DAX_SOURCE_ABSENT,
                                          /*url_required=*/true,  /*flags_clear=*/0,
                                          /*flags_nonzero=*/true, /*pool_required=*/false};
const DaxFactoryNames kDDPIAPDeviceNames = {"DaxCreateVfsDDPIAPDevice", "DaxVfsDDPIAPDevice",
                                            "%s: pvfs[0x%p]->Create() returned %e",
                                            "DaxCreateVfsDDPIAPDevice: pvfs[0x%p]->QueryInterface(0x%p, %s) returned %e"};

// The media-library view's index among the sixteen callback lists.
const uint32_t kDDPMediaLibraryList = 7;

// Lets optional texts be null: they are pushed as an empty string, so the request keeps its number
// of values. The peer cannot tell null from empty unless a separate presence flag is pushed beside
// the text.
inline const char* DDPText(const char* text) { return text ? text : ""; }

}  // namespace

// A constructor cannot return an error, so a failure to make the relay is recorded as an empty
// m_relay. Create, OpenIAP, CloseIAP and the media library methods test for that.
DaxVfsDDPIAPDevice::DaxVfsDDPIAPDevice() : m_device_type(0) {
  // Without a relay Create fails with 12; the object stays destructible.
  DaxVfsDDPIAPCallbackRelay* relay = new (std::nothrow) DaxVfsDDPIAPCallbackRelay;
  if (relay && !m_relay.adopt(relay)) m_relay.reset();
  // A nonzero result from the relay's Create means failure. Dropping the relay here leaves later
  // code one condition to test, instead of a relay that exists but was never set up.
  if (m_relay && m_relay->Create()) m_relay.reset();
  DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->ctor()", static_cast<void*>(this));
}

DaxVfsDDPIAPDevice::~DaxVfsDDPIAPDevice() {
  DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete()", static_cast<void*>(this));
  m_url.clear();
  __atomic_store_n(&m_device_type, 0u, __ATOMIC_RELEASE);
  // Dispatcher first (no callback runs afterwards), then the connection.
  m_stub.Teardown();
  DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->dtor()", static_cast<void*>(this));
  // The relay goes last because callbacks are run on it until Teardown has returned. This gives up
  // only the device's own reference; a view still held elsewhere shares ownership of the same
  // relay.
  m_relay.reset();
}

// Answers the two device interfaces itself and passes every other iid to DaxClass. Both iids yield
// the IDaxVfsIAPDevice pointer, and the added reference belongs to the caller, who must release
// it.
VelmoraError DaxVfsDDPIAPDevice::QueryInterface(void** out, const char* iid) {
  // This compares addresses, not text: an iid matches only when it is the constant itself. A
  // string with equal characters at another address falls through to the base class.
  if (iid == IDaxVfs::iid || iid == IDaxVfsIAPDevice::iid) {
    if (!out) return DAXERR_INVALID_ARG;
    AddRef();
    *out = static_cast<IDaxVfsIAPDevice*>(this);
    return DAX_OK;
  }
  return DaxClass::QueryInterface(out, iid);
}

// Works in stages, each returning its own error: base class, relay, URL, address, connection, then
// a "Create" request that makes the peer's object. Success means that both the connection and the
// peer's object exist. A failure in the last stage comes after the stub has been constructed, and
// the stub is then left to the destructor's Teardown.
VelmoraError DaxVfsDDPIAPDevice::Create(DaxClassAttributes& attributes) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create()", self);
  VelmoraError err = DaxClass::Create(attributes);
  if (err) {
    DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->Create: DaxClass::Create failed. %e", self, err);
    return err;
  }
  if (!m_relay) {
    DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->Create: no valid callback holder", self);
    return DAXERR_OUT_OF_MEMORY;
  }
  // The null test has to come first, because the second test reads the first character.
  if (!attributes.url || !attributes.url[0]) {
    DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->Create: URL empty", self);
    return DAXERR_INVALID_ARG;
  }
  if (m_url.assign(attributes.url)) return DAXERR_OUT_OF_MEMORY;
  DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create: using URL: %s", self, m_url.c_str());
  DaxSockAddr address;
  err = DaxSocket::DecodeURL(m_url.c_str(), &address);
  if (err) {
    DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->Create: URL decode failed %e", self, err);
    return err;
  }
  DaxString where;
  // The readable address is wanted only for the log, so a failure to format it does not stop
  // Create.
  if (address.toString(&where) == DAX_OK)
    DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create: connect to: %s", self, where.c_str());
  // Every wait on the serving process is bounded: one that stops answering
  // costs the caller the bound, and Close and teardown never wait longer.
  IDaxOptions* options = attributes.io.options;
  // A missing options object and an unset option both give 0.
  const int64_t bound = options ? options->GetOptionInt(DAXOPTION_IAP_DDP_CALL_TIMEOUT_MS, 0) : 0;
  // Only 1 to 0x7FFFFFFF passes through; anything else becomes 0. For example 5000 stays 5000,
  // while -1 and 3000000000 both become 0 rather than being cut to some unrelated 32-bit number.
  // The value is set before Construct so that it is in place when the connection is made.
  m_stub.set_call_timeout(bound > 0 && bound <= 0x7FFFFFFF ? static_cast<uint32_t>(bound) : 0);
  err = m_stub.Construct(address, attributes.flags);
  if (err) {
    DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->Create: stub failed %e", self, err);
    return err;
  }
  IDaxTaskSource* task = attributes.task_source;
  if (task) {
    // The device is attached only for the time of the peer request. A refused Attach returns at
    // once without a Detach. After a successful one there is no early return before the Detach at
    // the end, and a new error path in between must keep it that way.
    err = task->Attach(static_cast<DaxClass*>(this));
    if (err) {
      DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->Create: task source cancelled. %e", self, err);
      return err;
    }
  }
  DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create: connected and started. Going to create peer data",
         self);
  // The URL is split on a separate string, so m_url keeps the full text. remove_ddp puts the
  // connection part in ddp and leaves in path what the peer is to open. Both must be non-empty: an
  // address without a path gives the peer nothing to open.
  DaxString path, ddp;
  err = path.assign(m_url.c_str());
  if (!err) err = path.remove_ddp(&ddp);
  if (!err && (ddp.empty() || path.empty())) {
    DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->Create: could not find a path to open", self);
    err = DAXERR_INVALID_ARG;
  } else if (!err) {
    shared_ptr<DDPSharedWriteBuffer> request = Begin("Create");
    if (request) {
      request->push_string(path);
      request->push_string(DDPText(attributes.params));
      request->push_unsigned32(attributes.flags);
    }
    // Also reached when Begin gave no request; the values are then skipped and the error comes
    // from Send.
    err = Send(request);
    if (err) DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->Create: peer returned error: %e", self, err);
  }
  // Runs after success and failure alike, so the task source does not keep a pointer to this
  // device once Create has returned.
  if (task) task->Detach(static_cast<DaxClass*>(this));
  return err;
}

// Sends nothing and changes no state: a request that is already waiting goes on until it is
// answered or fails.
VelmoraError DaxVfsDDPIAPDevice::Cancel() {
  DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_ERROR,
         "[0x%p]->Cancel: is not a supported operation! You may use Close() instead.", static_cast<void*>(this));
  return DAXERR_NOT_MINE;
}

// May return an empty pointer, so callers test the result before they push values. The name
// selects the operation on the peer and must match what the peer expects, letter for letter.
shared_ptr<DDPSharedWriteBuffer> DaxVfsDDPIAPDevice::Begin(const char* request, uint8_t type) {
  return m_stub.begin_request(type, request);
}

VelmoraError DaxVfsDDPIAPDevice::Send(const shared_ptr<DDPSharedWriteBuffer>& request, ReceivedBuffer* reply) {
  // Before a successful Create the stub refuses (13) and sends nothing.
  return m_stub.send_request(request, reply);
}

// Order matters here. The relay gets the registrations first, so a callback that arrives while the
// peer is still opening already has its target. Then the pool is turned into bytes, and last the
// stub sends the parameters with the callback views. An error in an earlier step returns before
// anything is sent.
VelmoraError DaxVfsDDPIAPDevice::OpenIAP(DaxIAPOpenParameters& params) {
  DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OpenIAP()", static_cast<void*>(this));
  if (!m_relay) return DAXERR_NOT_AVAILABLE;
  // The registrations the callbacks are relayed to, whatever the answer.
  VelmoraError err = m_relay->StoreParameters(params);
  if (err) return err;
  // The identification pool travels as the stub writes pools: a map of
  // its items, as the values of a message.
  DaxArray<uint8_t> pool_bytes;
  // A null pool is allowed: pool_bytes stays empty and the open goes ahead.
  if (params.identification_pool) {
    // A scratch buffer that is never sent itself; only a part of its payload is copied out below.
    DDPWriteBuffer pool(0, 0);
    err = m_stub.write_pool(&pool, params.identification_pool);
    // Both results count: write_pool may succeed as a call while the buffer has recorded an error
    // of its own.
    if (!err) err = pool.error();
    // The first 9 bytes of the payload are left out and the rest is kept, so a payload of 30 bytes
    // gives 21. With 9 bytes or fewer there is nothing to keep, and the size test also stops the
    // subtraction from wrapping round.
    if (!err && pool.size() > 9) err = pool_bytes.append(pool.payload() + 9, static_cast<uint32_t>(pool.size() - 9));
    if (err) return err;
  }
  dax::ddp::IAPCallbacks views = DaxVfsDDPIAPCallbackRelay::Views(m_relay, params);
  uint32_t type = 0;
  err = m_stub.OpenIAP(&type, params.connector, params.full_authentication, params.carplay,
                       params.media_engine_off, params.reopen, params.strict, params.max_probe_attempts,
                       params.transport_options, pool_bytes, views);
  // Written only on success, so a failed open leaves the former type in place. The release store
  // pairs with acquire loads in other threads.
  if (!err) __atomic_store_n(&m_device_type, type, __ATOMIC_RELEASE);
  return err;
}

// Sends the close, then compares the registrations stored so far with the ones passed in, and
// unregisters the views that have gone. This local clean-up also runs when the peer reports an
// error, so a broken connection does not keep old views listed.
VelmoraError DaxVfsDDPIAPDevice::CloseIAP(DaxIAPOpenParameters& params) {
  DAXLOG(s_ddpIAPDeviceLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->CloseIAP()", static_cast<void*>(this));
  if (!m_relay) return DAXERR_NOT_AVAILABLE;
  dax::ddp::IAPCallbacks views = DaxVfsDDPIAPCallbackRelay::Views(m_relay, params);
  VelmoraError err = m_stub.CloseIAP(views);
  // A feature the close no longer names stops being relayed: its view
  // leaves the list, so the serving process's later callbacks to it find
  // nothing (13).
  DaxIAPOpenParameters stored;
  // The copy must be taken before StoreParameters below replaces the stored set. After that both
  // sides of the comparison would be the same and nothing would be dropped.
  m_relay->CopyParameters(&stored);
  dax::ddp::IAPCallbacks before = DaxVfsDDPIAPCallbackRelay::Views(m_relay, stored);
#define DAX_DDP_CLOSE_DROP(index, name) \
  if (before.cb##index && !views.cb##index) m_stub.unregister_callback(index, before.cb##index.get());
  // Expands to one test for each callback interface. If the stored set gives cb2 and cb7 and the
  // new one only cb2, list 7 loses its view and list 2 is left alone.
  DAX_DDP_IAP_CALLBACK_INTERFACES(DAX_DDP_CLOSE_DROP)
#undef DAX_DDP_CLOSE_DROP
  VelmoraError store = m_relay->StoreParameters(params);
  // The peer's error takes precedence; a failure to store the parameters is reported only when the
  // close itself succeeded.
  return err ? err : store;
}

// ---- the device operations -----------------------------------------------

// An operation without values: the request and its error.
#define DAX_DDP_PLAIN(name, request)                                 \
  VelmoraError DaxVfsDDPIAPDevice::name() { return Send(Begin(request)); }

// The quoted text is what goes to the peer, and it is not always the method's name: SwapCalls
// sends "SwapCall" and MergeCalls sends "MergeCall". Making the two agree here would change the
// request.
DAX_DDP_PLAIN(ResumeDefaultPlayback, "ResumeDefaultPlayback")
DAX_DDP_PLAIN(StopPowerUpdates, "StopPowerUpdates")
DAX_DDP_PLAIN(StopCallStateUpdates, "StopCallStateUpdates")
DAX_DDP_PLAIN(StopCommunicationsUpdates, "StopCommunicationsUpdates")
DAX_DDP_PLAIN(StopListUpdates, "StopListUpdates")
DAX_DDP_PLAIN(SwapCalls, "SwapCall")
DAX_DDP_PLAIN(MergeCalls, "MergeCall")
DAX_DDP_PLAIN(StartBluetoothConnectionUpdates, "StartBluetoothConnectionUpdates")
DAX_DDP_PLAIN(StopBluetoothConnectionUpdates, "StopBluetoothConnectionUpdates")
DAX_DDP_PLAIN(StopDestinationInformation, "StopDestinationInformation")
DAX_DDP_PLAIN(RequestWiFiInformation, "RequestWiFiInformation")
DAX_DDP_PLAIN(StartAssistiveTouch, "StartAssistiveTouch")
DAX_DDP_PLAIN(StopAssistiveTouch, "StopAssistiveTouch")
DAX_DDP_PLAIN(StartAssistiveTouchInformation, "StartAssistiveTouchInformation")
DAX_DDP_PLAIN(StopAssistiveTouchInformation, "StopAssistiveTouchInformation")
DAX_DDP_PLAIN(StartVoiceOver, "StartVoiceOver")
DAX_DDP_PLAIN(StopVoiceOver, "StopVoiceOver")
DAX_DDP_PLAIN(RequestVoiceOverActivateCursor, "RequestVoiceOverActivateCursor")
DAX_DDP_PLAIN(RequestVoiceOverPauseText, "RequestVoiceOverPauseText")
DAX_DDP_PLAIN(RequestVoiceOverResumeText, "RequestVoiceOverResumeText")
DAX_DDP_PLAIN(StopVoiceOverUpdates, "StopVoiceOverUpdates")
DAX_DDP_PLAIN(StopVoiceOverCursorUpdates, "StopVoiceOverCursorUpdates")
DAX_DDP_PLAIN(StopAppDiscoveryUpdates, "StopAppDiscoveryUpdates")
#undef DAX_DDP_PLAIN

// The body of an operation: request r made by Begin, the statements that
// push its values (skipped when the request could not be made), the send.
#define DAX_DDP_REQUEST(request, ...)                  \
  shared_ptr<DDPSharedWriteBuffer> r = Begin(request); \
  if (r) __VA_ARGS__                                   \
  return Send(r);

VelmoraError DaxVfsDDPIAPDevice::GetFileTransferSessionVersion(uint8_t* version) {
  ReceivedBuffer reply;
  // The reply is examined only after a successful Send. Its position marks where the returned
  // values begin in the buffer.
  VelmoraError err = Send(Begin("GetFileTransferSessionVersion"), &reply);
  if (err) return err;
  return DecodeFileTransferVersion(*reply.buffer, reply.position, version);
}

// Reads one byte at the given position. A reply too short or of another type gives
// DAXERR_INVALID_ARG and leaves the caller's value as it was. A null version is accepted: the
// reply is still checked, but nothing is stored.
VelmoraError DaxVfsDDPIAPDevice::DecodeFileTransferVersion(const DDPReadBuffer& reply, uint64_t position,
                                                           uint8_t* version) {
  uint8_t value = 0;
  if (reply.get_unsigned8(&position, &value)) return DAXERR_INVALID_ARG;
  if (version) *version = value;
  return DAX_OK;
}

VelmoraError DaxVfsDDPIAPDevice::IdentificationInformationUpdate(const char* name, const char* model,
                                                                 const char* manufacturer, const char* serial,
                                                                 const char* firmware, const char* hardware,
                                                                 const char* language) {
  // The macro takes the block as variadic arguments because the preprocessor splits it at commas
  // outside parentheses, as in this array, and __VA_ARGS__ joins the pieces again. It ends with a
  // return, so code placed after it would never run. The seven texts are sent in parameter order.
  DAX_DDP_REQUEST("IdentificationInformationUpdate", {
    const char* texts[] = {name, model, manufacturer, serial, firmware, hardware, language};
    for (const char* text : texts) r->push_string(DDPText(text));
  })
}

VelmoraError DaxVfsDDPIAPDevice::StartHID(const char* component) {
  DAX_DDP_REQUEST("StartHID", { r->push_string(DDPText(component)); })
}

// A null pointer is sent as an empty array whatever size says, so the bytes are never read through
// null. SendEAPData does the same.
VelmoraError DaxVfsDDPIAPDevice::SendHIDReport(const char* component, const uint8_t* bytes, size_t size) {
  DAX_DDP_REQUEST("SendHIDReport", {
    r->push_string(DDPText(component));
    r->push_binary_array(bytes, bytes ? size : 0);
  })
}

VelmoraError DaxVfsDDPIAPDevice::StopHID(const char* component) {
  DAX_DDP_REQUEST("StopHID", { r->push_string(DDPText(component)); })
}

VelmoraError DaxVfsDDPIAPDevice::RequestAppLaunch(const char* bundle_id, uint32_t alert) {
  // The cast keeps the bit pattern, so an alert of 0xFFFFFFFF travels as -1.
  DAX_DDP_REQUEST("RequestAppLaunch", {
    r->push_string(DDPText(bundle_id));
    r->push_signed32(static_cast<int32_t>(alert));
  })
}

VelmoraError DaxVfsDDPIAPDevice::SendEAPData(uint16_t session, const uint8_t* bytes, size_t size, uint8_t flag) {
  DAX_DDP_REQUEST("SendEAPData", {
    r->push_unsigned16(session);
    r->push_binary_array(bytes, bytes ? size : 0);
    r->push_bool(flag != 0);
  })
}

VelmoraError DaxVfsDDPIAPDevice::RecvEAPData(uint16_t session, DaxArray<uint8_t>* data) {
  // Written out instead of using the request macro, which has no way to collect a reply.
  shared_ptr<DDPSharedWriteBuffer> r = Begin("RecvEAPData");
  if (r) r->push_unsigned16(session);
  ReceivedBuffer reply;
  VelmoraError err = Send(r, &reply);
  if (err) return err;
  return DecodeEAPData(*reply.buffer, reply.position, data);
}

VelmoraError DaxVfsDDPIAPDevice::DecodeEAPData(const DDPReadBuffer& reply, uint64_t position,
                                               DaxArray<uint8_t>* data) {
  // Read into a fresh array first: the caller's keeps its contents when
  // the bytes cannot be held.
  DaxArray<uint8_t> bytes;
  VelmoraError err = reply.get_binary_array(&position, &bytes);
  // Running out of memory is a local condition and keeps its own code. Every other read error
  // means the reply did not hold a byte array, and is reported as DAXERR_INVALID_ARG.
  if (err) return err == DAXERR_OUT_OF_MEMORY ? err : DAXERR_INVALID_ARG;
  if (data) data->swap(bytes);
  return DAX_OK;
}

// Only the session number is sent. The announce pointer is ignored, here and in RemoveEAPSession,
// so null is fine.
VelmoraError DaxVfsDDPIAPDevice::AcceptEAPSession(uint16_t session, const IDaxIAPEAPAnnounce*) {
  DAX_DDP_REQUEST("AcceptEAPSession", { r->push_unsigned16(session); })
}

VelmoraError DaxVfsDDPIAPDevice::RemoveEAPSession(uint16_t session, const IDaxIAPEAPAnnounce*) {
  DAX_DDP_REQUEST("RemoveEAPSession", { r->push_unsigned16(session); })
}

VelmoraError DaxVfsDDPIAPDevice::SignalEAPSession(uint16_t session) {
  DAX_DDP_REQUEST("SignalEAPSession", { r->push_unsigned16(session); })
}

// Sends an array of count sentences. Each is pushed with its own length from lengths, so it need
// not end in a zero byte. The caller must supply count valid entries in both arrays.
VelmoraError DaxVfsDDPIAPDevice::SendLocationInformation(const VelmoraIAPLocationInformation* record) {
  if (!record) return DAXERR_INVALID_ARG;
  DAX_DDP_REQUEST("SendLocationInformation", {
    r->push_array(record->count);
    for (uint32_t i = 0; i < record->count; ++i)
      r->push_string(reinterpret_cast<const char*>(record->sentences[i]), record->lengths[i]);
  })
}

// Replaces the relay's media library target with client, then tells the peer which view to call.
// The peer gets the view's address as the value that names it in later callbacks. With a null
// client the override is cleared and a null pointer is sent. The relay and the callback list are
// both ready before the send, so a callback that comes in during the call finds its target.
VelmoraError DaxVfsDDPIAPDevice::StartMediaLibraryInformation(const DaxSharedRef<IDaxIAPMediaLibraryAccess>& client,
                                                              uint32_t flags) {
  if (!m_relay) return DAXERR_NOT_AVAILABLE;
  m_relay->SetMediaLibraryOverride(client);
  dax::ddp::IAPCallbacks view;
  if (client) view.cb7 = shared_ptr<dax::ddp::IIAPMediaLibraryAccess>(m_relay);
  shared_ptr<DDPSharedWriteBuffer> r = Begin("StartMediaLibraryInformation", 6);
  if (r) {
    // This address must equal the one StopMediaLibraryInformation computes, or the view could not
    // be found again when it is unregistered.
    r->push_pointer(static_cast<const void*>(view.cb7.get()));
    r->push_unsigned32(flags);
  }
  // An empty view is not listed (a list never holds one).
  m_stub.register_callbacks(view);
  return Send(r);
}

VelmoraError DaxVfsDDPIAPDevice::StopMediaLibraryInformation() {
  // The peer is told first, while the view is still registered, so callbacks it makes before it
  // has stopped still arrive. The local clean-up then runs whatever the peer answered.
  VelmoraError err = Send(Begin("StopMediaLibraryInformation"));
  if (m_relay) {
    // The inner cast comes before the one to void because an interface inside the relay may lie at
    // another address than the relay itself. Casting m_relay.get() straight to void could give a
    // pointer that was never registered.
    const void* view = static_cast<const void*>(static_cast<dax::ddp::IIAPMediaLibraryAccess*>(m_relay.get()));
    m_stub.unregister_callback(kDDPMediaLibraryList, view);
    m_relay->SetMediaLibraryOverride(DaxSharedRef<IDaxIAPMediaLibraryAccess>());
  }
  return err;
}

VelmoraError DaxVfsDDPIAPDevice::StartMediaLibraryUpdates(const char* uid, const char* revision,
                                                          uint64_t item_properties, uint32_t playlist_properties,
                                                          uint64_t content_properties) {
  DAX_DDP_REQUEST("StartMediaLibraryUpdates", {
    r->push_string(DDPText(uid));
    r->push_string(DDPText(revision));
    r->push_unsigned64(item_properties);
    r->push_unsigned32(playlist_properties);
    r->push_unsigned64(content_properties);
  })
}

VelmoraError DaxVfsDDPIAPDevice::StopMediaLibraryUpdates(const char* uid) {
  DAX_DDP_REQUEST("StopMediaLibraryUpdates", { r->push_string(DDPText(uid)); })
}

VelmoraError DaxVfsDDPIAPDevice::SetMediaLibraryStatus(uint32_t status) {
  DAX_DDP_REQUEST("SetMediaLibraryStatus", { r->push_unsigned32(status); })
}

VelmoraError DaxVfsDDPIAPDevice::SignalMediaLibraryQueryUpdate(uint32_t query_id) {
  DAX_DDP_REQUEST("SignalMediaLibraryQueryUpdate", { r->push_unsigned32(query_id); })
}

VelmoraError DaxVfsDDPIAPDevice::SetMediaLibraryProgress(const char* uid, uint32_t progress) {
  DAX_DDP_REQUEST("SetMediaLibraryProgress", {
    r->push_string(DDPText(uid));
    r->push_unsigned32(progress);
  })
}

// The optional index, uid and cid each travel as a flag followed by the value. The value is pushed
// even when its flag is false, so the later values keep their positions.
VelmoraError DaxVfsDDPIAPDevice::SendPlayMediaLibraryCommand(const char* library_id, uint32_t command,
                                                             bool has_index, uint32_t index, bool has_uid,
                                                             uint64_t uid, bool has_cid, uint64_t cid,
                                                             uint64_t uid_count, const uint64_t* uids) {
  if (uid_count && !uids) return DAXERR_INVALID_ARG;
  // The count is sent as 64 bits and again as the 32-bit array length. Without this limit a count
  // of 0x100000001 would declare an array of 1 and then push far more elements.
  if (uid_count > 0xFFFFFFFFu) return DAXERR_INVALID_ARG;
  DAX_DDP_REQUEST("SendPlayMediaLibraryCommand", {
    r->push_string(DDPText(library_id));
    r->push_unsigned32(command);
    r->push_bool(has_index);
    r->push_unsigned32(index);
    r->push_bool(has_uid);
    r->push_unsigned64(uid);
    r->push_bool(has_cid);
    r->push_unsigned64(cid);
    r->push_unsigned64(uid_count);
    r->push_array(static_cast<uint32_t>(uid_count));
    for (uint64_t i = 0; i < uid_count; ++i) r->push_unsigned64(uids[i]);
  })
}

// Sends twelve values, six pairs of flag and value in index order. An unset value is still pushed,
// since the request is read by position.
VelmoraError DaxVfsDDPIAPDevice::StartPowerUpdates(const VelmoraIAPPowerUpdateAttributes* a) {
  if (!a) return DAXERR_INVALID_ARG;
  DAX_DDP_REQUEST("StartPowerUpdates", {
    r->push_bool(a->hasValue0);
    r->push_unsigned16(a->value0);
    r->push_bool(a->hasValue1);
    r->push_bool(a->value1);
    r->push_bool(a->hasValue2);
    r->push_unsigned8(a->value2);
    r->push_bool(a->hasValue3);
    r->push_bool(a->value3);
    r->push_bool(a->hasValue4);
    r->push_unsigned8(a->value4);
    r->push_bool(a->hasValue5);
    r->push_unsigned16(a->value5);
  })
}

VelmoraError DaxVfsDDPIAPDevice::SendPowerSourceUpdate(const VelmoraIAPPowerSourceUpdate* p) {
  if (!p) return DAXERR_INVALID_ARG;
  DAX_DDP_REQUEST("SendPowerSourceUpdate", {
    r->push_bool(p->hasAvailableCurrent);
    r->push_unsigned16(p->availableCurrent);
    r->push_bool(p->hasShouldCharge);
    r->push_bool(p->shouldCharge);
  })
}

VelmoraError DaxVfsDDPIAPDevice::StartCallStateUpdates(uint32_t flags) {
  DAX_DDP_REQUEST("StartCallStateUpdates", { r->push_unsigned32(flags); })
}

VelmoraError DaxVfsDDPIAPDevice::StartCommunicationsUpdates(const VelmoraIAPCommunicationsUpdateAttributes* record) {
  if (!record) return DAXERR_INVALID_ARG;
  // The stub's method takes a reference, which is why null has to be refused above.
  return m_stub.StartCommunicationsUpdates(*record);
}

namespace {

// Pushes fourteen values straight into the request, with no array around them. Only items 3, 4, 7
// and 8 have a presence flag in front. Adding or removing a push here shifts every value that
// StartListUpdates writes afterwards.
void PushRecentsTemplate(DDPSharedWriteBuffer* r, const VelmoraIAPRecentsListItemView& t) {
  r->push_unsigned16(t.SubParameter0);
  r->push_string(DDPText(t.SubParameter1));
  r->push_string(DDPText(t.SubParameter2));
  r->push_bool(t.SubParameter3Present);
  r->push_string(DDPText(t.SubParameter3));
  r->push_bool(t.SubParameter4Present);
  r->push_string(DDPText(t.SubParameter4));
  r->push_unsigned32(t.SubParameter5);
  r->push_unsigned32(t.SubParameter6);
  r->push_bool(t.SubParameter7Present);
  r->push_unsigned64(t.SubParameter7);
  r->push_bool(t.SubParameter8Present);
  r->push_unsigned32(t.SubParameter8);
  r->push_unsigned8(t.SubParameter9);
}

// Pushes eight values, laid out like the first eight of PushRecentsTemplate. The lists differ
// after that, so a change to the common part has to be made in both functions.
void PushFavoritesTemplate(DDPSharedWriteBuffer* r, const VelmoraIAPFavoritesListItemView& t) {
  r->push_unsigned16(t.SubParameter0);
  r->push_string(DDPText(t.SubParameter1));
  r->push_string(DDPText(t.SubParameter2));
  r->push_bool(t.SubParameter3Present);
  r->push_string(DDPText(t.SubParameter3));
  r->push_bool(t.SubParameter4Present);
  r->push_string(DDPText(t.SubParameter4));
  r->push_unsigned32(t.SubParameter5);
}

}  // namespace

// Both templates are sent even when only one list is wanted, which keeps the layout fixed. Three
// values and the fourteen of the recents template come first, so wantFavorites is the eighteenth
// value.
VelmoraError DaxVfsDDPIAPDevice::StartListUpdates(const VelmoraIAPListUpdateRequest* q) {
  if (!q) return DAXERR_INVALID_ARG;
  DAX_DDP_REQUEST("StartListUpdates", {
    r->push_bool(q->wantRecents);
    r->push_unsigned16(q->recentsMax);
    r->push_bool(q->combineRecents);
    PushRecentsTemplate(r.get(), q->recentsTemplate);
    r->push_bool(q->wantFavorites);
    r->push_unsigned16(q->favoritesMax);
    PushFavoritesTemplate(r.get(), q->favoritesTemplate);
  })
}

VelmoraError DaxVfsDDPIAPDevice::InitiateCall(uint32_t type, const char* destination, uint32_t service,
                                              const char* address_book_id) {
  DAX_DDP_REQUEST("InitiateCall", {
    r->push_unsigned32(type);
    r->push_string(DDPText(destination));
    r->push_unsigned32(service);
    r->push_string(DDPText(address_book_id));
  })
}

VelmoraError DaxVfsDDPIAPDevice::AcceptCall(uint32_t action, const char* call_uuid) {
  DAX_DDP_REQUEST("AcceptCall", {
    r->push_unsigned32(action);
    r->push_string(DDPText(call_uuid));
  })
}

VelmoraError DaxVfsDDPIAPDevice::EndCall(uint32_t action, const char* call_uuid) {
  DAX_DDP_REQUEST("EndCall", {
    r->push_unsigned32(action);
    r->push_string(DDPText(call_uuid));
  })
}

// The status is reduced to a bool: 2 is sent as true just like 1. MuteStatusUpdate treats its
// argument the same way.
VelmoraError DaxVfsDDPIAPDevice::HoldStatusUpdate(uint32_t status, const char* call_uuid) {
  DAX_DDP_REQUEST("HoldStatusUpdate", {
    r->push_bool(status != 0);
    r->push_string(DDPText(call_uuid));
  })
}

VelmoraError DaxVfsDDPIAPDevice::MuteStatusUpdate(uint32_t status) {
  DAX_DDP_REQUEST("MuteStatusUpdate", { r->push_bool(status != 0); })
}

VelmoraError DaxVfsDDPIAPDevice::SendDTMF(uint32_t tone, const char* call_uuid) {
  DAX_DDP_REQUEST("SendDTMF", {
    r->push_unsigned32(tone);
    r->push_string(DDPText(call_uuid));
  })
}

// Sends twenty-two values, eleven pairs of presence flag and value. The temperature is pushed as
// signed, so readings below zero keep their sign; the ranges are unsigned. Absent fields still
// take up their places.
VelmoraError DaxVfsDDPIAPDevice::SendVehicleStatus(const VelmoraIAPVehicleStatusRecord* s) {
  if (!s) return DAXERR_INVALID_ARG;
  DAX_DDP_REQUEST("SendVehicleStatus", {
    r->push_bool(s->rangePresent);
    r->push_unsigned16(s->range);
    r->push_bool(s->temperaturePresent);
    r->push_signed16(s->temperature);
    r->push_bool(s->rangeWarningPresent);
    r->push_bool(s->rangeWarning);
    r->push_bool(s->rangeGasolinePresent);
    r->push_unsigned16(s->rangeGasoline);
    r->push_bool(s->rangeDieselPresent);
    r->push_unsigned16(s->rangeDiesel);
    r->push_bool(s->rangeElectricPresent);
    r->push_unsigned16(s->rangeElectric);
    r->push_bool(s->rangeCngPresent);
    r->push_unsigned16(s->rangeCng);
    r->push_bool(s->rangeWarningGasolinePresent);
    r->push_bool(s->rangeWarningGasoline);
    r->push_bool(s->rangeWarningDieselPresent);
    r->push_bool(s->rangeWarningDiesel);
    r->push_bool(s->rangeWarningElectricPresent);
    r->push_bool(s->rangeWarningElectric);
    r->push_bool(s->rangeWarningCngPresent);
    r->push_bool(s->rangeWarningCng);
  })
}

VelmoraError DaxVfsDDPIAPDevice::BluetoothComponentInformation(uint32_t count,
                                                               const VelmoraIAPBluetoothComponentInformation* c) {
  // Null is refused only when components are announced; a count of 0 with a null pointer sends an
  // empty array.
  if (count && !c) return DAXERR_INVALID_ARG;
  DAX_DDP_REQUEST("BluetoothComponentInformation", {
    // Each component is one array element holding its 13 values.
    r->push_array(count);
    for (uint32_t i = 0; i < count; ++i) {
      // The number must equal the pushes below: one identifier and six pairs of flag and value
      // make 13. A field added to the element has to raise it, or the peer would take the extra
      // value for the start of the next element.
      r->push_array(13);
      r->push_unsigned16(c[i].ComponentIdentifier);
      r->push_bool(c[i].Byte1Present);
      r->push_unsigned8(c[i].Byte1);
      r->push_bool(c[i].Byte2Present);
      r->push_unsigned8(c[i].Byte2);
      r->push_bool(c[i].Value32Present);
      r->push_unsigned32(c[i].Value32);
      r->push_bool(c[i].Byte3Present);
      r->push_unsigned8(c[i].Byte3);
      r->push_bool(c[i].TextPresent);
      r->push_string(DDPText(c[i].Text));
      r->push_bool(c[i].ProfilesPresent);
      r->push_unsigned64(c[i].ProfileMask);
    }
  })
}

VelmoraError DaxVfsDDPIAPDevice::StartDestinationInformation(uint8_t flag) {
  DAX_DDP_REQUEST("StartDestinationInformation", { r->push_bool(flag != 0); })
}

VelmoraError DaxVfsDDPIAPDevice::DestinationInformationStatus(const char* identifier, uint32_t status,
                                                              uint32_t value) {
  DAX_DDP_REQUEST("DestinationInformationStatus", {
    r->push_string(DDPText(identifier));
    r->push_signed32(static_cast<int32_t>(status));
    r->push_signed32(static_cast<int32_t>(value));
  })
}

// The first text has no presence flag, so a null one arrives as an empty string; the other three
// fields each have a flag in front.
VelmoraError DaxVfsDDPIAPDevice::AccessoryWiFiConfigurationInformation(
    const VelmoraIAPAccessoryWiFiConfiguration* w) {
  if (!w) return DAXERR_INVALID_ARG;
  DAX_DDP_REQUEST("AccessoryWiFiConfigurationInformation", {
    r->push_string(DDPText(w->configText1));
    r->push_bool(w->hasConfigText2);
    r->push_string(DDPText(w->configText2));
    r->push_bool(w->hasConfigByte3);
    r->push_unsigned8(w->configByte3);
    r->push_bool(w->hasConfigByte4);
    r->push_unsigned8(w->configByte4);
  })
}

VelmoraError DaxVfsDDPIAPDevice::OOBBTPairingAccessoryInformation(uint16_t component, uint32_t value) {
  DAX_DDP_REQUEST("OOBBTPairingAccessoryInformation", {
    r->push_unsigned16(component);
    r->push_unsigned32(value);
  })
}

VelmoraError DaxVfsDDPIAPDevice::OOBBTPairingCompletionInformation(uint8_t result) {
  DAX_DDP_REQUEST("OOBBTPairingCompletionInformation", { r->push_unsigned8(result); })
}

VelmoraError DaxVfsDDPIAPDevice::RequestVoiceOverMoveCursor(uint32_t direction) {
  DAX_DDP_REQUEST("RequestVoiceOverMoveCursor", { r->push_unsigned32(direction); })
}

VelmoraError DaxVfsDDPIAPDevice::RequestVoiceOverScrollPage(uint32_t direction) {
  DAX_DDP_REQUEST("RequestVoiceOverScrollPage", { r->push_unsigned32(direction); })
}

// The flag is compared with zero at its full 64 bits, so 0x100000000 counts as true. Narrowing it
// first would lose that bit.
VelmoraError DaxVfsDDPIAPDevice::RequestVoiceOverSpeakText(uint64_t flag, const char* text) {
  DAX_DDP_REQUEST("RequestVoiceOverSpeakText", {
    r->push_bool(flag != 0);
    r->push_string(DDPText(text));
  })
}

VelmoraError DaxVfsDDPIAPDevice::StartVoiceOverUpdates(uint8_t a, uint8_t b, uint8_t c) {
  DAX_DDP_REQUEST("StartVoiceOverUpdates", {
    r->push_bool(a != 0);
    r->push_bool(b != 0);
    r->push_bool(c != 0);
  })
}

// For example, 0x0501 is sent as true and 5, and 0x0500 as false and 5. Bits above the second byte
// are dropped by the cast.
VelmoraError DaxVfsDDPIAPDevice::RequestVoiceOverConfiguration(uint32_t a, uint32_t b) {
  // Each argument packs an optional 8-bit value: flag in the low byte,
  // the value in the next.
  DAX_DDP_REQUEST("RequestVoiceOverConfiguration", {
    r->push_bool((a & 0xFF) != 0);
    r->push_unsigned8(static_cast<uint8_t>(a >> 8));
    r->push_bool((b & 0xFF) != 0);
    r->push_unsigned8(static_cast<uint8_t>(b >> 8));
  })
}

// The fourth argument is a signed number but is also sent as a bool, so -1 means true.
VelmoraError DaxVfsDDPIAPDevice::StartVoiceOverCursorUpdates(uint8_t a, uint8_t b, uint8_t c, int32_t d) {
  DAX_DDP_REQUEST("StartVoiceOverCursorUpdates", {
    r->push_bool(a != 0);
    r->push_bool(b != 0);
    r->push_bool(c != 0);
    r->push_bool(d != 0);
  })
}

VelmoraError DaxVfsDDPIAPDevice::StartRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers, uint8_t flag,
                                                           int32_t value) {
  // Rejects identifiers that are announced but missing, and counts that the 32-bit array length
  // could not hold. A count of 0 passes and sends an empty array; the same test guards
  // StopRouteGuidanceUpdates.
  if ((count && !identifiers) || count > 0xFFFFFFFFu) return DAXERR_INVALID_ARG;
  DAX_DDP_REQUEST("StartRouteGuidanceUpdates", {
    r->push_unsigned64(count);
    r->push_array(static_cast<uint32_t>(count));
    for (uint64_t i = 0; i < count; ++i) r->push_unsigned16(identifiers[i]);
    r->push_bool(flag != 0);
    r->push_bool(value != 0);
  })
}

VelmoraError DaxVfsDDPIAPDevice::StopRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers) {
  if ((count && !identifiers) || count > 0xFFFFFFFFu) return DAXERR_INVALID_ARG;
  DAX_DDP_REQUEST("StopRouteGuidanceUpdates", {
    r->push_unsigned64(count);
    r->push_array(static_cast<uint32_t>(count));
    for (uint64_t i = 0; i < count; ++i) r->push_unsigned16(identifiers[i]);
  })
}

VelmoraError DaxVfsDDPIAPDevice::StartAppDiscoveryUpdates(const VelmoraIAPAppDiscoveryRequest* q) {
  if (!q) return DAXERR_INVALID_ARG;
  // A null text array counts as no texts, whatever count the record gives, so the loop below never
  // reads through null. Single null entries are still allowed and are sent as empty strings.
  uint64_t texts = q->startGroup3Texts ? q->startGroup3TextCount : 0;
  if (texts > 0xFFFFFFFFu) return DAXERR_INVALID_ARG;
  // The seven leading bytes are pushed as bools. The last of them is the presence flag of
  // startWord1, which follows right after, so their order in the array is part of the layout.
  DAX_DDP_REQUEST("StartAppDiscoveryUpdates", {
    const uint8_t seven[] = {q->startMarker0, q->startMarker1, q->startMarker2, q->startMarker3,
                             q->startMarker4, q->startMarker5, q->hasStartWord1};
    for (uint8_t value : seven) r->push_bool(value);
    r->push_unsigned16(q->startWord1);
    r->push_bool(q->hasStartWord2);
    r->push_unsigned16(q->startWord2);
    r->push_bool(q->hasStartGroup3);
    r->push_bool(q->startGroup3Marker);
    r->push_unsigned64(texts);
    r->push_array(static_cast<uint32_t>(texts));
    for (uint64_t i = 0; i < texts; ++i) r->push_string(DDPText(q->startGroup3Texts[i]));
    r->push_bool(q->hasStartWord4);
    r->push_unsigned16(q->startWord4);
    r->push_bool(q->hasStartWord5);
    r->push_unsigned16(q->startWord5);
  })
}

VelmoraError DaxVfsDDPIAPDevice::RequestAppDiscoveryAppIcons(const VelmoraIAPAppIconRequest* q) {
  if (!q) return DAXERR_INVALID_ARG;
  DAX_DDP_REQUEST("RequestAppDiscoveryAppIcons", {
    r->push_bool(q->hasIconRequestText0);
    r->push_string(DDPText(q->iconRequestText0));
    r->push_bool(q->hasIconRequestText1);
    r->push_string(DDPText(q->iconRequestText1));
  })
}

VelmoraError DaxVfsDDPIAPDevice::BluetoothPairingAccessoryInformation(uint16_t component, size_t size1,
                                                                      const uint8_t* bytes1, size_t size2,
                                                                      const uint8_t* bytes2, size_t size3,
                                                                      const uint8_t* bytes3, size_t size4,
                                                                      const uint8_t* bytes4) {
  // Sizes are settled before the checks and loops: a null block counts as size 0, so its pointer
  // is never read.
  const size_t sizes[] = {bytes1 ? size1 : 0, bytes2 ? size2 : 0, bytes3 ? size3 : 0, bytes4 ? size4 : 0};
  const uint8_t* blocks[] = {bytes1, bytes2, bytes3, bytes4};
  for (size_t size : sizes)
    if (size > 0xFFFFFFFFu) return DAXERR_INVALID_ARG;
  DAX_DDP_REQUEST("BluetoothPairingAccessoryInformation", {
    r->push_unsigned16(component);
    for (int b = 0; b < 4; ++b) {
      // Each block is sent as its 64-bit size, an array header and one value per byte. A block of
      // 3 bytes thus makes five pushes, and an empty one only the size and an empty array.
      r->push_unsigned64(sizes[b]);
      r->push_array(static_cast<uint32_t>(sizes[b]));
      for (size_t i = 0; i < sizes[b]; ++i) r->push_unsigned8(blocks[b][i]);
    }
  })
}

// The size itself is not sent, only whether it is nonzero. The text is pushed without a length, so
// it must end in a zero byte.
VelmoraError DaxVfsDDPIAPDevice::BluetoothPairingStatus(uint16_t component, uint8_t status, size_t size,
                                                        const char* text) {
  DAX_DDP_REQUEST("BluetoothPairingStatus", {
    r->push_unsigned16(component);
    r->push_bool(status != 0);
    r->push_bool(size != 0);
    r->push_string(DDPText(text));
  })
}

#undef DAX_DDP_REQUEST

// Exported entry point. It leaves creation to the shared factory template, which gets this
// device's rule, names and logger.
DAX_PLUGIN_EXPORT VelmoraError DaxCreateVfsDDPIAPDevice(void** out, DaxClassAttributes& attributes) {
  return DaxFactory<DaxVfsDDPIAPDevice>(out, attributes, kDDPIAPDeviceRule, kDDPIAPDeviceNames, s_ddpIAPDeviceLog);
}
