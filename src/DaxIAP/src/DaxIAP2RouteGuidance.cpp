// The engine's route guidance: the accessory starts and stops the updates
// for its display components; the device's route, maneuver and lane
// guidance messages reach the route-guidance client as records of their
// own. No state is kept.

#include "DaxIAP2.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kIap2RouteGuidanceLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_route_guidance_log(kIap2RouteGuidanceLogDescription);

enum : uint32_t {
  kIap2RouteGuidanceStart = 0x5200,
  kIap2RouteGuidanceStop = 0x5203,
};

/// Limits of the value lists and of the lane list.
constexpr uint32_t kIap2RouteGuidanceMaxValues = 0x3FFFFFFF;
constexpr uint32_t kIap2RouteGuidanceMaxLanes = 0x3FFFFFF;

typedef DaxIAP2Message::Group::Entry Iap2RouteGuidanceEntry;

// These readers take the most significant byte first and do not check a length; their callers make
// sure that 2, 4 or 8 bytes are there. For example 01 2C reads as 300.
uint16_t Iap2RgWord(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Iap2RgLong(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
// Two 4-byte halves, the high one first: 00 00 00 01 00 00 00 02 gives 0x100000002.
uint64_t Iap2RgQuad(const uint8_t* p) { return (uint64_t(Iap2RgLong(p)) << 32) | Iap2RgLong(p + 4); }

// This reader and the ones below store a value only when the length is exactly right. Otherwise
// out stays as it was, so in a zeroed view the field counts as absent and the rest of the message
// is still used.
void Iap2RgByte(const Iap2RouteGuidanceEntry& p, VelmoraIAPOptionalU8* out) {
  if (p.length == 1) out->Present = 1, out->Value = p.data[0];
}
// As Iap2RgByte, but any nonzero byte becomes 1.
void Iap2RgBool(const Iap2RouteGuidanceEntry& p, VelmoraIAPOptionalU8* out) {
  if (p.length == 1) out->Present = 1, out->Value = p.data[0] != 0;
}
void Iap2RgU16(const Iap2RouteGuidanceEntry& p, VelmoraIAPOptionalU16* out) {
  if (p.length == 2) out->Present = 1, out->Value = Iap2RgWord(p.data);
}
void Iap2RgU32(const Iap2RouteGuidanceEntry& p, VelmoraIAPOptionalU32* out) {
  if (p.length == 4) out->Present = 1, out->Value = Iap2RgLong(p.data);
}
void Iap2RgU64(const Iap2RouteGuidanceEntry& p, VelmoraIAPOptionalU64* out) {
  if (p.length == 8) out->Present = 1, out->Value = Iap2RgQuad(p.data);
}
// The view gets a pointer, not a copy, so texts must outlive every use of the view. A null from
// Read leaves the field absent; the handlers ask texts->Error() afterwards whether something
// failed.
void Iap2RgText(const Iap2RouteGuidanceEntry& p, DaxIAP2Texts* texts, VelmoraIAPOptionalString* out) {
  if (const char* text = texts->Read(p)) out->Present = 1, out->Value = text;
}

/// Appends one 2-byte value; a value past the limit or without memory is
/// dropped, as the device may repeat these without bound.
template <class T>
void Iap2RgAppend(const Iap2RouteGuidanceEntry& p, DaxArray<T>* list) {
  if (p.length != 2 || list->length() >= kIap2RouteGuidanceMaxValues) return;
  // The cast gives the value its sign where T is signed: FF D3 is 65,491 as uint16_t and -45 as
  // int16_t. The result of append is ignored on purpose, so a lack of memory costs this value and
  // not the message.
  list->append(static_cast<T>(Iap2RgWord(p.data)));
}

template <class T>
void Iap2RgSetList(const DaxArray<T>& list, VelmoraIAPList<T>* out) {
  // Borrows the storage of list, so list must neither grow nor go away while out is in use. An
  // empty list is given as a null pointer with count 0.
  out->Count = list.length();
  out->Items = list.length() ? list.data() : nullptr;
}

/// Builds a start or stop: one parameter 0 per component, then the markers.
VelmoraError Iap2RgComponents(DaxIAP2Message* message, size_t count, const uint16_t* ids) {
  // Every component is a parameter of its own with the same id 0, in the order of ids; the
  // receiving side here collects repeated ids the same way with Iap2RgAppend. With count 0, ids is
  // not read and may be null.
  for (size_t i = 0; i < count; ++i) {
    const uint8_t word[2] = {static_cast<uint8_t>(ids[i] >> 8), static_cast<uint8_t>(ids[i])};
    if (message->Params().AddParam(0, word, 2) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

}  // namespace

// Builds the message in the order components, source name marker, source support marker, and
// queues it with SendControlMessageAsync. A return of 0 therefore covers building and posting, not
// an answer from the device; updates come in through the handlers below.
VelmoraError DaxIAP2::StartRouteGuidanceUpdates(size_t count, const uint16_t* component_ids, bool request_source_name,
                                                bool request_source_supports_route_guidance) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartRouteGuidanceUpdates()", self);
  DaxIAP2Message message(kIap2RouteGuidanceStart);
  // A null component_ids counts as no components, whatever count says, so the helper never reads
  // through it.
  VelmoraError err = Iap2RgComponents(&message, component_ids ? count : 0, component_ids);
  if (err) {
    DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StartRouteGuidanceUpdates: Error adding components to packet: %e", self, err);
    return err;
  }
  if (request_source_name) {
    // Markers carry no data: the parameter being there is the request, and leaving it out means
    // the item is not asked for.
    err = message.Params().AddParam(1, nullptr, 0);
    if (err) {
      DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->StartRouteGuidanceUpdates: Error sourceName marker to packet: %e", self, err);
      return err;
    }
  }
  if (request_source_supports_route_guidance) {
    err = message.Params().AddParam(2, nullptr, 0);
    if (err) {
      DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->StartRouteGuidanceUpdates: Error sourceSupportsRouteGuidance marker to packet: %e", self, err);
      return err;
    }
  }
  err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartRouteGuidanceUpdates: Error posting packet: %e",
           self, err);
  return err;
}

// Names components the same way as the start does, but has no markers.
VelmoraError DaxIAP2::StopRouteGuidanceUpdates(size_t count, const uint16_t* component_ids) {
  void* self = static_cast<void*>(this);
  DaxIAP2Message message(kIap2RouteGuidanceStop);
  VelmoraError err = Iap2RgComponents(&message, component_ids ? count : 0, component_ids);
  if (err) {
    DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StopRouteGuidanceUpdates: Error adding components to packet: %e", self, err);
    return err;
  }
  err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StopRouteGuidanceUpdates: Error posting packet: %e",
           self, err);
  return err;
}

// Runs in three steps: the loop gathers parameters into a view, the view is copied into a shared
// record by Store, and the record goes to the client. Single values of the wrong length are
// skipped, while a malformed maneuver list rejects the whole message.
VelmoraError DaxIAP2::OnRouteGuidanceUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  // Zeroed, so every optional field starts as absent and only what the message contains is marked
  // present.
  VelmoraIAPRouteGuidanceUpdateView view = {};
  DaxIAP2Texts texts;  // until Store has copied the view
  // Components arrive one per parameter and maneuvers as one packed parameter, so they are
  // gathered apart from the view and linked into it after the loop.
  DaxArray<uint16_t> components(1);
  DaxArray<uint16_t> maneuvers(1);
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const Iap2RouteGuidanceEntry& p = params.At(i);
    switch (p.id) {
      case 0: Iap2RgAppend(p, &components); break;
      case 1: Iap2RgByte(p, &view.routeGuidanceState); break;
      case 2: Iap2RgByte(p, &view.maneuverState); break;
      case 3: Iap2RgText(p, &texts, &view.currentRoadName); break;
      case 4: Iap2RgText(p, &texts, &view.destinationName); break;
      case 5: Iap2RgU64(p, &view.estimatedTimeOfArrival); break;
      case 6: Iap2RgU64(p, &view.timeRemainingToDestination); break;
      case 7: Iap2RgU32(p, &view.distanceRemaining); break;
      case 8: Iap2RgText(p, &texts, &view.distanceRemainingDisplayString); break;
      case 9: Iap2RgByte(p, &view.distanceRemainingDisplayUnits); break;
      case 10: Iap2RgU32(p, &view.distanceToNextManeuver); break;
      case 11: Iap2RgText(p, &texts, &view.distanceToNextManeuverDisplayString); break;
      case 12: Iap2RgByte(p, &view.distanceToNextManeuverDisplayUnits); break;
      // One parameter holds the whole list, two bytes an entry: 6 bytes are 3 entries. The resize
      // makes a repeated parameter replace the earlier list, where components would add to it.
      case 13: {
        if (p.length % 2) {
          DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_ERROR,
                 "[0x%p]->OnRouteGuidanceUpdate: Invalid RouteGuidanceManeuverCurrentList size %zu detected: %e", self,
                 p.length, DAXERR_INVALID_ARG);
          return DAXERR_INVALID_ARG;
        }
        size_t n = p.length / 2;
        // The limit is tested before the cast, so a large size_t cannot be cut down to a small
        // count.
        if (n > kIap2RouteGuidanceMaxValues || maneuvers.resize(static_cast<uint32_t>(n)) != DAX_OK) {
          DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_ERROR,
                 "[0x%p]->OnRouteGuidanceUpdate: Error allocating memory for RouteGuidanceManeuverCurrentList: %e", self,
                 DAXERR_OUT_OF_MEMORY);
          return DAXERR_OUT_OF_MEMORY;
        }
        for (size_t k = 0; k < n; ++k) maneuvers[static_cast<uint32_t>(k)] = Iap2RgWord(p.data + 2 * k);
        break;
      }
      case 14: Iap2RgU16(p, &view.maneuverCount); break;
      case 15: Iap2RgBool(p, &view.visibleInApp); break;
      case 16: Iap2RgU16(p, &view.laneGuidanceIndex); break;
      case 17: Iap2RgU16(p, &view.laneGuidanceTotalCount); break;
      case 18: Iap2RgBool(p, &view.laneGuidanceShowing); break;
      case 19: Iap2RgText(p, &texts, &view.sourceName); break;
      case 20: Iap2RgBool(p, &view.sourceSupportsRouteGuidance); break;
      // Unknown ids are passed over silently, so further parameters in a message do no harm.
      default: break;
    }
  }
  // Only now are the lists complete: an append may move the storage, and a pointer taken inside
  // the loop could be left dangling.
  Iap2RgSetList(components, &view.componentIds);
  Iap2RgSetList(maneuvers, &view.maneuverCurrentList);
  DaxSharedRef<VelmoraIAPRouteGuidanceUpdate> update;
  if (DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>::Make(&update) != DAX_OK) {
    DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnRouteGuidanceUpdate: failed to allocate memory for VelmoraIAPRouteGuidanceUpdate structure!", self);
    return DAXERR_OUT_OF_MEMORY;
  }
  IDaxIAPRouteGuidance* client = m_route_guidance;
  // Tested after parsing, so a malformed maneuver list is reported even when nobody is listening.
  if (!client) return DAX_OK;
  // A failed text comes first: Store is then not called, and the client never gets a record with a
  // text missing because of an error.
  VelmoraError err = texts.Error() ? texts.Error() : update.get()->Store(view);
  if (err) {
    DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnRouteGuidanceUpdate: Error storing VelmoraIAPRouteGuidanceUpdate update!", self);
    return err;
  }
  // The device does not care how the display took it.
  client->OnRouteGuidanceUpdate(update);
  return DAX_OK;
}

// Follows the same steps as OnRouteGuidanceUpdate, for the description of one maneuver. There is
// no packed list here, so no parameter makes the loop itself fail.
VelmoraError DaxIAP2::OnRouteGuidanceManeuverUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  VelmoraIAPRouteGuidanceManeuverInformationView view = {};
  DaxIAP2Texts texts;  // until Store has copied the view
  DaxArray<uint16_t> components(1);
  DaxArray<int16_t> angles(1);
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const Iap2RouteGuidanceEntry& p = params.At(i);
    switch (p.id) {
      case 0: Iap2RgAppend(p, &components); break;
      case 1:
        // A plain number without a Present flag: when the parameter is missing or has another
        // length, the index stays 0.
        if (p.length == 2) view.maneuverListIndex = Iap2RgWord(p.data);
        break;
      case 2: Iap2RgText(p, &texts, &view.maneuverDescription); break;
      case 3: Iap2RgByte(p, &view.maneuverType); break;
      case 4: Iap2RgText(p, &texts, &view.afterManeuverRoadName); break;
      case 5: Iap2RgU32(p, &view.distanceBetweenManeuver); break;
      case 6: Iap2RgText(p, &texts, &view.distanceBetweenManeuverDisplayString); break;
      case 7: Iap2RgByte(p, &view.distanceBetweenManeuverDisplayUnits); break;
      case 8: Iap2RgByte(p, &view.drivingSide); break;
      case 9: Iap2RgByte(p, &view.junctionType); break;
      // One angle per parameter, gathered in the order received. The list is int16_t, so angles
      // may be negative.
      case 10: Iap2RgAppend(p, &angles); break;
      case 11: Iap2RgU16(p, &view.junctionElementExitAngle); break;
      case 12: Iap2RgU16(p, &view.linkedLaneGuidanceInformation); break;
      default: break;
    }
  }
  Iap2RgSetList(components, &view.componentIds);
  Iap2RgSetList(angles, &view.junctionElementAngles);
  DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation> maneuver;
  if (DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>::Make(&maneuver) != DAX_OK) {
    DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnRouteGuidanceManeuverUpdate: failed to allocate memory for "
           "VelmoraIAPRouteGuidanceManeuverInformation structure!",
           self);
    return DAXERR_OUT_OF_MEMORY;
  }
  IDaxIAPRouteGuidance* client = m_route_guidance;
  if (!client) return DAX_OK;
  VelmoraError err = texts.Error() ? texts.Error() : maneuver.get()->Store(view);
  // Nothing is delivered when a text or the copy has failed; the caller learns of it through the
  // return value.
  if (err) return err;
  client->OnRouteGuidanceManeuverUpdate(maneuver);
  return DAX_OK;
}

// Reads lanes that are groups of parameters nested in a parameter. Each lane takes one entry in
// lanes and one in angle_lists at the same index, and the two are joined after the loop. Here the
// client is looked up before any parsing, so without one even a malformed message returns 0.
VelmoraError DaxIAP2::OnLaneGuidanceInfoUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  IDaxIAPRouteGuidance* client = m_route_guidance;
  if (!client) {
    DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->OnLaneGuidanceInfoUpdate: no interface attached, discarding message", self);
    return DAX_OK;
  }
  DaxSharedRef<VelmoraIAPLaneGuidanceInformation> info;
  if (DaxSharedRef<VelmoraIAPLaneGuidanceInformation>::Make(&info) != DAX_OK) {
    DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnLaneGuidanceInfoUpdate: error allocating memory: %e",
           self, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraIAPLaneGuidanceInformationView view = {};
  DaxArray<uint16_t> components(1);
  DaxArray<VelmoraIAPLaneInformationView> lanes(1);
  // One angle list per lane; a lane's view points into its own list once
  // every lane is read, as the lists do not move after that.
  DaxArray<DaxArray<int16_t>> angle_lists(1);
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const Iap2RouteGuidanceEntry& p = params.At(i);
    if (p.id == 0) {
      Iap2RgAppend(p, &components);
    } else if (p.id == 1) {
      Iap2RgU16(p, &view.laneGuidanceIndex);
    } else if (p.id == 2 && p.length > 0) {
      // An empty lane parameter never gets here: it is skipped and adds no lane.
      VelmoraIAPLaneInformationView lane = {};
      if (lanes.length() >= kIap2RouteGuidanceMaxLanes || lanes.append(lane) != DAX_OK) {
        DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->OnLaneGuidanceInfoUpdate: error allocating memory for LaneInformation entry: %e", self,
               DAXERR_OUT_OF_MEMORY);
        return DAXERR_OUT_OF_MEMORY;
      }
      DaxIAP2Message::Group group;
      // The data of the parameter is itself a run of parameters with ids of their own, so 0 to 3
      // below mean something else than in the outer message. One undecodable lane rejects the
      // whole message, and the client sees none of it.
      VelmoraError err = group.Decode(p.data, p.length);
      if (err) {
        DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->OnLaneGuidanceInfoUpdate: error decoding LaneInformation group: %e", self, DAXERR_CORRUPT);
        return DAXERR_CORRUPT;
      }
      // Adds one empty list for this lane, even if it turns out to have no angles; without it the
      // indexes of lanes and angle_lists would drift apart.
      if (angle_lists.length() >= kIap2RouteGuidanceMaxLanes || angle_lists.resize(angle_lists.length() + 1) != DAX_OK) {
        DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->OnLaneGuidanceInfoUpdate: error allocating memory for LaneInformation angles: %e", self,
               DAXERR_OUT_OF_MEMORY);
        return DAXERR_OUT_OF_MEMORY;
      }
      // Both references are taken after the two arrays have grown for this lane, as growing may
      // move their elements. They are used only until the next lane is read.
      VelmoraIAPLaneInformationView& entry = lanes[lanes.length() - 1];
      DaxArray<int16_t>& angles = angle_lists[angle_lists.length() - 1];
      for (uint32_t k = 0; k < group.Count(); ++k) {
        const Iap2RouteGuidanceEntry& s = group.At(k);
        // As with the single values above, a sub-parameter of the wrong length is skipped;
        // position and status have no Present flag and then stay 0.
        if (s.id == 0 && s.length == 2) entry.lanePosition = Iap2RgWord(s.data);
        if (s.id == 1 && s.length == 1) entry.laneStatus = s.data[0];
        if (s.id == 2) Iap2RgAppend(s, &angles);
        if (s.id == 3) Iap2RgU16(s, &entry.laneDirection);
      }
    }
  }
  // Two lanes with 3 and 0 angles get counts 3 and 0, the second with a null pointer.
  for (uint32_t k = 0; k < lanes.length(); ++k) Iap2RgSetList(angle_lists[k], &lanes[k].laneAngles);
  Iap2RgSetList(components, &view.componentIds);
  view.lanes.Count = lanes.length();
  view.lanes.Items = lanes.length() ? lanes.data() : nullptr;
  // The view still points into the local arrays here, so the copy has to be made before they go
  // out of scope.
  VelmoraError err = info.get()->Store(view);
  if (err) {
    DAXLOG(s_iap2_route_guidance_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnLaneGuidanceInfoUpdate: failed storing message contents: %e", self, err);
    return err;
  }
  // Unlike the two handlers above, this one passes the client's own result back to its caller.
  return client->OnLaneGuidanceInfoUpdate(info);
}
