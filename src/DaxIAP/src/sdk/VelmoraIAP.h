#ifndef VELMORA_IAP_H
#define VELMORA_IAP_H

#include <pthread.h>

#include "DaxUnknown.h"
#include "IDaxVfsIAPDevice.h"
#include "VelmoraIAPBridges.h"
#include "VelmoraIAPPublic.h"
#include "VelmoraIAPScopeTrace.h"

namespace SDK {

class VelmoraIAP;

/// The facade's state. Its lock (non-recursive) guards the state value,
/// the device type, both device references and the bridge references; the
/// open signal tells a waiting Close that a pending Open has settled. Device
/// calls run without the lock, each with a reference of its own.
class VelmoraIAPState {
 public:
  enum Value : uint32_t { CLOSED = 0, OPENING = 1, OPENED = 2, CLOSING = 3 };

  explicit VelmoraIAPState(VelmoraIAP* owner);
  ~VelmoraIAPState();
  VelmoraIAPState(const VelmoraIAPState&) = delete;
  VelmoraIAPState& operator=(const VelmoraIAPState&) = delete;

  /// Second phase of construction: makes the lock and the open signal. 0;
  /// 13 when already made; 12 when either cannot be made.
  VelmoraError Create();
  /// First phase of destruction (once per Create): closes an opening or
  /// open facade, destroys the open signal and the lock. Always 0.
  VelmoraError Delete();
  /// A new reference to the opened device, else the opening one: 0; 13
  /// when there is neither (or the lock was never made).
  VelmoraError GetDevice(IDaxVfsIAPDevice** out);
  /// SignalEAPSession on the device: its result; 13 without a device.
  VelmoraError SignalSession(uint16_t session);
  /// Steps of Open from the lock on (the device URL is formed).
  VelmoraError Open(const char* device_url, uint32_t flags, pub::VelmoraIAPConfig* pconfig,
                    pub::VelmoraIAPOpenResult* out);
  /// Close: 0; 13 when closed or closing.
  VelmoraError Close();
  /// The current state (under the lock).
  uint32_t State();

  // The operations' own steps that need the lock.
  /// The device and the eap bridge for a session answer (under the lock):
  /// 0; 13 not opening or open; 23 without an eap bridge.
  VelmoraError TakeSessionTargets(IDaxVfsIAPDevice** device, DaxSharedRef<IDaxIAPEAPAnnounce>* eap);
  /// Registers paccess as the media-library bridge (null: keeps the one
  /// registered) and hands out a copy of the stored reference (empty when
  /// none could be made).
  void RegisterMediaLibrary(pub::IVelmoraIAPMediaLibraryAccess* paccess, DaxSharedRef<IDaxIAPMediaLibraryAccess>* out);
  /// Drops the media-library bridge: true when one was registered.
  bool DropMediaLibrary();

  /// Destructor steps of the references (bridges in reverse key order,
  /// then the devices) and of the primitives.
  void DropAll();
  /// Cuts the eap bridges' link to this facade.
  void CutLink();
  /// Destroys the open signal and the lock where they exist.
  void DestroyPrimitives();

 private:
  /// Makes the bridges of pconfig (step 10): 0 or 12 with the failing text.
  VelmoraError MakeBridges(const pub::VelmoraIAPConfig& config, const char** failure);
  /// Copies the fifteen bridge references into params.
  void CopyBridges(DaxIAPOpenParameters& params);
  /// Drops every bridge reference but mla's.
  void DropBridges();
  void Lock() { pthread_mutex_lock(&m_lock); }
  void Unlock() { pthread_mutex_unlock(&m_lock); }

 public:
  volatile int32_t delete_count;
  VelmoraIAP* owner;
  pthread_mutex_t m_lock;
  int32_t lock_created;         ///< -1 not created, 0 created
  pthread_cond_t m_open_signal;
  int32_t open_signal_created;  ///< -1 not created, 0 created
  uint32_t state;
  uint32_t device_type;
  IDaxVfsIAPDevice* opened;   ///< one reference, or null
  IDaxVfsIAPDevice* opening;  ///< one reference, or null
  bool close_waiting;         ///< a Close waits for the pending open to settle
  DaxSharedRef<VelmoraIAPEAPAnnounce> eap;
  DaxSharedRef<VelmoraIAPLocationInfo> loc;
  DaxSharedRef<VelmoraIAPPowerUpdates> pow;
  DaxSharedRef<VelmoraIAPCommunications> com;
  DaxSharedRef<VelmoraIAPVehicle> veh;
  DaxSharedRef<VelmoraIAPBluetoothUpdates> bth;
  DaxSharedRef<VelmoraIAPMediaLibraryAccess> mla;
  DaxSharedRef<VelmoraIAPDestinationInfo> dst;
  DaxSharedRef<VelmoraIAPWiFiInfoSharing> wif;
  DaxSharedRef<VelmoraIAPAssistiveTouch> ast;
  DaxSharedRef<VelmoraIAPOOBBTPairing> obp;
  DaxSharedRef<VelmoraIAPVoiceOver> voi;
  DaxSharedRef<VelmoraIAPRouteGuidance> nrg;
  DaxSharedRef<VelmoraIAPAppDiscovery> app;
  DaxSharedRef<VelmoraIAPBluetoothPairing> btp;
  VelmoraIAPFacadeLink* link;  ///< one reference; handed to each eap bridge
};

/// The SDK facade (class "VelmoraIAP", made by DaxCreateIAP): one device
/// view ("iapdevice" or "ddpiapdevice"), opened by an "iap"/"iaptrack" URL,
/// and one bridge per feature between the device and the application's
/// callback instances. Any thread may call it; see VelmoraIAPSDK.h.
class VelmoraIAP final : public DaxUnknown, public pub::IVelmoraIAP {
 public:
  VelmoraIAP();
  DAX_UNKNOWN_FORWARD(DaxUnknown)

  /// Second phase of construction (the state's Create).
  VelmoraError Create() { return m_state.Create(); }

  VelmoraError Open(const char* szurl, uint32_t flags, pub::VelmoraIAPConfig* pconfig,
                    pub::VelmoraIAPOpenResult* out) override;
  VelmoraError Close() override;

#define VELMORA_IAP_OVERRIDE_OPERATION(slot, name, params, args, kind) VelmoraError name params override;
  VELMORA_IAP_OPERATIONS(VELMORA_IAP_OVERRIDE_OPERATION)
#undef VELMORA_IAP_OVERRIDE_OPERATION

  /// The state (the bridges and the operations use it).
  VelmoraIAPState& State() { return m_state; }

 private:
  ~VelmoraIAP() override;
  /// The device URL of szurl (step 4 of Open): 0 or 11 with the message.
  VelmoraError DeviceURL(const char* szurl, DaxString* device_url, ScopeTrace& scope);

  VelmoraIAPState m_state;
};

}  // namespace SDK

#endif  // VELMORA_IAP_H
