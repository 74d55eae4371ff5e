// The device operations of the facade (slots 7-77): the plain forwarders,
// the media-library group, and the operations with steps of their own.
#include <string.h>

#include <new>

#include "DaxArray.h"
#include "DaxLogEx.h"
#include "IDaxBlob.h"
#include "VelmoraIAP.h"

namespace SDK {

namespace {

// Shared by every operation in the facade's device group below, so their lines appear under one
// category and tag.
const DaxLogEx::Description kSdkOperationsLogDescription = {"Velmora/iAP/SDK", "VelmoraIAP", 0};
const DaxLogEx::Logger s_sdkOperationsLog(kSdkOperationsLogDescription);

// More sentences than this cannot be counted in the device's record.
const size_t kSdkMaxLocationMessages = 89478485;

// An absent optional value is logged with every bit set.
inline unsigned SdkOptional32(bool present, uint32_t value) { return present ? value : 0xFFFFFFFFu; }
// An absent value cannot be told from a present one with all bits set: both print
// 18446744073709551615 under %llu. This affects the log line, not the value the device receives.
inline unsigned long long SdkOptional64(bool present, uint64_t value) {
  return present ? static_cast<unsigned long long>(value) : 0xFFFFFFFFFFFFFFFFull;
}
// Passing a null pointer to %s is undefined in C, so texts that may be absent go through here
// before they reach a format.
inline const char* SdkNullText(const char* text) { return text ? text : "<NULL>"; }

/// The entry line of slot Slot: without arguments unless specialised.
template <int Slot>
struct SdkArguments {
  // A reference with no constructor keeps the struct an aggregate, which lets the forwarder write
  // SdkArguments<slot>{scope} and call the result straight away with the caller's argument list.
  ScopeTrace& scope;
  // The variadic call accepts any argument list, so an operation without a specialisation still
  // compiles in the common forwarder and simply logs an entry line without arguments.
  template <class... A>
  void operator()(A...) const {
    scope.Enter(nullptr);
  }
};
// params arrives with its own parentheses and becomes the parameter list of operator(), so the
// format arguments can use those names. A specialisation must be declared before the forwarder of
// its slot is expanded, or the general template would already have been instantiated.
#define VELMORA_IAP_ARGUMENTS(slot, params, ...)  \
  template <>                                      \
  struct SdkArguments<slot> {                      \
    ScopeTrace& scope;                             \
    void operator() params const { scope.Enter(__VA_ARGS__); } \
  };
// Each list must follow the operation's parameters in number and order, because the forwarder
// passes the same arguments to the log and to the device. Parameters left unnamed are accepted but
// not logged, such as the byte buffer and its size in slot 9.
VELMORA_IAP_ARGUMENTS(8, (const char* c), "component_name=%s", c)
VELMORA_IAP_ARGUMENTS(9, (const char* c, const uint8_t*, size_t), "component_name=%s", c)
VELMORA_IAP_ARGUMENTS(10, (const char* c), "component_name=%s", c)
VELMORA_IAP_ARGUMENTS(12, (const char* b, uint32_t a), "appBundleId=%s,alert=%u", b, a)
VELMORA_IAP_ARGUMENTS(20, (const char* u, const char* r, uint64_t, uint32_t, uint64_t),
                      "MediaLibraryUniqueIdentifier=%s, LastKnownMediaLibraryRevision=%s", SdkNullText(u),
                      SdkNullText(r))
VELMORA_IAP_ARGUMENTS(21, (const char* u), "MediaLibraryUniqueIdentifier=%s", SdkNullText(u))
VELMORA_IAP_ARGUMENTS(22, (uint32_t s), "status=0x%08X", s)
VELMORA_IAP_ARGUMENTS(23, (uint32_t q), "queryID=%u", q)
VELMORA_IAP_ARGUMENTS(24, (const char* u, uint32_t p), "id=%s, progress=%u", SdkNullText(u), p)
VELMORA_IAP_ARGUMENTS(25,
                      (const char* u, uint32_t c, bool hi, uint32_t i, bool hu, uint64_t uid, bool hc, uint64_t cid,
                       uint64_t n, const uint64_t*),
                      "MediaLibraryUniqueIdentifier=%s, cmd=%d, index=%u, uid=%llu, cid=%llu, count=%llu",
                      SdkNullText(u), static_cast<int>(c), SdkOptional32(hi, i), SdkOptional64(hu, uid),
                      SdkOptional64(hc, cid), static_cast<unsigned long long>(n))
VELMORA_IAP_ARGUMENTS(29, (uint32_t f), "flags = 0x%08X", f)
VELMORA_IAP_ARGUMENTS(47, (uint8_t s), "sn=%d", s)
VELMORA_IAP_ARGUMENTS(49, (const char* u, uint32_t f, uint32_t p), "uid=%s, failOccur=%d, paramSuccessfullyUsed=%d",
                      SdkNullText(u), static_cast<int>(f), static_cast<int>(p))
VELMORA_IAP_ARGUMENTS(71, (uint64_t n, const uint16_t*, uint8_t s, int32_t g), "count=%zu, sn=%d, ssrg=%d",
                      static_cast<size_t>(n), s, g)
VELMORA_IAP_ARGUMENTS(72, (uint64_t n, const uint16_t*), "count=%zu", static_cast<size_t>(n))
VELMORA_IAP_ARGUMENTS(73, (const pub::VelmoraIAPAppDiscoveryRequest* r), "carplay=0x%x, ea=0x%x",
                      r ? r->startMarker0 : 0u, r ? r->startMarker1 : 0u)
VELMORA_IAP_ARGUMENTS(74, (const pub::VelmoraIAPAppIconRequest* r), "carplay=%s, ea=%s",
                      r && r->hasIconRequestText0 && r->iconRequestText0 ? r->iconRequestText0 : "NULL",
                      r && r->hasIconRequestText1 && r->iconRequestText1 ? r->iconRequestText1 : "NULL")
#undef VELMORA_IAP_ARGUMENTS

/// A device operation bound to its view; its call converts each public
/// record to the device's record of the same layout.
template <class... P>
struct SdkDeviceCall {
  // Borrowed: the struct neither adds nor releases a reference, so the caller must hold its own
  // until the call has returned.
  IDaxVfsIAPDevice* device;
  // P comes from the device method's own signature, while the call operator deduces its argument
  // types separately from the public signature. The two may therefore differ, and ToDevice bridges
  // the difference.
  VelmoraError (IDaxVfsIAPDevice::*operation)(P...);
  template <class... A>
  VelmoraError operator()(A... arguments) const {
    // Every argument passes through ToDevice, plain values as well as records, so a new parameter
    // type in a forwarded operation needs a ToDevice overload that accepts it.
    return (device->*operation)(ToDevice(arguments)...);
  }
};
// Exists for template deduction: the forwarder names just the device method, and P follows from
// the member pointer without being spelled out for each operation.
template <class... P>
SdkDeviceCall<P...> SdkCall(IDaxVfsIAPDevice* device, VelmoraError (IDaxVfsIAPDevice::*operation)(P...)) {
  return SdkDeviceCall<P...>{device, operation};
}

/// The media-library group notes every result but 0, 14 and 30 on the exit
/// line.
inline VelmoraError SdkLibraryResult(ScopeTrace& scope, VelmoraError err) {
  // The error itself is returned unchanged; a cancelled call or a missing connection counts as an
  // ordinary outcome here and leaves the exit line without a note.
  if (err != DAX_OK && err != DAXERR_CANCELLED && err != DAXERR_NOT_CONNECTED) scope.SetMessage("unexpected error");
  return err;
}
// Takes the scope it does not use so that it has the same shape as SdkLibraryResult and either can
// be passed as the filter of the forwarder body.
inline VelmoraError SdkForwardResult(ScopeTrace&, VelmoraError err) { return err; }

}  // namespace

// The standard forwarder: the device of GetDevice (13 without one), the
// operation with the caller's arguments, its result.
#define VELMORA_IAP_FORWARD_BODY(slot, name, args, filter)                  \
  VELMORA_IAP_SCOPE(scope, s_sdkOperationsLog, DaxLogEx::LEVEL_INFO);       \
  scope.Method("[0x%p]->" #name "()", static_cast<void*>(this));            \
  if (scope.Admitted()) SdkArguments<slot>{scope} args;                     \
  IDaxVfsIAPDevice* device = nullptr;                                       \
  VelmoraError err = m_state.GetDevice(&device);                            \
  if (err) return scope.Return(err);                                        \
  err = SdkCall(device, &IDaxVfsIAPDevice::name) args;                      \
  device->Release();                                                        \
  return scope.Return(filter(scope, err));

// args is a parenthesised argument list that the body expands twice, first for the entry line and
// then for the device call. The device reference is released before the result is filtered, and a
// failed GetDevice returns without reaching the filter.
#define VELMORA_IAP_DEFINE_FORWARD(slot, name, params, args) \
  VelmoraError VelmoraIAP::name params { VELMORA_IAP_FORWARD_BODY(slot, name, args, SdkForwardResult) }
// Same body as the plain forwarder; only the result filter differs, so that unexpected errors are
// noted on the exit line.
#define VELMORA_IAP_DEFINE_LIBRARY(slot, name, params, args) \
  VelmoraError VelmoraIAP::name params { VELMORA_IAP_FORWARD_BODY(slot, name, args, SdkLibraryResult) }
// Expands to nothing: an operation of this kind stays in the list but needs a handwritten
// definition, otherwise linking fails.
#define VELMORA_IAP_DEFINE_OWN(slot, name, params, args)
// Pastes kind onto the macro name to choose the generator, so a kind in the list must be FORWARD,
// LIBRARY or OWN. Any other word leaves an unknown macro name and breaks the build.
#define VELMORA_IAP_DEFINE_OPERATION(slot, name, params, args, kind) VELMORA_IAP_DEFINE_##kind(slot, name, params, args)
VELMORA_IAP_OPERATIONS(VELMORA_IAP_DEFINE_OPERATION)
#undef VELMORA_IAP_DEFINE_OPERATION
#undef VELMORA_IAP_DEFINE_OWN
#undef VELMORA_IAP_DEFINE_LIBRARY
#undef VELMORA_IAP_DEFINE_FORWARD

VelmoraError VelmoraIAP::EAPSessionStatus(uint16_t s_id, int32_t status) {
  VELMORA_IAP_SCOPE(scope, s_sdkOperationsLog, DaxLogEx::LEVEL_INFO);
  void* self = static_cast<void*>(this);
  scope.Method("[0x%p]->EAPSessionStatus()", self);
  scope.Enter("s_id=%u, status=%d", s_id, status);
  // Status 0 accepts the session and 1 removes it. Any other value, for example 2, is refused
  // before a device reference is taken, so there is nothing to release on this path.
  if (status != 0 && status != 1) return scope.Return(DAXERR_INVALID_ARG);
  const char* name = status == 0 ? "AcceptEAPSession" : "RemoveEAPSession";
  // The device and the bridge are taken under the facade lock, the device
  // is called outside it: a remote device may deliver the session's
  // waiting data to the bridge before it answers, and that relay needs
  // the lock for its own device reference.
  IDaxVfsIAPDevice* device = nullptr;
  DaxSharedRef<IDaxIAPEAPAnnounce> bridge;
  // On success this yields a device reference, released below, and a shared reference to the
  // bridge. Fetching both in one step keeps them from belonging to different states of the facade.
  VelmoraError err = m_state.TakeSessionTargets(&device, &bridge);
  if (err == DAXERR_NOT_AVAILABLE) {
    DAXLOG(s_sdkOperationsLog, DaxLogEx::LEVEL_ERROR,
           "[0x%p].state.%s(%u) <=: %e - IVelmoraIAP instance already closing or closed!", self, name, s_id, err);
    return scope.Return(err);
  }
  // Every failure other than DAXERR_NOT_AVAILABLE is logged as a missing announcement bridge, so a
  // new error code from TakeSessionTargets would be reported with this text too.
  if (err) {
    DAXLOG(s_sdkOperationsLog, DaxLogEx::LEVEL_ERROR, "[0x%p].state.%s(%u) <=: %e - IVelmoraIAPEAPAnnounce instance missing",
           self, name, s_id, err);
    return scope.Return(err);
  }
  // The device gets a plain pointer; the local shared reference keeps the bridge alive until this
  // method returns, even if the facade drops its own in the meantime.
  err = status == 0 ? device->AcceptEAPSession(s_id, bridge.get()) : device->RemoveEAPSession(s_id, bridge.get());
  device->Release();
  return scope.Return(err);
}

VelmoraError VelmoraIAP::EAPSessionRecv(uint16_t s_id, IDaxBlob** pp) {
  VELMORA_IAP_SCOPE(scope, s_sdkOperationsLog, DaxLogEx::LEVEL_TRACE);
  void* self = static_cast<void*>(this);
  scope.Method("[0x%p]->EAPSessionRecv(%u)", self, s_id);
  scope.Enter("pp=0x%p", static_cast<void*>(pp));
  // Checked before the device is fetched, because pp is dereferenced later both to read the
  // caller's blob and to store a new one.
  if (!pp) return scope.Return(DAXERR_INVALID_ARG);
  IDaxVfsIAPDevice* device = nullptr;
  VelmoraError err = m_state.GetDevice(&device);
  if (err) return scope.Return(err);
  DaxArray<uint8_t> bytes(1);
  err = device->RecvEAPData(s_id, &bytes);
  // The received bytes are in the local array by now, so the device can go before the blob is
  // filled.
  device->Release();
  if (err) return scope.Return(err);
  // *pp is an input as well: the caller must set it to null or to a blob it owns. An existing blob
  // is refilled by swapping buffers with no new blob made; null asks for a new one. When receiving
  // fails, *pp is left as it was.
  if (*pp) {
    (*pp)->Swap(bytes);
  } else {
    // The bytes have already been taken from the device at this point, so a failure here loses
    // them for the caller.
    err = DaxCreateBlob(bytes, pp);
    if (err) {
      scope.SetMessage("VelmoraCreateBlob() failed");
      return scope.Return(err);
    }
  }
  // Asks the logger first so that the blob is not read when tracing is off. *pp is non-null here,
  // since both branches above end with a blob.
  if (s_sdkOperationsLog.Admits(DaxLogEx::LEVEL_TRACE)) {
    const uint8_t* b = static_cast<const uint8_t*>((*pp)->GetData());
    size_t size = (*pp)->GetSize();
    // The long form prints b[0] to b[7] and so needs at least eight bytes. With 8 bytes all are
    // shown, with 7 just the first, and with 0 the data pointer is not touched.
    if (size > 7)
      DAXLOG(s_sdkOperationsLog, DaxLogEx::LEVEL_TRACE,
             "[0x%p]->EAPSessionRecv(%u): blob=0x%p, bytes=%zu [ 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X "
             "0x%02X ... ]",
             self, s_id, static_cast<void*>(*pp), size, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    else if (size > 0)
      DAXLOG(s_sdkOperationsLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->EAPSessionRecv(%u): blob=0x%p, bytes=%zu -> 0x%02X (...)",
             self, s_id, static_cast<void*>(*pp), size, b[0]);
    else
      DAXLOG(s_sdkOperationsLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->EAPSessionRecv(%u): blob=0x%p, bytes=%zu", self, s_id,
             static_cast<void*>(*pp), size);
  }
  return scope.Return(DAX_OK);
}

/// EAPSessionPost and EAPSessionSend: SendEAPData in mode 0 and 1.
static VelmoraError SdkSendEAPData(VelmoraIAPState& state, const void* self, const char* name, uint16_t s_id,
                                   const uint8_t* data, size_t bytes, uint8_t mode) {
  // Packet traffic is logged at trace level, and the entry line carries the byte count but not the
  // payload.
  VELMORA_IAP_SCOPE(scope, s_sdkOperationsLog, DaxLogEx::LEVEL_TRACE);
  scope.Method("[0x%p]->%s(%u)", self, name, s_id);
  scope.Enter("bytes=%zu", bytes);
  IDaxVfsIAPDevice* device = nullptr;
  VelmoraError err = state.GetDevice(&device);
  if (err) return scope.Return(err);
  // The caller's buffer is handed on without a copy, so it must stay valid until this call
  // returns.
  err = device->SendEAPData(s_id, data, bytes, mode);
  device->Release();
  return scope.Return(err);
}

VelmoraError VelmoraIAP::EAPSessionPost(uint16_t s_id, const uint8_t* data, size_t bytes) {
  return SdkSendEAPData(m_state, this, "EAPSessionPost", s_id, data, bytes, 0);
}

VelmoraError VelmoraIAP::EAPSessionSend(uint16_t s_id, const uint8_t* data, size_t bytes) {
  return SdkSendEAPData(m_state, this, "EAPSessionSend", s_id, data, bytes, 1);
}

VelmoraError VelmoraIAP::SendLocationInformation(size_t count, const char* const* messages) {
  VELMORA_IAP_SCOPE(scope, s_sdkOperationsLog, DaxLogEx::LEVEL_INFO);
  scope.Method("[0x%p]->SendLocationInformation()", static_cast<void*>(this));
  scope.Enter(nullptr);
  IDaxVfsIAPDevice* device = nullptr;
  // The device is fetched before the arguments are checked, so a facade without a device reports
  // that error even when messages is null. From here on, each early return has to release the
  // device.
  VelmoraError err = m_state.GetDevice(&device);
  if (err) return scope.Return(err);
  if (count > 0 && !messages) {
    device->Release();
    return scope.Return(DAXERR_INVALID_ARG);
  }
  // The device's record points at the caller's texts; only the two arrays
  // are the facade's.
  const uint8_t** sentences = nullptr;
  // Both arrays start as null so that the clean-up below also works when nothing was allocated;
  // delete[] on null does nothing.
  uint32_t* lengths = nullptr;
  // A count of 0 is valid even with messages null: the device then receives a record with no
  // sentences and two null arrays.
  if (count > 0) {
    // A count above the limit skips the allocation and leaves both arrays null, so it ends in the
    // out-of-memory return below. The limit also keeps the cast of count to 32 bits lossless.
    if (count <= kSdkMaxLocationMessages) {
      sentences = new (std::nothrow) const uint8_t*[count];
      lengths = new (std::nothrow) uint32_t[count];
    }
    // One allocation may have succeeded while the other failed, so both are freed.
    if (!sentences || !lengths) {
      delete[] sentences;
      delete[] lengths;
      device->Release();
      scope.SetMessage("allocating memory for %zu messages failed", count);
      return scope.Return(DAXERR_OUT_OF_MEMORY);
    }
    for (size_t i = 0; i < count; ++i) {
      // A null entry is replaced rather than skipped, which keeps strlen away from null and keeps
      // each sentence at the caller's index.
      const char* text = messages[i] ? messages[i] : "";
      sentences[i] = reinterpret_cast<const uint8_t*>(text);
      // The length leaves out the terminating zero: a text of "abc" gives 3.
      lengths[i] = static_cast<uint32_t>(strlen(text));
    }
  }
  VelmoraIAPLocationInformation record = {static_cast<uint32_t>(count), sentences, lengths};
  // The record lives on the stack and its arrays are freed right after this call, so they are
  // valid only while it runs.
  err = device->SendLocationInformation(&record);
  delete[] sentences;
  delete[] lengths;
  device->Release();
  return scope.Return(err);
}

VelmoraError VelmoraIAP::StartMediaLibraryInformation(pub::IVelmoraIAPMediaLibraryAccess* paccess, uint32_t flags) {
  VELMORA_IAP_SCOPE(scope, s_sdkOperationsLog, DaxLogEx::LEVEL_INFO);
  scope.Method("[0x%p]->StartMediaLibraryInformation()", static_cast<void*>(this));
  scope.Enter("paccess=0x%p, flags=0x%08X)", static_cast<void*>(paccess), flags);
  IDaxVfsIAPDevice* device = nullptr;
  VelmoraError err = m_state.GetDevice(&device);
  if (err) return scope.Return(err);
  DaxSharedRef<IDaxIAPMediaLibraryAccess> bridge;
  // Registered after the device was obtained, so a facade without one keeps no registration. The
  // bridge must exist before the start call, because the device delivers library records through
  // it.
  m_state.RegisterMediaLibrary(paccess, &bridge);
  // RegisterMediaLibrary reports failure through an empty bridge, which is turned into an
  // out-of-memory error here without calling the device.
  err = bridge ? device->StartMediaLibraryInformation(bridge, flags) : DAXERR_OUT_OF_MEMORY;
  device->Release();
  return scope.Return(err);
}

VelmoraError VelmoraIAP::StopMediaLibraryInformation() {
  VELMORA_IAP_SCOPE(scope, s_sdkOperationsLog, DaxLogEx::LEVEL_INFO);
  void* self = static_cast<void*>(this);
  scope.Method("[0x%p]->StopMediaLibraryInformation()", self);
  scope.Enter(nullptr);
  IDaxVfsIAPDevice* device = nullptr;
  VelmoraError err = m_state.GetDevice(&device);
  if (err) return scope.Return(err);
  // The device is told to stop first and the bridge is dropped afterwards, so the registration is
  // still in place while the device winds down.
  err = device->StopMediaLibraryInformation();
  device->Release();
  // The device's own result goes no further than this log line; the return value depends on the
  // registration alone.
  DAXLOG(s_sdkOperationsLog, DaxLogEx::LEVEL_DEBUG,
         "[0x%p]->StopMediaLibraryInformation: pvfs->StopMediaLibraryInformation() returned: %e", self, err);
  // With a registration to drop the method returns success even if the device reported an error;
  // without one it returns DAXERR_NOT_AVAILABLE even if the device succeeded.
  if (m_state.DropMediaLibrary()) return scope.Return(DAX_OK);
  DAXLOG(s_sdkOperationsLog, DaxLogEx::LEVEL_ERROR,
         "[0x%p].m_state.mla::StopMediaLibraryInformation <=: called without previously calling "
         "StartMediaLibraryInformation() on same instance! %e",
         self, DAXERR_NOT_AVAILABLE);
  return scope.Return(DAXERR_NOT_AVAILABLE);
}

VelmoraError VelmoraIAP::SendPlayMediaLibraryCommand(const char* library_id, uint32_t command, bool has_index,
                                                     uint32_t index, bool has_uid, uint64_t uid, bool has_cid,
                                                     uint64_t cid, uint64_t uid_count, const uint64_t* uids) {
  VELMORA_IAP_SCOPE(scope, s_sdkOperationsLog, DaxLogEx::LEVEL_INFO);
  scope.Method("[0x%p]->SendPlayMediaLibraryCommand()", static_cast<void*>(this));
  // The slot number is written out because this operation does not use the generated body; 25
  // selects the matching argument format above.
  if (scope.Admitted())
    SdkArguments<25>{scope}(library_id, command, has_index, index, has_uid, uid, has_cid, cid, uid_count, uids);
  // Tested after the entry line, so a refused call still shows its arguments in the log, with the
  // missing identifier printed as <NULL>.
  if (!library_id) {
    scope.SetMessage("Invalid MediaLibraryUniqueIdentifier pointer");
    return scope.Return(DAXERR_INVALID_ARG);
  }
  IDaxVfsIAPDevice* device = nullptr;
  VelmoraError err = m_state.GetDevice(&device);
  if (err) return scope.Return(err);
  // Each optional value travels as a flag and a value; when the flag is false the value is still
  // passed along, so the device has to look at the flag first.
  err = device->SendPlayMediaLibraryCommand(library_id, command, has_index, index, has_uid, uid, has_cid, cid,
                                            uid_count, uids);
  device->Release();
  return scope.Return(SdkLibraryResult(scope, err));
}

}  // namespace SDK
