#ifndef DAX_IAP_OPEN_PARAMETERS_H
#define DAX_IAP_OPEN_PARAMETERS_H

#include "DaxIAPAppDiscovery.h"
#include "DaxIAPAssistiveTouch.h"
#include "DaxIAPBluetoothPairing.h"
#include "DaxIAPBluetoothUpdates.h"
#include "DaxIAPCommunications.h"
#include "DaxIAPDestinationInfo.h"
#include "DaxIAPEAPAnnounce.h"
#include "DaxIAPLocationInfo.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxIAPOOBBTPairing.h"
#include "DaxIAPPowerUpdates.h"
#include "DaxIAPRouteGuidance.h"
#include "DaxIAPSharedRef.h"
#include "DaxIAPVehicleStatus.h"
#include "DaxIAPVoiceOver.h"
#include "DaxIAPWiFiInfoSharing.h"
#include "DaxString.h"
#include "IDaxPool.h"

/// The identification-result client: told by the protocol engines when the
/// Apple device rejects the accessory's identification (strict opens).
/// Its operations come with the identification of the protocol stacks.
class IDaxIAPIdentificationResult;

/// What a client passes to OpenIAP and CloseIAP. Owns one reference to the
/// identification pool and one strong reference per callback; destroying
/// the record (or Clear) drops them.
struct DaxIAPOpenParameters {
  DaxIAPOpenParameters();
  ~DaxIAPOpenParameters();
  DaxIAPOpenParameters(const DaxIAPOpenParameters&) = delete;
  DaxIAPOpenParameters& operator=(const DaxIAPOpenParameters&) = delete;

  /// Replaces the identification pool (a reference is taken; null empties).
  void SetPool(IDaxPool* pool);
  /// Drops the pool and every callback reference.
  void Clear();
  /// Makes this record a copy of source: the pool and then the sixteen
  /// callbacks in index order each take the new reference before the old one
  /// goes (so a callback or pool both records hold never drops to zero, and
  /// copying a record onto itself changes nothing); then the probe count,
  /// the transport options and the six option bytes. 0, or 12 when the
  /// transport option text cannot be copied (everything else is copied).
  VelmoraError CopyFrom(const DaxIAPOpenParameters& source);
  /// 1 unless the identification pool's IAP2 configuration flags have bit 0
  /// or 1 set; without that key the inverse of media_engine_off.
  uint8_t IsMediaEngineEnabledIAP2() const;
  /// The same for iAP1 devices, from IAP_IAP1_CONFIG_FLAGS.
  uint8_t IsMediaEngineEnabledIAP1() const;

  IDaxPool* identification_pool;                                    ///< may be null
  DaxSharedRef<IDaxIAPIdentificationResult> identification_result; ///< callback 0
  DaxSharedRef<IDaxIAPEAPAnnounce> eap_announce;                    ///< callback 1
  DaxSharedRef<IDaxIAPLocationInfo> location_info;                  ///< callback 2
  DaxSharedRef<IDaxIAPPowerUpdates> power_updates;                  ///< callback 3
  DaxSharedRef<IDaxIAPCommunications> communications;               ///< callback 4
  DaxSharedRef<IDaxIAPVehicleStatus> vehicle_status;                ///< callback 5
  DaxSharedRef<IDaxIAPBluetoothUpdates> bluetooth_updates;          ///< callback 6
  DaxSharedRef<IDaxIAPMediaLibraryAccess> media_library_access;     ///< callback 7
  DaxSharedRef<IDaxIAPDestinationInfo> destination_info;            ///< callback 8
  DaxSharedRef<IDaxIAPWiFiInfoSharing> wifi_info_sharing;           ///< callback 9
  DaxSharedRef<IDaxIAPAssistiveTouch> assistive_touch;              ///< callback 10
  DaxSharedRef<IDaxIAPOOBBTPairing> oob_bt_pairing;                 ///< callback 11
  DaxSharedRef<IDaxIAPVoiceOver> voice_over;                        ///< callback 12
  DaxSharedRef<IDaxIAPRouteGuidance> route_guidance;                ///< callback 13
  DaxSharedRef<IDaxIAPAppDiscovery> app_discovery;                  ///< callback 14
  DaxSharedRef<IDaxIAPBluetoothPairing> bluetooth_pairing;          ///< callback 15
  uint32_t max_probe_attempts;  ///< version probes before giving up; 0 = no limit
  DaxString transport_options;  ///< option string for the transport library
  uint8_t connector;            ///< this open owns the connection
  uint8_t strict;               ///< check the client's identification instead of completing it
  uint8_t full_authentication;  ///< full authentication on iAP1
  uint8_t carplay;              ///< "enable_carplay" in the transport options
  uint8_t media_engine_off;     ///< the media engine is not used
  uint8_t reopen;               ///< re-identify the existing connection
};

#endif  // DAX_IAP_OPEN_PARAMETERS_H
