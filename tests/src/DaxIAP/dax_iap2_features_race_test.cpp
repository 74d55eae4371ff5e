// The location and vehicle-status senders and triggers on four threads
// while the scripted device starts and stops both flows on the link's
// control thread (run under ThreadSanitizer as well): every call ends with
// one of its documented results, and the engine goes on afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "iap2_engine_rig.h"

namespace dax_iap_test {
namespace {

/// Counts what the clients hear; may be called from the control thread and
/// the senders' threads at once.
class RaceTestClients : public IDaxIAPLocationInfo, public IDaxIAPVehicleStatus {
 public:
  VelmoraError OnLocationInfoActivity(int32_t, uint32_t) override {
    ++location;
    return DAX_OK;
  }
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t) override {
    ++marker;
    return DAX_OK;
  }
  VelmoraError OnVehicleActivity(int32_t, const DaxSharedRef<VelmoraIAPVehicleStatus>& status) override {
    // The copy is the client's own: reading it races with nothing.
    if (status.get() && status.get()->rangePresent) ++vehicle_range;
    ++vehicle;
    return DAX_OK;
  }
  std::atomic<int> location{0};
  std::atomic<int> vehicle{0};
  std::atomic<int> vehicle_range{0};
  std::atomic<int> marker{0};  ///< the device's messages are in order: all before it are through
};

TEST(Iap2FeaturesRaceTest, SendersAndTriggersRaceTheDevicesStartsAndStops) {
  RaceTestClients clients;
  Iap2EngineRig rig;
  rig.open.location_info = DaxSharedRef<IDaxIAPLocationInfo>::Plain(&clients);
  rig.open.vehicle_status = DaxSharedRef<IDaxIAPVehicleStatus>::Plain(&clients);
  ASSERT_EQ(rig.Create(), DAX_OK);

  const std::string kSentence = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";
  std::atomic<bool> stop{false};
  std::mutex results_mutex;
  std::set<VelmoraError> results;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const uint8_t* sentence = reinterpret_cast<const uint8_t*>(kSentence.data());
      uint32_t length = static_cast<uint32_t>(kSentence.size());
      VelmoraIAPLocationInformation location = {1, &sentence, &length};
      VelmoraIAPVehicleStatus status = {};
      status.rangePresent = 1;
      status.range = static_cast<uint16_t>(t);
      std::set<VelmoraError> mine;
      for (int i = 0; i < 200 && !stop; ++i) {
        switch ((i + t) % 4) {
          case 0: mine.insert(rig.engine.SendLocationInformation(location)); break;
          case 1: mine.insert(rig.engine.SendVehicleStatus(status)); break;
          case 2: mine.insert(rig.engine.TriggerLocCallback()); break;
          default: mine.insert(rig.engine.TriggerVehicleCallback()); break;
        }
      }
      std::lock_guard<std::mutex> lock(results_mutex);
      results.insert(mine.begin(), mine.end());
    });
  }
  // A round at a time, each ended by a marker the client counts: the
  // scripted device sends within the link's window and never resends.
  int rounds = 0;
  auto round = [&](std::initializer_list<Bytes> messages) {
    for (const Bytes& m : messages) rig.device.SendData(1, m);
    rig.device.SendData(1, Iap2ControlMessage(0xFFF0, {{0, {}}}));
    ++rounds;
    return Eventually([&] { return clients.marker == rounds; });
  };
  for (int r = 0; r < 40; ++r)
    ASSERT_TRUE(round({Iap2ControlMessage(0xFFFA, {{2, {}}}), Iap2ControlMessage(0xA100, {{3, {}}}),
                       Iap2ControlMessage(0xFFFC), Iap2ControlMessage(0xA102)}));
  // The last start stays on.
  ASSERT_TRUE(round({Iap2ControlMessage(0xFFFA, {{2, {}}}), Iap2ControlMessage(0xA100, {{3, {}}})}));
  stop = true;
  for (auto& thread : threads) thread.join();

  // Allowed: sent (0), the flow not started (85); nothing else.
  for (VelmoraError r : results) EXPECT_TRUE(r == DAX_OK || r == 85) << r;
  // 41 starts and 40 stops of each flow reached the clients, besides the
  // triggers' repeats; both flows are on now.
  EXPECT_GE(clients.location.load(), 81);
  EXPECT_GE(clients.vehicle.load(), 81);
  EXPECT_GE(clients.vehicle_range.load(), 41);
  const uint8_t* sentence = reinterpret_cast<const uint8_t*>(kSentence.data());
  uint32_t length = static_cast<uint32_t>(kSentence.size());
  VelmoraIAPLocationInformation location = {1, &sentence, &length};
  EXPECT_EQ(rig.engine.SendLocationInformation(location), DAX_OK);
  VelmoraIAPVehicleStatus status = {};
  status.rangePresent = 1;
  EXPECT_EQ(rig.engine.SendVehicleStatus(status), DAX_OK);
}

}  // namespace
}  // namespace dax_iap_test
