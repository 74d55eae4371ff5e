#ifndef IAP_HOST_PRINTING_CLIENTS_H
#define IAP_HOST_PRINTING_CLIENTS_H

// Feature clients of every interface a device reports through: each call
// prints one line "callback <Method>(<arguments>)" and answers 0; a record
// is printed as its present fields (record_fields.h).

#include <stdio.h>

#include <string>

#include "DaxIAPOpenParameters.h"
#include "record_fields.h"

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
  PrintingClients() : m_self(DaxSharedRef<PrintingClients>::AdoptCounted(this, new MemberControl)) {}
  PrintingClients(const PrintingClients&) = delete;
  PrintingClients& operator=(const PrintingClients&) = delete;

  /// The clients are members of their owner, handed to every callback of
  /// params (the media library's is registered by its own operation) as
  /// counted references whose count never deletes them: the device sees
  /// them live until they go (it runs the call operations and replays the
  /// features to FireCallbacks only for clients whose life it can see).
  /// The owner closes its devices before its clients go.
  void Attach(DaxIAPOpenParameters* params) {
    params->eap_announce = DaxSharedRef<IDaxIAPEAPAnnounce>(m_self);
    params->location_info = DaxSharedRef<IDaxIAPLocationInfo>(m_self);
    params->power_updates = DaxSharedRef<IDaxIAPPowerUpdates>(m_self);
    params->communications = DaxSharedRef<IDaxIAPCommunications>(m_self);
    params->vehicle_status = DaxSharedRef<IDaxIAPVehicleStatus>(m_self);
    params->bluetooth_updates = DaxSharedRef<IDaxIAPBluetoothUpdates>(m_self);
    params->destination_info = DaxSharedRef<IDaxIAPDestinationInfo>(m_self);
    params->wifi_info_sharing = DaxSharedRef<IDaxIAPWiFiInfoSharing>(m_self);
    params->assistive_touch = DaxSharedRef<IDaxIAPAssistiveTouch>(m_self);
    params->oob_bt_pairing = DaxSharedRef<IDaxIAPOOBBTPairing>(m_self);
    params->voice_over = DaxSharedRef<IDaxIAPVoiceOver>(m_self);
    params->route_guidance = DaxSharedRef<IDaxIAPRouteGuidance>(m_self);
    params->app_discovery = DaxSharedRef<IDaxIAPAppDiscovery>(m_self);
    params->bluetooth_pairing = DaxSharedRef<IDaxIAPBluetoothPairing>(m_self);
  }
  /// The clients' own reference goes: the device's weak references see them gone.
  ~PrintingClients() { m_self.reset(); }

  VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>& update) override {
    const VelmoraIAPAppDiscoveryUpdate* u = update.get();
    RecordFields f;
    if (u) {
      auto app = [](RecordFields& a, const VelmoraIAPAppDiscoveryAppView& v) {
        a.Number("Parameter0", v.Parameter0Present, v.Parameter0)
            .Text("Parameter1", v.Parameter1Present, v.Parameter1)
            .Text("Parameter2", v.Parameter2Present, v.Parameter2)
            .Number("Parameter3", v.Parameter3Present, v.Parameter3)
            .Bytes("Parameter4", v.Parameter4, v.Parameter4Length);
      };
      f.Number("Parameter0", u->Parameter0Present, u->Parameter0)
          .Records("First", u->First, u->FirstCount, app)
          .Number("Parameter2", u->Parameter2Present, u->Parameter2)
          .Number("Parameter3", u->Parameter3Present, u->Parameter3)
          .Records("Second", u->Second, u->SecondCount, app)
          .Number("Parameter5", u->Parameter5Present, u->Parameter5);
    }
    return SayFields("OnAppDiscoveryUpdate", u, f);
  }
  VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>& icon) override {
    const VelmoraIAPAppDiscoveryAppIcon* i = icon.get();
    RecordFields f;
    if (i) {
      f.Text("Parameter0", i->Parameter0Present, i->Parameter0)
          .Number("Parameter1", i->Parameter1Present, i->Parameter1)
          .Bytes("Parameter3", i->Parameter3, i->Parameter3Length)
          .Bytes("Transfer", i->Transfer, i->TransferLength);
    }
    return SayFields("OnAppDiscoveryAppIcon", i, f);
  }
  VelmoraError OnAssistiveTouchInformation(uint8_t enabled) override {
    return Say("OnAssistiveTouchInformation(%u)", enabled);
  }
  /// The pairing data is a secret: its length only.
  VelmoraError StartBluetoothPairing(uint16_t component,
                                     const DaxSharedRef<VelmoraIAPBluetoothPairingData>& data) override {
    const VelmoraIAPBluetoothPairingData* d = data.get();
    RecordFields f;
    if (d) f.SecretLength("Bytes", d->Bytes, d->Length);
    return Say("StartBluetoothPairing(%u%s%s)", component, f.str().empty() ? "" : ",", f.str().c_str());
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
  VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>& update) override {
    const VelmoraIAPCallStateUpdate* u = update.get();
    RecordFields f;
    if (u) {
      f.Text("Parameter0", u->Parameter0Present, u->Parameter0)
          .Text("Parameter1", u->Parameter1Present, u->Parameter1)
          .Number("Parameter2Default", u->Parameter2DefaultPresent, u->Parameter2Default)
          .Number("Parameter2Legacy", u->Parameter2LegacyPresent, u->Parameter2Legacy)
          .Number("Parameter3Default", u->Parameter3DefaultPresent, u->Parameter3Default)
          .Number("Parameter3Legacy", u->Parameter3LegacyPresent, u->Parameter3Legacy)
          .Text("Parameter4", u->Parameter4Present, u->Parameter4)
          .Text("Parameter6", u->Parameter6Present, u->Parameter6)
          .Text("Parameter7", u->Parameter7Present, u->Parameter7)
          .Number("Parameter8", u->Parameter8Present, u->Parameter8)
          .Number("Parameter9", u->Parameter9Present, u->Parameter9)
          .Number("Parameter10", u->Parameter10Present, u->Parameter10)
          .Number("Parameter11", u->Parameter11Present, u->Parameter11)
          .Number("Parameter12", u->Parameter12Present, u->Parameter12);
    }
    return SayFields("OnCallStateUpdate", u, f);
  }
  VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>& update) override {
    const VelmoraIAPCommunicationsUpdate* u = update.get();
    RecordFields f;
    if (u) {
      f.Number("Parameter0", u->Parameter0Present, u->Parameter0)
          .Number("Parameter1", u->Parameter1Present, u->Parameter1)
          .Number("Parameter2", u->Parameter2Present, u->Parameter2)
          .Text("Parameter4", u->Parameter4Present, u->Parameter4);
      // Parameters 5 to 17: a presence byte and a value byte each.
      const uint8_t* pairs = &u->Parameter5Present;
      for (int id = 5; id <= 17; ++id, pairs += 2) {
        std::string name = "Parameter" + std::to_string(id);
        f.Number(name.c_str(), pairs[0] != 0, pairs[1]);
      }
    }
    return SayFields("OnCommunicationsUpdate", u, f);
  }
  VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>& update) override {
    const VelmoraIAPListUpdate* u = update.get();
    RecordFields f;
    if (u) {
      f.Number("Parameter0", u->Parameter0Present, u->Parameter0)
          .Records("Recents", u->Recents, u->RecentsCount,
                   [](RecordFields& e, const VelmoraIAPRecentsListItemView& v) {
                     ListEntryFields(e, v);
                     e.Number("SubParameter6", v.SubParameter6)
                         .Number("SubParameter7", v.SubParameter7Present, v.SubParameter7)
                         .Number("SubParameter8", v.SubParameter8Present, v.SubParameter8)
                         .Number("SubParameter9", v.SubParameter9);
                   })
          .Number("Parameter2", u->Parameter2Present, u->Parameter2)
          .Number("Parameter5", u->Parameter5Present, u->Parameter5)
          .Records("Favorites", u->Favorites, u->FavoritesCount,
                   [](RecordFields& e, const VelmoraIAPFavoritesListItemView& v) { ListEntryFields(e, v); })
          .Number("Parameter7", u->Parameter7Present, u->Parameter7);
    }
    return SayFields("OnListUpdate", u, f);
  }
  VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>& info) override {
    const VelmoraIAPDestinationInformation* d = info.get();
    RecordFields f;
    if (d) {
      f.Text("Parameter0", d->Parameter0)
          .Text("Parameter1", d->Parameter1Present, d->Parameter1)
          .Number("Parameter2Value0", d->Parameter2Value0)
          .Number("Parameter2Value1", d->Parameter2Value1)
          .Text("Parameter3", d->Parameter3)
          .Records("Pairs", d->Pairs, d->PairCount,
                   [](RecordFields& e, const VelmoraIAPDestinationPair& v) {
                     e.Number("Value0", v.Value0).Number("Value1", v.Value1);
                   })
          .Number("Parameter5", d->Parameter5)
          .Text("Parameter6", d->Parameter6)
          .Text("Parameter7", d->Parameter7Present, d->Parameter7);
    }
    return SayFields("OnDestinationInformation", d, f);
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
  /// Link keys are secrets: their lengths only.
  VelmoraError OnOOBBTPairingLinkKeyInformation(
      const DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation>& info) override {
    const VelmoraIAPOOBBTPairingLinkKeyInformation* k = info.get();
    RecordFields f;
    if (k) f.SecretLength("Parameter0", k->Parameter0, k->Parameter0Length).SecretLength("Parameter1", k->Parameter1, k->Parameter1Length);
    return SayFields("OnOOBBTPairingLinkKeyInformation", k, f);
  }
  VelmoraError OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>& update) override {
    const VelmoraIAPPowerUpdate* u = update.get();
    RecordFields f;
    if (u) {
      f.Number("Parameter0", u->Parameter0Present, u->Parameter0)
          .Number("Parameter1", u->Parameter1Present, u->Parameter1)
          .Number("Parameter2", u->Parameter2Present, u->Parameter2)
          .Number("Parameter4", u->Parameter4Present, u->Parameter4)
          .Number("Parameter5", u->Parameter5Present, u->Parameter5)
          .Number("Parameter6", u->Parameter6Present, u->Parameter6);
    }
    return SayFields("OnPowerUpdate", u, f);
  }
  VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>& update) override {
    const VelmoraIAPRouteGuidanceUpdate* u = update.get();
    RecordFields f;
    if (u) {
      f.Numbers("componentIds", u->componentIds)
          .Number("routeGuidanceState", u->routeGuidanceState)
          .Number("maneuverState", u->maneuverState)
          .Text("currentRoadName", u->currentRoadName)
          .Text("destinationName", u->destinationName)
          .Number("estimatedTimeOfArrival", u->estimatedTimeOfArrival)
          .Number("timeRemainingToDestination", u->timeRemainingToDestination)
          .Number("distanceRemaining", u->distanceRemaining)
          .Text("distanceRemainingDisplayString", u->distanceRemainingDisplayString)
          .Number("distanceRemainingDisplayUnits", u->distanceRemainingDisplayUnits)
          .Number("distanceToNextManeuver", u->distanceToNextManeuver)
          .Text("distanceToNextManeuverDisplayString", u->distanceToNextManeuverDisplayString)
          .Number("distanceToNextManeuverDisplayUnits", u->distanceToNextManeuverDisplayUnits)
          .Numbers("maneuverCurrentList", u->maneuverCurrentList)
          .Number("maneuverCount", u->maneuverCount)
          .Number("visibleInApp", u->visibleInApp)
          .Number("laneGuidanceIndex", u->laneGuidanceIndex)
          .Number("laneGuidanceTotalCount", u->laneGuidanceTotalCount)
          .Number("laneGuidanceShowing", u->laneGuidanceShowing)
          .Text("sourceName", u->sourceName)
          .Number("sourceSupportsRouteGuidance", u->sourceSupportsRouteGuidance);
    }
    return SayFields("OnRouteGuidanceUpdate", u, f);
  }
  VelmoraError OnRouteGuidanceManeuverUpdate(
      const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>& info) override {
    const VelmoraIAPRouteGuidanceManeuverInformation* m = info.get();
    RecordFields f;
    if (m) {
      f.Numbers("componentIds", m->componentIds)
          .Number("maneuverListIndex", m->maneuverListIndex)
          .Text("maneuverDescription", m->maneuverDescription)
          .Number("maneuverType", m->maneuverType)
          .Text("afterManeuverRoadName", m->afterManeuverRoadName)
          .Number("distanceBetweenManeuver", m->distanceBetweenManeuver)
          .Text("distanceBetweenManeuverDisplayString", m->distanceBetweenManeuverDisplayString)
          .Number("distanceBetweenManeuverDisplayUnits", m->distanceBetweenManeuverDisplayUnits)
          .Number("drivingSide", m->drivingSide)
          .Number("junctionType", m->junctionType)
          .Numbers("junctionElementAngles", m->junctionElementAngles)
          .Number("junctionElementExitAngle", m->junctionElementExitAngle)
          .Number("linkedLaneGuidanceInformation", m->linkedLaneGuidanceInformation);
    }
    return SayFields("OnRouteGuidanceManeuverUpdate", m, f);
  }
  VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>& info) override {
    const VelmoraIAPLaneGuidanceInformation* l = info.get();
    RecordFields f;
    if (l) {
      f.Numbers("componentIds", l->componentIds)
          .Number("laneGuidanceIndex", l->laneGuidanceIndex)
          .Records("lanes", l->lanes.Items, l->lanes.Count, [](RecordFields& e, const VelmoraIAPLaneInformationView& v) {
            e.Number("lanePosition", v.lanePosition)
                .Number("laneStatus", v.laneStatus)
                .Numbers("laneAngles", v.laneAngles)
                .Number("laneDirection", v.laneDirection);
          });
    }
    return SayFields("OnLaneGuidanceInfoUpdate", l, f);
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
  VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>& update) override {
    const VelmoraIAPVoiceOverUpdate* u = update.get();
    RecordFields f;
    if (u) {
      f.Number("Parameter0", u->Parameter0Present, u->Parameter0)
          .Number("Parameter1", u->Parameter1Present, u->Parameter1)
          .Number("Parameter2", u->Parameter2Present, u->Parameter2);
    }
    return SayFields("OnVoiceOverUpdate", u, f);
  }
  VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>& update) override {
    const VelmoraIAPVoiceOverCursorUpdate* u = update.get();
    RecordFields f;
    if (u) {
      f.Text("Parameter0", u->Parameter0Present, u->Parameter0)
          .Text("Parameter1", u->Parameter1Present, u->Parameter1)
          .Text("Parameter2", u->Parameter2Present, u->Parameter2)
          .Bytes("Parameter3", u->Parameter3, u->Parameter3Length);
    }
    return SayFields("OnVoiceOverCursorUpdate", u, f);
  }
  /// The texts are the network's credentials: their lengths only.
  VelmoraError OnWifiInformation(const DaxSharedRef<VelmoraIAPWiFiInformation>& info) override {
    const VelmoraIAPWiFiInformation* w = info.get();
    RecordFields f;
    if (w) {
      f.Number("Parameter0", w->Parameter0)
          .SecretText("Parameter2", w->Parameter2Present, w->Parameter2)
          .SecretText("Parameter3", w->Parameter3Present, w->Parameter3);
    }
    return SayFields("OnWifiInformation", w, f);
  }
  VelmoraError OnRequestAccessoryWiFiConfig() override { return Say("OnRequestAccessoryWiFiConfig()"); }

 private:
  /// Counts the references to a member object: the last strong one
  /// deletes nothing, the last weak one frees the block.
  class MemberControl final : public DaxRefControl {
   public:
    void Dispose() override {}
    void Destroy() override { delete this; }
  };
  DaxSharedRef<PrintingClients> m_self;

  /// The fields both list entry kinds share.
  template <class View>
  static void ListEntryFields(RecordFields& e, const View& v) {
    e.Number("SubParameter0", v.SubParameter0)
        .Text("SubParameter1", v.SubParameter1)
        .Text("SubParameter2", v.SubParameter2)
        .Text("SubParameter3", v.SubParameter3Present, v.SubParameter3)
        .Text("SubParameter4", v.SubParameter4Present, v.SubParameter4)
        .Number("SubParameter5", v.SubParameter5);
  }
  /// "callback <method>(<fields>)", or "(null)" without a record.
  VelmoraError SayFields(const char* method, const void* record, const RecordFields& fields) {
    printf("callback %s(%s)\n", method, record ? fields.str().c_str() : "null");
    fflush(stdout);
    return DAX_OK;
  }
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
