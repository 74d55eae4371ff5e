// The iAP2 protocol engine against the fake Apple device as a process over
// the Bluetooth transport (an AF_UNIX socket in the fake's own directory),
// with the project's authentication module: the device information the
// fake sends after acceptance (and again on request), Bluetooth connection
// updates, USB device-mode audio requests, app launches and External
// Accessory sessions with 1 MiB each way, every packet within the size the
// accessory stated.

#include <gtest/gtest.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxIAP2Device.h"
#include "DaxIAPBluetoothUpdates.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxMetaNames.h"
#include "DaxPluginHost.h"
#include "IDaxOptions.h"
#include "eventually.h"
#include "fake_apple_process.h"
#include "iap2_engine_rig.h"
#include "iap2_fake_keys.h"

namespace dax_iap_test {
namespace {

const char kIap2FakeUrl[] = "bluetooth://00:1B:DC:0F:AA:01";

DaxTime FakeTestWallNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<DaxTime>(now.tv_sec) * 1000 * DAX_TIME_UNITS_PER_MS +
         static_cast<DaxTime>(now.tv_nsec) * DAX_TIME_UNITS_PER_MS / 1000000;
}

/// The recording listener, which also keeps the time stamps of time
/// updates and every External Accessory byte.
class FakeTestListener : public RecordingDeviceListener {
 public:
  VelmoraError OnDeviceTimeUpdate(uint64_t seconds, int16_t zone, int8_t dst, DaxTime received) override {
    {
      std::lock_guard<std::mutex> lock(m_data_mutex);
      m_received.push_back({received, FakeTestWallNow()});
    }
    return RecordingDeviceListener::OnDeviceTimeUpdate(seconds, zone, dst, received);
  }
  VelmoraError OnEAPSessionData(const DaxIAP2EAPSessionEvent& e, const DaxArray<uint8_t>& data) override {
    {
      std::lock_guard<std::mutex> lock(m_data_mutex);
      m_ea_bytes.insert(m_ea_bytes.end(), data.data(), data.data() + data.length());
    }
    return RecordingDeviceListener::OnEAPSessionData(e, data);
  }
  /// {receive time the link stamped, wall clock in the listener} per time update.
  std::vector<std::pair<DaxTime, DaxTime>> TimeStamps() {
    std::lock_guard<std::mutex> lock(m_data_mutex);
    return m_received;
  }
  std::vector<uint8_t> EABytes() {
    std::lock_guard<std::mutex> lock(m_data_mutex);
    return m_ea_bytes;
  }
  size_t Count(const std::string& line) {
    size_t n = 0;
    for (const std::string& c : Calls()) n += c == line;
    return n;
  }

 private:
  std::mutex m_data_mutex;
  std::vector<std::pair<DaxTime, DaxTime>> m_received;
  std::vector<uint8_t> m_ea_bytes;
};

class FakeTestBluetoothClient : public IDaxIAPBluetoothUpdates {
 public:
  VelmoraError OnBluetoothUpdate(const DaxSharedRef<VelmoraIAPBluetoothComponentStatus>& status) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    char line[64];
    snprintf(line, sizeof line, "component %u mask 0x%llX", status.get()->ComponentIdentifier,
             static_cast<unsigned long long>(status.get()->ProfileMask));
    m_updates.push_back(line);
    return DAX_OK;
  }
  VelmoraError OnInitialBluetoothComponentInformationRequest() override { return DAX_OK; }
  std::vector<std::string> Updates() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_updates;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_updates;
};

class FakeTestResponse : public DaxIAPResponse {
 public:
  void OperationResult(VelmoraError result) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.push_back(result);
  }
  void SetData(const void*, size_t) override {}
  bool IsActive() override { return true; }
  std::vector<VelmoraError> Results() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results;
  }

 private:
  std::mutex m_mutex;
  std::vector<VelmoraError> m_results;
};

void FakeTestAddMessage(IDaxPool* pool, const char* key, uint32_t id) {
  uint32_t index = 1;
  while (pool->Exists(key, index) == DAX_OK) ++index;
  pool->AddUint32(key, index, id);
}

/// The fake playing an iPhone with every piece of device information, an
/// engine identified and authenticated against it.
class Iap2FakeDeviceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::thread([] {}).join();
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_APPLE_AUTH_MODULE, &module), DAX_OK);
    s_keys = Iap2FakeMakeKeys();
    ASSERT_FALSE(s_keys.empty());
  }
  static void TearDownTestSuite() { Iap2FakeRemoveKeys(s_keys); }
  void SetUp() override {
    fake.reset(new FakeAppleProcess(
        {"--iap2", "--iap2-identify", "accept", "--device-name", "Fake iPhone", "--device-language", "de",
         "--device-time", "712345678,-300,60", "--transport-ids", "AA:BB:CC:DD:EE:FF,USB-SERIAL",
         "--wireless-carplay", "1", "--device-uuid", "1234-ABCD", "--usb-audio-rate-code", "8"},
        false, false));
    ASSERT_TRUE(fake->Ready());
    ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
    auth = Iap2FakeAuth(s_keys, options);
    ASSERT_NE(auth, nullptr);
    transport_options = fake->TransportOptions();
    ctli_create_params params{};
    params.url = kIap2FakeUrl;
    params.options = transport_options.c_str();
    ASSERT_EQ(transport.Create(&params, nullptr), DAX_OK);

    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
    ASSERT_EQ(add_to_metapool(pool, iAP2_meta_entries, iAP2_meta_entries_count), DAX_OK);
    for (uint32_t id : {0x4E0Bu, 0x4E0Du, 0x4E0Eu, 0xEA00u, 0xEA01u})
      FakeTestAddMessage(pool, DAXMETANAME_IAP_RECV_MSGS, id);
    for (uint32_t id : {0xEA02u, 0xEA03u}) FakeTestAddMessage(pool, DAXMETANAME_IAP_SEND_MSGS, id);
    pool->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.example.proto");
    pool->AddUint32(DAXMETANAME_IAP_EAP_MATCH_ACTION, 1, 1);
    open.SetPool(pool);
    open.bluetooth_updates = DaxSharedRef<IDaxIAPBluetoothUpdates>::Plain(&bluetooth);

    DaxIAP2TransportRecord record = {&transport, nullptr, auth};
    ASSERT_EQ(engine.Create(&open, record, options, &listener), DAX_OK);
    ASSERT_EQ(engine.WaitIdentification(), DAX_OK);
    ASSERT_EQ(engine.WaitAuthentication(), DAX_OK);
    ASSERT_TRUE(Heard("OnDeviceUUID 1234-ABCD"));
  }
  void TearDown() override {
    transport.Abort();
    engine.Delete();
    transport.Delete();
    if (pool) pool->Release();
    if (auth) auth->Release();
    DaxSafeRelease(options);
    fake.reset();
  }
  bool Heard(const std::string& line) {
    return Iap2FakeWait([&] { return listener.Count(line) > 0; });
  }
  /// Sends a message from the device, then a language update as a marker,
  /// and waits until the marker was heard: what the message caused is
  /// heard by then.
  void DeviceSaysThenMarker(const std::string& msg, const std::string& marker) {
    ASSERT_TRUE(fake->Command("msg " + msg));
    ASSERT_TRUE(fake->Command(R"(msg 0x4E0A [[0, ")" + marker + R"("]])"));
    ASSERT_TRUE(Heard("OnDeviceLanguage " + marker));
  }

  static std::string s_keys;
  std::unique_ptr<FakeAppleProcess> fake;
  IDaxOptions* options = nullptr;
  IDaxAppleAuth* auth = nullptr;
  std::string transport_options;
  DaxIAPTransport transport;
  IDaxPool* pool = nullptr;
  DaxIAPOpenParameters open;
  FakeTestBluetoothClient bluetooth;
  FakeTestListener listener;
  DaxIAP2 engine;
};

std::string Iap2FakeDeviceTest::s_keys;

TEST_F(Iap2FakeDeviceTest, DeviceInformationAfterAcceptanceAndOnRequest) {
  const std::vector<std::string> kExpected = {
      "OnDeviceName Fake iPhone",         "OnDeviceLanguage de",
      "OnDeviceTimeUpdate 712345678 -300 60", "OnWirelessCarPlayUpdate 1",
      // The listener hears the USB identifier first, then the Bluetooth one.
      "OnDeviceTransportIdentifier USB-SERIAL AA:BB:CC:DD:EE:FF", "OnDeviceUUID 1234-ABCD"};
  std::vector<std::string> heard;
  for (const std::string& c : listener.Calls())
    if (c.compare(0, 8, "OnDevice") == 0 || c.compare(0, 9, "OnWireles") == 0) heard.push_back(c);
  EXPECT_EQ(heard, kExpected);

  // The time the link stamped lies between the fake's send and the
  // listener's call, on the wall clock.
  std::string sent = fake->WaitEvent("device_time_sent");
  double wall = std::stod(FakeAppleProcess::Field(sent, "wall"));
  auto stamps = listener.TimeStamps();
  ASSERT_EQ(stamps.size(), 1u);
  const DaxTime kUnitsPerSecond = 1000 * static_cast<DaxTime>(DAX_TIME_UNITS_PER_MS);
  DaxTime sent_units = static_cast<DaxTime>(wall * kUnitsPerSecond);
  EXPECT_GE(stamps[0].first, sent_units - kUnitsPerSecond / 1000);  // 1 ms of float rounding
  EXPECT_LE(stamps[0].first, stamps[0].second);

  // Sent again on request.
  ASSERT_TRUE(fake->Command("device-info"));
  ASSERT_TRUE(Iap2FakeWait([&] { return listener.Count("OnDeviceUUID 1234-ABCD") == 2; }));
  for (const std::string& line : kExpected) EXPECT_EQ(listener.Count(line), 2u) << line;

  // A 4-byte time zone: nothing reported.
  DeviceSaysThenMarker(R"(0x4E0B [[0, "hex:0000000000000001"], [1, "hex:00000001"], [2, "hex:00"]])", "fr");
  EXPECT_EQ(listener.TimeStamps().size(), 2u);
}

TEST_F(Iap2FakeDeviceTest, BluetoothUpdatesUsbAudioAndAppLaunch) {
  ASSERT_TRUE(fake->Command("bt-update 5 1,3,70"));
  ASSERT_TRUE(fake->Command("bt-update 6 -"));
  ASSERT_TRUE(Iap2FakeWait([&] { return bluetooth.Updates().size() == 2; }));
  EXPECT_EQ(bluetooth.Updates(), (std::vector<std::string>{"component 5 mask 0x4A", "component 6 mask 0x0"}));

  // The request completes once the device acknowledged it; the device
  // answers with its audio information and stops when asked.
  auto response = std::make_shared<FakeTestResponse>();
  engine.StartUSBDeviceModeAudio(DaxSharedRef<DaxIAPResponse>::Plain(response.get()));
  ASSERT_TRUE(Iap2FakeWait([&] { return !response->Results().empty(); }));
  EXPECT_EQ(response->Results(), std::vector<VelmoraError>{DAX_OK});
  std::string start = fake->WaitEvent("iap2_msg");
  while (!start.empty() && FakeAppleProcess::Field(start, "id") != "0xDA00") start = fake->WaitEvent("iap2_msg");
  EXPECT_FALSE(start.empty());
  auto stop = std::make_shared<FakeTestResponse>();
  engine.StopUSBDeviceModeAudio(DaxSharedRef<DaxIAPResponse>::Plain(stop.get()));
  EXPECT_FALSE(fake->WaitEvent("usb_audio_stop").empty());
  ASSERT_TRUE(Iap2FakeWait([&] { return !stop->Results().empty(); }));

  EXPECT_EQ(engine.RequestAppLaunch("com.example.app", 1), DAX_OK);
  std::string launch = fake->WaitEvent("app_launch");
  EXPECT_EQ(FakeAppleProcess::Field(launch, "bundle"), "com.example.app");
  EXPECT_EQ(FakeAppleProcess::Field(launch, "alert"), "1");
  EXPECT_EQ(engine.RequestAppLaunch(nullptr, 0), DAX_OK);
  launch = fake->WaitEvent("app_launch");
  EXPECT_EQ(FakeAppleProcess::Field(launch, "empty"), "true") << launch;
}

TEST_F(Iap2FakeDeviceTest, ExternalAccessoryMiBEachWay) {
  ASSERT_TRUE(fake->Command("ea-start 1 7"));
  ASSERT_TRUE(Heard("OnEAPSessionEvent 0 7 1"));
  EXPECT_EQ(engine.StatusExternalAccesoryProtocolSession(7, 0), DAX_OK);
  std::string status = fake->WaitEvent("ea_status");
  EXPECT_EQ(FakeAppleProcess::Field(status, "session"), "7");
  EXPECT_EQ(FakeAppleProcess::Field(status, "status"), "0");

  std::vector<uint8_t> blob(1u << 20);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  std::string path = fake->Directory() + "/ea.bin";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(blob.data(), 1, blob.size(), f), blob.size());
  fclose(f);

  // From the device: the same bytes, in order.
  ASSERT_TRUE(fake->Command("ea-send 7 @" + path));
  const std::string digest = FakeAppleProcess::Field(fake->WaitEvent("ea_sent"), "sha256");
  ASSERT_EQ(digest.size(), 64u);
  // The fake's lines are read meanwhile (a full pipe would stop it).
  for (int i = 0; i < 60 && listener.EABytes().size() < blob.size(); ++i) fake->WaitEvent("no such event", 1);
  ASSERT_GE(listener.EABytes().size(), blob.size());
  EXPECT_TRUE(listener.EABytes() == blob);

  // To the device, synchronously: every packet holds the session id and at
  // most the stated maximum packet length minus 10 bytes.
  // The fake's events are read while the send waits: a fake blocked on a
  // full pipe would acknowledge nothing.
  auto sent = std::async(std::launch::async, [&] { return engine.SendEAPData(7, blob.data(), blob.size(), true); });
  const size_t kMostData = engine.GetPeerMaxPacketLength() - 12u;
  size_t total = 0;
  std::string last;
  while (total < blob.size()) {
    last = fake->WaitEvent("ea_data");
    ASSERT_FALSE(last.empty()) << total;
    EXPECT_EQ(FakeAppleProcess::Field(last, "session"), "7");
    EXPECT_LE(std::stoul(FakeAppleProcess::Field(last, "bytes")), kMostData);
    total = std::stoul(FakeAppleProcess::Field(last, "total"));
  }
  EXPECT_EQ(total, blob.size());
  EXPECT_EQ(FakeAppleProcess::Field(last, "sha256"), digest);
  EXPECT_EQ(sent.get(), DAX_OK);

  ASSERT_TRUE(fake->Command("ea-stop 7"));
  EXPECT_TRUE(Heard("OnEAPSessionEvent 2 7 0"));
}


// Open and close cycles of the device object against the fake, each with
// its own transport: every thread ends with its cycle. Five cycles in the
// test run; a hundred under valgrind's leak checker (IAP2_OPEN_CYCLES).
TEST(Iap2FakeDeviceCyclesTest, OpenCloseCyclesLeaveNoThreadBehind) {
  std::thread([] {}).join();
  const DaxPluginModule* module = nullptr;
  ASSERT_EQ(DaxPluginHost::Load(DAX_APPLE_AUTH_MODULE, &module), DAX_OK);
  const char* wanted = getenv("IAP2_OPEN_CYCLES");
  const int cycles = wanted ? atoi(wanted) : 5;
  std::string keys = Iap2FakeMakeKeys();
  ASSERT_FALSE(keys.empty());
  FakeAppleProcess fake({"--iap2", "--iap2-identify", "accept", "--device-name", "Fake iPhone", "--device-uuid",
                         "1234-ABCD"},
                        false, false);
  ASSERT_TRUE(fake.Ready());
  IDaxOptions* options = nullptr;
  ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
  IDaxAppleAuth* auth = Iap2FakeAuth(keys, options);
  ASSERT_NE(auth, nullptr);
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  ASSERT_EQ(add_to_metapool(pool, iAP2_meta_entries, iAP2_meta_entries_count), DAX_OK);
  const std::string transport_options = fake.TransportOptions();
  const int threads_before = CensusThreads();
  for (int i = 0; i < cycles; ++i) {
    DaxIAPTransport transport;
    ctli_create_params params{};
    params.url = kIap2FakeUrl;
    params.options = transport_options.c_str();
    ASSERT_EQ(transport.Create(&params, nullptr), DAX_OK) << "cycle " << i;
    DaxIAPOpenParameters open;
    open.SetPool(pool);
    DaxIAP2Device iap2;
    DaxIAPSinks sinks = {nullptr, nullptr, nullptr};
    DaxIAPComponents components = {&transport, nullptr, auth};
    EXPECT_EQ(iap2.Create(kIap2FakeUrl, open, sinks, components, options), DAX_OK) << "cycle " << i;
    // The fake's event lines are read as the cycles go: a full pipe would
    // stop it.
    EXPECT_FALSE(fake.WaitEvent("iap2_challenge_verified").empty()) << "cycle " << i;
    transport.Abort();
    iap2.Delete();
    transport.Delete();
  }
  EXPECT_TRUE(Iap2FakeWait([&] { return CensusThreads() == threads_before; }))
      << CensusThreads() << " vs " << threads_before;
  pool->Release();
  auth->Release();
  DaxSafeRelease(options);
  Iap2FakeRemoveKeys(keys);
}

}  // namespace
}  // namespace dax_iap_test
