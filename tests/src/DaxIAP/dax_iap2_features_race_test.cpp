// The location and vehicle-status senders and triggers on four threads
// while the scripted device starts and stops both flows on the link's
// control thread, and every other feature's senders while the device
// updates every feature (run under ThreadSanitizer as well): every call
// ends with one of its documented results, and the engine goes on
// afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DaxMetaNames.h"
#include "eventually.h"
#include "iap2_engine_rig.h"

namespace dax_iap_test {
namespace {

/// Counts what the clients hear; may be called from the control thread and
/// the senders' threads at once.
class RaceTestClients : public IDaxIAPLocationInfo, public IDaxIAPVehicleStatus {
 public:
  // Starts and stops both land in this one counter, and the arguments are ignored, so the test can
  // only check a lower bound on their total.
  VelmoraError OnLocationInfoActivity(int32_t, uint32_t) override {
    ++location;
    return DAX_OK;
  }
  // The device's 0xFFF0 message ends up here. The test sends it last in each round, so a raised
  // marker shows that the round's earlier messages have been handled.
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t) override {
    ++marker;
    return DAX_OK;
  }
  // The status may be empty, so it is tested before its flag is read. A call without a range still
  // counts in vehicle, which is why vehicle_range can stay below it.
  VelmoraError OnVehicleActivity(int32_t, const DaxSharedRef<VelmoraIAPVehicleStatus>& status) override {
    // The copy is the client's own: reading it races with nothing.
    if (status.get() && status.get()->rangePresent) ++vehicle_range;
    ++vehicle;
    return DAX_OK;
  }
  // These are atomic because callbacks raise them on several threads while the test thread polls
  // and reads them without a lock.
  std::atomic<int> location{0};
  std::atomic<int> vehicle{0};
  std::atomic<int> vehicle_range{0};
  std::atomic<int> marker{0};  ///< the device's messages are in order: all before it are through
};

TEST(Iap2FeaturesRaceTest, SendersAndTriggersRaceTheDevicesStartsAndStops) {
  // Declared before the rig and so destroyed after it: the engine holds a reference to this
  // object, and a callback during the rig's teardown must still find it alive.
  RaceTestClients clients;
  Iap2EngineRig rig;
  rig.open.location_info = DaxSharedRef<IDaxIAPLocationInfo>::Plain(&clients);
  rig.open.vehicle_status = DaxSharedRef<IDaxIAPVehicleStatus>::Plain(&clients);
  ASSERT_EQ(rig.Create(), DAX_OK);

  // All four threads read this string through raw pointers, so it must stay unchanged and alive
  // until they are joined.
  const std::string kSentence = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";
  std::atomic<bool> stop{false};
  std::mutex results_mutex;
  std::set<VelmoraError> results;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index t is captured by value because the loop goes on changing it while the threads run;
    // everything else is shared by reference and outlives the join below.
    threads.emplace_back([&, t] {
      const uint8_t* sentence = reinterpret_cast<const uint8_t*>(kSentence.data());
      uint32_t length = static_cast<uint32_t>(kSentence.size());
      // The record keeps the addresses of the local pointer and length, not their values, so both
      // have to live as long as the record is used.
      VelmoraIAPLocationInformation location = {1, &sentence, &length};
      VelmoraIAPVehicleStatus status = {};
      status.rangePresent = 1;
      // Thread 0 sends a range of 0. The flag above marks the value as present, so 0 is a real
      // reading here and not an absent one.
      status.range = static_cast<uint16_t>(t);
      // Each thread collects its results privately. Taking a shared lock after every call would
      // put the threads in an order and could hide the very races the test looks for.
      std::set<VelmoraError> mine;
      for (int i = 0; i < 200 && !stop; ++i) {
        // The offset t makes the threads begin on different calls and stay mixed: at i = 2 thread
        // 1 computes 3 and triggers the vehicle callback, while thread 2 computes 0 and sends a
        // location. A full run of 200 makes 50 calls of each kind per thread.
        switch ((i + t) % 4) {
          case 0: mine.insert(rig.engine.SendLocationInformation(location)); break;
          case 1: mine.insert(rig.engine.SendVehicleStatus(status)); break;
          case 2: mine.insert(rig.engine.TriggerLocCallback()); break;
          default: mine.insert(rig.engine.TriggerVehicleCallback()); break;
        }
      }
      // One merge per thread at its end. The lock is needed because several threads can finish
      // together.
      std::lock_guard<std::mutex> lock(results_mutex);
      results.insert(mine.begin(), mine.end());
    });
  }
  // A round at a time, each ended by a marker the client counts: the
  // scripted device sends within the link's window and never resends.
  int rounds = 0;
  // Sends the messages, then the marker, and waits until the client has counted it. It returns
  // false when the wait runs out, which the caller's assertion turns into a failure.
  auto round = [&](std::initializer_list<Bytes> messages) {
    for (const Bytes& m : messages) rig.device.SendData(1, m);
    rig.device.SendData(1, Iap2ControlMessage(0xFFF0, {{0, {}}}));
    ++rounds;
    // Equality is enough because each round sends a single marker and waits for it before the next
    // begins, so the counter cannot run ahead of rounds.
    return Eventually([&] { return clients.marker == rounds; });
  };
  // Each pass starts both flows and then stops both, so the threads' sends fall before, between
  // and after the changes and meet either state.
  for (int r = 0; r < 40; ++r)
    ASSERT_TRUE(round({Iap2ControlMessage(0xFFFA, {{2, {}}}), Iap2ControlMessage(0xA100, {{3, {}}}),
                       Iap2ControlMessage(0xFFFC), Iap2ControlMessage(0xA102)}));
  // The last start stays on.
  ASSERT_TRUE(round({Iap2ControlMessage(0xFFFA, {{2, {}}}), Iap2ControlMessage(0xA100, {{3, {}}})}));
  // Set only after the last round, so threads that still have calls left keep racing the device to
  // the end. Those that have made their 200 calls are already done.
  stop = true;
  // After the joins no other thread writes results, so the loop below reads the set without the
  // mutex.
  for (auto& thread : threads) thread.join();

  // Allowed: sent (0), the flow not started (85); nothing else.
  for (VelmoraError r : results) EXPECT_TRUE(r == DAX_OK || r == 85) << r;
  // 41 starts and 40 stops of each flow reached the clients, besides the
  // triggers' repeats; both flows are on now.
  EXPECT_GE(clients.location.load(), 81);
  // 41 starts and 40 stops make 81. More is fine, since each vehicle trigger that reaches the
  // client adds a call of its own.
  EXPECT_GE(clients.vehicle.load(), 81);
  // Only the start message names a parameter, so only the 41 starts are sure to bring a status
  // with the range present; the 40 stops are left out of the bound.
  EXPECT_GE(clients.vehicle_range.load(), 41);
  const uint8_t* sentence = reinterpret_cast<const uint8_t*>(kSentence.data());
  uint32_t length = static_cast<uint32_t>(kSentence.size());
  VelmoraIAPLocationInformation location = {1, &sentence, &length};
  // A result of 85 was acceptable during the race but not here: the last round left the flow on
  // and nothing is stopping it any more.
  EXPECT_EQ(rig.engine.SendLocationInformation(location), DAX_OK);
  VelmoraIAPVehicleStatus status = {};
  status.rangePresent = 1;
  EXPECT_EQ(rig.engine.SendVehicleStatus(status), DAX_OK);
}

/// Every other feature's client: counts each call and reads the record it
/// gets (its own copy: reading it races with nothing).
class RaceTestFeatureClients : public IDaxIAPCommunications,
                               public IDaxIAPDestinationInfo,
                               public IDaxIAPRouteGuidance,
                               public IDaxIAPAppDiscovery,
                               public IDaxIAPWiFiInfoSharing,
                               public IDaxIAPAssistiveTouch,
                               public IDaxIAPVoiceOver,
                               public IDaxIAPBluetoothPairing,
                               public IDaxIAPOOBBTPairing,
                               public IDaxIAPLocationInfo {
 public:
  // Each handler below checks that the record is there, and then the flag, pointer or count that
  // guards the field, before it touches the data. A missing value is passed on as 0, so the call
  // is still counted.
  VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>& u) override {
    return Heard(u.get() && u.get()->Parameter0Present ? u.get()->Parameter0[0] : 0);
  }
  VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>& u) override {
    return Heard(u.get() ? u.get()->Parameter0 : 0);
  }
  // The first entry is read only when the count is not zero, as an empty list need not have any
  // storage behind it.
  VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>& u) override {
    return Heard(u.get() && u.get()->RecentsCount ? u.get()->Recents[0].SubParameter0 : 0);
  }
  VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>& d) override {
    return Heard(d.get() && d.get()->Parameter0 ? d.get()->Parameter0[0] : 0);
  }
  VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>& u) override {
    return Heard(u.get() && u.get()->componentIds.Count ? u.get()->componentIds.Items[0] : 0);
  }
  VelmoraError OnRouteGuidanceManeuverUpdate(
      const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>& m) override {
    return Heard(m.get() ? m.get()->maneuverListIndex : 0);
  }
  VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>& l) override {
    return Heard(l.get() ? static_cast<int>(l.get()->lanes.Count) : 0);
  }
  VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>& u) override {
    return Heard(u.get() ? static_cast<int>(u.get()->FirstCount) : 0);
  }
  VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>& i) override {
    return Heard(i.get() ? static_cast<int>(i.get()->Parameter3Length) : 0);
  }
  VelmoraError OnWifiInformation(const DaxSharedRef<VelmoraIAPWiFiInformation>& w) override {
    return Heard(w.get() ? static_cast<int>(w.get()->Parameter0) : 0);
  }
  VelmoraError OnRequestAccessoryWiFiConfig() override { return Heard(0); }
  VelmoraError OnAssistiveTouchInformation(uint8_t enabled) override { return Heard(enabled); }
  VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>& u) override {
    return Heard(u.get() ? u.get()->Parameter2 : 0);
  }
  VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>& u) override {
    return Heard(u.get() ? static_cast<int>(u.get()->Parameter3Length) : 0);
  }
  // Adds the identifier and the data's length, so both arguments are read: for 0x1234 and 20 bytes
  // the value is 4660 + 20 = 4680.
  VelmoraError StartBluetoothPairing(uint16_t id, const DaxSharedRef<VelmoraIAPBluetoothPairingData>& d) override {
    return Heard(id + (d.get() ? static_cast<int>(d.get()->Length) : 0));
  }
  VelmoraError StopBluetoothPairing(uint16_t id, uint8_t, uint8_t, uint8_t) override { return Heard(id); }
  VelmoraError OnOOBBTPairingActivity(int32_t activity) override { return Heard(activity); }
  VelmoraError OnOOBBTPairingLinkKeyInformation(
      const DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation>& k) override {
    return Heard(k.get() ? static_cast<int>(k.get()->Parameter0Length) : 0);
  }
  // The location interface is here for its marker callback alone. Activity is deliberately kept
  // out of calls, so that it cannot help to reach the total the test asks for.
  VelmoraError OnLocationInfoActivity(int32_t, uint32_t) override { return DAX_OK; }
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t) override {
    // Does not go through Heard, so the markers do not add to the calls either.
    ++marker;
    return DAX_OK;
  }
  std::atomic<int> calls{0};
  // Adding each value here gives the read of the record a lasting effect, so the compiler cannot
  // drop it and ThreadSanitizer gets to see it.
  std::atomic<int> sum{0};
  std::atomic<int> marker{0};

 private:
  // Can run on several threads at once. Each addition is atomic by itself, but calls and sum are
  // not updated as a pair, so they should not be compared while threads are running.
  VelmoraError Heard(int value) {
    ++calls;
    sum += value;
    return DAX_OK;
  }
};

TEST(Iap2FeaturesRaceTest, EverySenderRacesTheDevicesUpdatesOfEveryFeature) {
  RaceTestFeatureClients clients;
  Iap2EngineRig rig;
  // Fills entries 1 to 8 of the list with 0x415A to 0x4161; entry 9 follows below. The entries are
  // numbered from 1, and the list has to be complete before Create.
  for (uint32_t k = 0; k < 8; ++k) rig.pool.U32(DAXMETANAME_IAP_SEND_MSGS, k + 1, 0x415A + k);
  rig.pool.U32(DAXMETANAME_IAP_SEND_MSGS, 9, 0x4170);
  AttachFeatureClients(&rig.open, &clients);
  ASSERT_EQ(rig.Create(), DAX_OK);

  std::atomic<bool> stop{false};
  std::mutex results_mutex;
  std::set<VelmoraError> results;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const uint8_t block[16] = {1, 2, 3};
      const uint16_t components[2] = {1, 2};
      // Zeroing the requests first leaves every option off except the ones set by name below.
      VelmoraIAPCommunicationsUpdateView comms = {};
      comms.Parameter0Present = 1;
      VelmoraIAPListUpdateRequest lists = {};
      lists.wantRecents = 1;
      lists.recentsMax = 10;
      VelmoraIAPAppDiscoveryRequest discovery = {};
      discovery.startMarker0 = 1;
      VelmoraIAPAppIconRequest icons = {1, "com.a", 0, nullptr};
      VelmoraIAPAccessoryWiFiConfiguration wifi = {"car", 0, nullptr, 0, 0, 0, 0};
      std::set<VelmoraError> mine;
      DaxIAP2& e = rig.engine;
      for (int i = 0; i < 120 && !stop; ++i) {
        // A full run of 120 goes through the 20 cases six times per thread. The offset t keeps the
        // threads one case apart: when thread 0 starts call-state updates, thread 1 is stopping
        // them.
        switch ((i + t) % 20) {
          case 0: mine.insert(e.StartCallStateUpdates(0)); break;
          // This case comes up when i + t leaves 1 after division by 20, so the parity of i
          // depends on the thread: threads 1 and 3 pass true, threads 0 and 2 pass false. Both
          // values are therefore used.
          case 1: mine.insert(e.StopCallStateUpdates(i % 2 == 0)); break;
          case 2: mine.insert(e.StartCommunicationsUpdates(comms)); break;
          case 3: mine.insert(e.StopCommunicationsUpdates(false)); break;
          case 4: mine.insert(e.StartListUpdates(lists)); break;
          case 5: mine.insert(e.InitiateCall(0, "123", 1, nullptr)); break;
          case 6: mine.insert(e.EndCall(0, "uuid")); break;
          case 7: mine.insert(e.DestinationInformationStatus("text", 1, 7)); break;
          case 8: mine.insert(e.StartRouteGuidanceUpdates(2, components, true, false)); break;
          case 9: mine.insert(e.StopRouteGuidanceUpdates(2, components)); break;
          case 10: mine.insert(e.StartAppDiscoveryUpdates(discovery)); break;
          case 11: mine.insert(e.RequestAppDiscoveryAppIcons(icons)); break;
          case 12: mine.insert(e.AccessoryWiFiConfigurationInformation(wifi)); break;
          case 13: mine.insert(e.StartAssistiveTouchInformation()); break;
          case 14: mine.insert(e.RequestVoiceOverMoveCursor(0x102)); break;
          case 15: mine.insert(e.RequestVoiceOverSpeakText(1, "hello")); break;
          case 16:
            // The same 16-byte block serves for both values, and the two optional ones are absent:
            // length 0 with a null pointer. The identifier 0x1234 is the one the device's pairing
            // messages carry.
            mine.insert(e.BluetoothPairingAccessoryInformation(0x1234, 16, block, 16, block, 0, nullptr, 0, nullptr));
            break;
          case 17: mine.insert(e.BluetoothPairingStatus(0x1234, true, false, nullptr)); break;
          case 18: mine.insert(e.OOBBTPairingAccessoryInformation(1, 2)); break;
          default:
            // Both triggers share the last case, so a thread that gets here calls one straight
            // after the other.
            mine.insert(e.TriggerBluetoothPairingCallback());
            mine.insert(e.TriggerOOBBTCallback());
            break;
        }
      }
      std::lock_guard<std::mutex> lock(results_mutex);
      results.insert(mine.begin(), mine.end());
    });
  }
  // Rounds of every feature's update from the device, each ended by a
  // marker the client counts (the scripted device never resends).
  const Bytes data20(20, 0x5A);
  const Bytes key16(16, 0x3C);
  int rounds = 0;
  // The next round starts only when this one's marker has been counted, which bounds how many
  // messages are outstanding at any time.
  for (int r = 0; r < 25; ++r) {
    for (const Bytes& m : {Iap2ControlMessage(0x4155, {{0, {'1', 0}}, {2, {4}}}),
                           Iap2ControlMessage(0x4158, {{0, {3}}, {4, {'C', 0}}}),
                           Iap2ControlMessage(0x4171, {{1, {0, 6, 0, 0, 0, 1}}, {2, {0, 1}}}),
                           Iap2ControlMessage(0x10DB, {{0, {'H', 0}}}),
                           Iap2ControlMessage(0x5201, {{0, {0, 1}}, {3, {'M', 0}}}),
                           Iap2ControlMessage(0x5202, {{0, {0, 1}}, {1, {0, 2}}}),
                           Iap2ControlMessage(0x5204, {{0, {0, 1}}, {2, {0, 6, 0, 0, 0, 1}}}),
                           Iap2ControlMessage(0xAD01, {{0, {1}}, {1, {0, 6, 0, 0, 0, 7}}}),
                           Iap2ControlMessage(0xAD04, {{0, {'a', 0}}, {3, {1, 2, 3}}}),
                           Iap2ControlMessage(0x5701, {{0, {1}}, {2, {'n', 0}}, {3, {'p', 0}}}),
                           Iap2ControlMessage(0x5702), Iap2ControlMessage(0x5403, {{0, {2}}}),
                           Iap2ControlMessage(0x560C, {{2, {1}}}), Iap2ControlMessage(0x5610, {{3, {1, 2}}}),
                           Iap2ControlMessage(0x0B00, {{0, {0x12, 0x34}}, {1, data20}}),
                           Iap2ControlMessage(0x00B0), Iap2ControlMessage(0x00B2, {{0, key16}, {1, key16}}),
                           Iap2ControlMessage(0x0B03, {{0, {0x12, 0x34}}, {2, {}}}), Iap2ControlMessage(0x00B4)})
      rig.device.SendData(1, m);
    // Sent after all the updates: since messages are handled in order, counting it means the whole
    // round has been handled.
    rig.device.SendData(1, Iap2ControlMessage(0xFFF0, {{0, {}}}));
    ++rounds;
    ASSERT_TRUE(Eventually([&] { return clients.marker == rounds; })) << "round " << r;
  }
  stop = true;
  for (auto& thread : threads) thread.join();

  // Sent (0); refused as the flows stand: not declared or not accepted
  // (163), no pairing running (13), a flow not started (85).
  for (VelmoraError r : results) EXPECT_TRUE(r == DAX_OK || r == 13 || r == 85 || r == 163) << r;
  // The results are a set, so count gives 0 or 1. This asks for at least one successful send, not
  // for exactly one.
  EXPECT_EQ(results.count(DAX_OK), 1u) << "some sends went out";
  // The bound is 25 * 18 = 450 calls. It is a minimum because the threads' triggers can add
  // further calls.
  EXPECT_GE(clients.calls.load(), 25 * 18) << "every update of every round reached its client";
  EXPECT_EQ(rig.engine.RequestVoiceOverMoveCursor(0x101), DAX_OK) << "the engine goes on";
}

}  // namespace
}  // namespace dax_iap_test
