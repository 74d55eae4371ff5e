// The bridges between the device's feature callbacks and the application's
// callback instances: their common life, the facade link, and every relay.
#include "VelmoraIAPBridges.h"

#include <stdio.h>

#include <new>

#include "DaxAtomic.h"
#include "DaxDumpMetapool.h"
#include "DaxLogEx.h"
#include "VelmoraIAP.h"
#include "VelmoraIAPScopeTrace.h"

namespace SDK {

namespace {

// Shared by the bridges, SdkRelay, Relay, SdkManagedRelay and SdkValueRelay, so one log setting
// governs them together. The description has to come first: objects in one source file are built
// in the order they are written, and the logger is built from it.
const DaxLogEx::Description kSdkBridgeLogDescription = {"Velmora/iAP/SDK/bridge", "InterfaceBridge", 0};
const DaxLogEx::Logger s_sdkBridgeLog(kSdkBridgeLogDescription);

// Counts live bridge objects. The base constructor raises it and the base destructor lowers it,
// both atomically, since bridges may be made and dropped on different threads.
volatile int32_t g_sdk_bridge_instances = 0;

/// The common relay: scope at level 2 with the method text (owner, key,
/// bridge, device-side name) and "calling user instance: ..."; 17 without
/// a user instance, else the user's result with the return note.
template <class User, class Call>
VelmoraError SdkRelay(const char* function, const void* owner, const char* key, const void* bridge,
                      const char* device_name, User* user, const char* user_name, const char* return_name, Call call) {
  // The caller passes its own function name in, because __func__ at this point would name SdkRelay
  // instead of the callback that ran.
  ScopeTrace scope(s_sdkBridgeLog, DaxLogEx::LEVEL_INFO, __LINE__, __FILE__, function);
  scope.Method("[0x%p]->m_state.%s[0x%p]->%s()", owner, key, bridge, device_name);
  scope.Enter("calling user instance: 0x%p->%s()", static_cast<const void*>(user), user_name);
  // The call objects use the user pointer without checking it, so this test has to stay ahead of
  // call(user). The scope is already open, so a refused call still has its method and target texts
  // set.
  if (!user) return scope.Return(DAXERR_INVALID_REQUEST);
  VelmoraError err = call(user);
  // return_name is separate from user_name because two relays, the maneuver update and the app
  // icon, use a different name in the return note. The difference touches log text only, not which
  // method is called.
  scope.SetMessage("return value from calling user instance: 0x%p->%s()", static_cast<const void*>(user), return_name);
  return scope.Return(err);
}

// Expand this directly in a bridge method, not inside a lambda: __func__, this, m_owner and m_user
// are taken from the place of expansion. Commas in the call argument must sit inside parentheses,
// as braces and square brackets do not shield them from the preprocessor; a capture list such as
// [a, b] would split the argument.
#define VELMORA_IAP_RELAY(key, device_name, user_name, return_name, call) \
  SdkRelay(__func__, m_owner, key, this, device_name, m_user, user_name, return_name, call)

/// The items a media-library client appends, handed to the device's list.
class SdkMediaItemSink final : public pub::IVelmoraIAPMediaItemSink {
 public:
  // The list is borrowed: no reference is taken here and none is dropped later. This suits the
  // relays below, which build the sink on the stack for the length of a single user call.
  explicit SdkMediaItemSink(IDaxIAPMediaItemList* list) : m_list(list) {}
  // The count is only a hint about how many items will follow. It is passed on as the list's
  // granularity, and nothing here checks it against the number of items appended; without a list
  // the hint is dropped.
  void Reserve(uint64_t count) override {
    if (m_list) m_list->SetGranularity(count);
  }
  // The item is checked before the list, so a null item gives DAXERR_INVALID_ARG even when there
  // is no list. A valid item without a list gives DAXERR_NOT_AVAILABLE; otherwise the list's own
  // result goes back to the client.
  VelmoraError Append(const pub::VelmoraIAPMediaItem* item) override {
    if (!item) return DAXERR_INVALID_ARG;
    return m_list ? m_list->Add(ToDevice(item)) : DAXERR_NOT_AVAILABLE;
  }

 private:
  IDaxIAPMediaItemList* m_list;
};

}  // namespace

// The value is a snapshot: another thread may make or drop a bridge before the caller looks at it,
// so it suits checks made once the bridges are at rest.
int32_t BridgeInstances() { return DaxInterlockedRead(&g_sdk_bridge_instances); }

// ---- the facade link ------------------------------------------------------

VelmoraIAPFacadeLink* VelmoraIAPFacadeLink::Make(VelmoraIAPState* state) {
  // The constructor has no return value to report a failed mutex with, so it leaves a flag that is
  // tested here. Callers therefore get either a link with a working mutex or null, for lack of
  // memory and for a failed mutex alike. Deleting directly is fine at this point because no one
  // else holds the link yet.
  VelmoraIAPFacadeLink* link = new (std::nothrow) VelmoraIAPFacadeLink(state);
  if (link && !link->m_mutex_created) {
    delete link;
    link = nullptr;
  }
  return link;
}

// The count starts at 1, which is the maker's own reference; further holders add theirs with
// AddRef. The state pointer is not owned, so the state has to call Cut before it goes away.
VelmoraIAPFacadeLink::VelmoraIAPFacadeLink(VelmoraIAPState* state)
    : m_references(1), m_mutex_created(pthread_mutex_init(&m_mutex, nullptr) == 0), m_state(state) {}

// Destroying a mutex whose initialisation failed is undefined behaviour, and Make deletes exactly
// such a link, hence the flag.
VelmoraIAPFacadeLink::~VelmoraIAPFacadeLink() {
  if (m_mutex_created) pthread_mutex_destroy(&m_mutex);
}

void VelmoraIAPFacadeLink::AddRef() { DaxInterlockedIncrement(&m_references); }

// The thread that takes the count to zero deletes the link, so a caller must not touch it after
// giving up its reference. The atomic decrement makes sure that just one thread sees the zero.
void VelmoraIAPFacadeLink::Release() {
  if (DaxInterlockedDecrement(&m_references) == 0) delete this;
}

// The link's mutex stays held while the state is asked, so Cut cannot finish in the middle and the
// state outlives the call. The state takes its own lock inside, which fixes the order: link mutex
// first, then state lock. Calling Cut with the state lock held would reverse it and could
// deadlock. On success the caller owns the device reference it receives; after Cut the result is
// DAXERR_NOT_AVAILABLE with a null device.
VelmoraError VelmoraIAPFacadeLink::GetDevice(IDaxVfsIAPDevice** out) {
  *out = nullptr;
  pthread_mutex_lock(&m_mutex);
  VelmoraError err = m_state ? m_state->GetDevice(out) : DAXERR_NOT_AVAILABLE;
  pthread_mutex_unlock(&m_mutex);
  return err;
}

// Passes the link rather than the state, so the caller needs no state pointer of its own. The
// link's mutex is not held at this level.
VelmoraError VelmoraIAPFacadeLink::SignalSession(uint16_t session) { return SignalSessionOf(*this, session); }

// Waits for a GetDevice that is under way, then leaves the link without a state. A bridge that the
// device still holds after the facade is gone keeps a valid link and gets DAXERR_NOT_AVAILABLE
// from it instead of reaching a dead state. Calling it twice does no harm.
void VelmoraIAPFacadeLink::Cut() {
  pthread_mutex_lock(&m_mutex);
  m_state = nullptr;
  pthread_mutex_unlock(&m_mutex);
}

// ---- common life ------------------------------------------------------------

template <class User>
InterfaceBridgeBase<User>::InterfaceBridgeBase(const void* owner, User* user, const char* key, const char* class_name)
    : m_owner(owner), m_user(user) {
  // Counted before the log test below, because that test returns early; placed after it, the count
  // would depend on the log level while the destructor still lowered it.
  DaxInterlockedIncrement(&g_sdk_bridge_instances);
  if (!s_sdkBridgeLog.Admits(DaxLogEx::LEVEL_INFO)) return;
  // A bridge may be made without a user instance, and then this line is left out. The pointer is
  // stored without taking a reference, so the application has to keep its instance alive for as
  // long as the bridge can be called.
  if (user)
    DaxLogEx::Message(s_sdkBridgeLog, DaxLogEx::LEVEL_INFO, __LINE__, __FILE__, "InterfaceBridge",
                      "[0x%p]->m_state.IB[0x%p]: store user instance: 0x%p", owner, static_cast<void*>(this),
                      static_cast<void*>(user));
  DaxLogEx::Message(s_sdkBridgeLog, DaxLogEx::LEVEL_INFO, __LINE__, __FILE__, class_name, "[0x%p]->m_state.%s[0x%p] -> %s",
                    owner, key, static_cast<void*>(this), class_name);
}

template <class User>
InterfaceBridgeBase<User>::~InterfaceBridgeBase() {
  // The log level is read again here, so the store and clear lines need not come in pairs if the
  // level changed during the bridge's life.
  if (m_user && s_sdkBridgeLog.Admits(DaxLogEx::LEVEL_INFO))
    DaxLogEx::Message(s_sdkBridgeLog, DaxLogEx::LEVEL_INFO, __LINE__, __FILE__, "~InterfaceBridge",
                      "[0x%p]->m_state.IB[0x%p]: clear user instance: 0x%p", m_owner, static_cast<void*>(this),
                      static_cast<void*>(m_user));
  // The base destructor runs after the derived one, so by the time the count drops a bridge has
  // already released its pool or link. A count of zero therefore also means those references are
  // gone.
  DaxInterlockedDecrement(&g_sdk_bridge_instances);
}

// Defines constructor and destructor for the bridges that hold nothing beyond owner and user; idr
// and eap also own a reference and are written out by hand. The base template's members are
// defined in this source file, so the constructors of new bridges belong here too, where the
// compiler can instantiate the base for their user type.
#define VELMORA_IAP_BRIDGE_LIFE(Class, key, User)                                                \
  Class::Class(const void* owner, pub::User* user)                                               \
      : InterfaceBridgeBase<pub::User>(owner, user, key, #Class) {}                                \
  Class::~Class() {}
// The three letters are the name of the matching field in the facade's state, and the relays
// repeat them in their log texts. Keep the three in step, or the log lines of one bridge no longer
// match up.
VELMORA_IAP_BRIDGE_LIFE(VelmoraIAPLocationInfo, "loc", IVelmoraIAPLocationInfo)
VELMORA_IAP_BRIDGE_LIFE(VelmoraIAPPowerUpdates, "pow", IVelmoraIAPPowerUpdates)
VELMORA_IAP_BRIDGE_LIFE(VelmoraIAPCommunications, "com", IVelmoraIAPCommunications)
VELMORA_IAP_BRIDGE_LIFE(VelmoraIAPVehicle, "veh", IVelmoraIAPVehicle)
VELMORA_IAP_BRIDGE_LIFE(VelmoraIAPBluetoothUpdates, "bth", IVelmoraIAPBluetoothUpdates)
VELMORA_IAP_BRIDGE_LIFE(VelmoraIAPMediaLibraryAccess, "mla", IVelmoraIAPMediaLibraryAccess)
VELMORA_IAP_BRIDGE_LIFE(VelmoraIAPDestinationInfo, "dst", IVelmoraIAPDestinationInfo)
VELMORA_IAP_BRIDGE_LIFE(VelmoraIAPWiFiInfoSharing, "wif", IVelmoraIAPWiFiInfoSharing)
VELMORA_IAP_BRIDGE_LIFE(VelmoraIAPAssistiveTouch, "ast", IVelmoraIAPAssistiveTouch)
VELMORA_IAP_BRIDGE_LIFE(VelmoraIAPOOBBTPairing, "obp", IVelmoraIAPOOBBTPairing)
VELMORA_IAP_BRIDGE_LIFE(VelmoraIAPVoiceOver, "voi", IVelmoraIAPVoiceOver)
VELMORA_IAP_BRIDGE_LIFE(VelmoraIAPRouteGuidance, "nrg", IVelmoraIAPRouteGuidance)
VELMORA_IAP_BRIDGE_LIFE(VelmoraIAPAppDiscovery, "app", IVelmoraIAPAppDiscovery)
VELMORA_IAP_BRIDGE_LIFE(VelmoraIAPBluetoothPairing, "btp", IVelmoraIAPBluetoothPairing)
#undef VELMORA_IAP_BRIDGE_LIFE

// ---- idr ------------------------------------------------------------------

VelmoraIAPIdentificationResult::VelmoraIAPIdentificationResult(const void* owner,
                                                               pub::IVelmoraIAPIdentificationResult* user)
    : InterfaceBridgeBase<pub::IVelmoraIAPIdentificationResult>(owner, user, "idr", "VelmoraIAPIdentificationResult"),
      m_pool(nullptr) {}

// Gives back the reference taken by SetPool; a bridge that was never given a pool has nothing to
// release.
VelmoraIAPIdentificationResult::~VelmoraIAPIdentificationResult() {
  if (m_pool) m_pool->Release();
}

// The new pool is referenced before the old one is released, so setting the same pool again cannot
// drop its last reference in between. Null just gives up the current pool.
void VelmoraIAPIdentificationResult::SetPool(IDaxPool* pool) {
  if (pool) pool->AddRef();
  if (m_pool) m_pool->Release();
  m_pool = pool;
}

// Lets the user answer a rejection by filling a fresh pool, and puts its items into the pool set
// by SetPool only when the user returns DAX_OK. The one name serves as log function, device-side
// name and user-side name, since the three are equal for both callbacks.
template <class Rejection, class Call>
VelmoraError VelmoraIAPIdentificationResult::Relay(const char* name, const Rejection* rejection, Call call) {
  ScopeTrace scope(s_sdkBridgeLog, DaxLogEx::LEVEL_INFO, __LINE__, __FILE__, name);
  scope.Method("[0x%p]->m_state.idr[0x%p]->%s()", m_owner, static_cast<void*>(this), name);
  scope.Enter("calling user instance: 0x%p->%s()", static_cast<void*>(m_user), name);
  if (!m_user) return scope.Return(DAXERR_INVALID_REQUEST);
  IDaxPool* updated = nullptr;
  // The user writes to a pool of its own rather than to m_pool, so an answer that fails halfway
  // leaves the current configuration as it was. If no pool can be made the user is not called, and
  // the creation error goes back to the device.
  VelmoraError err = DaxCreatePool(&updated);
  if (err) {
    scope.SetMessage("failed to allocate metapool!");
    return scope.Return(err);
  }
  err = call(m_user, rejection, updated);
  // With another result the user's pool is dropped unread and m_pool keeps its items; the error
  // itself still reaches the device.
  if (err == DAX_OK) {
    // Tested once around the whole block, so that neither the text stream nor the walk through the
    // pool costs anything when trace output is off.
    if (s_sdkBridgeLog.Admits(DaxLogEx::LEVEL_TRACE)) {
      DAXLOG(s_sdkBridgeLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->m_state.idr[0x%p]->%s: Dump updated_config begin ------",
             m_owner, static_cast<void*>(this), name);
      LogTextStream stream(s_sdkBridgeLog, __LINE__, __FILE__, name);
      DaxDumpMetapool(updated, &stream);
      DAXLOG(s_sdkBridgeLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->m_state.idr[0x%p]->%s: Dump updated_config end --------",
             m_owner, static_cast<void*>(this), name);
    }
    // The pool heads the open parameters: the stack identifies again with it.
    if (m_pool) {
      // Resetting before merging makes the user's pool a full replacement: an item it leaves out
      // does not survive from the old configuration. The pool object itself stays the same, so
      // others that hold a reference to it see the new items.
      m_pool->ResetItems();
      m_pool->Merge(updated);
    }
  }
  scope.SetMessage("return value from calling user instance: 0x%p->%s()", static_cast<void*>(m_user), name);
  // Drops the reference from DaxCreatePool. The user gets the pool for the call only and needs a
  // reference of its own to keep it.
  updated->Release();
  return scope.Return(err);
}

// Passes the name as a literal and the rejection as an argument, so the lambda needs no captures;
// it only turns the device record into its public form and picks the user method.
VelmoraError VelmoraIAPIdentificationResult::OnIAP1Rejected(const VelmoraIAPIAP1Rejection* rejection) {
  return Relay("OnIAP1Rejected", rejection,
               [](pub::IVelmoraIAPIdentificationResult* user, const VelmoraIAPIAP1Rejection* r, IDaxPool* pool) {
                 return user->OnIAP1Rejected(ToPublic(r), pool);
               });
}

VelmoraError VelmoraIAPIdentificationResult::OnIAP2Rejected(const VelmoraIAPIdentificationRejection* rejection) {
  return Relay("OnIAP2Rejected", rejection,
               [](pub::IVelmoraIAPIdentificationResult* user, const VelmoraIAPIdentificationRejection* r,
                  IDaxPool* pool) { return user->OnIAP2Rejected(ToPublic(r), pool); });
}

// ---- eap ------------------------------------------------------------------

VelmoraIAPEAPAnnounce::VelmoraIAPEAPAnnounce(const void* owner, pub::IVelmoraIAPEAPAnnounce* user)
    : InterfaceBridgeBase<pub::IVelmoraIAPEAPAnnounce>(owner, user, "eap", "VelmoraIAPEAPAnnounce"), m_link(nullptr) {}

VelmoraIAPEAPAnnounce::~VelmoraIAPEAPAnnounce() {
  if (m_link) m_link->Release();
}

// Same order as SetPool: reference first, release second, so passing the current link again is
// harmless. m_link has no lock of its own, so it should be set before the device can deliver
// session activity on another thread.
void VelmoraIAPEAPAnnounce::SetLink(VelmoraIAPFacadeLink* link) {
  if (link) link->AddRef();
  if (m_link) m_link->Release();
  m_link = link;
}

VelmoraError VelmoraIAPEAPAnnounce::OnEAPSessionActivity(const VelmoraIAPEAPSessionActivity* record, uint32_t value) {
  void* self = static_cast<void*>(this);
  void* user = static_cast<void*>(m_user);
  // A null record is given a kind that matches no case and so ends in the default branch. That is
  // why cases 0 to 2 may read the record without testing it.
  uint32_t kind = record ? record->Activity : 0xFFFFFFFFu;
  switch (kind) {
    case 0:
      DAXLOG(s_sdkBridgeLog, DaxLogEx::LEVEL_INFO,
             "[0x%p]->m_state.eap[0x%p]->EAPSessionInitiated(): calling user instance: 0x%p->EAPSessionInitiated(%u, %u)",
             m_owner, self, user, record->SessionIdentifier, record->ProtocolIndex);
      // Unlike the other relays, a missing user is no error here: the call is skipped and the
      // device still gets DAX_OK. What the user method does with the event is not reported back
      // either.
      if (m_user) m_user->EAPSessionInitiated(record->SessionIdentifier, record->ProtocolIndex);
      DAXLOG(s_sdkBridgeLog, DaxLogEx::LEVEL_INFO,
             "[0x%p]->m_state.eap[0x%p]->EAPSessionInitiated(): call of user instance: "
             "0x%p->EAPSessionInitiated(%u, %u) returned.",
             m_owner, self, user, record->SessionIdentifier, record->ProtocolIndex);
      return DAX_OK;
    case 1:
      // Packets are logged at trace level, while the start and end of a session use info level, so
      // a busy session does not flood an info log.
      DAXLOG(s_sdkBridgeLog, DaxLogEx::LEVEL_TRACE,
             "[0x%p]->m_state.eap[0x%p]->EAPPacketArrived(): calling user instance: 0x%p->EAPPacketArrived(%u, %u)",
             m_owner, self, user, record->SessionIdentifier, value);
      // For this kind the value is passed as a 16-bit number, so only the low 16 bits reach the
      // user: 70000 would arrive as 4464, while the log lines print 70000.
      if (m_user) m_user->EAPPacketArrived(record->SessionIdentifier, static_cast<uint16_t>(value));
      DAXLOG(s_sdkBridgeLog, DaxLogEx::LEVEL_TRACE,
             "[0x%p]->m_state.eap[0x%p]->EAPPacketArrived(): call of user instance: 0x%p->EAPPacketArrived(%u, %u) "
             "returned.",
             m_owner, self, user, record->SessionIdentifier, value);
      // Sent only once the user has returned from the packet callback, and also when there is no
      // user. The result is ignored, so a link that has been cut does not turn the packet into an
      // error.
      if (m_link) m_link->SignalSession(record->SessionIdentifier);
      return DAX_OK;
    case 2:
      DAXLOG(s_sdkBridgeLog, DaxLogEx::LEVEL_INFO,
             "[0x%p]->m_state.eap[0x%p]->EndEAPSession(): calling user instance: 0x%p->EndEAPSession(%u)", m_owner,
             self, user, record->SessionIdentifier);
      if (m_user) m_user->EndEAPSession(record->SessionIdentifier);
      DAXLOG(s_sdkBridgeLog, DaxLogEx::LEVEL_INFO,
             "[0x%p]->m_state.eap[0x%p]->EndEAPSession(): call of user instance: 0x%p->EndEAPSession(%u) returned.",
             m_owner, self, user, record->SessionIdentifier);
      // For the end of a session the value works as a flag: 0 ends it without a signal, while a
      // nonzero value signals the session after the user has been told.
      if (value != 0 && m_link) m_link->SignalSession(record->SessionIdentifier);
      return DAX_OK;
    default:
      DAXLOG(s_sdkBridgeLog, DaxLogEx::LEVEL_DEBUG,
             "[0x%p]->m_state.eap[0x%p]->OnEAPSessionActivity: wrong function was called! (programming error)",
             m_owner, self);
      // Reached for a null record and for kinds above 2 alike; the user is not called.
      return DAXERR_NOT_APPLICABLE;
  }
}

// ---- loc, veh, obp: relays chosen by a kind ---------------------------------

VelmoraError VelmoraIAPLocationInfo::OnLocationInfoActivity(int32_t activity, uint32_t sentence_mask) {
  ScopeTrace scope(s_sdkBridgeLog, DaxLogEx::LEVEL_INFO, __LINE__, __FILE__, __func__);
  // Only a label for the log texts. Whatever is not 1 reads as Stop, so activity 2 or an unknown
  // number also shows up as Stop although no stop call is made.
  const char* start_stop = activity == 1 ? "Start" : "Stop";
  scope.Method("[0x%p]->m_state.loc[0x%p]->OnLocationInfoActivity(%d)", m_owner, static_cast<void*>(this), activity);
  scope.Enter("calling user instance: 0x%p->%sLocationInformation(...)", static_cast<void*>(m_user), start_stop);
  if (!m_user) return scope.Return(DAXERR_INVALID_REQUEST);
  // Stays in place for an activity other than 0, 1 or 2, so an unknown number is answered like a
  // missing user.
  VelmoraError err = DAXERR_INVALID_REQUEST;
  if (activity == 1) {
    err = m_user->StartLocationInformation(sentence_mask);
  } else if (activity == 0) {
    err = m_user->StopLocationInformation();
  } else if (activity == 2) {
    // Activity 2 is told apart from unknown numbers: it is logged and answered with
    // DAXERR_NOT_APPLICABLE, without a call to the user.
    DAXLOG(s_sdkBridgeLog, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->m_state.loc[0x%p]->OnLocationInfoActivity: wrong function was called! (programming error)",
           m_owner, static_cast<void*>(this));
    err = DAXERR_NOT_APPLICABLE;
  }
  scope.SetMessage("return value from calling user instance: 0x%p->%sLocationInformation(0x%08X)",
                   static_cast<void*>(m_user), start_stop, sentence_mask);
  return scope.Return(err);
}

VelmoraError VelmoraIAPLocationInfo::OnGPRMCDataStatusValuesNotification(uint32_t status_mask) {
  // Written out instead of going through SdkRelay because both log texts show the mask, and
  // SdkRelay's texts can carry names only.
  ScopeTrace scope(s_sdkBridgeLog, DaxLogEx::LEVEL_INFO, __LINE__, __FILE__, __func__);
  scope.Method("[0x%p]->m_state.loc[0x%p]->OnGPRMCDataStatusValuesNotification()", m_owner, static_cast<void*>(this));
  scope.Enter("calling user instance: 0x%p->GPRMCDataStatusValuesNotification(0x%08X)", static_cast<void*>(m_user),
              status_mask);
  if (!m_user) return scope.Return(DAXERR_INVALID_REQUEST);
  VelmoraError err = m_user->GPRMCDataStatusValuesNotification(status_mask);
  scope.SetMessage("return value from calling user instance: 0x%p->GPRMCDataStatusValuesNotification(0x%08X)",
                   static_cast<void*>(m_user), status_mask);
  return scope.Return(err);
}

VelmoraError VelmoraIAPVehicle::OnVehicleActivity(int32_t activity, const DaxSharedRef<VelmoraIAPVehicleStatus>& status) {
  ScopeTrace scope(s_sdkBridgeLog, DaxLogEx::LEVEL_INFO, __LINE__, __FILE__, __func__);
  const char* start_stop = activity == 1 ? "Start" : "Stop";
  scope.Method("[0x%p]->m_state.veh[0x%p]->OnVehicleActivity(%d)", m_owner, static_cast<void*>(this), activity);
  scope.Enter("calling user instance: 0x%p->%sVehicleStatus()", static_cast<void*>(m_user), start_stop);
  if (!m_user) return scope.Return(DAXERR_INVALID_REQUEST);
  // Only 0 and 1 are known here. Any other number, 2 included, returns this value at once and
  // skips the return note, since no user call took place; loc and obp answer 2 with
  // DAXERR_NOT_APPLICABLE instead. The status record is used for a start only.
  VelmoraError err = DAXERR_INVALID_REQUEST;
  if (activity == 1)
    err = m_user->StartVehicleStatus(ToPublic(status.get()));
  else if (activity == 0)
    err = m_user->StopVehicleStatus();
  else
    return scope.Return(err);
  scope.SetMessage("return value from calling user instance: 0x%p->%sVehicleStatus()", static_cast<void*>(m_user),
                   start_stop);
  return scope.Return(err);
}

VelmoraError VelmoraIAPOOBBTPairing::OnOOBBTPairingActivity(int32_t activity) {
  ScopeTrace scope(s_sdkBridgeLog, DaxLogEx::LEVEL_INFO, __LINE__, __FILE__, __func__);
  const char* start_stop = activity == 1 ? "Start" : "Stop";
  scope.Method("[0x%p]->m_state.obp[0x%p]->OnOOBBTPairingActivity()", m_owner, static_cast<void*>(this));
  scope.Enter("calling user instance: 0x%p->%sOOBBTPairing()", static_cast<void*>(m_user), start_stop);
  if (!m_user) return scope.Return(DAXERR_INVALID_REQUEST);
  // Returned unchanged for numbers other than 0, 1 and 2, by the early return in the last branch.
  // Activity 2 does go on to the return note, with its own error.
  VelmoraError err = DAXERR_INVALID_REQUEST;
  if (activity == 1) {
    err = m_user->StartOOBBTPairing();
  } else if (activity == 0) {
    err = m_user->StopOOBBTPairing();
  } else if (activity == 2) {
    DAXLOG(s_sdkBridgeLog, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->m_state.obp[0x%p]->OnOOBBTPairingActivity: wrong function was called! (programming error)",
           m_owner, static_cast<void*>(this));
    err = DAXERR_NOT_APPLICABLE;
  } else {
    return scope.Return(err);
  }
  scope.SetMessage("return value from calling user instance: 0x%p->%sOOBBTPairing()", static_cast<void*>(m_user),
                   start_stop);
  return scope.Return(err);
}

// ---- the plain relays ---------------------------------------------------------

VelmoraError VelmoraIAPPowerUpdates::OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>& update) {
  // Capturing by reference is fine in these relays because SdkRelay runs the lambda before it
  // returns, while the caller's reference still keeps the record alive. The user gets no reference
  // along with the record.
  return VELMORA_IAP_RELAY("pow", "OnPowerUpdate", "PowerUpdate", "PowerUpdate",
                           [&](pub::IVelmoraIAPPowerUpdates* u) { return u->PowerUpdate(ToPublic(update.get())); });
}

VelmoraError VelmoraIAPCommunications::OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>& update) {
  return VELMORA_IAP_RELAY("com", "OnCallStateUpdate", "CallStateUpdate", "CallStateUpdate",
                           [&](pub::IVelmoraIAPCommunications* u) { return u->CallStateUpdate(ToPublic(update.get())); });
}

VelmoraError VelmoraIAPCommunications::OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>& update) {
  return VELMORA_IAP_RELAY("com", "OnCommunicationsUpdate", "CommunicationsUpdate", "CommunicationsUpdate",
                           [&](pub::IVelmoraIAPCommunications* u) {
                             // The cast makes ToPublic work on the record's view type rather than
                             // on the update type itself. Being a static_cast, it leaves a null
                             // pointer null.
                             return u->CommunicationsUpdate(ToPublic(static_cast<const VelmoraIAPCommunicationsUpdateView*>(update.get())));
                           });
}

VelmoraError VelmoraIAPCommunications::OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>& update) {
  return VELMORA_IAP_RELAY("com", "OnListUpdate", "ListUpdate", "ListUpdate",
                           [&](pub::IVelmoraIAPCommunications* u) { return u->ListUpdate(ToPublic(update.get())); });
}

VelmoraError VelmoraIAPBluetoothUpdates::OnBluetoothUpdate(const DaxSharedRef<VelmoraIAPBluetoothComponentStatus>& status) {
  // The device-side and user-side names differ here, which matters when matching log lines: the
  // method text says OnBluetoothUpdate, the user call BluetoothConnectionUpdate.
  return VELMORA_IAP_RELAY("bth", "OnBluetoothUpdate", "BluetoothConnectionUpdate", "BluetoothConnectionUpdate",
                           [&](pub::IVelmoraIAPBluetoothUpdates* u) {
                             return u->BluetoothConnectionUpdate(ToPublic(status.get()));
                           });
}

VelmoraError VelmoraIAPBluetoothUpdates::OnInitialBluetoothComponentInformationRequest() {
  return VELMORA_IAP_RELAY("bth", "OnInitialBluetoothComponentInformationRequest",
                           "InitialBluetoothComponentInformationRequest", "InitialBluetoothComponentInformationRequest",
                           [](pub::IVelmoraIAPBluetoothUpdates* u) { return u->InitialBluetoothComponentInformationRequest(); });
}

VelmoraError VelmoraIAPDestinationInfo::OnDestinationInformation(
    const DaxSharedRef<VelmoraIAPDestinationInformation>& info) {
  return VELMORA_IAP_RELAY("dst", "OnDestinationInformation", "DestinationInformation", "DestinationInformation",
                           [&](pub::IVelmoraIAPDestinationInfo* u) { return u->DestinationInformation(ToPublic(info.get())); });
}

VelmoraError VelmoraIAPWiFiInfoSharing::OnWifiInformation(const DaxSharedRef<VelmoraIAPWiFiInformation>& info) {
  return VELMORA_IAP_RELAY("wif", "OnWifiInformation", "WiFiInformation", "WiFiInformation",
                           [&](pub::IVelmoraIAPWiFiInfoSharing* u) { return u->WiFiInformation(ToPublic(info.get())); });
}

VelmoraError VelmoraIAPWiFiInfoSharing::OnRequestAccessoryWiFiConfig() {
  return VELMORA_IAP_RELAY("wif", "OnRequestAccessoryWiFiConfig", "RequestAccessoryWiFiConfigurationInformation",
                           "RequestAccessoryWiFiConfigurationInformation", [](pub::IVelmoraIAPWiFiInfoSharing* u) {
                             return u->RequestAccessoryWiFiConfigurationInformation();
                           });
}

VelmoraError VelmoraIAPAssistiveTouch::OnAssistiveTouchInformation(uint8_t enabled) {
  // The device sends a byte and the user takes a bool, so each nonzero value counts as enabled: 2
  // arrives as true.
  return VELMORA_IAP_RELAY("ast", "OnAssistiveTouchInformation", "AssistiveTouchInformation",
                           "AssistiveTouchInformation",
                           [&](pub::IVelmoraIAPAssistiveTouch* u) { return u->AssistiveTouchInformation(enabled != 0); });
}

VelmoraError VelmoraIAPOOBBTPairing::OnOOBBTPairingLinkKeyInformation(
    const DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation>& info) {
  // The link key is a secret: only the call is logged, never its bytes.
  return VELMORA_IAP_RELAY("obp", "OnOOBBTPairingLinkKeyInformation", "OOBBTPairingLinkKeyInformation",
                           "OOBBTPairingLinkKeyInformation", [&](pub::IVelmoraIAPOOBBTPairing* u) {
                             // An empty reference does not stop the call: the user then gets
                             // lengths of 0 with null pointers, so it has to look at a length
                             // before reading the bytes.
                             const VelmoraIAPOOBBTPairingLinkKeyInformation* k = info.get();
                             return k ? u->OOBBTPairingLinkKeyInformation(k->Parameter0Length, k->Parameter0,
                                                                          k->Parameter1Length, k->Parameter1)
                                      : u->OOBBTPairingLinkKeyInformation(0, nullptr, 0, nullptr);
                           });
}

VelmoraError VelmoraIAPVoiceOver::OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>& update) {
  return VELMORA_IAP_RELAY("voi", "OnVoiceOverUpdate", "VoiceOverUpdate", "VoiceOverUpdate",
                           [&](pub::IVelmoraIAPVoiceOver* u) {
                             const VelmoraIAPVoiceOverUpdate* v = update.get();
                             // A missing record reads as three absent values, since a low byte of
                             // 0 means not present. For a real record, flag 1 with value 5 packs
                             // into 0x0501, so a user takes the low byte first and reads the high
                             // byte only when it is set.
                             if (!v) return u->VoiceOverUpdate(0, 0, 0);
                             // Present flag in the low byte, value in the high byte.
                             return u->VoiceOverUpdate(
                                 static_cast<uint16_t>(v->Parameter0Present | (v->Parameter0 << 8)),
                                 static_cast<uint16_t>(v->Parameter1Present | (v->Parameter1 << 8)),
                                 static_cast<uint16_t>(v->Parameter2Present | (v->Parameter2 << 8)));
                           });
}

VelmoraError VelmoraIAPVoiceOver::OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>& update) {
  return VELMORA_IAP_RELAY("voi", "OnVoiceOverCursorUpdate", "VoiceOverCursorUpdate", "VoiceOverCursorUpdate",
                           [&](pub::IVelmoraIAPVoiceOver* u) {
                             const VelmoraIAPVoiceOverCursorUpdate* c = update.get();
                             // Even without a record the three text arguments are empty strings
                             // and not null, matching the call below; only the last pointer may be
                             // null, along with its length of 0.
                             if (!c) return u->VoiceOverCursorUpdate(0, "", 0, "", 0, "", 0, nullptr);
                             // Null texts are replaced by empty strings, so the user can read them
                             // without a null test. The present values travel unchanged beside
                             // them and still tell a missing text from an empty one. The last pair
                             // is passed as it stands.
                             return u->VoiceOverCursorUpdate(
                                 c->Parameter0Present, c->Parameter0 ? c->Parameter0 : "", c->Parameter1Present,
                                 c->Parameter1 ? c->Parameter1 : "", c->Parameter2Present,
                                 c->Parameter2 ? c->Parameter2 : "", c->Parameter3Length, c->Parameter3);
                           });
}

VelmoraError VelmoraIAPRouteGuidance::OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>& update) {
  return VELMORA_IAP_RELAY("nrg", "OnRouteGuidanceUpdate", "RouteGuidanceUpdate", "RouteGuidanceUpdate",
                           [&](pub::IVelmoraIAPRouteGuidance* u) { return u->RouteGuidanceUpdate(ToPublic(update.get())); });
}

VelmoraError VelmoraIAPRouteGuidance::OnRouteGuidanceManeuverUpdate(
    const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>& maneuver) {
  return VELMORA_IAP_RELAY("nrg", "OnRouteGuidanceManeuverUpdate", "RouteGuidanceManeuverUpdate",
                           "OnRouteGuidanceManeuverUpdate", [&](pub::IVelmoraIAPRouteGuidance* u) {
                             return u->RouteGuidanceManeuverUpdate(ToPublic(maneuver.get()));
                           });
}

VelmoraError VelmoraIAPRouteGuidance::OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>& lanes) {
  return VELMORA_IAP_RELAY("nrg", "OnLaneGuidanceInfoUpdate", "LaneGuidanceInfoUpdate", "LaneGuidanceInfoUpdate",
                           [&](pub::IVelmoraIAPRouteGuidance* u) { return u->LaneGuidanceInfoUpdate(ToPublic(lanes.get())); });
}

VelmoraError VelmoraIAPAppDiscovery::OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>& update) {
  return VELMORA_IAP_RELAY("app", "OnAppDiscoveryUpdate", "AppDiscoveryUpdate", "AppDiscoveryUpdate",
                           [&](pub::IVelmoraIAPAppDiscovery* u) { return u->AppDiscoveryUpdate(ToPublic(update.get())); });
}

VelmoraError VelmoraIAPAppDiscovery::OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>& icon) {
  // The return note says OnAppDiscoveryAppIcon although the method called is AppDiscoveryAppIcon;
  // a log search for the call and its result needs both names.
  return VELMORA_IAP_RELAY("app", "OnAppDiscoveryAppIcon", "AppDiscoveryAppIcon", "OnAppDiscoveryAppIcon",
                           [&](pub::IVelmoraIAPAppDiscovery* u) { return u->AppDiscoveryAppIcon(ToPublic(icon.get())); });
}

VelmoraError VelmoraIAPBluetoothPairing::StartBluetoothPairing(uint16_t component,
                                                               const DaxSharedRef<VelmoraIAPBluetoothPairingData>& data) {
  // The pairing data is a secret: only the call is logged.
  return VELMORA_IAP_RELAY("btp", "OnStartBluetoothPairing", "StartBluetoothPairing", "StartBluetoothPairing",
                           [&](pub::IVelmoraIAPBluetoothPairing* u) {
                             // Empty pairing data still starts the pairing for the component, with
                             // a length of 0 and a null pointer. Pointer and length are taken from
                             // the same record, so they always agree.
                             const VelmoraIAPBluetoothPairingData* d = data.get();
                             return u->StartBluetoothPairing(component, d ? d->Length : 0, d ? d->Bytes : nullptr);
                           });
}

VelmoraError VelmoraIAPBluetoothPairing::StopBluetoothPairing(uint16_t component, uint8_t flag1, uint8_t flag2,
                                                              uint8_t flag3) {
  return VELMORA_IAP_RELAY("btp", "OnStopBluetoothPairing", "StopBluetoothPairing", "StopBluetoothPairing",
                           [&](pub::IVelmoraIAPBluetoothPairing* u) {
                             // The three flag bytes become bools, a nonzero byte meaning true.
                             // They keep the order in which the device passes them.
                             return u->StopBluetoothPairing(component, flag1 != 0, flag2 != 0, flag3 != 0);
                           });
}

// ---- mla ------------------------------------------------------------------

/// The two record relays: the record in a managed object the user may keep.
template <class Managed, class Record, class Call>
static VelmoraError SdkManagedRelay(const char* function, const void* owner, const void* bridge,
                                    pub::IVelmoraIAPMediaLibraryAccess* user, const char* device_name,
                                    const char* user_name, const char* failure, const DaxSharedRef<Record>* record,
                                    Call call) {
  ScopeTrace scope(s_sdkBridgeLog, DaxLogEx::LEVEL_INFO, __LINE__, __FILE__, function);
  scope.Method("[0x%p]->m_state.mla[0x%p]->%s()", owner, bridge, device_name);
  scope.Enter("calling user instance: 0x%p->%s()", static_cast<const void*>(user), user_name);
  // Comes before the allocation, so no managed object is built when nobody can receive it.
  if (!user) return scope.Return(DAXERR_INVALID_REQUEST);
  // A null record pointer is turned into an empty reference, so the user gets a managed object in
  // either case and finds the missing record inside it. The non-throwing new lets a lack of memory
  // go back to the device as an error code.
  Managed* managed = new (std::nothrow) Managed(record ? *record : DaxSharedRef<Record>());
  if (!managed) {
    scope.SetMessage("%s", failure);
    return scope.Return(DAXERR_OUT_OF_MEMORY);
  }
  // Holds the object for the length of the call. The Release below drops this reference, so a user
  // that wants to keep the record takes its own during the callback; otherwise the object may be
  // gone once the relay returns.
  managed->AddRef();
  VelmoraError err = call(user, managed);
  scope.SetMessage("return value from calling user instance: 0x%p->%s()", static_cast<const void*>(user), user_name);
  managed->Release();
  return scope.Return(err);
}

VelmoraError VelmoraIAPMediaLibraryAccess::OnOnMediaLibraryInformation(
    const DaxSharedRef<VelmoraIAPMediaLibraryInformation>* info) {
  // Only the managed type is named; the record type follows from the argument. The pointer to the
  // reference may itself be null, which is a separate case from an empty reference, and
  // SdkManagedRelay accepts both.
  return SdkManagedRelay<VelmoraIAPManagedLibraryInformation>(
      __func__, m_owner, this, m_user, "OnOnMediaLibraryInformation", "OnMediaLibraryInformation",
      "not called! -> allocation failure for managed library information!", info,
      [](pub::IVelmoraIAPMediaLibraryAccess* u, VelmoraIAPManagedLibraryInformation* m) {
        return u->OnMediaLibraryInformation(m);
      });
}

VelmoraError VelmoraIAPMediaLibraryAccess::OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>* update) {
  return SdkManagedRelay<VelmoraIAPManagedLibraryUpdate>(
      __func__, m_owner, this, m_user, "OnOnMediaLibraryUpdate", "OnMediaLibraryUpdate",
      "not called! -> allocation failure for managed library update!", update,
      [](pub::IVelmoraIAPMediaLibraryAccess* u, VelmoraIAPManagedLibraryUpdate* m) { return u->OnMediaLibraryUpdate(m); });
}

VelmoraError VelmoraIAPMediaLibraryAccess::OnGetMediaItem(uint64_t persistent_id, IDaxIAPMediaItemList* list) {
  return VELMORA_IAP_RELAY("mla", "OnGetMediaItem", "GetMediaItem", "GetMediaItem",
                           [&](pub::IVelmoraIAPMediaLibraryAccess* u) {
                             // The sink lives on this stack frame, so the user may append items
                             // only until GetMediaItem returns; a pointer kept for later would
                             // dangle.
                             SdkMediaItemSink sink(list);
                             return u->GetMediaItem(persistent_id, &sink);
                           });
}

VelmoraError VelmoraIAPMediaLibraryAccess::OnGetCollectionListing(VelmoraIAPCollectionListingRequest request,
                                                                  IDaxIAPMediaItemList* list, uint64_t* total) {
  return VELMORA_IAP_RELAY("mla", "OnGetCollectionListing", "GetCollectionListing", "GetCollectionListing",
                           [&](pub::IVelmoraIAPMediaLibraryAccess* u) {
                             // As with a single item, appending has to end before the user
                             // returns. The request is this method's own by-value copy, so its
                             // public form is likewise good for this call only, while total goes
                             // through unread for the user to fill in.
                             SdkMediaItemSink sink(list);
                             return u->GetCollectionListing(ToPublic(&request), &sink, total);
                           });
}

/// The relays whose texts carry a value (artwork, status, stop watching).
template <class Call>
static VelmoraError SdkValueRelay(const char* function, const void* owner, const void* bridge,
                                  pub::IVelmoraIAPMediaLibraryAccess* user, const char* device_name,
                                  const char* call_fmt, const char* return_fmt, unsigned long long value, Call call) {
  ScopeTrace scope(s_sdkBridgeLog, DaxLogEx::LEVEL_INFO, __LINE__, __FILE__, function);
  scope.Method("[0x%p]->m_state.mla[0x%p]->%s()", owner, bridge, device_name);
  // The text is formatted here, ahead of Enter, so the test saves that work when the scope is not
  // logged.
  if (scope.Admitted()) {
    char text[128];
    // Each call format takes the pointer first and may then take the value as %llu; one that stops
    // after the pointer is fine too, since printf ignores surplus arguments. The buffer leaves
    // ample room: the artwork text with a 20-digit id and an 18-character pointer needs 76
    // characters, and snprintf would cut a longer one short.
    snprintf(text, sizeof text, call_fmt, static_cast<const void*>(user), value);
    // The finished text goes in as an argument rather than as the format, so a percent sign in it
    // would not be read as a placeholder.
    scope.Enter("%s", text);
  }
  if (!user) return scope.Return(DAXERR_INVALID_REQUEST);
  VelmoraError err = call(user);
  scope.SetMessage(return_fmt, static_cast<const void*>(user), value);
  return scope.Return(err);
}

VelmoraError VelmoraIAPMediaLibraryAccess::OnOnArtwork(uint64_t persistent_id, IDaxBlob* artwork,
                                                       const VelmoraIAPOptionalU32* duration_ms) {
  return SdkValueRelay(__func__, m_owner, this, m_user, "OnOnArtwork", "calling user instance: 0x%p->OnArtwork(%llu)",
                       "return value from calling user instance: 0x%p->OnArtwork(%llu)",
                       static_cast<unsigned long long>(persistent_id), [&](pub::IVelmoraIAPMediaLibraryAccess* u) {
                         // The cast converts nothing: it relies on the device-side and public
                         // optional types having the same layout, so a change to one must be made
                         // to the other. A null duration stays null.
                         return u->OnArtwork(persistent_id, artwork,
                                             reinterpret_cast<const pub::VelmoraIAPOptionalU32*>(duration_ms));
                       });
}

VelmoraError VelmoraIAPMediaLibraryAccess::OnOnStatus(uint32_t mask) {
  // The mask is widened to fit the shared %llu format and is logged in decimal, so 0x11 shows as
  // 17; the user still gets the 32-bit value.
  return SdkValueRelay(__func__, m_owner, this, m_user, "OnOnStatus", "calling user instance: 0x%p->OnStatus(%llu)",
                       "return value from calling user instance: 0x%p->OnStatus(%llu)", mask,
                       [&](pub::IVelmoraIAPMediaLibraryAccess* u) { return u->OnStatus(mask); });
}

VelmoraError VelmoraIAPMediaLibraryAccess::OnStopWatching(uint32_t query_id) {
  // The call text has no place for the id, so the id appears in the return note only: for query 7
  // the log has StopWatching() first and StopWatching(7) afterwards.
  return SdkValueRelay(__func__, m_owner, this, m_user, "OnStopWatching", "calling user instance: 0x%p->StopWatching()",
                       "return value from calling user instance: 0x%p->StopWatching(%llu)", query_id,
                       [&](pub::IVelmoraIAPMediaLibraryAccess* u) { return u->StopWatching(query_id); });
}

#undef VELMORA_IAP_RELAY

}  // namespace SDK
