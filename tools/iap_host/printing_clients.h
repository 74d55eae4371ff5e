#ifndef IAP_HOST_PRINTING_CLIENTS_H
#define IAP_HOST_PRINTING_CLIENTS_H

// Feature clients of every interface a device reports through: each call
// prints one line "callback <Method>(<arguments>)" and answers 0.

#include <stdio.h>

#include <string>

#include "DaxIAPOpenParameters.h"

class PrintingClients final : public IDaxIAPAppDiscovery,
                              public IDaxIAPAssistiveTouch,
                              public IDaxIAPBluetoothPairing,
                              public IDaxIAPBluetoothUpdates,
                              public IDaxIAPCommunications,
                              public IDaxIAPDestinationInfo,
                              public IDaxIAPEAPAnnounce,
                              public IDaxIAPLocationInfo,
                              public IDaxIAPMediaLibraryAccess,
                              public IDaxIAPOOBBTPairing,
                              public IDaxIAPPowerUpdates,
                              public IDaxIAPRouteGuidance,
                              public IDaxIAPVehicleStatus,
                              public IDaxIAPVoiceOver,
                              public IDaxIAPWiFiInfoSharing {
 public:
  /// The clients are members of their owner: plain references, never
  /// counted, handed to every callback of params (the media library's is
  /// registered by its own operation).
  void Attach(DaxIAPOpenParameters* params) {
    params->eap_announce = DaxSharedRef<IDaxIAPEAPAnnounce>::Plain(this);
    params->location_info = DaxSharedRef<IDaxIAPLocationInfo>::Plain(this);
    params->power_updates = DaxSharedRef<IDaxIAPPowerUpdates>::Plain(this);
    params->communications = DaxSharedRef<IDaxIAPCommunications>::Plain(this);
    params->vehicle_status = DaxSharedRef<IDaxIAPVehicleStatus>::Plain(this);
    params->bluetooth_updates = DaxSharedRef<IDaxIAPBluetoothUpdates>::Plain(this);
    params->destination_info = DaxSharedRef<IDaxIAPDestinationInfo>::Plain(this);
    params->wifi_info_sharing = DaxSharedRef<IDaxIAPWiFiInfoSharing>::Plain(this);
    params->assistive_touch = DaxSharedRef<IDaxIAPAssistiveTouch>::Plain(this);
    params->oob_bt_pairing = DaxSharedRef<IDaxIAPOOBBTPairing>::Plain(this);
    params->voice_over = DaxSharedRef<IDaxIAPVoiceOver>::Plain(this);
    params->route_guidance = DaxSharedRef<IDaxIAPRouteGuidance>::Plain(this);
    params->app_discovery = DaxSharedRef<IDaxIAPAppDiscovery>::Plain(this);
    params->bluetooth_pairing = DaxSharedRef<IDaxIAPBluetoothPairing>::Plain(this);
  }

  VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>&) override {
    return Say("OnAppDiscoveryUpdate()");
  }
  VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>&) override {
    return Say("OnAppDiscoveryAppIcon()");
  }
  VelmoraError OnAssistiveTouchInformation(uint8_t enabled) override {
    return Say("OnAssistiveTouchInformation(%u)", enabled);
  }
  VelmoraError StartBluetoothPairing(uint16_t component, const DaxSharedRef<VelmoraIAPBluetoothPairingData>&) override {
    return Say("StartBluetoothPairing(%u)", component);
  }
  VelmoraError StopBluetoothPairing(uint16_t component, uint8_t a, uint8_t b, uint8_t c) override {
    return Say("StopBluetoothPairing(%u,%u,%u,%u)", component, a, b, c);
  }
  VelmoraError OnBluetoothUpdate(const DaxSharedRef<VelmoraIAPBluetoothComponentStatus>& status) override {
    const VelmoraIAPBluetoothComponentStatus* s = status.get();
    if (!s) return Say("OnBluetoothUpdate(null)");
    // The record: component, enabled (a profile list came), profile mask.
    return Say("OnBluetoothUpdate(%u,%u,0x%llX)", s->ComponentIdentifier, s->ProfilesPresent,
               static_cast<unsigned long long>(s->ProfileMask));
  }
  VelmoraError OnInitialBluetoothComponentInformationRequest() override {
    return Say("OnInitialBluetoothComponentInformationRequest()");
  }
  VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>&) override {
    return Say("OnCallStateUpdate()");
  }
  VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>&) override {
    return Say("OnCommunicationsUpdate()");
  }
  VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>&) override { return Say("OnListUpdate()"); }
  VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>&) override {
    return Say("OnDestinationInformation()");
  }
  VelmoraError OnEAPSessionActivity(const VelmoraIAPEAPSessionActivity* r, uint32_t pending) override {
    return r ? Say("OnEAPSessionActivity(%u,%u,%u,%u,%u)", r->Activity, r->SessionIdentifier, r->ProtocolIndex,
                   r->TransactionIdentifier, pending)
             : Say("OnEAPSessionActivity(null,%u)", pending);
  }
  VelmoraError OnLocationInfoActivity(int32_t activity, uint32_t mask) override {
    return Say("OnLocationInfoActivity(%d,0x%x)", activity, mask);
  }
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t mask) override {
    return Say("OnGPRMCDataStatusValuesNotification(0x%x)", mask);
  }
  VelmoraError OnOnMediaLibraryInformation(const DaxSharedRef<VelmoraIAPMediaLibraryInformation>*) override {
    return Say("OnOnMediaLibraryInformation()");
  }
  VelmoraError OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>*) override {
    return Say("OnOnMediaLibraryUpdate()");
  }
  VelmoraError OnGetMediaItem(uint64_t id, IDaxIAPMediaItemList*) override {
    return Say("OnGetMediaItem(%llu)", static_cast<unsigned long long>(id));
  }
  VelmoraError OnGetCollectionListing(VelmoraIAPCollectionListingRequest, IDaxIAPMediaItemList*, uint64_t*) override {
    return Say("OnGetCollectionListing()");
  }
  VelmoraError OnOnArtwork(uint64_t id, IDaxBlob*, const VelmoraIAPOptionalU32*) override {
    return Say("OnOnArtwork(%llu)", static_cast<unsigned long long>(id));
  }
  VelmoraError OnOnStatus(uint32_t mask) override { return Say("OnOnStatus(0x%x)", mask); }
  VelmoraError OnStopWatching(uint32_t id) override { return Say("OnStopWatching(%u)", id); }
  VelmoraError OnOOBBTPairingActivity(int32_t activity) override { return Say("OnOOBBTPairingActivity(%d)", activity); }
  VelmoraError OnOOBBTPairingLinkKeyInformation(const DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation>&) override {
    return Say("OnOOBBTPairingLinkKeyInformation()");
  }
  VelmoraError OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>&) override { return Say("OnPowerUpdate()"); }
  VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>&) override {
    return Say("OnRouteGuidanceUpdate()");
  }
  VelmoraError OnRouteGuidanceManeuverUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>&) override {
    return Say("OnRouteGuidanceManeuverUpdate()");
  }
  VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>&) override {
    return Say("OnLaneGuidanceInfoUpdate()");
  }
  /// The activity and, on a start, the names of the values asked for.
  VelmoraError OnVehicleActivity(int32_t activity, const DaxSharedRef<VelmoraIAPVehicleStatus>& status) override {
    const VelmoraIAPVehicleStatus* s = status.get();
    if (!s) return Say("OnVehicleActivity(%d)", activity);
    const struct {
      const char* name;
      uint8_t present;
    } kWanted[] = {{"range", s->rangePresent},
                   {"temperature", s->temperaturePresent},
                   {"rangeWarning", s->rangeWarningPresent},
                   {"rangeGasoline", s->rangeGasolinePresent},
                   {"rangeDiesel", s->rangeDieselPresent},
                   {"rangeElectric", s->rangeElectricPresent},
                   {"rangeCNG", s->rangeCngPresent},
                   {"rangeWarningGasoline", s->rangeWarningGasolinePresent},
                   {"rangeWarningDiesel", s->rangeWarningDieselPresent},
                   {"rangeWarningElectric", s->rangeWarningElectricPresent},
                   {"rangeWarningCNG", s->rangeWarningCngPresent}};
    std::string names;
    for (const auto& w : kWanted)
      if (w.present) names += std::string(names.empty() ? "" : " ") + w.name;
    return Say("OnVehicleActivity(%d,%s)", activity, names.c_str());
  }
  VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>&) override {
    return Say("OnVoiceOverUpdate()");
  }
  VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>&) override {
    return Say("OnVoiceOverCursorUpdate()");
  }
  VelmoraError OnWifiInformation(const DaxSharedRef<VelmoraIAPWiFiInformation>&) override {
    return Say("OnWifiInformation()");
  }
  VelmoraError OnRequestAccessoryWiFiConfig() override { return Say("OnRequestAccessoryWiFiConfig()"); }

 private:
  VelmoraError Say(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char line[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    printf("callback %s\n", line);
    fflush(stdout);
    return DAX_OK;
  }
};

#endif  // IAP_HOST_PRINTING_CLIENTS_H
