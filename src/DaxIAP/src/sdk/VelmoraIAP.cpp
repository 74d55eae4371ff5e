/*
 * Opens, reopens and closes one iAP device session and hands the client's callbacks to the device
 * as reference-counted bridges. The facade checks the request and translates the URL; its state
 * object then works under one mutex, moving between CLOSED, OPENING, OPENED and CLOSING. The mutex
 * is dropped around the device's own open and close calls, so a close can overtake a pending open;
 * the two settle through close_waiting and a condition variable. Create must succeed before a
 * session can be opened, and Delete, run by the facade's destructor, closes what is still open.
 */
#include "VelmoraIAP.h"

#include <string.h>
#include <time.h>

#include <new>

#include "DaxAtomic.h"
#include "DaxClassFactory.h"
#include "DaxDumpMetapool.h"
#include "DaxLogEx.h"
#include "DaxPlugin/DaxPluginExport.h"
#include "DaxString.h"

namespace SDK {

namespace {

const DaxLogEx::Description kSdkFacadeLogDescription = {"Velmora/iAP/SDK", "VelmoraIAP", 0};
const DaxLogEx::Logger s_sdkFacadeLog(kSdkFacadeLogDescription);

// Creation flags of the device view: the engine's defaults, and with the
// lifecycle bit when this facade decides when the device goes.
const uint32_t kSdkViewFlags = 0x18;
const uint32_t kSdkViewFlagsLifecycle = 0x4018;
// Bits of the open flags copied into the option bytes without a name.
const uint32_t kSdkOpenFlag20 = 0x20;
const uint32_t kSdkOpenFlag08 = 0x08;
// An iAP2 device has this value in the top six bits of its type word.
const uint32_t kSdkTypeMask = 0xFC000000u;
// Example: 0x34000012 and 0x37FFFFFF both mask to 0x34000000 and count as iAP2, while 0x38000000
// does not.
const uint32_t kSdkTypeIAP2 = 0x34000000u;

/// Releases a device reference taken under the lock, after the lock is
/// gone: a view's last release may wait for its own threads, which may be
/// waiting for this lock in a relay.
inline void SdkReleaseDevice(IDaxVfsIAPDevice*& device) {
  if (device) device->Release();
  device = nullptr;
}

}  // namespace

// ---- the state ----------------------------------------------------------

VelmoraIAPState::VelmoraIAPState(VelmoraIAP* facade)
    : delete_count(0),
      owner(facade),
      lock_created(-1),
      open_signal_created(-1),
      state(CLOSED),
      device_type(0),
      opened(nullptr),
      opening(nullptr),
      close_waiting(false),
      link(nullptr) {}

VelmoraIAPState::~VelmoraIAPState() { DropAll(); }

VelmoraError VelmoraIAPState::Create() {
  VELMORA_IAP_SCOPE(scope, s_sdkFacadeLog, DaxLogEx::LEVEL_DEBUG);
  scope.Method("[0x%p]->Create()", static_cast<void*>(owner));
  scope.Enter(nullptr);
  // Resetting the count arms Delete again: its first call after this does the work, later ones
  // return at once.
  int32_t old = DaxInterlockedExchange(&delete_count, 0);
  DAXLOG(s_sdkFacadeLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->m_state.Create() count = %d", static_cast<void*>(owner), old);
  if (lock_created == 0) {
    scope.SetMessage("m_state.Create() failed");
    return scope.Return(DAXERR_NOT_AVAILABLE);
  }
  pthread_mutexattr_t attributes;
  int rc = pthread_mutexattr_init(&attributes);
  if (rc == 0) {
    // A normal mutex is not recursive: a thread that holds it and locks it again hangs. Methods
    // that lock, such as State or GetDevice, must therefore not be called from a section that
    // already holds the lock.
    rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_NORMAL);
    if (rc == 0) rc = pthread_mutex_init(&m_lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  // Zero means the mutex exists, other values mean it does not. Methods test this field before
  // locking, so it has to go back to -1 wherever the mutex is destroyed.
  lock_created = rc;
  if (rc != 0) {
    scope.SetMessage("m_state.Create() failed");
    return scope.Return(DAXERR_OUT_OF_MEMORY);
  }
  if (open_signal_created == 0) {
    pthread_mutex_destroy(&m_lock);
    lock_created = -1;
    scope.SetMessage("m_state.Create() failed");
    return scope.Return(DAXERR_NOT_AVAILABLE);
  }
  pthread_condattr_t condition_attributes;
  rc = pthread_condattr_init(&condition_attributes);
  if (rc == 0) {
    rc = pthread_condattr_setclock(&condition_attributes, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(&m_open_signal, &condition_attributes);
    pthread_condattr_destroy(&condition_attributes);
  }
  // The link comes last, and open_signal_created is set only once it exists. Until then
  // DestroyPrimitives would not know of the condition variable, so a failed link destroys it here
  // and passes on, through rc, to the cleanup of the mutex below.
  if (rc == 0) {
    link = VelmoraIAPFacadeLink::Make(this);
    if (!link) {
      pthread_cond_destroy(&m_open_signal);
      rc = -1;
    }
  }
  if (rc != 0) {
    pthread_mutex_destroy(&m_lock);
    lock_created = -1;
    scope.SetMessage("m_state.Create() failed");
    return scope.Return(DAXERR_OUT_OF_MEMORY);
  }
  open_signal_created = 0;
  DAXLOG(s_sdkFacadeLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->m_state.Create() returns %e", static_cast<void*>(owner),
         DAX_OK);
  return scope.Return(DAX_OK);
}

VelmoraError VelmoraIAPState::Delete() {
  VELMORA_IAP_SCOPE(scope, s_sdkFacadeLog, DaxLogEx::LEVEL_DEBUG);
  void* self = static_cast<void*>(owner);
  scope.Method("[0x%p]->Delete()", self);
  scope.Enter(nullptr);
  int32_t old = DaxInterlockedExchangeAdd(&delete_count, 1);
  DAXLOG(s_sdkFacadeLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->m_state.Delete() count = %d", self, old);
  // Of several callers, exactly one gets 0 back from the atomic add and does the teardown; the
  // rest return DAX_OK without waiting for it to finish.
  if (old >= 1) {
    DAXLOG(s_sdkFacadeLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->m_state.Delete() redundant", self);
    return scope.Return(DAX_OK);
  }
  // A facade whose Create failed has no usable lock and nothing to close.
  if (lock_created == 0) {
    uint32_t now = State();
    if (now == OPENING || now == OPENED) {
      DAXLOG(s_sdkFacadeLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->m_state.Delete(): calling m_state.Close()", self);
      VelmoraError err = Close();
      DAXLOG(s_sdkFacadeLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->m_state.Delete(): m_state.Close() returned %e", self, err);
    }
  }
  // The link was made around this state, so it is cut while the mutex and condition variable still
  // exist. DropAll keeps the same order.
  CutLink();
  DestroyPrimitives();
  DAXLOG(s_sdkFacadeLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->m_state.Delete() returns", self);
  return scope.Return(DAX_OK);
}

uint32_t VelmoraIAPState::State() {
  if (lock_created != 0) return state;
  Lock();
  uint32_t now = state;
  Unlock();
  return now;
}

VelmoraError VelmoraIAPState::GetDevice(IDaxVfsIAPDevice** out) {
  *out = nullptr;
  if (lock_created != 0) return DAXERR_NOT_AVAILABLE;
  Lock();
  // During a reopen both fields hold the same device. The reference is added under the lock, since
  // a Close on another thread could otherwise release the device before the caller has its own.
  // The caller must release it.
  IDaxVfsIAPDevice* device = opened ? opened : opening;
  if (device) device->AddRef();
  Unlock();
  *out = device;
  return device ? DAX_OK : DAXERR_NOT_AVAILABLE;
}

VelmoraError VelmoraIAPState::SignalSession(uint16_t session) { return SignalSessionOf(*this, session); }

void VelmoraIAPState::CutLink() {
  if (!link) return;
  link->Cut();
  link->Release();
  link = nullptr;
}

// The keys in order; mla is made by StartMediaLibraryInformation only.
#define VELMORA_IAP_OPEN_BRIDGES(X)                                                                             \
  X(eap, VelmoraIAPEAPAnnounce, eap_announce, "allocation of EAP callback handler failed!")                     \
  X(loc, VelmoraIAPLocationInfo, location_info, "allocation of LOC callback handler failed!")                   \
  X(pow, VelmoraIAPPowerUpdates, power_updates, "allocation of POW callback handler failed!")                   \
  X(com, VelmoraIAPCommunications, communications, "allocation of COM callback handler failed!")                \
  X(veh, VelmoraIAPVehicle, vehicle, "allocation of VEH callback handler failed!")                              \
  X(bth, VelmoraIAPBluetoothUpdates, bluetooth_updates, "allocation of BTH callback handler failed!")           \
  X(dst, VelmoraIAPDestinationInfo, destination_info, "allocation of DST callback handler failed!")             \
  X(wif, VelmoraIAPWiFiInfoSharing, wifi_info_sharing, "allocation of WIF callback handler failed!")            \
  X(ast, VelmoraIAPAssistiveTouch, assistive_touch, "allocation of AST callback handler failed!")               \
  X(obp, VelmoraIAPOOBBTPairing, oob_bt_pairing, "allocation of OBT callback handler failed!")                  \
  X(voi, VelmoraIAPVoiceOver, voice_over, "allocation of VOI callback handler failed!")                         \
  X(nrg, VelmoraIAPRouteGuidance, route_guidance, "allocation of RGD callback handler failed!")                 \
  X(app, VelmoraIAPAppDiscovery, app_discovery, "allocation of APP callback handler failed!")                   \
  X(btp, VelmoraIAPBluetoothPairing, bluetooth_pairing, "allocation of BTP callback handler failed!")

/// Makes a bridge of class T around user into *slot: the old reference
/// goes first; a failed allocation leaves the slot empty (12).
template <class T, class User>
VelmoraError SdkMakeBridge(const void* owner, User* user, DaxSharedRef<T>* slot) {
  slot->reset();
  T* bridge = new (std::nothrow) T(owner, user);
  if (!bridge) return DAXERR_OUT_OF_MEMORY;
  return DaxSharedRef<T>::Adopt(bridge, slot);
}

// The list macro expands to one test per row, in table order. Rows whose config field is null are
// skipped, so on a reopen the earlier bridge of that key stays and is passed on again. The first
// failed allocation ends the run and leaves the bridges made before it in place.
VelmoraError VelmoraIAPState::MakeBridges(const pub::VelmoraIAPConfig& config, const char** failure) {
#define VELMORA_IAP_MAKE_BRIDGE(key, Class, field, text)                  \
  if (config.field) {                                                     \
    if (SdkMakeBridge(static_cast<void*>(owner), config.field, &key)) {   \
      *failure = text;                                                    \
      return DAXERR_OUT_OF_MEMORY;                                        \
    }                                                                     \
  }
  VELMORA_IAP_OPEN_BRIDGES(VELMORA_IAP_MAKE_BRIDGE)
#undef VELMORA_IAP_MAKE_BRIDGE
  if (eap) eap->SetLink(link);
  return DAX_OK;
}

// Open and Close both call this under the lock, so the device gets one consistent set; keys
// without a bridge are passed on empty. The assignments are written by hand: a row added to the
// list macro also needs a line here and in DropAll, whereas MakeBridges and DropBridges pick it up
// themselves.
void VelmoraIAPState::CopyBridges(DaxIAPOpenParameters& params) {
  params.eap_announce = eap;
  params.location_info = loc;
  params.power_updates = pow;
  params.communications = com;
  params.vehicle_status = veh;
  params.bluetooth_updates = bth;
  params.media_library_access = mla;
  params.destination_info = dst;
  params.wifi_info_sharing = wif;
  params.assistive_touch = ast;
  params.oob_bt_pairing = obp;
  params.voice_over = voi;
  params.route_guidance = nrg;
  params.app_discovery = app;
  params.bluetooth_pairing = btp;
}

// mla is not in the list and so survives a Close; it goes with DropMediaLibrary, a new
// registration or DropAll.
void VelmoraIAPState::DropBridges() {
#define VELMORA_IAP_DROP_BRIDGE(key, Class, field, text) key.reset();
  VELMORA_IAP_OPEN_BRIDGES(VELMORA_IAP_DROP_BRIDGE)
#undef VELMORA_IAP_DROP_BRIDGE
}

// Takes no lock, so no other thread may still be using the state. It runs twice when a facade is
// destroyed, from the facade's destructor and from the state's own; the second time the references
// are empty, the link is gone and both created fields are -1.
void VelmoraIAPState::DropAll() {
  btp.reset();
  app.reset();
  nrg.reset();
  voi.reset();
  obp.reset();
  ast.reset();
  wif.reset();
  dst.reset();
  mla.reset();
  bth.reset();
  veh.reset();
  com.reset();
  pow.reset();
  loc.reset();
  eap.reset();
  SdkReleaseDevice(opening);
  SdkReleaseDevice(opened);
  CutLink();
  DestroyPrimitives();
}

void VelmoraIAPState::DestroyPrimitives() {
  if (open_signal_created == 0) {
    pthread_cond_destroy(&m_open_signal);
    open_signal_created = -1;
  }
  if (lock_created == 0) {
    pthread_mutex_destroy(&m_lock);
    lock_created = -1;
  }
}

// Holds the lock from the state check to the switch to OPENING, so two Opens cannot both pass the
// check. A failure before that switch leaves state as it was; after it, the result of OpenIAP
// decides between OPENED and CLOSED, or CLOSING if a Close is waiting.
VelmoraError VelmoraIAPState::Open(const char* device_url, uint32_t flags, pub::VelmoraIAPConfig* pconfig,
                                   pub::VelmoraIAPOpenResult* out) {
  VELMORA_IAP_SCOPE(scope, s_sdkFacadeLog, DaxLogEx::LEVEL_INFO);
  void* self = static_cast<void*>(owner);
  scope.Method("[0x%p].m_state.Open()", self);
  scope.Enter("url=%s, flags=0x%08X", device_url, flags);
  if (lock_created != 0) return scope.Return(DAXERR_NOT_AVAILABLE);
  const bool reopen = (flags & VELMORA_IAP_OPEN_REOPEN) != 0;
  const bool strict = (flags & VELMORA_IAP_OPEN_STRICT) != 0;
  const bool controlled = (flags & VELMORA_IAP_OPEN_CONTROL_LIFECYCLE) != 0;
  IDaxVfsIAPDevice* device = nullptr;
  IDaxPool* pool = nullptr;
  DaxSharedRef<VelmoraIAPIdentificationResult> idr;
  VelmoraError err = DAX_OK;

  Lock();
  if (reopen) {
    if (state != OPENED) {
      scope.SetMessage("((flags & VLEMORA_IAP_OPEN_REOPEN) && (state != OPENED))");
      Unlock();
      return scope.Return(DAXERR_NOT_AVAILABLE);
    }
    device = opened;
    device->AddRef();
  } else {
    if (state != CLOSED) {
      scope.SetMessage("(!(flags & VLEMORA_IAP_OPEN_REOPEN) && (state != CLOSED))");
      Unlock();
      return scope.Return(DAXERR_NOT_AVAILABLE);
    }
    void* view = nullptr;
    err = g_class_factory.CreateVfs(&view, device_url, nullptr, controlled ? kSdkViewFlagsLifecycle : kSdkViewFlags,
                                    IDaxVfsIAPDevice::iid, DaxClassIO(), nullptr);
    if (err) {
      scope.SetMessage("return value from CreateVfs(%s, %s)", device_url, IDaxVfsIAPDevice::iid);
      Unlock();
      return scope.Return(err);
    }
    device = static_cast<IDaxVfsIAPDevice*>(view);
  }

  const bool custom = pconfig && (pconfig->identify_config || pconfig->identification_result);
  if (!controlled && custom)
    DAXLOG(s_sdkFacadeLog, DaxLogEx::LEVEL_WARNING,
           "[0x%p].m_state.Open(): custom identification configuration and result callback are ignored, since this "
           "instance doesn't control device lifecycle!",
           self);
  const char* failure = nullptr;
  // Strict needs the media engine left on, lifecycle control and both identification items; the
  // first condition not met supplies the message. In a non-strict open an identification_result is
  // refused, whereas an identify_config without lifecycle control passes and is simply not used.
  if (strict) {
    if (flags & VELMORA_IAP_OPEN_DISABLE_MEDIA_ENGINE) {
      failure = "strict does not support deprecated VELMORA_IAP_OPEN_DISABLE_MEDIA_ENGINE flag!";
    } else if (!controlled) {
      failure = "strict open only possible if device lifecycle is controlled!";
    } else if (!pconfig || !pconfig->identify_config || !pconfig->identification_result) {
      failure = "strict open requires custom identification configuration and result callback instance!";
    }
  } else if (pconfig && pconfig->identification_result) {
    failure = "using of identification result callback function requires strict open!";
  }
  if (failure) err = DAXERR_INVALID_ARG;

  // A pool is made for a strict open, or for a controlled one with its own identification config;
  // otherwise it stays null and SetPool receives null. The caller's entries are merged into the
  // new pool, and in a strict open the result bridge is given that same pool.
  if (!err && pconfig && (strict || (controlled && pconfig->identify_config))) {
    err = DaxCreatePool(&pool);
    if (err) {
      failure = "creation of meta pool failed!";
    } else if ((err = pool->Merge(pconfig->identify_config)) != DAX_OK) {
      failure = "copy of meta pool failed!";
    } else if (strict) {
      err = SdkMakeBridge(self, pconfig->identification_result, &idr);
      if (err)
        failure = "allocation of identify result callback handler failed!";
      else
        idr->SetPool(pool);
    }
  }
  if (!err && pconfig) err = MakeBridges(*pconfig, &failure);

  if (!err) {
    DaxIAPOpenParameters params;
    params.SetPool(pool);
    params.identification_result = idr;
    CopyBridges(params);
    if (pconfig) {
      params.max_probe_attempts = pconfig->max_probe_attempts;
      if (pconfig->topts) err = params.transport_options.assign(pconfig->topts);
    }
    params.connector = controlled ? 1 : 0;
    params.strict = strict ? 1 : 0;
    params.full_authentication = (flags & kSdkOpenFlag20) ? 1 : 0;
    params.carplay = (flags & kSdkOpenFlag08) ? 1 : 0;
    params.media_engine_off = (flags & VELMORA_IAP_OPEN_DISABLE_MEDIA_ENGINE) ? 1 : 0;
    params.reopen = reopen ? 1 : 0;
    if (err) failure = "allocation of transport options failed!";
    if (!err) {
      // Counting this code's own references on a fresh open: device holds 1, opening makes it 2,
      // opened makes it 3. The releases after the unlock take away those of opening and device,
      // which leaves the 1 held by opened until Close.
      device->AddRef();
      opening = device;
      state = OPENING;
      // OpenIAP may take long, and with the lock held State, GetDevice and Close would hang until
      // it returned. The OPENING state and the opening field tell them meanwhile that an open is
      // pending. Close may empty opening in this gap, so it is read afresh afterwards and can be
      // null.
      Unlock();
      err = device->OpenIAP(params);
      Lock();
      IDaxVfsIAPDevice* dropped_opening = opening;
      opening = nullptr;
      IDaxVfsIAPDevice* dropped_opened = nullptr;
      if (!err) {
        if (!reopen) {
          device->AddRef();
          dropped_opened = opened;
          opened = device;
        }
        // With a Close waiting, the state skips OPENED and goes to CLOSING, so no caller sees an
        // open session in between. Clearing the flag before the broadcast is what lets the waiting
        // loop in Close end.
        state = close_waiting ? CLOSING : OPENED;
        close_waiting = false;
        pthread_cond_broadcast(&m_open_signal);
        device_type = device->GetType();
        if (out) {
          out->device_type = device_type;
          out->file_transfer_version = 0;
          uint8_t version = 0;
          if ((device_type & kSdkTypeMask) == kSdkTypeIAP2 && device->GetFileTransferSessionVersion(&version) == DAX_OK)
            out->file_transfer_version = version;
        }
      } else {
        // A failed reopen leaves the device disconnected: the facade keeps
        // no device, so that a new Open can connect again.
        if (reopen && opened == device) {
          // Taken only if opened still holds the device: a Close during the reopen has already
          // removed that reference.
          dropped_opened = opened;
          opened = nullptr;
        }
        state = close_waiting ? CLOSING : CLOSED;
        close_waiting = false;
        pthread_cond_broadcast(&m_open_signal);
        scope.SetMessage("return value from pvfs[0x%p]->OpenIAP()", static_cast<void*>(device));
      }
      Unlock();
      SdkReleaseDevice(dropped_opening);
      SdkReleaseDevice(dropped_opened);
      if (pool) pool->Release();
      SdkReleaseDevice(device);
      return scope.Return(err);
    }
  }
  scope.SetMessage("%s", failure ? failure : "");
  Unlock();
  idr.reset();
  if (pool) pool->Release();
  SdkReleaseDevice(device);
  return scope.Return(err);
}

VelmoraError VelmoraIAPState::Close() {
  VELMORA_IAP_SCOPE(scope, s_sdkFacadeLog, DaxLogEx::LEVEL_INFO);
  void* self = static_cast<void*>(owner);
  scope.Method("[0x%p].m_state.Close()", self);
  scope.Enter(nullptr);
  if (lock_created != 0) return scope.Return(DAXERR_NOT_AVAILABLE);
  Lock();
  // CLOSING is refused too, so a second Close returns an error at once and does not wait for the
  // first one to finish.
  if (state == CLOSED || state == CLOSING) {
    scope.SetMessage(state == CLOSED ? "already closed" : "close already in progress");
    Unlock();
    return scope.Return(DAXERR_NOT_AVAILABLE);
  }
  const uint32_t remembered = state;
  IDaxVfsIAPDevice* device = remembered == OPENED ? opened : opening;
  if (device) device->AddRef();
  state = CLOSING;
  // The pending open settles into CLOSING for this Close to finish, so
  // that no other Open starts between its end and this Close's.
  close_waiting = remembered == OPENING;
  DaxIAPOpenParameters params;
  CopyBridges(params);
  IDaxVfsIAPDevice* dropped_opened = opened;
  IDaxVfsIAPDevice* dropped_opening = opening;
  opened = nullptr;
  opening = nullptr;
  Unlock();
  SdkReleaseDevice(dropped_opened);
  SdkReleaseDevice(dropped_opening);
  if (device) {
    VelmoraError err = device->CloseIAP(params);
    // An error from CloseIAP is only logged: the facade still goes to CLOSED and returns DAX_OK,
    // so that it can be opened again.
    if (err)
      DAXLOG(s_sdkFacadeLog, DaxLogEx::LEVEL_DEBUG, "[0x%p].m_state.Close(): pvfs[0x%p]->CloseIAP() returned %e", self,
             static_cast<void*>(device), err);
  }
  Lock();
  // The wait depends on the flag, not on the signal: if Open settled before this thread got the
  // lock back, close_waiting is already false and there is no wait. An open that succeeded after
  // all has put its device into opened, which is taken out here and released below.
  if (remembered == OPENING) {
    while (close_waiting) pthread_cond_wait(&m_open_signal, &m_lock);
    dropped_opened = opened;
    opened = nullptr;
  }
  // Dropped in the same locked section that sets CLOSED, so that a new Open cannot have its fresh
  // bridges removed.
  DropBridges();
  state = CLOSED;
  Unlock();
  SdkReleaseDevice(dropped_opened);
  SdkReleaseDevice(device);
  return scope.Return(DAX_OK);
}

// Takes device and EAP bridge in one locked section, so that both belong to the same session. A
// session being closed counts as no device. Without an EAP bridge the answer is DAXERR_NOT_MINE,
// and on errors target is left alone. On success the caller must release the device.
VelmoraError VelmoraIAPState::TakeSessionTargets(IDaxVfsIAPDevice** device, DaxSharedRef<IDaxIAPEAPAnnounce>* target) {
  *device = nullptr;
  if (lock_created != 0) return DAXERR_NOT_AVAILABLE;
  Lock();
  IDaxVfsIAPDevice* present = state == OPENED ? opened : state == OPENING ? opening : nullptr;
  VelmoraError err = DAX_OK;
  if (!present)
    err = DAXERR_NOT_AVAILABLE;
  else if (!eap)
    err = DAXERR_NOT_MINE;
  else {
    present->AddRef();
    *device = present;
    *target = eap;
  }
  Unlock();
  return err;
}

// A null paccess registers nothing and just hands out the current bridge. With an access object
// the old bridge goes first, so after a failed allocation mla and out are both empty. Without a
// mutex out is not written at all.
void VelmoraIAPState::RegisterMediaLibrary(pub::IVelmoraIAPMediaLibraryAccess* paccess,
                                           DaxSharedRef<IDaxIAPMediaLibraryAccess>* out) {
  void* self = static_cast<void*>(owner);
  if (lock_created != 0) return;
  Lock();
  if (paccess) {
    if (SdkMakeBridge(self, paccess, &mla))
      DAXLOG(s_sdkFacadeLog, DaxLogEx::LEVEL_ERROR,
             "[0x%p].m_state.mla::StartMediaLibraryInformation: allocation of MLA callback handler failed!", self);
    else
      DAXLOG(s_sdkFacadeLog, DaxLogEx::LEVEL_INFO,
             "[0x%p].m_state.mla::StartMediaLibraryInformation: registered callback: 0x%p!", self,
             static_cast<void*>(paccess));
  }
  *out = mla;
  Unlock();
}

bool VelmoraIAPState::DropMediaLibrary() {
  if (lock_created != 0) return false;
  Lock();
  DaxSharedRef<VelmoraIAPMediaLibraryAccess> dropped;
  // Swapping into a local moves the bridge's release past Unlock, so this reference is not given
  // up under the lock.
  dropped.swap(mla);
  Unlock();
  return static_cast<bool>(dropped);
}

// ---- the facade ---------------------------------------------------------

VelmoraIAP::VelmoraIAP() : m_state(this) {
  DaxLogEx::Message(s_sdkFacadeLog, DaxLogEx::LEVEL_INFO, __LINE__, __FILE__, "VelmoraIAP", "[0x%p]->ctor()",
                    static_cast<void*>(this));
}

VelmoraIAP::~VelmoraIAP() {
  // Delete closes a session that is still open and removes the primitives; DropAll then lets go of
  // what Close keeps, such as mla.
  m_state.Delete();
  if (s_sdkFacadeLog.Admits(DaxLogEx::LEVEL_INFO))
    DaxLogEx::Message(s_sdkFacadeLog, DaxLogEx::LEVEL_INFO, __LINE__, __FILE__, "~VelmoraIAP", "[0x%p]->dtor()",
                      static_cast<void*>(this));
  m_state.owner = nullptr;
  m_state.DropAll();
}

VelmoraError VelmoraIAP::QueryInterface(void** out, const char* iid) {
  // The identifier object itself, not its text: another text "IDaxIAP"
  // is no request for this table.
  if (iid == IDaxIAP::iid) {
    if (!out) return DAXERR_INVALID_ARG;
    AddRef();
    *out = static_cast<pub::IVelmoraIAP*>(this);
    return DAX_OK;
  }
  return DaxUnknown::QueryInterface(out, iid);
}

VelmoraError VelmoraIAP::DeviceURL(const char* szurl, DaxString* device_url, ScopeTrace& scope) {
  DaxString url;
  DaxString ddp;
  DaxString scheme;
  VelmoraError err = url.assign(szurl);
  if (!err) err = url.remove_ddp(&ddp);
  if (!err) err = scheme.assign(url);
  if (!err) err = scheme.url_protocol();
  if (err) return err;
  if (scheme.cmpi("iap") != 0 && scheme.cmpi("iaptrack") != 0) {
    scope.SetMessage("Unsupported protocol detected : %s", scheme.c_str());
    return DAXERR_INVALID_ARG;
  }
  err = url.remove_protocol();
  if (!err) err = device_url->format("iapdevice://%s", url.c_str());
  if (!err && !ddp.empty()) {
    // The remote form is built from the ddp part with the local device URL appended as its path,
    // and it replaces device_url only when each step worked.
    DaxString remote;
    err = ddp.remove_protocol();
    if (!err) err = remote.format("ddpiapdevice://%s", ddp.c_str());
    if (!err) err = remote.append_ddp_path(device_url->c_str());
    if (!err) device_url->swap(remote);
  }
  return err;
}

VelmoraError VelmoraIAP::Open(const char* szurl, uint32_t flags, pub::VelmoraIAPConfig* pconfig,
                              pub::VelmoraIAPOpenResult* out) {
  VELMORA_IAP_SCOPE(scope, s_sdkFacadeLog, DaxLogEx::LEVEL_INFO);
  void* self = static_cast<void*>(this);
  scope.Method("[0x%p]->Open()", self);
  scope.Enter("szurl = %s, flags = 0x%08x, pconfig = 0x%p, topts = '%s'", szurl ? szurl : "<null>", flags,
              static_cast<void*>(pconfig), pconfig ? (pconfig->topts ? pconfig->topts : "<null>") : "");
  if (pconfig && pconfig->identify_config && s_sdkFacadeLog.Admits(DaxLogEx::LEVEL_TRACE)) {
    DAXLOG(s_sdkFacadeLog, DaxLogEx::LEVEL_TRACE, "[0x%p] Open(): Dump pconfig.identify_config begin ------", self);
    LogTextStream stream(s_sdkFacadeLog, __LINE__, __FILE__, __func__);
    DaxDumpMetapool(pconfig->identify_config, &stream);
    DAXLOG(s_sdkFacadeLog, DaxLogEx::LEVEL_TRACE, "[0x%p] Open(): Dump pconfig.identify_config end --------", self);
  }
  IDaxVfsIAPDevice* present = nullptr;
  // An early check that saves the URL work. Its result may be out of date by the time m_state.Open
  // runs, which therefore tests the state again under its lock. The return value is not needed, as
  // present is null on failure.
  m_state.GetDevice(&present);
  VelmoraError err = DAX_OK;
  if (!(flags & VELMORA_IAP_OPEN_REOPEN) && present) {
    scope.SetMessage("(flags & VELMORA_IAP_OPEN_REOPEN) is false");
    err = DAXERR_NOT_AVAILABLE;
  } else if ((flags & VELMORA_IAP_OPEN_REOPEN) && !present) {
    scope.SetMessage("(flags & VELMORA_IAP_OPEN_REOPEN) is true");
    err = DAXERR_NOT_AVAILABLE;
  } else if (!szurl) {
    // A reopen needs a URL with a supported scheme as well, although m_state.Open then keeps its
    // present device and uses the URL only in its log.
    scope.SetMessage("URL is not set");
    err = DAXERR_INVALID_ARG;
  } else {
    DaxString device_url;
    err = DeviceURL(szurl, &device_url, scope);
    if (!err) err = m_state.Open(device_url.c_str(), flags, pconfig, out);
  }
  SdkReleaseDevice(present);
  return scope.Return(err);
}

VelmoraError VelmoraIAP::Close() {
  VELMORA_IAP_SCOPE(scope, s_sdkFacadeLog, DaxLogEx::LEVEL_INFO);
  scope.Method("[0x%p]->Close()", static_cast<void*>(this));
  scope.Enter(nullptr);
  return scope.Return(m_state.Close());
}

}  // namespace SDK

DAX_PLUGIN_EXPORT VelmoraError DaxCreateIAP(void** out, DaxClassAttributes& attributes) {
  VELMORA_IAP_SCOPE(scope, SDK::s_sdkFacadeLog, DaxLogEx::LEVEL_INFO);
  scope.Method("VelmoraCreateIAP()");
  scope.Enter("pp = 0x%p", static_cast<void*>(out));
  if (!attributes.iid || strcmp(attributes.iid, IDaxIAP::iid) != 0) return scope.Return(DAXERR_NOT_MINE);
  SDK::VelmoraIAP* facade = new (std::nothrow) SDK::VelmoraIAP;
  if (!facade) {
    scope.SetMessage("allocate instance of VelmoraIAP failed");
    return scope.Return(DAXERR_OUT_OF_MEMORY);
  }
  // This reference keeps the facade alive while the function uses it. QueryInterface adds the
  // caller's own on success, and the final Release gives this one up, which is also how a facade
  // whose Create failed is let go.
  facade->AddRef();
  VelmoraError err = facade->Create();
  if (err) {
    scope.SetMessage("instance[0x%p]->Create() failed", static_cast<void*>(facade));
  } else {
    err = facade->QueryInterface(out, attributes.iid);
    scope.SetMessage("instance[0x%p]->QueryInterface(%s)", static_cast<void*>(facade), attributes.iid);
  }
  facade->Release();
  return scope.Return(err);
}
