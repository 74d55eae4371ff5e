#ifndef VELMORA_IAP_BRIDGES_H
#define VELMORA_IAP_BRIDGES_H

#include <pthread.h>

#include "DaxIAPOpenParameters.h"
#include "DaxUnknown.h"
#include "IDaxVfsIAPDevice.h"
#include "VelmoraIAPPublic.h"

namespace SDK {

class VelmoraIAPState;

/// What the EA announcement bridge reaches of its facade: the facade's
/// device, for as long as the facade lives. A bridge may outlive its
/// facade while the device still holds it, so it asks through this link,
/// which the facade cuts before it goes. Reference counted; any thread.
class VelmoraIAPFacadeLink {
 public:
  /// A link to state with one reference; null when it cannot be made.
  static VelmoraIAPFacadeLink* Make(VelmoraIAPState* state);
  void AddRef();
  void Release();
  /// The facade's device (a new reference): 0; 13 when the facade has no
  /// device or is gone.
  VelmoraError GetDevice(IDaxVfsIAPDevice** out);
  /// SignalEAPSession on the facade's device: its result; 13 without one.
  VelmoraError SignalSession(uint16_t session);
  /// Cuts the link; waits for a GetDevice running through it.
  void Cut();

 private:
  explicit VelmoraIAPFacadeLink(VelmoraIAPState* state);
  ~VelmoraIAPFacadeLink();

  volatile int32_t m_references;
  pthread_mutex_t m_mutex;
  bool m_mutex_created;
  VelmoraIAPState* m_state;  ///< guarded by m_mutex; null once cut
};

/// SignalEAPSession on the device that source's GetDevice hands out (its
/// result; GetDevice's failure without a device).
template <class Source>
VelmoraError SignalSessionOf(Source& source, uint16_t session) {
  IDaxVfsIAPDevice* device = nullptr;
  VelmoraError err = source.GetDevice(&device);
  if (err) return err;
  err = device->SignalEAPSession(session);
  device->Release();
  return err;
}

/// What every bridge holds: the facade's address (for the log lines) and
/// the application's instance (not counted). Bridges are held only through
/// shared references; the last one destroys the bridge.
template <class User>
class InterfaceBridgeBase {
 public:
  InterfaceBridgeBase(const void* owner, User* user, const char* key, const char* class_name);
  ~InterfaceBridgeBase();
  User* UserInstance() const { return m_user; }

 protected:
  const void* m_owner;
  User* m_user;
};

/// Number of bridges alive in the process (for the lifecycle checks).
int32_t BridgeInstances();

#define VELMORA_IAP_BRIDGE_CLASS(Class, Device, User)                                     \
  class Class final : public Device, public InterfaceBridgeBase<pub::User> {               \
   public:                                                                                \
    Class(const void* owner, pub::User* user);                                            \
    ~Class() override;

/// Bridge idr: the identification-result instance of a strict open. It
/// holds the facade's copy of the identification configuration (the pool
/// at the head of the open parameters), which a user's 0 replaces.
VELMORA_IAP_BRIDGE_CLASS(VelmoraIAPIdentificationResult, IDaxIAPIdentificationResult, IVelmoraIAPIdentificationResult)
  /// Takes a reference to pool (may be null).
  void SetPool(IDaxPool* pool);
  VelmoraError OnIAP1Rejected(const VelmoraIAPIAP1Rejection* rejection) override;
  VelmoraError OnIAP2Rejected(const VelmoraIAPIdentificationRejection* rejection) override;

 private:
  template <class Rejection, class Call>
  VelmoraError Relay(const char* name, const Rejection* rejection, Call call);
  IDaxPool* m_pool;
};

/// Bridge eap: External Accessory sessions; signals the device's session
/// after a packet or a session end, through the facade's link.
VELMORA_IAP_BRIDGE_CLASS(VelmoraIAPEAPAnnounce, IDaxIAPEAPAnnounce, IVelmoraIAPEAPAnnounce)
  /// Takes a reference to the facade's link.
  void SetLink(VelmoraIAPFacadeLink* link);
  VelmoraError OnEAPSessionActivity(const VelmoraIAPEAPSessionActivity* record, uint32_t value) override;

 private:
  VelmoraIAPFacadeLink* m_link;
};

VELMORA_IAP_BRIDGE_CLASS(VelmoraIAPLocationInfo, IDaxIAPLocationInfo, IVelmoraIAPLocationInfo)
  VelmoraError OnLocationInfoActivity(int32_t activity, uint32_t sentence_mask) override;
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t status_mask) override;
};

VELMORA_IAP_BRIDGE_CLASS(VelmoraIAPPowerUpdates, IDaxIAPPowerUpdates, IVelmoraIAPPowerUpdates)
  VelmoraError OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>& update) override;
};

VELMORA_IAP_BRIDGE_CLASS(VelmoraIAPCommunications, IDaxIAPCommunications, IVelmoraIAPCommunications)
  VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>& update) override;
  VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>& update) override;
  VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>& update) override;
};

VELMORA_IAP_BRIDGE_CLASS(VelmoraIAPVehicle, IDaxIAPVehicleStatus, IVelmoraIAPVehicle)
  VelmoraError OnVehicleActivity(int32_t activity, const DaxSharedRef<VelmoraIAPVehicleStatus>& status) override;
};

VELMORA_IAP_BRIDGE_CLASS(VelmoraIAPBluetoothUpdates, IDaxIAPBluetoothUpdates, IVelmoraIAPBluetoothUpdates)
  VelmoraError OnBluetoothUpdate(const DaxSharedRef<VelmoraIAPBluetoothComponentStatus>& status) override;
  VelmoraError OnInitialBluetoothComponentInformationRequest() override;
};

/// Bridge mla: the media-library client. Records reach the application in
/// managed objects it may keep.
VELMORA_IAP_BRIDGE_CLASS(VelmoraIAPMediaLibraryAccess, IDaxIAPMediaLibraryAccess, IVelmoraIAPMediaLibraryAccess)
  VelmoraError OnOnMediaLibraryInformation(const DaxSharedRef<VelmoraIAPMediaLibraryInformation>* info) override;
  VelmoraError OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>* update) override;
  VelmoraError OnGetMediaItem(uint64_t persistent_id, IDaxIAPMediaItemList* list) override;
  VelmoraError OnGetCollectionListing(VelmoraIAPCollectionListingRequest request, IDaxIAPMediaItemList* list,
                                      uint64_t* total) override;
  VelmoraError OnOnArtwork(uint64_t persistent_id, IDaxBlob* artwork, const VelmoraIAPOptionalU32* duration_ms) override;
  VelmoraError OnOnStatus(uint32_t mask) override;
  VelmoraError OnStopWatching(uint32_t query_id) override;
};

VELMORA_IAP_BRIDGE_CLASS(VelmoraIAPDestinationInfo, IDaxIAPDestinationInfo, IVelmoraIAPDestinationInfo)
  VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>& info) override;
};

VELMORA_IAP_BRIDGE_CLASS(VelmoraIAPWiFiInfoSharing, IDaxIAPWiFiInfoSharing, IVelmoraIAPWiFiInfoSharing)
  VelmoraError OnWifiInformation(const DaxSharedRef<VelmoraIAPWiFiInformation>& info) override;
  VelmoraError OnRequestAccessoryWiFiConfig() override;
};

VELMORA_IAP_BRIDGE_CLASS(VelmoraIAPAssistiveTouch, IDaxIAPAssistiveTouch, IVelmoraIAPAssistiveTouch)
  VelmoraError OnAssistiveTouchInformation(uint8_t enabled) override;
};

VELMORA_IAP_BRIDGE_CLASS(VelmoraIAPOOBBTPairing, IDaxIAPOOBBTPairing, IVelmoraIAPOOBBTPairing)
  VelmoraError OnOOBBTPairingActivity(int32_t activity) override;
  VelmoraError OnOOBBTPairingLinkKeyInformation(
      const DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation>& info) override;
};

VELMORA_IAP_BRIDGE_CLASS(VelmoraIAPVoiceOver, IDaxIAPVoiceOver, IVelmoraIAPVoiceOver)
  VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>& update) override;
  VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>& update) override;
};

VELMORA_IAP_BRIDGE_CLASS(VelmoraIAPRouteGuidance, IDaxIAPRouteGuidance, IVelmoraIAPRouteGuidance)
  VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>& update) override;
  VelmoraError OnRouteGuidanceManeuverUpdate(
      const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>& maneuver) override;
  VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>& lanes) override;
};

VELMORA_IAP_BRIDGE_CLASS(VelmoraIAPAppDiscovery, IDaxIAPAppDiscovery, IVelmoraIAPAppDiscovery)
  VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>& update) override;
  VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>& icon) override;
};

VELMORA_IAP_BRIDGE_CLASS(VelmoraIAPBluetoothPairing, IDaxIAPBluetoothPairing, IVelmoraIAPBluetoothPairing)
  VelmoraError StartBluetoothPairing(uint16_t component, const DaxSharedRef<VelmoraIAPBluetoothPairingData>& data) override;
  VelmoraError StopBluetoothPairing(uint16_t component, uint8_t flag1, uint8_t flag2, uint8_t flag3) override;
};

#undef VELMORA_IAP_BRIDGE_CLASS

/// A media-library record handed to the application: holds a strong
/// reference to the record for as long as the object lives.
template <class Interface, class Record, class PublicRecord>
class VelmoraIAPManagedRecord final : public DaxUnknown, public Interface {
 public:
  explicit VelmoraIAPManagedRecord(const DaxSharedRef<Record>& record) : m_record(record) {}
  DAX_UNKNOWN_FORWARD(DaxUnknown)
  const PublicRecord* Get() override { return ToPublic(m_record.get()); }

 private:
  ~VelmoraIAPManagedRecord() override {}
  DaxSharedRef<Record> m_record;
};
typedef VelmoraIAPManagedRecord<pub::IVelmoraIAPManagedLibraryInformation, VelmoraIAPMediaLibraryInformation,
                                pub::VelmoraIAPMediaLibraryInformation>
    VelmoraIAPManagedLibraryInformation;
typedef VelmoraIAPManagedRecord<pub::IVelmoraIAPManagedLibraryUpdate, MediaLibraryUpdateInfo,
                                pub::MediaLibraryUpdateInfo>
    VelmoraIAPManagedLibraryUpdate;

template <class Interface, class Record, class PublicRecord>
VelmoraError VelmoraIAPManagedRecord<Interface, Record, PublicRecord>::QueryInterface(void** out, const char* iid) {
  return DaxUnknown::QueryInterface(out, iid);
}

}  // namespace SDK

#endif  // VELMORA_IAP_BRIDGES_H
