// The iAP1 device against the fake Apple device's iAP1 device as a process
// (Bluetooth transport), with the real authentication component: Create
// identifies, authenticates and completes; ReCreate identifies again on the
// same link without a new probe (another URL is refused with 11); and open
// and close cycles leave no thread behind (five in the test run, a hundred
// under valgrind's leak checker with IAP1_OPEN_CYCLES=100); the identity
// the device learnt, as a listing shows it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>

#include <string>
#include <thread>

#include "DaxClassFactory.h"
#include "DaxIAP1Device.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "eventually.h"
#include "fake_apple_process.h"
#include "process_census.h"
#include "transport/DaxIAPTransport.h"

namespace {

const char kIap1CyclesUrl[] = "bluetooth://00:1B:DC:0F:AA:02";

class Iap1CyclesErrors : public IDaxIAPDeviceErrorSink {
 public:
  void OnIAPDeviceError(VelmoraError) override {}
};


/// Key, certificate, options and the authentication component for every
/// test of the file, and the fake playing the example iAP1 device.
class Iap1FakeCyclesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::thread([] {}).join();
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_APPLE_AUTH_MODULE, &module), DAX_OK);
  }
  void SetUp() override {
    char pattern[] = "/tmp/iap1_fake_cycles_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    keys = pattern;
    std::string make = "openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=accessory -days 1 -keyout '" + keys +
                       "/key.pem' -outform DER -out '" + keys + "/cert.der' >/dev/null 2>&1";
    ASSERT_EQ(system(make.c_str()), 0);
    ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
    options->SetOption(DAXOPTION_IAP_ACCESSORY_NAME, "Cycles");
    options->SetOption(DAXOPTION_IAP_MODEL_IDENTIFIER, "HU-1");
    options->SetOption(DAXOPTION_IAP_MANUFACTURER, "Velmora");
    options->SetOption(DAXOPTION_IAP_FIRMWARE_VERSION, "1.0.0");
    options->SetOption(DAXOPTION_IAP_HARDWARE_VERSION, "1.0.0");
    void* made = nullptr;
    DaxClassIO io = {};
    io.options = options;
    std::string url = "appleauth://chip?cert=" + keys + "/cert.der&key=" + keys + "/key.pem";
    ASSERT_EQ(g_class_factory.Devices().Create(&made, url.c_str(), "DaxAppleAuth", IDaxAppleAuth::iid, io, 0, nullptr),
              DAX_OK);
    auth = static_cast<IDaxAppleAuth*>(made);
    fake.reset(new FakeAppleProcess({"--profile", "iap1-ack", "--iap1-device",
                                     std::string(HEADUNIT_SOURCE_DIR) +
                                         "/tools/fake_apple_device/examples/iap1_device.json"},
                                    false, false));
    ASSERT_TRUE(fake->Ready());
    transport_options = fake->TransportOptions();
  }
  void TearDown() override {
    fake.reset();
    if (auth) {
      IDaxDevice* registered = nullptr;
      if (auth->QueryInterface(reinterpret_cast<void**>(&registered), IDaxDevice::iid) == DAX_OK) {
        g_class_factory.Devices().Disconnect(registered, nullptr);
        registered->Release();
      }
      auth->Release();
    }
    DaxSafeRelease(options);
    std::string remove = "rm -rf '" + keys + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
  }

  /// One connection: transport, pool and parameters of an open.
  struct Connection {
    DaxIAPTransport transport;
    IDaxPool* pool = nullptr;
    DaxIAPOpenParameters params;
    Iap1CyclesErrors errors;
    bool made = false;
    explicit Connection(const std::string& options) {
      ctli_create_params create{};
      create.url = kIap1CyclesUrl;
      create.options = options.c_str();
      made = transport.Create(&create, nullptr) == DAX_OK && DaxCreatePool(&pool) == DAX_OK &&
             add_to_metapool(pool, iAP1_meta_entries, iAP1_meta_entries_count) == DAX_OK;
      if (pool) params.SetPool(pool);
    }
    ~Connection() {
      transport.Delete();
      if (pool) pool->Release();
    }
    VelmoraError Create(DaxIAP1Device* device, IDaxAppleAuth* auth, IDaxOptions* options) {
      DaxIAPSinks sinks{nullptr, nullptr, &errors};
      return device->Create(kIap1CyclesUrl, params, sinks, DaxIAPComponents{&transport, nullptr, auth}, options);
    }
  };

  std::string keys;
  IDaxOptions* options = nullptr;
  IDaxAppleAuth* auth = nullptr;
  std::unique_ptr<FakeAppleProcess> fake;
  std::string transport_options;
};

TEST_F(Iap1FakeCyclesTest, ReCreateIdentifiesAgainOnTheSameLink) {
  Connection c(transport_options);
  ASSERT_TRUE(c.made);
  DaxIAP1Device device;
  ASSERT_EQ(c.Create(&device, auth, options), DAX_OK);
  EXPECT_FALSE(fake->WaitEvent("iap1_signature").empty());
  // Another device's URL is not this device's: refused, nothing sent.
  EXPECT_EQ(device.ReCreate("bluetooth://00:1B:DC:0F:AA:03", c.params), DAXERR_INVALID_ARG);
  EXPECT_EQ(device.ReCreate(nullptr, c.params), DAXERR_INVALID_ARG);
  // The same URL: a second identification with authentication, on the
  // link that stays.
  EXPECT_EQ(device.ReCreate(kIap1CyclesUrl, c.params), DAX_OK);
  std::string second = fake->WaitEvent("iap1_signature");
  EXPECT_NE(second.find("\"verified\": true"), std::string::npos) << second;
  c.transport.Abort();
  device.Delete();
}

TEST_F(Iap1FakeCyclesTest, TheIdentityAListingShows) {
  struct Case {
    const char* what;
    const char* device_keys;  // over the example device
    const char* name;
  } cases[] = {
      {"the device's name", "", "Desk iPod"},
      // A device without a name of its own goes by its software version.
      {"an empty name on 3.1.3", R"("name": "", "software_version": [3, 1, 3],)", "iPod v3.1.3"},
  };
  std::ifstream example(std::string(HEADUNIT_SOURCE_DIR) + "/tools/fake_apple_device/examples/iap1_device.json");
  std::string spec((std::istreambuf_iterator<char>(example)), std::istreambuf_iterator<char>());
  ASSERT_EQ(spec.compare(0, 1, "{"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Later keys of a JSON object win: the changed ones go last.
    std::string changed = spec.substr(0, spec.rfind('}'));
    std::string extra = c.device_keys;
    if (!extra.empty()) changed += ", " + extra.substr(0, extra.size() - 1);
    changed += "}";
    std::string file = keys + "/device.json";
    std::ofstream(file) << changed;
    fake.reset(new FakeAppleProcess({"--profile", "iap1-ack", "--iap1-device", file}, false, false));
    ASSERT_TRUE(fake->Ready());
    Connection connection(fake->TransportOptions());
    ASSERT_TRUE(connection.made);
    // The Extended lingo named, so that the database information is read.
    connection.pool->AddUint32(DAXMETANAME_IAP_IAP1_LINGOS, 0, 0);
    connection.pool->AddUint32(DAXMETANAME_IAP_IAP1_LINGOS, 1, 4);
    DaxIAP1Device device;
    ASSERT_EQ(connection.Create(&device, auth, options), DAX_OK);
    DaxString name;
    device.State().Text(1, &name);
    // The zero byte that ends the device's text is no part of it.
    EXPECT_EQ(name.length(), strlen(c.name)) << name.c_str();
    IDaxPool* listing = nullptr;
    ASSERT_EQ(DaxCreatePool(&listing), DAX_OK);
    device.State().WriteDeviceInfo(listing, 0);
    DaxString text;
    EXPECT_EQ(listing->GetString(DAXMETANAME_VFS_NAME, 0, 0, &text), DAX_OK);
    EXPECT_STREQ(text.c_str(), c.name);
    EXPECT_EQ(listing->GetString(DAXMETANAME_DEVICE_IDENTIFICATION, 0, 0, &text), DAX_OK);
    EXPECT_STREQ(text.c_str(), "DESK0001");
    EXPECT_EQ(listing->GetString(DAXMETANAME_VFS_UUID, 0, 0, &text), DAX_OK);
    EXPECT_STREQ(text.c_str(), "DESK0001_iAP1");
    uint64_t id = 0;
    EXPECT_EQ(listing->GetUint64(DAXMETANAME_VFS_IAP1_ITUNES_DATABASE_ID, 0, 0, &id), DAX_OK);
    EXPECT_EQ(id, 0x0102030405060708u);
    // Second 1, minute 2, hour 3, day 4, month 5 of the year 600.
    EXPECT_EQ(listing->GetString(DAXMETANAME_VFS_IAP1_ITUNES_SYNC_TIME, 0, 0, &text), DAX_OK);
    EXPECT_STREQ(text.c_str(), "0600-05-04T03:02:01");
    uint32_t count = 0;
    EXPECT_EQ(listing->GetUint32(DAXMETANAME_VFS_IAP1_ITUNES_ITEM_COUNT, 0, 2, &count), DAX_OK);
    EXPECT_EQ(count, 20u);
    listing->Release();
    connection.transport.Abort();
    device.Delete();
  }
}

TEST_F(Iap1FakeCyclesTest, OpenCloseCyclesLeaveNoThreadBehind) {
  const char* wanted = getenv("IAP1_OPEN_CYCLES");
  const int cycles = wanted ? atoi(wanted) : 5;
  const int threads_before = CensusThreads();
  for (int i = 0; i < cycles; ++i) {
    Connection c(transport_options);
    ASSERT_TRUE(c.made) << "cycle " << i;
    DaxIAP1Device device;
    EXPECT_EQ(c.Create(&device, auth, options), DAX_OK) << "cycle " << i;
    // The fake's event lines are read as the cycles go: a full pipe would
    // stop it.
    EXPECT_FALSE(fake->WaitEvent("iap1_signature").empty()) << "cycle " << i;
    c.transport.Abort();
    device.Delete();
  }
  EXPECT_TRUE(dax_iap_test::Eventually([&] { return CensusThreads() <= threads_before; }))
      << CensusThreads() << " vs " << threads_before;
}

}  // namespace
