#ifndef DAX_IAP_ROUTE_GUIDANCE_H
#define DAX_IAP_ROUTE_GUIDANCE_H

#include <stddef.h>

#include "DaxArray.h"
#include "DaxIAPCallbackInterface.h"
#include "DaxIAPRecordTypes.h"
#include "DaxString.h"

// Records of the route guidance feature, one per received message. Strings
// are optional; after Store a present string points into the record's
// storage, or at a static "" when the stored text has no buffer, and is
// never null. Lists are copied into arrays of granularity 1, exactly one
// reallocation each. Store expects an empty (new or cleared) record.

/// Public part of a route guidance update (message 0x5201).
struct VelmoraIAPRouteGuidanceUpdateView {
  VelmoraIAPList<uint16_t> componentIds;
  VelmoraIAPOptionalU8 routeGuidanceState;
  VelmoraIAPOptionalU8 maneuverState;
  VelmoraIAPOptionalString currentRoadName;
  VelmoraIAPOptionalString destinationName;
  VelmoraIAPOptionalU64 estimatedTimeOfArrival;
  VelmoraIAPOptionalU64 timeRemainingToDestination;
  VelmoraIAPOptionalU32 distanceRemaining;
  VelmoraIAPOptionalString distanceRemainingDisplayString;
  VelmoraIAPOptionalU8 distanceRemainingDisplayUnits;
  VelmoraIAPOptionalU32 distanceToNextManeuver;
  VelmoraIAPOptionalString distanceToNextManeuverDisplayString;
  VelmoraIAPOptionalU8 distanceToNextManeuverDisplayUnits;
  VelmoraIAPList<uint16_t> maneuverCurrentList;
  VelmoraIAPOptionalU16 maneuverCount;
  VelmoraIAPOptionalU8 visibleInApp;
  VelmoraIAPOptionalU16 laneGuidanceIndex;
  VelmoraIAPOptionalU16 laneGuidanceTotalCount;
  VelmoraIAPOptionalU8 laneGuidanceShowing;
  VelmoraIAPOptionalString sourceName;
  VelmoraIAPOptionalU8 sourceSupportsRouteGuidance;
};
static_assert(offsetof(VelmoraIAPRouteGuidanceUpdateView, routeGuidanceState) == 16 &&
                  offsetof(VelmoraIAPRouteGuidanceUpdateView, currentRoadName.Value) == 32 &&
                  offsetof(VelmoraIAPRouteGuidanceUpdateView, estimatedTimeOfArrival.Value) == 64 &&
                  offsetof(VelmoraIAPRouteGuidanceUpdateView, distanceRemaining.Value) == 92 &&
                  offsetof(VelmoraIAPRouteGuidanceUpdateView, distanceToNextManeuver.Value) == 120 &&
                  offsetof(VelmoraIAPRouteGuidanceUpdateView, maneuverCurrentList) == 152 &&
                  offsetof(VelmoraIAPRouteGuidanceUpdateView, maneuverCount.Value) == 170 &&
                  offsetof(VelmoraIAPRouteGuidanceUpdateView, laneGuidanceShowing.Value) == 183 &&
                  offsetof(VelmoraIAPRouteGuidanceUpdateView, sourceName.Value) == 192 &&
                  offsetof(VelmoraIAPRouteGuidanceUpdateView, sourceSupportsRouteGuidance.Value) == 201,
              "field order and widths of a route guidance update");

/// The owned route guidance update.
class VelmoraIAPRouteGuidanceUpdate : public VelmoraIAPRouteGuidanceUpdateView {
 public:
  VelmoraIAPRouteGuidanceUpdate();
  /// Frees both arrays, empties the strings, zeroes the public part.
  void Clear();
  /// Copies source: 0, or 12 when an array cannot grow or a string cannot
  /// be copied; the failed field reads as {0, null} (a string as "") and
  /// the other fields are still copied, so nothing points into the source.
  VelmoraError Store(const VelmoraIAPRouteGuidanceUpdateView& source);

 private:
  DaxArray<uint16_t> m_component_ids;
  DaxString m_current_road_name;
  DaxString m_destination_name;
  DaxString m_distance_remaining_display;
  DaxString m_distance_to_next_maneuver_display;
  DaxArray<uint16_t> m_maneuver_current_list;
  DaxString m_source_name;
};

/// Public part of a maneuver update (message 0x5202).
struct VelmoraIAPRouteGuidanceManeuverInformationView {
  VelmoraIAPList<uint16_t> componentIds;
  uint16_t maneuverListIndex;  ///< 0 when the parameter is missing
  VelmoraIAPOptionalString maneuverDescription;
  VelmoraIAPOptionalU8 maneuverType;
  VelmoraIAPOptionalString afterManeuverRoadName;
  VelmoraIAPOptionalU32 distanceBetweenManeuver;
  VelmoraIAPOptionalString distanceBetweenManeuverDisplayString;
  VelmoraIAPOptionalU8 distanceBetweenManeuverDisplayUnits;
  VelmoraIAPOptionalU8 drivingSide;
  VelmoraIAPOptionalU8 junctionType;
  VelmoraIAPList<int16_t> junctionElementAngles;
  VelmoraIAPOptionalU16 junctionElementExitAngle;       ///< the two bytes received
  VelmoraIAPOptionalU16 linkedLaneGuidanceInformation;  ///< the two bytes received
};
static_assert(offsetof(VelmoraIAPRouteGuidanceManeuverInformationView, maneuverListIndex) == 16 &&
                  offsetof(VelmoraIAPRouteGuidanceManeuverInformationView, maneuverDescription.Value) == 32 &&
                  offsetof(VelmoraIAPRouteGuidanceManeuverInformationView, maneuverType.Value) == 41 &&
                  offsetof(VelmoraIAPRouteGuidanceManeuverInformationView, distanceBetweenManeuver.Value) == 68 &&
                  offsetof(VelmoraIAPRouteGuidanceManeuverInformationView, junctionType.Value) == 93 &&
                  offsetof(VelmoraIAPRouteGuidanceManeuverInformationView, junctionElementAngles) == 96 &&
                  offsetof(VelmoraIAPRouteGuidanceManeuverInformationView, linkedLaneGuidanceInformation.Value) == 118,
              "field order and widths of a maneuver update");

/// The owned maneuver update.
class VelmoraIAPRouteGuidanceManeuverInformation : public VelmoraIAPRouteGuidanceManeuverInformationView {
 public:
  VelmoraIAPRouteGuidanceManeuverInformation();
  /// Frees both arrays, empties the strings, zeroes the public part.
  void Clear();
  /// As VelmoraIAPRouteGuidanceUpdate::Store.
  VelmoraError Store(const VelmoraIAPRouteGuidanceManeuverInformationView& source);

 private:
  DaxArray<uint16_t> m_component_ids;
  DaxString m_maneuver_description;
  DaxString m_after_maneuver_road_name;
  DaxString m_distance_between_maneuver_display;
  DaxArray<int16_t> m_junction_element_angles;
};

/// Public part of one lane.
struct VelmoraIAPLaneInformationView {
  uint16_t lanePosition;  ///< 0 when missing
  uint32_t laneStatus;    ///< the received byte
  VelmoraIAPList<int16_t> laneAngles;
  VelmoraIAPOptionalU16 laneDirection;  ///< the two bytes received
};
static_assert(offsetof(VelmoraIAPLaneInformationView, laneStatus) == 4 &&
                  offsetof(VelmoraIAPLaneInformationView, laneAngles) == 8 &&
                  offsetof(VelmoraIAPLaneInformationView, laneDirection.Value) == 26,
              "field order and widths of a lane");

/// An owned lane: the public entry and its angle array.
class VelmoraIAPLaneInformation : public VelmoraIAPLaneInformationView {
 public:
  VelmoraIAPLaneInformation();
  /// Frees the angles, zeroes the public entry.
  void Clear();
  /// Copies lane and its angles: 0, or 12 (the angles read as {0, null}).
  VelmoraError Store(const VelmoraIAPLaneInformationView& lane);

 private:
  DaxArray<int16_t> m_angles;
};

/// Public part of a lane guidance information (message 0x5204).
struct VelmoraIAPLaneGuidanceInformationView {
  VelmoraIAPList<uint16_t> componentIds;
  VelmoraIAPOptionalU16 laneGuidanceIndex;
  VelmoraIAPList<VelmoraIAPLaneInformationView> lanes;  ///< in message order
};
static_assert(offsetof(VelmoraIAPLaneGuidanceInformationView, laneGuidanceIndex.Value) == 18 &&
                  offsetof(VelmoraIAPLaneGuidanceInformationView, lanes) == 24,
              "field order and widths of a lane guidance information");

/// The owned lane guidance information: the owned lanes carry their angle
/// arrays; lanes points at the contiguous copies of their public entries.
class VelmoraIAPLaneGuidanceInformation : public VelmoraIAPLaneGuidanceInformationView {
 public:
  VelmoraIAPLaneGuidanceInformation();
  /// Frees every array, zeroes the public part.
  void Clear();
  /// As VelmoraIAPRouteGuidanceUpdate::Store; a lane whose angles cannot be
  /// held is kept with {0, null} angles.
  VelmoraError Store(const VelmoraIAPLaneGuidanceInformationView& source);

  /// The owned lanes.
  const DaxArray<VelmoraIAPLaneInformation>& OwnedLanes() const { return m_lanes; }

 private:
  DaxArray<uint16_t> m_component_ids;
  DaxArray<VelmoraIAPLaneInformation> m_lanes;
  DaxArray<VelmoraIAPLaneInformationView> m_lane_views;
};

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPRouteGuidance>.
class IDaxIAPRouteGuidance {
 public:
  virtual ~IDaxIAPRouteGuidance() {}
  /// A route guidance update.
  virtual VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>& update) = 0;
  /// A maneuver update.
  virtual VelmoraError OnRouteGuidanceManeuverUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>& maneuver) = 0;
  /// Lane guidance information.
  virtual VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>& lanes) = 0;
};

/// Dispatcher of IDaxIAPRouteGuidance, holder name "IAPRouteGuidance".
template <>
class CallbackHolder<IDaxIAPRouteGuidance> final : public DaxIAPCallbackHolderBase<IDaxIAPRouteGuidance> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, false) {}
  VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>& update) override {
    return Dispatch("IDaxIAPRouteGuidance::OnRouteGuidanceUpdate", 0, &IDaxIAPRouteGuidance::OnRouteGuidanceUpdate, update);
  }
  VelmoraError OnRouteGuidanceManeuverUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>& maneuver) override {
    return Dispatch("IDaxIAPRouteGuidance::OnRouteGuidanceManeuverUpdate", 0, &IDaxIAPRouteGuidance::OnRouteGuidanceManeuverUpdate, maneuver);
  }
  VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>& lanes) override {
    return Dispatch("IDaxIAPRouteGuidance::OnLaneGuidanceInfoUpdate", 0, &IDaxIAPRouteGuidance::OnLaneGuidanceInfoUpdate, lanes);
  }
};

#endif  // DAX_IAP_ROUTE_GUIDANCE_H
