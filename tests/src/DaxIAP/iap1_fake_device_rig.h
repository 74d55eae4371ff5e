#ifndef DAX_IAP_TEST_IAP1_FAKE_DEVICE_RIG_H
#define DAX_IAP_TEST_IAP1_FAKE_DEVICE_RIG_H

// What the iAP1 device tests against the fake Apple device as a process
// start from: a key and certificate with the real authentication
// component, the accessory's options, the fake playing the example iAP1
// device (or the example with some keys changed), and one connection's
// transport, pool and parameters (Bluetooth, the fake's socket).

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxIAP1Device.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "fake_apple_process.h"
#include "transport/DaxIAPTransport.h"

namespace dax_iap_test {

class IAP1FakeErrors : public IDaxIAPDeviceErrorSink {
 public:
  void OnIAPDeviceError(VelmoraError) override {}
};

class IAP1FakeDeviceRig : public ::testing::Test {
 protected:
  static constexpr const char* kUrl = "bluetooth://00:1B:DC:0F:AA:02";

  static void SetUpTestSuite() {
    std::thread([] {}).join();
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_APPLE_AUTH_MODULE, &module), DAX_OK);
  }
  void SetUp() override {
    char pattern[] = "/tmp/iap1_fake_device_XXXXXX";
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
    StartFake("");
    ASSERT_TRUE(fake->Ready());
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

  /// (Re)starts the fake with the example device, changed by device_keys
  /// (JSON members, without braces, that replace the example's), with more
  /// options after the device's.
  void StartFake(const std::string& device_keys, const std::vector<std::string>& more = {}) {
    std::string example = std::string(HEADUNIT_SOURCE_DIR) + "/tools/fake_apple_device/examples/iap1_device.json";
    std::string file = example;
    if (!device_keys.empty()) {
      std::ifstream in(example);
      std::string spec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Later members of a JSON object win: the changed ones go last.
      file = keys + "/device.json";
      std::ofstream(file) << spec.substr(0, spec.rfind('}')) << ", " << device_keys << "}";
    }
    fake.reset();
    std::vector<std::string> args = {"--profile", "iap1-ack", "--iap1-device", file};
    args.insert(args.end(), more.begin(), more.end());
    fake.reset(new FakeAppleProcess(args, false, false));
    transport_options = fake->TransportOptions();
  }

  /// The fake's events called name since the last call, each as
  /// "command:payload" (with_lingo: "lingo:command:payload"), the command
  /// in hex.
  std::vector<std::string> Recorded(const char* name, bool with_lingo = false) {
    std::vector<std::string> seen;
    if (!fake->Command("mark")) return seen;
    for (std::string line; !(line = fake->WaitEvent(name, 0)).empty();) {
      char text[64];
      int command = atoi(FakeAppleProcess::Field(line, "command").c_str());
      if (with_lingo)
        snprintf(text, sizeof text, "%d:%04X:", atoi(FakeAppleProcess::Field(line, "lingo").c_str()), command);
      else
        snprintf(text, sizeof text, "%04X:", command);
      seen.push_back(text + FakeAppleProcess::Field(line, "payload"));
    }
    return seen;
  }

  /// One connection: transport, pool and parameters of an open.
  struct Connection {
    DaxIAPTransport transport;
    IDaxPool* pool = nullptr;
    DaxIAPOpenParameters params;
    IAP1FakeErrors errors;
    bool made = false;
    explicit Connection(const std::string& options) {
      ctli_create_params create{};
      create.url = kUrl;
      create.options = options.c_str();
      made = transport.Create(&create, nullptr) == DAX_OK && DaxCreatePool(&pool) == DAX_OK &&
             add_to_metapool(pool, iAP1_meta_entries, iAP1_meta_entries_count) == DAX_OK;
      if (pool) params.SetPool(pool);
    }
    ~Connection() {
      transport.Delete();
      if (pool) pool->Release();
    }
    /// Names the General and Extended lingoes, so that the device learns
    /// the Extended lingo's options (database information, track
    /// information by playback index).
    void NameExtendedLingo() {
      pool->AddUint32(DAXMETANAME_IAP_IAP1_LINGOS, 0, 0);
      pool->AddUint32(DAXMETANAME_IAP_IAP1_LINGOS, 1, 4);
    }
    VelmoraError Create(DaxIAP1Device* device, IDaxAppleAuth* auth, IDaxOptions* options) {
      DaxIAPSinks sinks{nullptr, nullptr, &errors};
      return device->Create(kUrl, params, sinks, DaxIAPComponents{&transport, nullptr, auth}, options);
    }
  };

  std::string keys;
  IDaxOptions* options = nullptr;
  IDaxAppleAuth* auth = nullptr;
  std::unique_ptr<FakeAppleProcess> fake;
  std::string transport_options;
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_IAP1_FAKE_DEVICE_RIG_H
