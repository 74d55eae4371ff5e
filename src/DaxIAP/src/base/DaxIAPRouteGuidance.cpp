// The route guidance records: route guidance, maneuver and lane guidance
// updates.

#include "DaxIAPRouteGuidance.h"

#include <string.h>

#include "DaxIAPRecordText.h"

namespace {

// Callers pass the store call as the argument e, so it runs even when an earlier field has failed;
// only the first error code is remembered.
void KeepFirstRouteGuidanceError(VelmoraError* first, VelmoraError e) {
  if (!*first) *first = e;
}

// Appends list's elements to storage and points the list at the storage.
// An empty list keeps what was copied; a list that cannot be held (count
// wraps, more than 2^31 - 1 bytes, no memory) reads as {0, null} and
// nothing is reallocated beyond the limit.
template <class T>
VelmoraError AppendList(DaxArray<T>& storage, VelmoraIAPList<T>* list) {
  if (list->Count == 0) return DAX_OK;
  // Adding in 64 bits lets a total beyond 32 bits show up in the check below instead of wrapping
  // to a small number.
  uint64_t needed = static_cast<uint64_t>(storage.length()) + list->Count;
  if (needed > 0xFFFFFFFFu || storage.append(list->Items, static_cast<uint32_t>(list->Count)) != DAX_OK) {
    VelmoraIAPDropList(list);
    return DAXERR_OUT_OF_MEMORY;
  }
  // The count is the whole storage length, not just what was appended. It matches the source only
  // if storage was empty: 3 items appended to 2 leftovers would read as 5. The pointer is fetched
  // after the append because growing may move the buffer.
  list->Count = storage.length();
  list->Items = storage.data();
  return DAX_OK;
}

// field->Value goes in as the source text and is overwritten with the address of the stored copy.
VelmoraError StoreString(DaxString& storage, VelmoraIAPOptionalString* field) {
  return DaxIAPStoreOptionalText(field->Present, storage, field->Value, &field->Value);
}

}  // namespace

VelmoraIAPRouteGuidanceUpdate::VelmoraIAPRouteGuidanceUpdate() : m_component_ids(1), m_maneuver_current_list(1) {
  // The public part has no initialisers of its own, so this call gives it its zero state.
  Clear();
}

void VelmoraIAPRouteGuidanceUpdate::Clear() {
  m_component_ids.clear();
  DaxIAPEmptyText(m_current_road_name);
  DaxIAPEmptyText(m_destination_name);
  DaxIAPEmptyText(m_distance_remaining_display);
  DaxIAPEmptyText(m_distance_to_next_maneuver_display);
  m_maneuver_current_list.clear();
  DaxIAPEmptyText(m_source_name);
  // The cast and the size confine the zeroing to the public base; running over the whole object
  // would destroy the arrays and strings that follow it. It also removes the public pointers into
  // the storage released above.
  memset(static_cast<VelmoraIAPRouteGuidanceUpdateView*>(this), 0, sizeof(VelmoraIAPRouteGuidanceUpdateView));
}

VelmoraError VelmoraIAPRouteGuidanceUpdate::Store(const VelmoraIAPRouteGuidanceUpdateView& source) {
  *static_cast<VelmoraIAPRouteGuidanceUpdateView*>(this) = source;
  VelmoraError err = DAX_OK;
  // The assignment above copied the plain values, but also pointers that still lead into source.
  // Each list and string therefore needs its own line here to be moved to owned storage; a new
  // pointer field without one would dangle once the source is gone.
  KeepFirstRouteGuidanceError(&err, AppendList(m_component_ids, &componentIds));
  KeepFirstRouteGuidanceError(&err, StoreString(m_current_road_name, &currentRoadName));
  KeepFirstRouteGuidanceError(&err, StoreString(m_destination_name, &destinationName));
  KeepFirstRouteGuidanceError(&err, StoreString(m_distance_remaining_display, &distanceRemainingDisplayString));
  KeepFirstRouteGuidanceError(&err, StoreString(m_distance_to_next_maneuver_display, &distanceToNextManeuverDisplayString));
  KeepFirstRouteGuidanceError(&err, AppendList(m_maneuver_current_list, &maneuverCurrentList));
  KeepFirstRouteGuidanceError(&err, StoreString(m_source_name, &sourceName));
  return err;
}

VelmoraIAPRouteGuidanceManeuverInformation::VelmoraIAPRouteGuidanceManeuverInformation()
    : m_component_ids(1), m_junction_element_angles(1) {
  Clear();
}

void VelmoraIAPRouteGuidanceManeuverInformation::Clear() {
  m_component_ids.clear();
  DaxIAPEmptyText(m_maneuver_description);
  DaxIAPEmptyText(m_after_maneuver_road_name);
  DaxIAPEmptyText(m_distance_between_maneuver_display);
  m_junction_element_angles.clear();
  memset(static_cast<VelmoraIAPRouteGuidanceManeuverInformationView*>(this), 0,
         sizeof(VelmoraIAPRouteGuidanceManeuverInformationView));
}

VelmoraError VelmoraIAPRouteGuidanceManeuverInformation::Store(
    const VelmoraIAPRouteGuidanceManeuverInformationView& source) {
  *static_cast<VelmoraIAPRouteGuidanceManeuverInformationView*>(this) = source;
  VelmoraError err = DAX_OK;
  // Same scheme as the route guidance update: the numeric fields are complete after the
  // assignment, and these five calls replace the pointers borrowed from source.
  KeepFirstRouteGuidanceError(&err, AppendList(m_component_ids, &componentIds));
  KeepFirstRouteGuidanceError(&err, StoreString(m_maneuver_description, &maneuverDescription));
  KeepFirstRouteGuidanceError(&err, StoreString(m_after_maneuver_road_name, &afterManeuverRoadName));
  KeepFirstRouteGuidanceError(&err, StoreString(m_distance_between_maneuver_display, &distanceBetweenManeuverDisplayString));
  KeepFirstRouteGuidanceError(&err, AppendList(m_junction_element_angles, &junctionElementAngles));
  return err;
}

VelmoraIAPLaneInformation::VelmoraIAPLaneInformation() : m_angles(1) { Clear(); }

void VelmoraIAPLaneInformation::Clear() {
  m_angles.clear();
  memset(static_cast<VelmoraIAPLaneInformationView*>(this), 0, sizeof(VelmoraIAPLaneInformationView));
}

VelmoraError VelmoraIAPLaneInformation::Store(const VelmoraIAPLaneInformationView& lane) {
  *static_cast<VelmoraIAPLaneInformationView*>(this) = lane;
  // Only the angle list holds a pointer, so it is the only field that needs its own copy.
  return AppendList(m_angles, &laneAngles);
}

VelmoraIAPLaneGuidanceInformation::VelmoraIAPLaneGuidanceInformation()
    : m_component_ids(1), m_lanes(1), m_lane_views(1) {
  Clear();
}

void VelmoraIAPLaneGuidanceInformation::Clear() {
  m_component_ids.clear();
  m_lanes.clear();
  m_lane_views.clear();
  memset(static_cast<VelmoraIAPLaneGuidanceInformationView*>(this), 0,
         sizeof(VelmoraIAPLaneGuidanceInformationView));
}

VelmoraError VelmoraIAPLaneGuidanceInformation::Store(const VelmoraIAPLaneGuidanceInformationView& source) {
  *static_cast<VelmoraIAPLaneGuidanceInformationView*>(this) = source;
  // A failure here does not stop the lanes from being copied; the code is kept in err and returned
  // at the end.
  VelmoraError err = AppendList(m_component_ids, &componentIds);
  if (source.lanes.Count == 0) return err;
  uint64_t n = source.lanes.Count;
  // Both arrays get their final size before any lane is filled. Resizing m_lanes later could move
  // or destroy lanes whose angle buffers the views already point to.
  if (n > 0xFFFFFFFFu || m_lanes.resize(static_cast<uint32_t>(n)) != DAX_OK ||
      m_lane_views.resize(static_cast<uint32_t>(n)) != DAX_OK) {
    // Both arrays are emptied together so that they keep equal lengths, and the public list is
    // dropped because it still points into source.
    m_lanes.resize(0);
    m_lane_views.resize(0);
    VelmoraIAPDropList(&lanes);
    return DAXERR_OUT_OF_MEMORY;
  }
  for (uint32_t j = 0; j < n; ++j) {
    m_lanes[j].Clear();
    KeepFirstRouteGuidanceError(&err, m_lanes[j].Store(source.lanes.Items[j]));
    // Copies just the public part of the owned lane, including the pointer to its own angles. With
    // two lanes of 1 and 3 angles, view 1 reads as 3 angles located in m_lanes[1]. The separate
    // array is needed because owned lanes are larger than their public entries, so a client could
    // not step through m_lanes as a list of views.
    m_lane_views[j] = m_lanes[j];
  }
  // Count needs no update: the initial assignment already set it to n, the length of m_lane_views.
  lanes.Items = m_lane_views.data();
  return err;
}
