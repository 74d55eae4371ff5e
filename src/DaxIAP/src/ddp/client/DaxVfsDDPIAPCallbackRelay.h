#ifndef DAX_VFS_DDP_IAP_CALLBACK_RELAY_H
#define DAX_VFS_DDP_IAP_CALLBACK_RELAY_H

// The remote device proxy's callback relay: one object with the sixteen
// remote callback interfaces, registered with the serving process in place
// of the client's own callbacks. Each callback request it gets is turned
// into the local record (owned, under a shared reference) and handed to the
// client of the open parameters; the client's result is the answer.
//
// The stored open parameters and the media-library override are replaced
// under the relay's lock, and every call takes a strong reference to its
// client under that lock and calls it outside, so a replacement never pulls
// a client away from under a running callback.

#include "DDPTransport.h"
#include "DaxDDPProtocol.h"
#include "DaxIAPOpenParameters.h"
#include "DaxSharedPtr.h"
#include "DaxVfsDDPIAPCallbacks.h"
#include "DaxVfsDDPIAPDeviceImplClientStub.h"

class DaxVfsDDPIAPCallbackRelay : public dax::ddp::IIAPIdentificationResult,
                                  public dax::ddp::IIAPEAPAnnounce,
                                  public dax::ddp::IIAPLocationInfo,
                                  public dax::ddp::IIAPPowerUpdates,
                                  public dax::ddp::IIAPCommunications,
                                  public dax::ddp::IIAPVehicleStatus,
                                  public dax::ddp::IIAPBluetoothUpdates,
                                  public dax::ddp::IIAPMediaLibraryAccess,
                                  public dax::ddp::IIAPDestinationInfo,
                                  public dax::ddp::IIAPWiFiInfoSharing,
                                  public dax::ddp::IIAPAssistiveTouch,
                                  public dax::ddp::IIAPOOBBTPairing,
                                  public dax::ddp::IIAPVoiceOver,
                                  public dax::ddp::IIAPRouteGuidance,
                                  public dax::ddp::IIAPAppDiscovery,
                                  public dax::ddp::IIAPBluetoothPairing {
 public:
  typedef dax::ddp::CallbackValues Values;
  typedef dax::ddp::CallbackAnswer Answer;

  DaxVfsDDPIAPCallbackRelay();
  /// The override, then the stored parameters (last client first, then the pool).
  ~DaxVfsDDPIAPCallbackRelay() override;
  DaxVfsDDPIAPCallbackRelay(const DaxVfsDDPIAPCallbackRelay&) = delete;
  DaxVfsDDPIAPCallbackRelay& operator=(const DaxVfsDDPIAPCallbackRelay&) = delete;

  /// Creates the lock: 0 or 12.
  VelmoraError Create();
  /// Replaces the stored open parameters by a copy of parameters.
  VelmoraError StoreParameters(const DaxIAPOpenParameters& parameters);
  /// Copies the stored open parameters into *out (its references are
  /// released by the caller, outside the relay's lock).
  VelmoraError CopyParameters(DaxIAPOpenParameters* out);
  /// Sets (or, with an empty reference, empties) the media-library override.
  void SetMediaLibraryOverride(const DaxSharedRef<IDaxIAPMediaLibraryAccess>& client);
  /// The relay's views for the clients parameters gives (empty for the
  /// others), each sharing self's count.
  static dax::ddp::IAPCallbacks Views(const dax::shared_ptr<DaxVfsDDPIAPCallbackRelay>& self,
                                      const DaxIAPOpenParameters& parameters);

  /// Test seam: the next record's allocation (step 1) or its control
  /// block's (step 2) fails as if memory ran out.
  static void FailAllocation(int32_t step);

  VelmoraError OnIAP1Rejected(const Values& v, Answer* answer) override;
  VelmoraError OnIAP2Rejected(const Values& v, Answer* answer) override;
  VelmoraError OnEAPSessionActivity(const Values& v, Answer* answer) override;
  VelmoraError OnLocationInfoActivity(const Values& v, Answer* answer) override;
  VelmoraError OnGPRMCDataStatusValuesNotification(const Values& v, Answer* answer) override;
  VelmoraError OnPowerUpdate(const Values& v, Answer* answer) override;
  VelmoraError OnCallStateUpdate(const Values& v, Answer* answer) override;
  VelmoraError OnCommunicationsUpdate(const Values& v, Answer* answer) override;
  VelmoraError OnListUpdate(const Values& v, Answer* answer) override;
  VelmoraError OnVehicleActivity(const Values& v, Answer* answer) override;
  VelmoraError OnBluetoothUpdate(const Values& v, Answer* answer) override;
  VelmoraError OnInitialBluetoothComponentInformationRequest(const Values& v, Answer* answer) override;
  VelmoraError OnOnMediaLibraryInformation(const Values& v, Answer* answer) override;
  VelmoraError OnOnMediaLibraryUpdate(const Values& v, Answer* answer) override;
  VelmoraError OnGetMediaItem(const Values& v, Answer* answer) override;
  VelmoraError OnGetCollectionListing(const Values& v, Answer* answer) override;
  VelmoraError OnOnArtwork(const Values& v, Answer* answer) override;
  VelmoraError OnOnStatus(const Values& v, Answer* answer) override;
  VelmoraError OnStopWatching(const Values& v, Answer* answer) override;
  VelmoraError OnDestinationInformation(const Values& v, Answer* answer) override;
  VelmoraError OnWifiInformation(const Values& v, Answer* answer) override;
  VelmoraError OnRequestAccessoryWiFiConfig(const Values& v, Answer* answer) override;
  VelmoraError OnAssistiveTouchInformation(const Values& v, Answer* answer) override;
  VelmoraError OnOOBBTPairingActivity(const Values& v, Answer* answer) override;
  VelmoraError OnOOBBTPairingLinkKeyInformation(const Values& v, Answer* answer) override;
  VelmoraError OnVoiceOverUpdate(const Values& v, Answer* answer) override;
  VelmoraError OnVoiceOverCursorUpdate(const Values& v, Answer* answer) override;
  VelmoraError OnRouteGuidanceUpdate(const Values& v, Answer* answer) override;
  VelmoraError OnRouteGuidanceManeuverUpdate(const Values& v, Answer* answer) override;
  VelmoraError OnLaneGuidanceInfoUpdate(const Values& v, Answer* answer) override;
  VelmoraError OnAppDiscoveryUpdate(const Values& v, Answer* answer) override;
  VelmoraError OnAppDiscoveryAppIcon(const Values& v, Answer* answer) override;
  VelmoraError OnStartBluetoothPairing(const Values& v, Answer* answer) override;
  VelmoraError OnStopBluetoothPairing(const Values& v, Answer* answer) override;

 private:
  template <class C>
  DaxSharedRef<C> Client(DaxSharedRef<C> DaxIAPOpenParameters::*member);
  DaxSharedRef<IDaxIAPMediaLibraryAccess> MediaLibraryClient();

  dax::DDPMutex m_lock;
  DaxIAPOpenParameters m_parameters;
  DaxSharedRef<IDaxIAPMediaLibraryAccess> m_media_override;
};

#endif  // DAX_VFS_DDP_IAP_CALLBACK_RELAY_H
