// The engine's route guidance against a scripted Apple device: the start
// and stop requests byte for byte, and the device's route, maneuver and
// lane guidance messages as the route-guidance client sees them, with the
// answers the device gets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iap2_engine_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

// Passes the message to the engine's OnPacket on the calling thread, without going through the
// scripted device. The result and the client's calls are therefore complete on return, and the
// tests need no waiting. The packet is released only after OnPacket is done with it.
VelmoraError RouteTestDeliver(Iap2EngineRig& rig, const Bytes& message) {
  DaxIAP2Packet* p = new DaxIAP2Packet();
  p->Create(0x40, 1, DaxWeakRef<DaxIAPResponse>(), message.data(), static_cast<uint32_t>(message.size()));
  VelmoraError result = rig.engine.OnPacket(p);
  p->Release();
  return result;
}

// Text parameters carry their terminating zero: "A1" becomes 41 31 00. An empty string would give
// one zero byte, which is not the same as the parameter without data that the tests write as {}.
Bytes RouteTestText(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// A group parameter holds nested parameters in the same encoding as a message. So this builds a
// message and cuts the six header bytes off the front. {{0, {0, 1}}} leaves 00 06 00 00 00 01:
// length 6, id 0 and two data bytes.
Bytes RouteTestGroup(const std::vector<Iap2Param>& params) {
  Bytes message = Iap2ControlMessage(0, params);
  return Bytes(message.begin() + 6, message.end());
}

// Prints items as "[30 -45]". An empty list whose Items pointer is not null prints "[stray]", so
// each expected "[]" also checks that the pointer was left null.
template <class T>
std::string RouteTestList(const VelmoraIAPList<T>& list) {
  std::string out = "[";
  for (uint64_t i = 0; i < list.Count; ++i) out += (i ? " " : "") + std::to_string(list.Items[i]);
  if (!list.Count && list.Items) out += "stray";
  return out + "]";
}

// Presence decides, not the value: a present 0 is printed, as in "laneShowing=0", and an absent
// field adds nothing. The leading space is unconditional because the callers start the line with a
// word.
template <class T>
void RouteTestField(std::string* line, const char* name, const VelmoraIAPOptional<T>& v) {
  if (v.Present) *line += std::string(" ") + name + "=" + std::to_string(v.Value);
}
// The text is appended as a C string, so a field marked present must have a non-null Value.
void RouteTestField(std::string* line, const char* name, const VelmoraIAPOptionalString& v) {
  if (v.Present) *line += std::string(" ") + name + "='" + v.Value + "'";
}

/// Prints every present field of the records it receives.
class RecordingRouteGuidanceClient : public IDaxIAPRouteGuidance {
 public:
  // Both id lists are printed even when empty, which is why the shortest possible line is "route
  // ids=[] current=[]". The other fields appear only if present, in this fixed order.
  VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>& update) override {
    const VelmoraIAPRouteGuidanceUpdate& u = *update.get();
    std::string line = "route ids=" + RouteTestList(u.componentIds);
    RouteTestField(&line, "state", u.routeGuidanceState);
    RouteTestField(&line, "maneuverState", u.maneuverState);
    RouteTestField(&line, "road", u.currentRoadName);
    RouteTestField(&line, "destination", u.destinationName);
    RouteTestField(&line, "eta", u.estimatedTimeOfArrival);
    RouteTestField(&line, "remaining", u.timeRemainingToDestination);
    RouteTestField(&line, "distance", u.distanceRemaining);
    RouteTestField(&line, "distanceText", u.distanceRemainingDisplayString);
    RouteTestField(&line, "distanceUnits", u.distanceRemainingDisplayUnits);
    RouteTestField(&line, "next", u.distanceToNextManeuver);
    RouteTestField(&line, "nextText", u.distanceToNextManeuverDisplayString);
    RouteTestField(&line, "nextUnits", u.distanceToNextManeuverDisplayUnits);
    line += " current=" + RouteTestList(u.maneuverCurrentList);
    RouteTestField(&line, "count", u.maneuverCount);
    RouteTestField(&line, "visible", u.visibleInApp);
    RouteTestField(&line, "laneIndex", u.laneGuidanceIndex);
    RouteTestField(&line, "laneTotal", u.laneGuidanceTotalCount);
    RouteTestField(&line, "laneShowing", u.laneGuidanceShowing);
    RouteTestField(&line, "source", u.sourceName);
    RouteTestField(&line, "supports", u.sourceSupportsRouteGuidance);
    calls.push_back(line);
    return answer;
  }
  VelmoraError OnRouteGuidanceManeuverUpdate(
      const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>& maneuver) override {
    const VelmoraIAPRouteGuidanceManeuverInformation& m = *maneuver.get();
    // The list index is a plain number without a presence flag, so a maneuver that arrives without
    // a usable index shows "index=0".
    std::string line = "maneuver ids=" + RouteTestList(m.componentIds) + " index=" + std::to_string(m.maneuverListIndex);
    RouteTestField(&line, "description", m.maneuverDescription);
    RouteTestField(&line, "type", m.maneuverType);
    RouteTestField(&line, "after", m.afterManeuverRoadName);
    RouteTestField(&line, "between", m.distanceBetweenManeuver);
    RouteTestField(&line, "betweenText", m.distanceBetweenManeuverDisplayString);
    RouteTestField(&line, "betweenUnits", m.distanceBetweenManeuverDisplayUnits);
    RouteTestField(&line, "side", m.drivingSide);
    RouteTestField(&line, "junction", m.junctionType);
    line += " angles=" + RouteTestList(m.junctionElementAngles);
    RouteTestField(&line, "exit", m.junctionElementExitAngle);
    RouteTestField(&line, "value12", m.linkedLaneGuidanceInformation);
    calls.push_back(line);
    return answer;
  }
  VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>& lanes) override {
    const VelmoraIAPLaneGuidanceInformation& l = *lanes.get();
    std::string line = "lanes ids=" + RouteTestList(l.componentIds);
    RouteTestField(&line, "index", l.laneGuidanceIndex);
    // Each lane prints as position, status and angles, with the direction only if present: "{1 2
    // [30 -45] direction=8}". Position and status have no presence flag and show 0 when they were
    // not decoded.
    for (uint64_t i = 0; i < l.lanes.Count; ++i) {
      const VelmoraIAPLaneInformationView& lane = l.lanes.Items[i];
      line += " {" + std::to_string(lane.lanePosition) + " " + std::to_string(lane.laneStatus) + " " +
              RouteTestList(lane.laneAngles);
      RouteTestField(&line, "direction", lane.laneDirection);
      line += "}";
    }
    // Same check as in RouteTestList: a record without lanes must not carry a lane pointer.
    if (!l.lanes.Count && l.lanes.Items) line += " stray-lanes";
    calls.push_back(line);
    return answer;
  }
  std::vector<std::string> calls;  ///< the test's thread delivers
  // What all three callbacks return. A test changes it to see which client errors the engine
  // passes on.
  VelmoraError answer = DAX_OK;
};

TEST(Iap2RouteGuidanceTest, RequestsArePosted) {
  Iap2EngineRig rig;
  ASSERT_EQ(rig.Create(), DAX_OK);
  // The ids go out as two big-endian bytes, one parameter 0 for each id: 0x0102 becomes {1, 2} and
  // 7 becomes {0, 7}.
  const uint16_t ids[] = {0x0102, 7};
  // A count of 0 with a null array is valid and gives a message without parameters.
  EXPECT_EQ(rig.engine.StartRouteGuidanceUpdates(0, nullptr, false, false), DAX_OK);
  // Each flag that is true adds a parameter without data: the first flag parameter 1, the second
  // parameter 2.
  EXPECT_EQ(rig.engine.StartRouteGuidanceUpdates(2, ids, true, true), DAX_OK);
  // The count limits what is read, so only the first of the two ids is sent. Clearing the first
  // flag drops parameter 1 and leaves parameter 2 in place.
  EXPECT_EQ(rig.engine.StartRouteGuidanceUpdates(1, ids, false, true), DAX_OK);
  EXPECT_EQ(rig.engine.StopRouteGuidanceUpdates(2, ids), DAX_OK);
  EXPECT_EQ(rig.engine.StopRouteGuidanceUpdates(0, nullptr), DAX_OK);
  // The requests are posted, so the comparison waits until all five have reached the device.
  ASSERT_TRUE(rig.WaitControl(5));
  EXPECT_EQ(rig.Control(),
            (std::vector<Bytes>{Iap2ControlMessage(0x5200),
                                Iap2ControlMessage(0x5200, {{0, {1, 2}}, {0, {0, 7}}, {1, {}}, {2, {}}}),
                                Iap2ControlMessage(0x5200, {{0, {1, 2}}, {2, {}}}),
                                Iap2ControlMessage(0x5203, {{0, {1, 2}}, {0, {0, 7}}}), Iap2ControlMessage(0x5203)}));
}

TEST(Iap2RouteGuidanceTest, UpdatesReachTheClient) {
  LogCapture log;
  RecordingRouteGuidanceClient client;
  Iap2EngineRig rig;
  rig.open.route_guidance = DaxSharedRef<IDaxIAPRouteGuidance>::Plain(&client);
  ASSERT_EQ(rig.Create(), DAX_OK);
  // Eight big-endian bytes: 0x65432100 is the 1698898176 in the expected line.
  const Bytes eta = {0, 0, 0, 0, 0x65, 0x43, 0x21, 0x00};
  // Result and heard together tell tolerated input from rejected input. A scalar or component id
  // of the wrong length is skipped and the rest is delivered: of {0, 1}, {0, 2, 0}, {0, 3} and {1,
  // 0} the client sees 1, 3 and 256. A current list of 5 bytes can't be split into two-byte
  // entries and rejects the whole message, even with a good road name in it. A corrupt lane group
  // does the same, although the lane before it was fine: its inner length says 9 where 6 bytes
  // exist.
  const struct {
    const char* name;
    Bytes message;
    VelmoraError result;
    const char* heard;  // null: no call
  } kCases[] = {
      {"every route field",
       Iap2ControlMessage(0x5201,
                          {{0, {0, 1}}, {1, {1}}, {2, {3}}, {3, RouteTestText("A1")}, {4, RouteTestText("Berlin")},
                           {5, eta}, {6, {0, 0, 0, 0, 0, 0, 0x0E, 0x10}}, {7, {0, 1, 0, 0}},
                           {8, RouteTestText("65 km")}, {9, {1}}, {10, {0, 0, 1, 0xF4}}, {11, RouteTestText("500 m")},
                           {12, {2}}, {13, {0, 4, 0, 5}}, {14, {0, 9}}, {15, {7}}, {16, {0, 2}}, {17, {0, 4}},
                           {18, {0}}, {19, RouteTestText("Maps")}, {20, {1}}, {21, {1}}}),
       DAX_OK,
       "route ids=[1] state=1 maneuverState=3 road='A1' destination='Berlin' eta=1698898176 remaining=3600 "
       "distance=65536 distanceText='65 km' distanceUnits=1 next=500 nextText='500 m' nextUnits=2 current=[4 5] "
       "count=9 visible=1 laneIndex=2 laneTotal=4 laneShowing=0 source='Maps' supports=1"},
      {"lane index alone", Iap2ControlMessage(0x5201, {{16, {0, 3}}}), DAX_OK, "route ids=[] current=[] laneIndex=3"},
      {"the second current list replaces the first", Iap2ControlMessage(0x5201, {{13, {0, 1, 0, 2, 0, 3}}, {13, {0, 9}}}),
       DAX_OK, "route ids=[] current=[9]"},
      {"an empty current list", Iap2ControlMessage(0x5201, {{13, {0, 1}}, {13, {}}}), DAX_OK, "route ids=[] current=[]"},
      {"three valid component ids and one of 3 bytes",
       Iap2ControlMessage(0x5201, {{0, {0, 1}}, {0, {0, 2, 0}}, {0, {0, 3}}, {0, {1, 0}}}), DAX_OK,
       "route ids=[1 3 256] current=[]"},
      {"wrong lengths and empty texts are skipped",
       Iap2ControlMessage(0x5201, {{1, {1, 1}}, {3, {}}, {5, {1, 2, 3, 4}}, {7, {1}}, {15, {}}}), DAX_OK,
       "route ids=[] current=[]"},
      {"a current list of 5 bytes", Iap2ControlMessage(0x5201, {{3, RouteTestText("A1")}, {13, {0, 1, 0, 2, 0}}}),
       DAXERR_INVALID_ARG, nullptr},
      {"every maneuver field",
       Iap2ControlMessage(0x5202, {{0, {0, 1}}, {1, {0, 4}}, {2, RouteTestText("Turn left")}, {3, {2}},
                                   {4, RouteTestText("B96")}, {5, {0, 0, 0x03, 0xE8}}, {6, RouteTestText("1 km")},
                                   {7, {1}}, {8, {0}}, {9, {1}}, {10, {0, 30}}, {10, {0xFF, 0xD3}}, {10, {1}},
                                   {11, {0xFF, 0xA6}}, {12, {0, 2}}}),
       DAX_OK,
       "maneuver ids=[1] index=4 description='Turn left' type=2 after='B96' between=1000 betweenText='1 km' "
       "betweenUnits=1 side=0 junction=1 angles=[30 -45] exit=65446 value12=2"},
      {"a maneuver without an index", Iap2ControlMessage(0x5202, {{3, {5}}, {1, {4}}}), DAX_OK,
       "maneuver ids=[] index=0 type=5 angles=[]"},
      {"two lanes, the first with angles 30 and -45",
       Iap2ControlMessage(0x5204, {{0, {0, 1}}, {1, {0, 2}},
                                   {2, RouteTestGroup({{0, {0, 1}}, {1, {2}}, {2, {0, 30}}, {2, {0xFF, 0xD3}},
                                                       {3, {0, 8}}})},
                                   {2, RouteTestGroup({{0, {0, 2}}, {1, {1, 1}}, {2, {0}}})}}),
       DAX_OK, "lanes ids=[1] index=2 {1 2 [30 -45] direction=8} {2 0 []}"},
      {"no lane", Iap2ControlMessage(0x5204, {{1, {0, 2}}, {2, {}}}), DAX_OK, "lanes ids=[] index=2"},
      {"a lane with a corrupt inner length",
       Iap2ControlMessage(0x5204, {{2, RouteTestGroup({{0, {0, 1}}})}, {2, {0, 9, 0, 0, 0, 1}}}), DAXERR_CORRUPT,
       nullptr},
  };
  // One engine serves all cases, so fields must not linger between messages: "lane index alone"
  // follows the message with every field and expects nothing else. Angles are signed, 0xFFD3
  // giving -45, while the exit angle is unsigned, 0xFFA6 giving 65446. A one-byte angle is left
  // out, and any non-zero visible byte, here 7, reads as 1.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Delivery is synchronous, so clearing here leaves exactly the calls of this case to compare.
    client.calls.clear();
    EXPECT_EQ(RouteTestDeliver(rig, c.message), c.result);
    EXPECT_EQ(client.calls, c.heard ? std::vector<std::string>{c.heard} : std::vector<std::string>{});
  }
  // The log spans the whole table. A count of one shows that the other cases, with their even list
  // sizes, did not trigger the line.
  EXPECT_EQ(log.Count("->OnRouteGuidanceUpdate: Invalid RouteGuidanceManeuverCurrentList size 5 detected: "), 1u);
  EXPECT_EQ(log.Count("->OnLaneGuidanceInfoUpdate: error decoding LaneInformation group: "), 1u);

  // The client's errors: the device hears 0 for route and maneuver
  // updates, the error itself for lane guidance.
  client.answer = 13;
  // 13 stands for any client error; it only has to differ from DAX_OK to show whether it comes
  // back.
  client.calls.clear();
  EXPECT_EQ(RouteTestDeliver(rig, Iap2ControlMessage(0x5201, {{1, {1}}})), DAX_OK);
  EXPECT_EQ(RouteTestDeliver(rig, Iap2ControlMessage(0x5202, {{1, {0, 1}}})), DAX_OK);
  EXPECT_EQ(RouteTestDeliver(rig, Iap2ControlMessage(0x5204, {{1, {0, 1}}})), 13);
  // All three callbacks ran, so the two DAX_OK answers come from the engine dropping the client's
  // error and not from a skipped call.
  EXPECT_EQ(client.calls.size(), 3u);
}

TEST(Iap2RouteGuidanceTest, WithoutAClient) {
  LogCapture log;
  Iap2EngineRig bare;
  ASSERT_EQ(bare.Create(), DAX_OK);
  // Route and maneuver updates are decoded first (a bad list still
  // answers 11); lane guidance is dropped before decoding.
  EXPECT_EQ(RouteTestDeliver(bare, Iap2ControlMessage(0x5201, {{16, {0, 3}}})), DAX_OK);
  // One byte is no whole list entry, so decoding fails before the absence of a client matters.
  EXPECT_EQ(RouteTestDeliver(bare, Iap2ControlMessage(0x5201, {{13, {0}}})), DAXERR_INVALID_ARG);
  EXPECT_EQ(RouteTestDeliver(bare, Iap2ControlMessage(0x5202, {{1, {0, 3}}})), DAX_OK);
  // The same broken group answers DAXERR_CORRUPT when a client is attached. Here it gives DAX_OK,
  // which shows that the lanes were not decoded.
  EXPECT_EQ(RouteTestDeliver(bare, Iap2ControlMessage(0x5204, {{2, {0, 9, 0, 0, 0, 1}}})), DAX_OK);
  EXPECT_EQ(log.Count("->OnLaneGuidanceInfoUpdate: no interface attached, discarding message"), 1u);
}

}  // namespace
}  // namespace dax_iap_test
