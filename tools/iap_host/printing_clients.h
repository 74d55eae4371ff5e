/*
 * One object stands in for fifteen callback interfaces and turns what a device reports into text
 * on stdout. The owner calls Attach to fill the open parameters with references to it; the device
 * then calls the overrides, which share no state but the self reference m_self. Callbacks with a
 * record go through SayRecord, which collects the fields in a RecordFields and prints a line of
 * any length. Those with a few plain arguments go through Say, which formats into a fixed buffer.
 * Both paths flush stdout and return DAX_OK, so a reader on a pipe sees each line as it happens.
 */
#ifndef IAP_HOST_PRINTING_CLIENTS_H
#define IAP_HOST_PRINTING_CLIENTS_H

// Feature clients of every interface a device reports through: each call
// prints one line "callback <Method>(<arguments>)" and answers 0; a record
// is printed as its present fields (record_fields.h).

#include <stdio.h>

#include <string>

#include "DaxIAPOpenParameters.h"
#include "record_fields.h"

// A single class serves the whole set because m_self converts to a reference of each base. A
// further interface needs three changes that belong together: the base here, its overrides, and a
// line in Attach unless it is registered some other way, as the media library's is.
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
  // The count sits in its own heap block because the object is a member of its owner and can't be
  // freed by a count. m_self is set before the constructor body runs, so Attach can hand out
  // references as soon as the object exists.
  PrintingClients() : m_self(DaxSharedRef<PrintingClients>::AdoptCounted(this, new MemberControl)) {}
  // A copy would carry an m_self that points at the original object, so references handed out by
  // the copy would reach the wrong clients.
  PrintingClients(const PrintingClients&) = delete;
  PrintingClients& operator=(const PrintingClients&) = delete;

  /// The clients are members of their owner, handed to every callback of
  /// params (the media library's is registered by its own operation) as
  /// counted references whose count never deletes them: the device sees
  /// them live until they go (it runs the call operations and replays the
  /// features to FireCallbacks only for clients whose life it can see).
  /// The owner closes its devices before its clients go.
  void Attach(DaxIAPOpenParameters* params) {
    // params must not be null. Each line converts m_self to one base interface: with several bases
    // the pointer differs from base to base, which is why the typed conversion is spelled out per
    // field. Fourteen fields are set here, and whatever they held before is replaced; the other
    // fields of params stay as the caller left them.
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

  // The lambda may read the record freely, since SayRecord runs it only for a non-null update.
  VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>& update) override {
    return SayRecord("OnAppDiscoveryUpdate", update, [](RecordFields& f, const VelmoraIAPAppDiscoveryUpdate& r) {
      // Prints one app entry and is used for both lists below, so First and Second show their
      // entries with the same fields in the same order.
      auto app = [](RecordFields& a, const VelmoraIAPAppDiscoveryAppView& v) {
        // Parameter4 has no presence flag; its length goes along with the pointer instead.
        a.Number("Parameter0", v.Parameter0Present, v.Parameter0)
            .Text("Parameter1", v.Parameter1Present, v.Parameter1)
            .Text("Parameter2", v.Parameter2Present, v.Parameter2)
            .Number("Parameter3", v.Parameter3Present, v.Parameter3)
            .Bytes("Parameter4", v.Parameter4, v.Parameter4Length);
      };
      // The calls are chained in the order the fields are to appear on the line, so moving one
      // changes the printed text.
      f.Number("Parameter0", r.Parameter0Present, r.Parameter0)
          .Records("First", r.First, r.FirstCount, app)
          .Number("Parameter2", r.Parameter2Present, r.Parameter2)
          .Number("Parameter3", r.Parameter3Present, r.Parameter3)
          .Records("Second", r.Second, r.SecondCount, app)
          .Number("Parameter5", r.Parameter5Present, r.Parameter5);
    });
  }
  // Both byte fields are passed with their own lengths, so binary content with zero bytes in it is
  // not cut short as a C string would be.
  VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>& icon) override {
    return SayRecord("OnAppDiscoveryAppIcon", icon, [](RecordFields& f, const VelmoraIAPAppDiscoveryAppIcon& r) {
      f.Text("Parameter0", r.Parameter0Present, r.Parameter0)
          .Number("Parameter1", r.Parameter1Present, r.Parameter1)
          .Bytes("Parameter3", r.Parameter3, r.Parameter3Length)
          .Bytes("Transfer", r.Transfer, r.TransferLength);
    });
  }
  // The byte is promoted to int when passed on, so %u shows it as a number: 1 prints as "1", not
  // as a character.
  VelmoraError OnAssistiveTouchInformation(uint8_t enabled) override {
    return Say("OnAssistiveTouchInformation(%u)", enabled);
  }
  /// The pairing data is a secret: its length only.
  VelmoraError StartBluetoothPairing(uint16_t component,
                                     const DaxSharedRef<VelmoraIAPBluetoothPairingData>& data) override {
    // data may hold nothing; then f stays empty and only the component is printed.
    const VelmoraIAPBluetoothPairingData* d = data.get();
    RecordFields f;
    // SecretLength is used in place of Bytes so that the data itself stays out of the output. Keep
    // it that way for fields added to this record.
    if (d) f.SecretLength("Bytes", d->Bytes, d->Length);
    // The comma is printed only when there is a field to follow it: component 3 without data gives
    // "StartBluetoothPairing(3)". The text behind c_str() lasts until Say returns, even if str()
    // yields a temporary, because a temporary lives to the end of the full expression.
    return Say("StartBluetoothPairing(%u%s%s)", component, f.str().empty() ? "" : ",", f.str().c_str());
  }
  VelmoraError StopBluetoothPairing(uint16_t component, uint8_t a, uint8_t b, uint8_t c) override {
    return Say("StopBluetoothPairing(%u,%u,%u,%u)", component, a, b, c);
  }
  // This one reads the record directly instead of through SayRecord, so it has to test for null
  // itself. Component 2 with ProfilesPresent 1 and mask 26 prints "OnBluetoothUpdate(2,1,0x1A)";
  // the mask is cast because %llX demands an unsigned long long whatever type the field has.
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
  // Parameters 2 and 3 exist in a Default and a Legacy form, each with its own presence flag. They
  // are printed under separate names, so the line shows which form the device filled.
  VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>& update) override {
    return SayRecord("OnCallStateUpdate", update, [](RecordFields& f, const VelmoraIAPCallStateUpdate& r) {
      f.Text("Parameter0", r.Parameter0Present, r.Parameter0)
          .Text("Parameter1", r.Parameter1Present, r.Parameter1)
          .Number("Parameter2Default", r.Parameter2DefaultPresent, r.Parameter2Default)
          .Number("Parameter2Legacy", r.Parameter2LegacyPresent, r.Parameter2Legacy)
          .Number("Parameter3Default", r.Parameter3DefaultPresent, r.Parameter3Default)
          .Number("Parameter3Legacy", r.Parameter3LegacyPresent, r.Parameter3Legacy)
          .Text("Parameter4", r.Parameter4Present, r.Parameter4)
          .Text("Parameter6", r.Parameter6Present, r.Parameter6)
          .Text("Parameter7", r.Parameter7Present, r.Parameter7)
          .Number("Parameter8", r.Parameter8Present, r.Parameter8)
          .Number("Parameter9", r.Parameter9Present, r.Parameter9)
          .Number("Parameter10", r.Parameter10Present, r.Parameter10)
          .Number("Parameter11", r.Parameter11Present, r.Parameter11)
          .Number("Parameter12", r.Parameter12Present, r.Parameter12);
    });
  }
  VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>& update) override {
    return SayRecord("OnCommunicationsUpdate", update, [](RecordFields& f, const VelmoraIAPCommunicationsUpdate& r) {
      f.Number("Parameter0", r.Parameter0Present, r.Parameter0)
          .Number("Parameter1", r.Parameter1Present, r.Parameter1)
          .Number("Parameter2", r.Parameter2Present, r.Parameter2)
          .Text("Parameter4", r.Parameter4Present, r.Parameter4);
      // Parameters 5 to 17: a presence byte and a value byte each.
      const uint8_t* pairs = &r.Parameter5Present;
      // Walks thirteen flag and value pairs by pointer instead of by name, so it depends on the
      // record keeping these 26 bytes adjacent, in id order and without padding. For id 7 the
      // pointer has moved 4 bytes: pairs[0] is byte 4 and pairs[1] is byte 5 counted from
      // Parameter5Present. For id 17 they are bytes 24 and 25. A member put between them would
      // shift each later value to a wrong name.
      for (int id = 5; id <= 17; ++id, pairs += 2) {
        std::string name = "Parameter" + std::to_string(id);
        // The flag byte is compared with 0, so a nonzero value other than 1 also counts as
        // present.
        f.Number(name.c_str(), pairs[0] != 0, pairs[1]);
      }
    });
  }
  // Recents and favorites arrive in one record but have different entry types. The part they share
  // is printed by ListEntryFields, so a change there shows in both lists.
  VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>& update) override {
    return SayRecord("OnListUpdate", update, [](RecordFields& f, const VelmoraIAPListUpdate& r) {
      f.Number("Parameter0", r.Parameter0Present, r.Parameter0)
          .Records("Recents", r.Recents, r.RecentsCount,
                   [](RecordFields& e, const VelmoraIAPRecentsListItemView& v) {
                     // The shared fields go first, so a recents entry starts like a favorites
                     // entry and then goes on with SubParameter6 to SubParameter9.
                     ListEntryFields(e, v);
                     // SubParameter6 and SubParameter9 have no presence flag passed with them,
                     // while 7 and 8 do; the two forms of Number must match the members.
                     e.Number("SubParameter6", v.SubParameter6)
                         .Number("SubParameter7", v.SubParameter7Present, v.SubParameter7)
                         .Number("SubParameter8", v.SubParameter8Present, v.SubParameter8)
                         .Number("SubParameter9", v.SubParameter9);
                   })
          .Number("Parameter2", r.Parameter2Present, r.Parameter2)
          .Number("Parameter5", r.Parameter5Present, r.Parameter5)
          .Records("Favorites", r.Favorites, r.FavoritesCount,
                   [](RecordFields& e, const VelmoraIAPFavoritesListItemView& v) { ListEntryFields(e, v); })
          .Number("Parameter7", r.Parameter7Present, r.Parameter7);
    });
  }
  // Parameter2 is a pair of values in one parameter and is printed as two fields. Pairs is a list
  // whose entries hold two numbers each.
  VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>& info) override {
    return SayRecord("OnDestinationInformation", info, [](RecordFields& f, const VelmoraIAPDestinationInformation& r) {
      f.Text("Parameter0", r.Parameter0)
          .Text("Parameter1", r.Parameter1Present, r.Parameter1)
          .Number("Parameter2Value0", r.Parameter2Value0)
          .Number("Parameter2Value1", r.Parameter2Value1)
          .Text("Parameter3", r.Parameter3)
          .Records("Pairs", r.Pairs, r.PairCount,
                   [](RecordFields& e, const VelmoraIAPDestinationPair& v) {
                     e.Number("Value0", v.Value0).Number("Value1", v.Value1);
                   })
          .Number("Parameter5", r.Parameter5)
          .Text("Parameter6", r.Parameter6)
          .Text("Parameter7", r.Parameter7Present, r.Parameter7);
    });
  }
  // r is a plain pointer that may be null, while pending is valid either way. A null r with
  // pending 2 prints "OnEAPSessionActivity(null,2)", so the count isn't lost.
  VelmoraError OnEAPSessionActivity(const VelmoraIAPEAPSessionActivity* r, uint32_t pending) override {
    return r ? Say("OnEAPSessionActivity(%u,%u,%u,%u,%u)", r->Activity, r->SessionIdentifier, r->ProtocolIndex,
                   r->TransactionIdentifier, pending)
             : Say("OnEAPSessionActivity(null,%u)", pending);
  }
  // The mask is printed in hex so its bits can be read off: activity 1 with mask 18 gives
  // "OnLocationInfoActivity(1,0x12)".
  VelmoraError OnLocationInfoActivity(int32_t activity, uint32_t mask) override {
    return Say("OnLocationInfoActivity(%d,0x%x)", activity, mask);
  }
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t mask) override {
    return Say("OnGPRMCDataStatusValuesNotification(0x%x)", mask);
  }
  // The argument is a pointer to a reference and is left unread, so a null one does no harm; the
  // line shows only that the call came.
  VelmoraError OnOnMediaLibraryInformation(const DaxSharedRef<VelmoraIAPMediaLibraryInformation>*) override {
    return Say("OnOnMediaLibraryInformation()");
  }
  VelmoraError OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>*) override {
    return Say("OnOnMediaLibraryUpdate()");
  }
  // Nothing is put in the item list, although the answer is DAX_OK; the caller gets success with
  // the list as it was.
  VelmoraError OnGetMediaItem(uint64_t id, IDaxIAPMediaItemList*) override {
    return Say("OnGetMediaItem(%llu)", static_cast<unsigned long long>(id));
  }
  // As with OnGetMediaItem, the list is left alone, and so is the number behind the last pointer.
  // A caller that reads it after the call finds the value it had before.
  VelmoraError OnGetCollectionListing(VelmoraIAPCollectionListingRequest, IDaxIAPMediaItemList*, uint64_t*) override {
    return Say("OnGetCollectionListing()");
  }
  // Only the id is printed; the blob is neither read nor kept, so no reference to it outlives the
  // call.
  VelmoraError OnOnArtwork(uint64_t id, IDaxBlob*, const VelmoraIAPOptionalU32*) override {
    return Say("OnOnArtwork(%llu)", static_cast<unsigned long long>(id));
  }
  VelmoraError OnOnStatus(uint32_t mask) override { return Say("OnOnStatus(0x%x)", mask); }
  VelmoraError OnStopWatching(uint32_t id) override { return Say("OnStopWatching(%u)", id); }
  VelmoraError OnOOBBTPairingActivity(int32_t activity) override { return Say("OnOOBBTPairingActivity(%d)", activity); }
  /// Link keys are secrets: their lengths only.
  VelmoraError OnOOBBTPairingLinkKeyInformation(
      const DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation>& info) override {
    typedef VelmoraIAPOOBBTPairingLinkKeyInformation Keys;
    return SayRecord("OnOOBBTPairingLinkKeyInformation", info, [](RecordFields& f, const Keys& r) {
      // Both keys go through SecretLength; a key added to this record needs the same call, as
      // Bytes is the one used for content that may be shown.
      f.SecretLength("Parameter0", r.Parameter0, r.Parameter0Length)
          .SecretLength("Parameter1", r.Parameter1, r.Parameter1Length);
    });
  }
  VelmoraError OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>& update) override {
    return SayRecord("OnPowerUpdate", update, [](RecordFields& f, const VelmoraIAPPowerUpdate& r) {
      f.Number("Parameter0", r.Parameter0Present, r.Parameter0)
          .Number("Parameter1", r.Parameter1Present, r.Parameter1)
          .Number("Parameter2", r.Parameter2Present, r.Parameter2)
          .Number("Parameter4", r.Parameter4Present, r.Parameter4)
          .Number("Parameter5", r.Parameter5Present, r.Parameter5)
          .Number("Parameter6", r.Parameter6Present, r.Parameter6);
    });
  }
  // These members are passed whole, with no separate presence flag as in the numbered records
  // above, so how an absent value is treated rests with their types and RecordFields. Numbers
  // takes the members that hold several values.
  VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>& update) override {
    return SayRecord("OnRouteGuidanceUpdate", update, [](RecordFields& f, const VelmoraIAPRouteGuidanceUpdate& r) {
      f.Numbers("componentIds", r.componentIds)
          .Number("routeGuidanceState", r.routeGuidanceState)
          .Number("maneuverState", r.maneuverState)
          .Text("currentRoadName", r.currentRoadName)
          .Text("destinationName", r.destinationName)
          .Number("estimatedTimeOfArrival", r.estimatedTimeOfArrival)
          .Number("timeRemainingToDestination", r.timeRemainingToDestination)
          .Number("distanceRemaining", r.distanceRemaining)
          .Text("distanceRemainingDisplayString", r.distanceRemainingDisplayString)
          .Number("distanceRemainingDisplayUnits", r.distanceRemainingDisplayUnits)
          .Number("distanceToNextManeuver", r.distanceToNextManeuver)
          .Text("distanceToNextManeuverDisplayString", r.distanceToNextManeuverDisplayString)
          .Number("distanceToNextManeuverDisplayUnits", r.distanceToNextManeuverDisplayUnits)
          .Numbers("maneuverCurrentList", r.maneuverCurrentList)
          .Number("maneuverCount", r.maneuverCount)
          .Number("visibleInApp", r.visibleInApp)
          .Number("laneGuidanceIndex", r.laneGuidanceIndex)
          .Number("laneGuidanceTotalCount", r.laneGuidanceTotalCount)
          .Number("laneGuidanceShowing", r.laneGuidanceShowing)
          .Text("sourceName", r.sourceName)
          .Number("sourceSupportsRouteGuidance", r.sourceSupportsRouteGuidance);
    });
  }
  VelmoraError OnRouteGuidanceManeuverUpdate(
      const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>& info) override {
    typedef VelmoraIAPRouteGuidanceManeuverInformation Maneuver;
    return SayRecord("OnRouteGuidanceManeuverUpdate", info, [](RecordFields& f, const Maneuver& r) {
      f.Numbers("componentIds", r.componentIds)
          .Number("maneuverListIndex", r.maneuverListIndex)
          .Text("maneuverDescription", r.maneuverDescription)
          .Number("maneuverType", r.maneuverType)
          .Text("afterManeuverRoadName", r.afterManeuverRoadName)
          .Number("distanceBetweenManeuver", r.distanceBetweenManeuver)
          .Text("distanceBetweenManeuverDisplayString", r.distanceBetweenManeuverDisplayString)
          .Number("distanceBetweenManeuverDisplayUnits", r.distanceBetweenManeuverDisplayUnits)
          .Number("drivingSide", r.drivingSide)
          .Number("junctionType", r.junctionType)
          .Numbers("junctionElementAngles", r.junctionElementAngles)
          .Number("junctionElementExitAngle", r.junctionElementExitAngle)
          .Number("linkedLaneGuidanceInformation", r.linkedLaneGuidanceInformation);
    });
  }
  // The lanes are a member with its own Items and Count, unlike the lists above, which keep
  // pointer and count side by side in the record. Each entry has in turn a list of angles.
  VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>& info) override {
    return SayRecord("OnLaneGuidanceInfoUpdate", info, [](RecordFields& f, const VelmoraIAPLaneGuidanceInformation& r) {
      f.Numbers("componentIds", r.componentIds)
          .Number("laneGuidanceIndex", r.laneGuidanceIndex)
          .Records("lanes", r.lanes.Items, r.lanes.Count, [](RecordFields& e, const VelmoraIAPLaneInformationView& v) {
            e.Number("lanePosition", v.lanePosition)
                .Number("laneStatus", v.laneStatus)
                .Numbers("laneAngles", v.laneAngles)
                .Number("laneDirection", v.laneDirection);
          });
    });
  }
  /// The activity and, on a start, the names of the values asked for.
  VelmoraError OnVehicleActivity(int32_t activity, const DaxSharedRef<VelmoraIAPVehicleStatus>& status) override {
    // Without a status only the activity is printed, with no comma after it.
    const VelmoraIAPVehicleStatus* s = status.get();
    if (!s) return Say("OnVehicleActivity(%d)", activity);
    // Pairs each printed name with its flag, and the order here is the order on the line. Both
    // columns are written by hand, so a new value needs its own row to show up.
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
    // Joins the names with single spaces, the separator being left out before the first. With
    // rangePresent and rangeDieselPresent set and activity 1 the line reads
    // "OnVehicleActivity(1,range rangeDiesel)"; with no flag set it reads "OnVehicleActivity(1,)",
    // which still differs from the call without a status.
    std::string names;
    for (const auto& w : kWanted)
      if (w.present) names += std::string(names.empty() ? "" : " ") + w.name;
    // With all eleven names the list is 156 characters and the whole text at most 187, which fits
    // the buffer in Say. Longer or further names have to stay within its 255 characters.
    return Say("OnVehicleActivity(%d,%s)", activity, names.c_str());
  }
  VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>& update) override {
    return SayRecord("OnVoiceOverUpdate", update, [](RecordFields& f, const VelmoraIAPVoiceOverUpdate& r) {
      f.Number("Parameter0", r.Parameter0Present, r.Parameter0)
          .Number("Parameter1", r.Parameter1Present, r.Parameter1)
          .Number("Parameter2", r.Parameter2Present, r.Parameter2);
    });
  }
  VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>& update) override {
    return SayRecord("OnVoiceOverCursorUpdate", update, [](RecordFields& f, const VelmoraIAPVoiceOverCursorUpdate& r) {
      f.Text("Parameter0", r.Parameter0Present, r.Parameter0)
          .Text("Parameter1", r.Parameter1Present, r.Parameter1)
          .Text("Parameter2", r.Parameter2Present, r.Parameter2)
          .Bytes("Parameter3", r.Parameter3, r.Parameter3Length);
    });
  }
  /// The texts are the network's credentials: their lengths only.
  VelmoraError OnWifiInformation(const DaxSharedRef<VelmoraIAPWiFiInformation>& info) override {
    return SayRecord("OnWifiInformation", info, [](RecordFields& f, const VelmoraIAPWiFiInformation& r) {
      // Parameter0 is shown as it is; the two texts use SecretText, which takes the same arguments
      // as Text, so swapping one for the other would compile and print the credentials.
      f.Number("Parameter0", r.Parameter0)
          .SecretText("Parameter2", r.Parameter2Present, r.Parameter2)
          .SecretText("Parameter3", r.Parameter3Present, r.Parameter3);
    });
  }
  // The request is only printed; no configuration is sent back from here.
  VelmoraError OnRequestAccessoryWiFiConfig() override { return Say("OnRequestAccessoryWiFiConfig()"); }

 private:
  /// Counts the references to a member object: the last strong one
  /// deletes nothing, the last weak one frees the block.
  class MemberControl final : public DaxRefControl {
   public:
    // Must stay empty: the object's storage belongs to its owner, and deleting it here would free
    // memory that was not allocated on its own.
    void Dispose() override {}
    // Matches the new in the constructor of PrintingClients. The block holds no pointer to the
    // clients, so weak references can keep it in being after the object is gone.
    void Destroy() override { delete this; }
  };
  // The clients' own strong reference to themselves. Its reset in the destructor brings the count
  // to zero only if no other strong reference is left, so parameters filled by Attach must be gone
  // or cleared before the clients are.
  DaxSharedRef<PrintingClients> m_self;

  /// The fields both list entry kinds share.
  template <class View>
  static void ListEntryFields(RecordFields& e, const View& v) {
    // A template because the two views are separate types; it compiles for a type that has these
    // SubParameter members under the same names. Only 3 and 4 come with a presence flag.
    e.Number("SubParameter0", v.SubParameter0)
        .Text("SubParameter1", v.SubParameter1)
        .Text("SubParameter2", v.SubParameter2)
        .Text("SubParameter3", v.SubParameter3Present, v.SubParameter3)
        .Text("SubParameter4", v.SubParameter4Present, v.SubParameter4)
        .Number("SubParameter5", v.SubParameter5);
  }
  /// "callback <method>(<fields>)" with the fields fill prints of the
  /// record, or "(null)" without one.
  template <class R, class Fill>
  VelmoraError SayRecord(const char* method, const DaxSharedRef<R>& record, Fill fill) {
    // The fields are gathered first and printed in one go. fill is skipped for a null record,
    // which is the guarantee the lambdas above rely on.
    RecordFields f;
    if (record.get()) fill(f, *record.get());
    // The record goes along only to be tested for null. A record that yields no fields prints
    // "callback OnPowerUpdate()", a missing one "callback OnPowerUpdate(null)", so the two can be
    // told apart.
    return SayFields(method, record.get(), f);
  }
  /// "callback <method>(<fields>)", or "(null)" without a record.
  VelmoraError SayFields(const char* method, const void* record, const RecordFields& fields) {
    // The field text is written straight to stdout, so long records are not cut at the buffer size
    // used by Say. It is passed as an argument to %s, so a percent sign in a device's text is
    // printed as it stands.
    printf("callback %s(%s)\n", method, record ? fields.str().c_str() : "null");
    fflush(stdout);
    return DAX_OK;
  }
  // The format string counts as argument 2 and the values start at 3 because the hidden this
  // pointer is argument 1. With the attribute the compiler can check the values against the format
  // at each call.
  VelmoraError Say(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    // Room for 255 characters and the final null. vsnprintf cuts off what goes beyond that, so
    // callbacks with texts of open length belong in SayRecord.
    char line[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    // The finished text is passed through %s instead of as a format, so it is not interpreted a
    // second time. Prefix, text and newline go out in one printf call, which keeps the line in one
    // piece when callbacks come from several threads.
    printf("callback %s\n", line);
    fflush(stdout);
    return DAX_OK;
  }
};

#endif  // IAP_HOST_PRINTING_CLIENTS_H
