// The facade's shared state under concurrent use (also under
// ThreadSanitizer): Open, Close and reopen from several threads, forwarders
// and relays while the facade closes, and a facade released while a relay
// still runs on the device's side.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sdk_facade_rig.h"

namespace {

using dax_iap_test::RecordingIAPDeviceScript;
using sdk_test::FullConfig;
using sdk_test::MakeFacade;
using sdk_test::SdkRecordingUser;

RecordingIAPDeviceScript& RaceScript() { return RecordingIAPDeviceScript::Get(); }

class SdkRaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(sdk_test::InstallSdkViews()) << "the recording views are installed"; }
  void SetUp() override {
    RaceScript().Reset();
    RaceScript().quiet = true;
  }
  void TearDown() override {
    RaceScript().quiet = false;
    RaceScript().Reset();
    sdk_test::DropDevices({"phone"});
    EXPECT_EQ(SDK::BridgeInstances(), 0);
  }
};

TEST_F(SdkRaceTest, OpenCloseAndReopenFromThreeThreads) {
  SdkRecordingUser user;
  pub::VelmoraIAPConfig config = FullConfig(&user);
  pub::IVelmoraIAP* facade = MakeFacade();
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      pub::VelmoraIAPOpenResult result{};
      for (int i = 0; i < 200; ++i) {
        uint32_t flags = (t == 2 && i % 2) ? VELMORA_IAP_OPEN_REOPEN : 0;
        VelmoraError err = facade->Open("iap://phone", flags, &config, &result);
        EXPECT_TRUE(err == DAX_OK || err == DAXERR_NOT_AVAILABLE) << err;
        if (err == DAX_OK) ++opened;
        err = facade->Close();
        EXPECT_TRUE(err == DAX_OK || err == DAXERR_NOT_AVAILABLE) << err;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GT(opened.load(), 0);
  facade->Close();
  RaceScript().Reset();
  EXPECT_EQ(facade->Release(), 0);
}

TEST_F(SdkRaceTest, ForwardersAndRelaysRunWhileTheFacadeClosesAndGoes) {
  for (int round = 0; round < 20; ++round) {
    SdkRecordingUser user;
    pub::VelmoraIAPConfig config = FullConfig(&user);
    pub::IVelmoraIAP* facade = MakeFacade();
    pub::VelmoraIAPOpenResult result{};
    ASSERT_EQ(facade->Open("iap://phone", 0, &config, &result), DAX_OK);
    // The device's side keeps the bridges it was given, as a device does
    // until its callbacks stop.
    DaxSharedRef<IDaxIAPEAPAnnounce> eap;
    DaxSharedRef<IDaxIAPPowerUpdates> power;
    {
      std::lock_guard<std::mutex> lock(RaceScript().mutex);
      eap = RaceScript().last_open.eap_announce;
      power = RaceScript().last_open.power_updates;
    }
    std::atomic<bool> stop{false}, stop_calls{false};
    std::thread caller([&] {
      while (!stop_calls) {
        VelmoraError err = facade->StartHID("kbd");
        EXPECT_TRUE(err == DAX_OK || err == DAXERR_NOT_AVAILABLE) << err;
      }
    });
    std::thread device([&] {
      VelmoraIAPEAPSessionActivity packet = {1, 7, 1, 0};
      DaxSharedRef<VelmoraIAPPowerUpdate> update;
      DaxSharedRef<VelmoraIAPPowerUpdate>::Make(&update);
      while (!stop) {
        EXPECT_EQ(eap->OnEAPSessionActivity(&packet, 1), DAX_OK);
        power->OnPowerUpdate(update);
      }
      // After the facade went the relays still answer.
      EXPECT_EQ(eap->OnEAPSessionActivity(&packet, 1), DAX_OK);
    });
    EXPECT_EQ(facade->Close(), DAX_OK);
    // The application stops calling before its last release; the device's
    // relays go on while the facade goes.
    stop_calls = true;
    caller.join();
    RaceScript().Reset();
    EXPECT_EQ(facade->Release(), 0);
    stop = true;
    device.join();
    eap.reset();
    power.reset();
    sdk_test::DropDevices({"phone"});
  }
}

}  // namespace
