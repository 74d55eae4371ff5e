// The iAP2 device's key operations against the fake Apple device as a
// process over Bluetooth, through the media remote the device core adds
// for StartHID: a player's attach starts it, and two threads calling
// SetSpeed never interleave their key sequences (every report the fake
// hears holds one key at most, and a pressed key's report is followed by
// its release before another key goes down). Also run under
// ThreadSanitizer.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAP2Device.h"
#include "DaxIAP2HID.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxPluginHost.h"
#include "IDaxOptions.h"
#include "fake_apple_process.h"
#include "iap2_fake_keys.h"
#include "transport/DaxIAPTransport.h"

namespace dax_iap_test {
namespace {

const char kHidFakeUrl[] = "bluetooth://00:1B:DC:0F:AA:03";

/// The fake, its transport, the authentication provider and the device
/// with the device core's iAP2 entries and default media remote.
class HidFakeConnection {
 public:
  explicit HidFakeConnection(const std::string& keys)
      : fake({"--iap2", "--iap2-identify", "accept", "--device-name", "Fake iPhone", "--device-uuid", "1234-ABCD"},
             false, false) {
    if (!fake.Ready() || DaxCreateOptions(&options) != DAX_OK) return;
    auth = Iap2FakeAuth(keys, options);
    if (!auth || DaxCreatePool(&pool) != DAX_OK) return;
    if (add_to_metapool(pool, iAP2_meta_entries, iAP2_meta_entries_count) != DAX_OK ||
        add_to_metapool(pool, startHID_meta_entries, startHID_meta_entries_count) != DAX_OK)
      return;
    transport_options = fake.TransportOptions();
    ctli_create_params params{};
    params.url = kHidFakeUrl;
    params.options = transport_options.c_str();
    if (transport.Create(&params, nullptr) != DAX_OK) return;
    open.SetPool(pool);
    ready = true;
  }
  ~HidFakeConnection() {
    transport.Abort();
    iap2.Delete();
    transport.Delete();
    if (pool) pool->Release();
    if (auth) auth->Release();
    DaxSafeRelease(options);
  }
  VelmoraError Create() {
    DaxIAPSinks sinks = {nullptr, nullptr, nullptr};
    DaxIAPComponents components = {&transport, nullptr, auth};
    return iap2.Create(kHidFakeUrl, open, sinks, components, options);
  }
  /// The report bytes of the next AccessoryHIDReport the fake heard ("" none).
  std::string NextReport() { return FakeAppleProcess::Field(fake.WaitEvent("hid_report", 30), "bytes"); }

  FakeAppleProcess fake;
  bool ready = false;
  IDaxOptions* options = nullptr;
  IDaxAppleAuth* auth = nullptr;
  IDaxPool* pool = nullptr;
  std::string transport_options;
  DaxIAPTransport transport;
  DaxIAPOpenParameters open;
  DaxIAP2Device iap2;
};

class Iap2HidFakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_APPLE_AUTH_MODULE, &module), DAX_OK);
    s_keys = Iap2FakeMakeKeys();
    ASSERT_FALSE(s_keys.empty());
  }
  static void TearDownTestSuite() { Iap2FakeRemoveKeys(s_keys); }
  static std::string s_keys;
};

std::string Iap2HidFakeTest::s_keys;

TEST_F(Iap2HidFakeTest, TwoThreadsCallingSetSpeedNeverInterleave) {
  HidFakeConnection c(s_keys);
  ASSERT_TRUE(c.ready);
  ASSERT_EQ(c.Create(), DAX_OK);
  ASSERT_EQ(c.iap2.HID()->GetState(), uint32_t(DaxIAP2HID::kIap2));
  EXPECT_EQ(c.iap2.SetSpeed(1000), DAXERR_NOT_AVAILABLE);  // no player yet: not started
  ASSERT_EQ(c.iap2.PlayerAttached(), DAX_OK);
  std::string start = c.fake.WaitEvent("hid_start", 30);
  ASSERT_EQ(FakeAppleProcess::Field(start, "component"), "1");
  constexpr int kRounds = 15;
  std::thread taps([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(c.iap2.SetSpeed(1000), DAX_OK);
  });
  std::thread holds([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(c.iap2.SetSpeed(i % 2 ? 1500 : -2000), DAX_OK);
  });
  taps.join();
  holds.join();
  // The last speed releases whatever is held and taps PAUSE: the end.
  ASSERT_EQ(c.iap2.SetSpeed(0), DAX_OK);
  const std::vector<std::string> kOneKey = {"0200", "0400", "0800", "1000"};
  std::vector<std::string> reports;
  while (reports.size() < 2 || reports[reports.size() - 2] != "0400") {
    std::string bytes = c.NextReport();
    ASSERT_FALSE(bytes.empty()) << "reports so far: " << reports.size();
    reports.push_back(bytes);
  }
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE("report " + std::to_string(i));
    bool one_key = std::find(kOneKey.begin(), kOneKey.end(), reports[i]) != kOneKey.end();
    ASSERT_TRUE(one_key || reports[i] == "0000") << reports[i];
    if (one_key) {
      ASSERT_LT(i + 1, reports.size());
      EXPECT_EQ(reports[i + 1], "0000") << "a key pressed while " << reports[i] << " was down";
    }
  }
  // Every tap and every hold came through: 15 taps of two reports, 15
  // holds of one, their releases, and the final tap.
  EXPECT_EQ(reports.size(), size_t(2 * kRounds + 2 * kRounds + 2));
  EXPECT_EQ(reports.back(), "0000");
  ASSERT_EQ(c.iap2.PlayerDetached(), DAX_OK);
  EXPECT_FALSE(c.fake.WaitEvent("hid_stop", 30).empty());
}

}  // namespace
}  // namespace dax_iap_test
