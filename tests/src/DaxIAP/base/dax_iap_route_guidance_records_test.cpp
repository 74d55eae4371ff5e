// The route guidance records: route guidance, maneuver and lane guidance
// updates.

#include <gtest/gtest.h>

#include <vector>

#include "DaxIAPRouteGuidance.h"
#include "allocation_counter.h"

namespace {

// Store must make deep copies. The checks therefore compare contents for equality and pointers for
// inequality with the source.
TEST(RouteGuidanceRecordTest, UpdateStoreTable) {
  const uint16_t components[] = {1, 2};
  const uint16_t maneuvers[] = {4, 5, 6};
  struct Case {
    const char* name;
    VelmoraIAPRouteGuidanceUpdateView source;
  };
  VelmoraIAPRouteGuidanceUpdateView full = {};
  // Lists are given as count and pointer, optional values as a present flag and the value.
  full.componentIds = {2, components};
  full.routeGuidanceState = {1, 2};
  full.currentRoadName = {1, "Main Street"};
  // Present but empty, which must stay distinguishable from an absent string: the first is stored
  // as a non-null "", the second as null.
  full.destinationName = {1, ""};
  full.estimatedTimeOfArrival = {1, 1765990000};
  full.distanceRemaining = {1, 12500};
  full.maneuverCurrentList = {3, maneuvers};
  full.sourceName = {1, "Maps"};
  full.visibleInApp = {1, 1};
  const Case kCases[] = {
      {"no parameters", {}},
      {"every kind of field", full},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VelmoraIAPRouteGuidanceUpdate record;
    ASSERT_EQ(record.Store(c.source), DAX_OK);
    EXPECT_EQ(record.componentIds.Count, c.source.componentIds.Count);
    // Comparing the two conditions checks both directions: null for an empty list, and non-null
    // for a list with elements.
    EXPECT_EQ(record.componentIds.Items == nullptr, c.source.componentIds.Count == 0);
    EXPECT_NE(record.componentIds.Items, components);
    EXPECT_EQ(record.maneuverCurrentList.Count, c.source.maneuverCurrentList.Count);
    EXPECT_NE(record.maneuverCurrentList.Items, maneuvers);
    EXPECT_EQ(record.routeGuidanceState.Present, c.source.routeGuidanceState.Present);
    EXPECT_EQ(record.currentRoadName.Present, c.source.currentRoadName.Present);
    // This one flag separates the two cases, since the full source sets all the fields read below
    // and the empty source sets none.
    if (c.source.currentRoadName.Present) {
      EXPECT_STREQ(record.currentRoadName.Value, "Main Street");
      EXPECT_NE(record.currentRoadName.Value, c.source.currentRoadName.Value);
      ASSERT_NE(record.destinationName.Value, nullptr) << "a present empty string is never null";
      EXPECT_STREQ(record.destinationName.Value, "");
      // The last of three elements, so a copy that stopped short would be noticed.
      EXPECT_EQ(record.maneuverCurrentList.Items[2], 6);
      EXPECT_STREQ(record.sourceName.Value, "Maps");
      EXPECT_EQ(record.estimatedTimeOfArrival.Value, 1765990000u);
    } else {
      EXPECT_EQ(record.currentRoadName.Value, nullptr);
      EXPECT_EQ(record.sourceName.Value, nullptr);
    }
  }
}

TEST(RouteGuidanceRecordTest, ManeuverStore) {
  // Includes a negative angle to show that list elements keep their sign, unlike the exit angle
  // below, which is held as raw 16 bits.
  const int16_t angles[] = {-90, 0, 45};
  VelmoraIAPRouteGuidanceManeuverInformationView source = {};
  source.maneuverListIndex = 3;
  source.maneuverDescription = {1, "Turn left"};
  source.afterManeuverRoadName = {1, "Elm Road"};
  source.junctionElementAngles = {3, angles};
  // The 16-bit pattern of -90. The record keeps it as 0xFFA6, so a reader that wants the signed
  // angle has to convert it.
  source.junctionElementExitAngle = {1, 0xFFA6};
  VelmoraIAPRouteGuidanceManeuverInformation record;
  ASSERT_EQ(record.Store(source), DAX_OK);
  EXPECT_EQ(record.maneuverListIndex, 3);
  EXPECT_STREQ(record.maneuverDescription.Value, "Turn left");
  EXPECT_STREQ(record.afterManeuverRoadName.Value, "Elm Road");
  ASSERT_EQ(record.junctionElementAngles.Count, 3u);
  EXPECT_NE(record.junctionElementAngles.Items, angles);
  EXPECT_EQ(record.junctionElementAngles.Items[0], -90);
  EXPECT_EQ(record.junctionElementExitAngle.Value, 0xFFA6) << "the two bytes as received";
  // The source never set this string, so it stays null beside the ones that were copied.
  EXPECT_EQ(record.distanceBetweenManeuverDisplayString.Value, nullptr);
  // Resets pointers as well as present flags, so no field refers to released storage afterwards.
  record.Clear();
  EXPECT_EQ(record.junctionElementAngles.Items, nullptr);
  EXPECT_EQ(record.maneuverDescription.Present, 0);
}

TEST(RouteGuidanceRecordTest, LaneGuidanceTable) {
  const int16_t first_angles[] = {0, 30};
  const int16_t third_angles[] = {-45};
  // The lane without angles sits between two that have some, so angles attached to the wrong lane
  // would show. 0xFFD3 in the third lane is the 16-bit pattern of -45.
  const VelmoraIAPLaneInformationView three_lanes[] = {
      {1, 1, {2, first_angles}, {1, 0}},
      {2, 0, {0, nullptr}, {0, 0}},
      {3, 2, {1, third_angles}, {1, 0xFFD3}},
  };
  struct Case {
    const char* name;
    uint64_t lane_count;
  };
  const Case kCases[] = {{"no lane groups", 0}, {"three lanes, the second without angles", 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VelmoraIAPLaneGuidanceInformationView source = {};
    source.laneGuidanceIndex = {1, 7};
    // With no lanes the pointer is null too, and Store has to accept that pair.
    source.lanes = {c.lane_count, c.lane_count ? three_lanes : nullptr};
    VelmoraIAPLaneGuidanceInformation record;
    ASSERT_EQ(record.Store(source), DAX_OK);
    EXPECT_EQ(record.laneGuidanceIndex.Value, 7);
    EXPECT_EQ(record.lanes.Count, c.lane_count);
    // The record keeps two parallel arrays: the owned lanes, which hold the angle storage, and the
    // public entries in lanes.Items. Their lengths must agree.
    EXPECT_EQ(record.OwnedLanes().length(), c.lane_count);
    if (c.lane_count == 0) {
      EXPECT_EQ(record.lanes.Items, nullptr);
      // The checks below index three lanes, so the empty case ends here.
      continue;
    }
    ASSERT_NE(record.lanes.Items, three_lanes);
    EXPECT_EQ(record.lanes.Items[0].laneAngles.Count, 2u);
    // The angles are not copied a second time for the public entry, so it stays valid only as long
    // as the owned lane keeps its storage.
    EXPECT_EQ(record.lanes.Items[0].laneAngles.Items, record.OwnedLanes()[0].laneAngles.Items)
        << "a public entry points into its owned lane's angles";
    EXPECT_NE(record.lanes.Items[0].laneAngles.Items, first_angles);
    EXPECT_EQ(record.lanes.Items[0].laneAngles.Items[1], 30);
    EXPECT_EQ(record.lanes.Items[1].laneAngles.Count, 0u);
    // A lane without angles gets a null pointer, not a pointer to an empty array.
    EXPECT_EQ(record.lanes.Items[1].laneAngles.Items, nullptr);
    EXPECT_EQ(record.lanes.Items[2].laneAngles.Items[0], -45);
    EXPECT_EQ(record.lanes.Items[2].laneDirection.Value, 0xFFD3);
    EXPECT_EQ(record.lanes.Items[2].lanePosition, 3);
  }
}

// Stores source into a new Record once per allocation that Store makes
// (expected of them: two arrays and the strings), with that allocation
// failing: 12, check(record) on what is left, then usable after Clear.
template <class Record, class View, class Check>
void EachAllocationFailing(const View& source, uint64_t expected, Check check) {
  uint64_t allocations = 0;
  {
    // Constructed before the window opens, so only what Store allocates is counted.
    Record probe;
    dax_iap_test::CountingWindow window;
    ASSERT_EQ(probe.Store(source), DAX_OK);
    allocations = window.Count();
  }
  // Pins the number of failure points. If Store gains or loses an allocation, this stops the
  // helper instead of letting the loop quietly cover a different set.
  ASSERT_EQ(allocations, expected);
  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    // A new record for each round, so nothing left from the previous failure can hide a missing
    // reset.
    Record record;
    {
      // The window closes before check runs, because assertions and their messages may allocate
      // and must not be the ones to fail.
      dax_iap_test::CountingWindow window(n);
      EXPECT_EQ(record.Store(source), DAXERR_OUT_OF_MEMORY);
    }
    check(record);
    record.Clear();
    // Runs without a window, so an error here would come from state that Clear left behind.
    EXPECT_EQ(record.Store(source), DAX_OK);
  }
}

// Every allocation of a route guidance or maneuver Store failing in turn:
// 12, no field left pointing into the source, usable after Clear.
TEST(RouteGuidanceRecordTest, EveryAllocationFailureOfUpdateAndManeuver) {
  const uint16_t components[] = {1, 2};
  const uint16_t maneuvers[] = {4, 5};
  const int16_t angles[] = {-90, 90};
  VelmoraIAPRouteGuidanceUpdateView update = {};
  update.componentIds = {2, components};
  update.currentRoadName = {1, "Main Street"};
  update.destinationName = {1, "Airport"};
  update.distanceRemainingDisplayString = {1, "12.5"};
  update.distanceToNextManeuverDisplayString = {1, "300"};
  update.maneuverCurrentList = {2, maneuvers};
  update.sourceName = {1, "Maps"};
  VelmoraIAPRouteGuidanceManeuverInformationView maneuver = {};
  maneuver.componentIds = {2, components};
  maneuver.maneuverDescription = {1, "Turn right"};
  maneuver.afterManeuverRoadName = {1, "Oak Lane"};
  maneuver.distanceBetweenManeuverDisplayString = {1, "1.2"};
  maneuver.junctionElementAngles = {2, angles};

  // Seven allocations: two arrays, componentIds and maneuverCurrentList, and five strings.
  EachAllocationFailing<VelmoraIAPRouteGuidanceUpdate>(update, 7u, [&](const VelmoraIAPRouteGuidanceUpdate& record) {
    const char* strings[] = {record.currentRoadName.Value, record.destinationName.Value,
                             record.distanceRemainingDisplayString.Value,
                             record.distanceToNextManeuverDisplayString.Value, record.sourceName.Value};
    const char* sources[] = {update.currentRoadName.Value, update.destinationName.Value,
                             update.distanceRemainingDisplayString.Value,
                             update.distanceToNextManeuverDisplayString.Value, update.sourceName.Value};
    for (int i = 0; i < 5; ++i) {
      EXPECT_NE(strings[i], sources[i]);
      // Holds even for the string whose own allocation failed, so readers of a partly stored
      // record can use a present string without a null check.
      EXPECT_NE(strings[i], nullptr) << "a present string is never null";
    }
    // Also true when the array is null after its allocation failed; what matters is that the
    // record never borrows the source's memory.
    EXPECT_NE(record.componentIds.Items, components);
    EXPECT_NE(record.maneuverCurrentList.Items, maneuvers);
  });
  // Five allocations: two arrays and three strings. The strings are compared with the source only,
  // without a check for null.
  EachAllocationFailing<VelmoraIAPRouteGuidanceManeuverInformation>(
      maneuver, 5u, [&](const VelmoraIAPRouteGuidanceManeuverInformation& record) {
        EXPECT_NE(record.componentIds.Items, components);
        EXPECT_NE(record.junctionElementAngles.Items, angles);
        EXPECT_NE(record.maneuverDescription.Value, maneuver.maneuverDescription.Value);
        EXPECT_NE(record.afterManeuverRoadName.Value, maneuver.afterManeuverRoadName.Value);
        EXPECT_NE(record.distanceBetweenManeuverDisplayString.Value,
                  maneuver.distanceBetweenManeuverDisplayString.Value);
      });
}

TEST(RouteGuidanceRecordTest, GrowthLimitAndAllocationFailures) {
  // 0x40000000 16-bit elements would be 2^31 bytes: refused before any
  // allocation (the source is never read).
  const uint16_t* never_read = reinterpret_cast<const uint16_t*>(0x10);
  VelmoraIAPRouteGuidanceUpdateView huge = {};
  // The count alone must cause the refusal, since the address behind it is not readable memory.
  huge.componentIds = {0x40000000u, never_read};
  huge.sourceName = {1, "Maps"};
  VelmoraIAPRouteGuidanceUpdate record;
  uint64_t allocations = 0;
  {
    dax_iap_test::CountingWindow window;
    // The error is reported although Store goes on to the later fields, so a failed Store can
    // leave a partly filled record.
    EXPECT_EQ(record.Store(huge), DAXERR_OUT_OF_MEMORY);
    allocations = window.Count();
  }
  EXPECT_EQ(allocations, 1u) << "only the string: the array is not reallocated";
  // Count and pointer are reset together, so a loop over the refused list simply runs zero times.
  EXPECT_EQ(record.componentIds.Count, 0u);
  EXPECT_EQ(record.componentIds.Items, nullptr);
  EXPECT_STREQ(record.sourceName.Value, "Maps") << "the fields after it are still copied";

  const int16_t angles[] = {10, 20};
  // Both lanes point to the same source angles, yet each gets its own copy. That is why two angle
  // arrays are counted below.
  const VelmoraIAPLaneInformationView lanes[] = {{1, 1, {2, angles}, {0, 0}}, {2, 1, {2, angles}, {0, 0}}};
  const uint16_t components[] = {9};
  VelmoraIAPLaneGuidanceInformationView source = {{1, components}, {1, 1}, {2, lanes}};
  {
    VelmoraIAPLaneGuidanceInformation probe;
    dax_iap_test::CountingWindow window;
    ASSERT_EQ(probe.Store(source), DAX_OK);
    allocations = window.Count();
  }
  ASSERT_EQ(allocations, 5u) << "components, both lane arrays, two angle arrays";
  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    VelmoraIAPLaneGuidanceInformation lane_record;
    {
      dax_iap_test::CountingWindow window(n);
      EXPECT_EQ(lane_record.Store(source), DAXERR_OUT_OF_MEMORY);
    }
    EXPECT_NE(lane_record.componentIds.Items, components);
    EXPECT_NE(lane_record.lanes.Items, lanes);
    // Bounded by the record's own count, not by the two source lanes, because a failed Store may
    // have kept fewer entries.
    for (uint64_t j = 0; j < lane_record.lanes.Count; ++j) {
      EXPECT_NE(lane_record.lanes.Items[j].laneAngles.Items, angles) << "never the source's angles";
    }
    // Removes what the failed Store left before the same source is stored again.
    lane_record.Clear();
    ASSERT_EQ(lane_record.Store(source), DAX_OK) << "usable after Clear";
    // The last angle of the last lane, reached only if the repeated Store copied everything.
    EXPECT_EQ(lane_record.lanes.Items[1].laneAngles.Items[1], 20);
  }
}

}  // namespace
