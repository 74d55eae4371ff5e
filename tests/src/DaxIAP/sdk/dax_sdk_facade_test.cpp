// The SDK facade: its factory, Open with every rule of flags and
// configuration (the device view it asks the class factory for, the open
// parameters the device receives), Close and the facade's life, against
// the plug-in's "iapdevice" view in front of a recording device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "log_capture.h"
#include "sdk_facade_rig.h"

namespace {

using dax_iap_test::CountingWindow;
using dax_iap_test::LogCapture;
using dax_iap_test::RecordingIAPDeviceScript;
using sdk_test::FullConfig;
using sdk_test::MakeFacade;
using sdk_test::SdkRecordingUser;
using sdk_test::SdkViewRequests;

// Shared by all tests in the process: its answers, recorded calls and last open parameters last
// until Reset. Tests that use it from several threads take its mutex for the plain fields.
RecordingIAPDeviceScript& FacadeScript() { return RecordingIAPDeviceScript::Get(); }

// Opens nothing itself: each test makes its facade and must release it. The fixture only puts the
// shared script, the view requests and the named devices back to a known state.
class SdkFacadeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(sdk_test::InstallSdkViews()) << "the recording views are installed"; }
  void SetUp() override {
    FacadeScript().Reset();
    SdkViewRequests::Get().Reset();
  }
  void TearDown() override {
    // Before the count below, because the script's copy of the open parameters holds bridge
    // references of its own.
    FacadeScript().Reset();
    // Named devices can outlive a facade that does not control them. Dropping them makes the next
    // test start with new ones.
    sdk_test::DropDevices({"phone", "wifi://phone"});
    EXPECT_EQ(SDK::BridgeInstances(), 0) << "every bridge is gone";
  }
  /// Calls recorded by the device whose names start with prefix.
  static std::vector<std::string> DeviceCalls(const std::string& prefix) {
    // Returns copies, so the result stays valid when the script is reset or records more calls.
    std::vector<std::string> found;
    for (const std::string& c : FacadeScript().Calls())
      if (c.rfind(prefix, 0) == 0) found.push_back(c);
    return found;
  }
};

TEST_F(SdkFacadeTest, TheFactoryServesOnlyTheFacadeInterfaceByIdentity) {
  // Zeroed, so the interface identifier starts as null; that is the first case checked.
  DaxClassAttributes attributes{};
  void* out = nullptr;
  EXPECT_EQ(DaxCreateIAP(&out, attributes), DAXERR_NOT_MINE) << "no interface";
  attributes.iid = IDaxVfs::iid;
  EXPECT_EQ(DaxCreateIAP(&out, attributes), DAXERR_NOT_MINE) << "another interface";
  EXPECT_EQ(out, nullptr);
  // The factory compares texts; the object's table answers only the
  // identifier object itself: another "IDaxIAP" text goes to the base.
  static const char kCopy[] = "IDaxIAP";
  attributes.iid = kCopy;
  EXPECT_EQ(DaxCreateIAP(&out, attributes), DAXERR_NOT_MINE);
  attributes.iid = IDaxIAP::iid;
  // The identifier is right this time, so the refusal comes from the missing place for the result.
  EXPECT_EQ(DaxCreateIAP(nullptr, attributes), DAXERR_INVALID_ARG);
  pub::IVelmoraIAP* facade = MakeFacade();
  ASSERT_NE(facade, nullptr);
  void* again = nullptr;
  EXPECT_EQ(facade->QueryInterface(&again, kCopy), DAXERR_NOT_MINE);
  ASSERT_EQ(facade->QueryInterface(&again, IDaxIAP::iid), DAX_OK);
  // The same address as the facade, so the query hands out the object itself and no wrapper. It
  // also adds a reference, which the next line gives back.
  EXPECT_EQ(again, facade);
  static_cast<IDaxUnknown*>(again)->Release();
  void* unknown = nullptr;
  ASSERT_EQ(facade->QueryInterface(&unknown, IDaxUnknown::iid), DAX_OK);
  static_cast<IDaxUnknown*>(unknown)->Release();
  // Release returns the references left. Getting 0 shows that the successful queries were balanced
  // and that the failed one added none.
  EXPECT_EQ(facade->Release(), 0);
}

// ---- Open as a table ------------------------------------------------------

struct SdkOpenRow {
  const char* name;
  const char* url;
  // Raw bits, so that a row can also hold combinations Open refuses.
  uint32_t flags;
  bool config;       // a configuration with the EA announce instance
  bool pool;         // ... and an identification configuration
  bool result;       // ... and an identification-result instance
  VelmoraError expected;
  // Null for a bad URL, which is refused before any view is requested. The strict rules are
  // checked later, so those rows name a view although Open fails.
  const char* view_url;  // null: no view was asked for
  // 0x18 in each row without the lifecycle bit; with 0x04 among the flags it becomes 0x4018.
  uint32_t view_flags;
  // One digit per option. From the left they follow flags 0x04, 0x80, 0x20, 0x08 and 0x10, and the
  // last one marks a reopen. Strict with lifecycle, 0x84, therefore gives 110000.
  const char* options;   // the option bytes the device receives (null: no open)
  // Checked with the " - " that precedes a message on an exit line; null means that no message is
  // checked.
  const char* message;   // on the exit line
};

// The rows show the order inside Open: first the URL, then the request for the view, then the
// strict and result-instance rules, and only after those the bridges and the device's open. A
// failing row shows how far Open got by what was requested.
TEST_F(SdkFacadeTest, OpenChecksItsFlagsAndConfigurationAndOpensTheViewOfTheURL) {
  const SdkOpenRow rows[] = {
      {"flags 0, no configuration", "iap://phone", 0, false, false, false, DAX_OK, "iapdevice://phone", 0x18,
       "options=000000", nullptr},
      {"lifecycle", "iap://phone", 0x04, true, false, false, DAX_OK, "iapdevice://phone", 0x4018, "options=100000",
       nullptr},
      {"flag 0x20", "iap://phone", 0x20, true, false, false, DAX_OK, "iapdevice://phone", 0x18, "options=001000",
       nullptr},
      {"flag 0x08", "iap://phone", 0x08, true, false, false, DAX_OK, "iapdevice://phone", 0x18, "options=000100",
       nullptr},
      {"flag 0x10", "iap://phone", 0x10, true, false, false, DAX_OK, "iapdevice://phone", 0x18, "options=000010",
       nullptr},
      {"strict", "iap://phone", 0x84, true, true, true, DAX_OK, "iapdevice://phone", 0x4018, "options=110000",
       nullptr},
      {"track URL in capitals", "IAPTRACK://phone", 0, false, false, false, DAX_OK, "iapdevice://phone", 0x18,
       "options=000000", nullptr},
      {"another scheme", "mtp://phone", 0, false, false, false, DAXERR_INVALID_ARG, nullptr, 0, nullptr,
       "Unsupported protocol detected : mtp"},
      {"no URL", nullptr, 0, false, false, false, DAXERR_INVALID_ARG, nullptr, 0, nullptr, "URL is not set"},
      {"strict with 0x10", "iap://phone", 0x94, true, true, true, DAXERR_INVALID_ARG, "iapdevice://phone", 0x4018,
       nullptr, "strict does not support deprecated VELMORA_IAP_OPEN_DISABLE_MEDIA_ENGINE flag!"},
      {"strict without lifecycle", "iap://phone", 0x80, true, true, true, DAXERR_INVALID_ARG, "iapdevice://phone",
       0x18, nullptr, "strict open only possible if device lifecycle is controlled!"},
      {"strict without configuration", "iap://phone", 0x84, false, false, false, DAXERR_INVALID_ARG,
       "iapdevice://phone", 0x4018, nullptr,
       "strict open requires custom identification configuration and result callback instance!"},
      {"strict without pool", "iap://phone", 0x84, true, false, true, DAXERR_INVALID_ARG, "iapdevice://phone", 0x4018,
       nullptr, "strict open requires custom identification configuration and result callback instance!"},
      {"strict without result instance", "iap://phone", 0x84, true, true, false, DAXERR_INVALID_ARG,
       "iapdevice://phone", 0x4018, nullptr,
       "strict open requires custom identification configuration and result callback instance!"},
      {"result instance without strict", "iap://phone", 0x04, true, true, true, DAXERR_INVALID_ARG,
       "iapdevice://phone", 0x4018, nullptr, "using of identification result callback function requires strict open!"},
  };
  for (const SdkOpenRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row looks for exactly one request and one open, so nothing recorded by the previous row
    // may remain.
    FacadeScript().Reset();
    SdkViewRequests::Get().Reset();
    SdkRecordingUser user;
    IDaxPool* pool = nullptr;
    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
    pool->AddString("IAP_NAME", 0, "Desk");
    pub::VelmoraIAPConfig config{};
    // Built for each row but passed only when row.config is set; the other rows give Open a null
    // configuration.
    config.eap_announce = &user;
    if (row.pool) config.identify_config = pool;
    if (row.result) config.identification_result = &user;
    pub::IVelmoraIAP* facade = MakeFacade();
    ASSERT_NE(facade, nullptr);
    // Starts before Open so that it holds the exit line with the message.
    LogCapture log;
    pub::VelmoraIAPOpenResult result{};
    EXPECT_EQ(facade->Open(row.url, row.flags, row.config ? &config : nullptr, &result), row.expected);
    std::vector<SdkViewRequests::Request> requests = SdkViewRequests::Get().All();
    if (row.view_url) {
      // Fatal, because the request is indexed below.
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].url, row.view_url);
      EXPECT_EQ(requests[0].flags, row.view_flags);
      EXPECT_EQ(requests[0].iid, IDaxVfsIAPDevice::iid);
    } else {
      EXPECT_TRUE(requests.empty());
    }
    std::vector<std::string> opens = DeviceCalls("OpenIAP(");
    if (row.options) {
      ASSERT_EQ(opens.size(), 1u);
      EXPECT_NE(opens[0].find(row.options), std::string::npos) << opens[0];
    } else {
      EXPECT_TRUE(opens.empty());
      // The checks come before the bridges are made, so a refused open leaves nothing to clean up.
      EXPECT_EQ(SDK::BridgeInstances(), 0) << "no bridge is made before the checks pass";
    }
    if (row.message) {
      EXPECT_EQ(log.Count(std::string(" - ") + row.message), 1u) << row.message;
    }
    // After a failed open there is nothing to close, and Close would answer DAXERR_NOT_AVAILABLE.
    if (row.expected == DAX_OK) {
      EXPECT_EQ(facade->Close(), DAX_OK);
    }
    EXPECT_EQ(facade->Release(), 0);
    pool->Release();
    // Gives the next row a new device, so that it does not meet the one opened here.
    sdk_test::DropDevices({"phone"});
  }
}

TEST_F(SdkFacadeTest, WithoutConfigurationTheDeviceGetsEmptyParameters) {
  pub::IVelmoraIAP* facade = MakeFacade();
  pub::VelmoraIAPOpenResult result{};
  ASSERT_EQ(facade->Open("iap://phone", 0, nullptr, &result), DAX_OK);
  // A reference to the script's record, so it has to be read before the script is reset or
  // cleared.
  const DaxIAPOpenParameters& p = FacadeScript().last_open;
  EXPECT_EQ(p.identification_pool, nullptr);
  // One expression over all sixteen callback references: a single bridge made without a
  // configuration fails the test.
  EXPECT_FALSE(p.identification_result || p.eap_announce || p.location_info || p.power_updates ||
               p.communications || p.vehicle_status || p.bluetooth_updates || p.media_library_access ||
               p.destination_info || p.wifi_info_sharing || p.assistive_touch || p.oob_bt_pairing || p.voice_over ||
               p.route_guidance || p.app_discovery || p.bluetooth_pairing);
  EXPECT_EQ(p.max_probe_attempts, 0u);
  EXPECT_TRUE(p.transport_options.empty());
  EXPECT_EQ(facade->Close(), DAX_OK);
  facade->Release();
}

TEST_F(SdkFacadeTest, TheConfigurationReachesTheDeviceAsBridgesAndValues) {
  SdkRecordingUser user;
  pub::VelmoraIAPConfig config = FullConfig(&user);
  config.max_probe_attempts = 7;
  config.topts = "wifi_port=49710";
  pub::IVelmoraIAP* facade = MakeFacade();
  pub::VelmoraIAPOpenResult result{};
  ASSERT_EQ(facade->Open("iap://phone", 0, &config, &result), DAX_OK);
  const DaxIAPOpenParameters& p = FacadeScript().last_open;
  // The values travel unchanged next to the bridges; 7 and the option text differ from the 0 and
  // the empty text that an open without configuration gives.
  EXPECT_EQ(p.max_probe_attempts, 7u);
  EXPECT_STREQ(p.transport_options.c_str(), "wifi_port=49710");
  EXPECT_TRUE(p.eap_announce && p.location_info && p.power_updates && p.communications && p.vehicle_status &&
              p.bluetooth_updates && p.destination_info && p.wifi_info_sharing && p.assistive_touch &&
              p.oob_bt_pairing && p.voice_over && p.route_guidance && p.app_discovery && p.bluetooth_pairing);
  EXPECT_FALSE(p.media_library_access) << "made by StartMediaLibraryInformation only";
  EXPECT_FALSE(p.identification_result) << "strict opens only";
  // One for each of the fourteen references checked above, so no bridge was made twice or left
  // beside the parameters.
  EXPECT_EQ(SDK::BridgeInstances(), 14);
  EXPECT_EQ(facade->Close(), DAX_OK);
  // The recording device keeps its own references after Close. Once they are gone, the count tells
  // whether the facade kept any.
  FacadeScript().last_open.Clear();
  EXPECT_EQ(SDK::BridgeInstances(), 0) << "Close dropped the facade's references";
  facade->Release();
}

TEST_F(SdkFacadeTest, ASecondOpenNeedsTheReopenFlagAndAReopenAnOpenFacade) {
  pub::IVelmoraIAP* facade = MakeFacade();
  pub::VelmoraIAPOpenResult result{};
  LogCapture log;
  // Refused on a facade that was not opened before; the log line quotes the condition that failed.
  EXPECT_EQ(facade->Open("iap://phone", VELMORA_IAP_OPEN_REOPEN, nullptr, &result), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(log.Count("(flags & VELMORA_IAP_OPEN_REOPEN) is true"), 1u);
  // Works although the reopen before it failed, so that refusal left the facade closed and usable.
  ASSERT_EQ(facade->Open("iap://phone", 0, nullptr, &result), DAX_OK);
  // Before the URL is looked at: a null URL would give 11.
  EXPECT_EQ(facade->Open(nullptr, 0, nullptr, &result), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(log.Count("(flags & VELMORA_IAP_OPEN_REOPEN) is false"), 1u);
  EXPECT_EQ(facade->Close(), DAX_OK);
  // Close takes the facade back to the first state: reopening is refused again, just as before the
  // first open.
  EXPECT_EQ(facade->Open("iap://phone", VELMORA_IAP_OPEN_REOPEN, nullptr, &result), DAXERR_NOT_AVAILABLE);
  facade->Release();
}

TEST_F(SdkFacadeTest, TheIdentificationConfigurationIsCopiedOnlyWhenTheFacadeControlsTheDevice) {
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  pool->AddString("IAP_NAME", 0, "Desk");
  pool->AddString("IAP_MODEL", 0, "HU-1");
  pub::VelmoraIAPConfig config{};
  config.identify_config = pool;
  pub::VelmoraIAPOpenResult result{};
  {
    pub::IVelmoraIAP* facade = MakeFacade();
    ASSERT_EQ(facade->Open("iap://phone", VELMORA_IAP_OPEN_CONTROL_LIFECYCLE, &config, &result), DAX_OK);
    // Borrowed from the device's parameters and read while the facade is still open.
    IDaxPool* copy = FacadeScript().last_open.identification_pool;
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, pool) << "a copy, not the caller's pool";
    DaxString name;
    EXPECT_EQ(copy->GetString("IAP_MODEL", 0, 0, &name), DAX_OK);
    // The second entry is read to show that the copy has the whole content and not just its first
    // entry.
    EXPECT_STREQ(name.c_str(), "HU-1");
    // Without the strict flag the device gets the configuration but no bridge for its result.
    EXPECT_FALSE(FacadeScript().last_open.identification_result);
    EXPECT_EQ(facade->Close(), DAX_OK);
    facade->Release();
  }
  // The second half needs a new device and an empty record, or it could read the pool left by the
  // first half.
  sdk_test::DropDevices({"phone"});
  FacadeScript().Reset();
  {
    LogCapture log;
    pub::IVelmoraIAP* facade = MakeFacade();
    // The same configuration without the lifecycle flag: Open succeeds, but the pool is left out
    // and a log line says so.
    ASSERT_EQ(facade->Open("iap://phone", 0, &config, &result), DAX_OK);
    EXPECT_EQ(FacadeScript().last_open.identification_pool, nullptr);
    EXPECT_EQ(log.Count("custom identification configuration and result callback are ignored, since this instance "
                        "doesn't control device lifecycle!"),
              1u);
    EXPECT_EQ(facade->Close(), DAX_OK);
    facade->Release();
  }
  pool->Release();
}

TEST_F(SdkFacadeTest, AReopenKeepsTheBridgesOfInstancesItLeavesOut) {
  SdkRecordingUser first, second;
  pub::VelmoraIAPConfig config = FullConfig(&first);
  pub::IVelmoraIAP* facade = MakeFacade();
  pub::VelmoraIAPOpenResult result{};
  ASSERT_EQ(facade->Open("iap://phone", 0, &config, &result), DAX_OK);
  // Plain pointers, kept only to compare addresses after the reopen.
  IDaxIAPLocationInfo* location = FacadeScript().last_open.location_info.get();
  IDaxIAPPowerUpdates* power = FacadeScript().last_open.power_updates.get();
  // Names one instance and leaves the others null. On a reopen null means "keep what is there",
  // not "remove it".
  pub::VelmoraIAPConfig again{};
  again.power_updates = &second;
  ASSERT_EQ(facade->Open("iap://phone", VELMORA_IAP_OPEN_REOPEN, &again, &result), DAX_OK);
  // The last digit marks the reopen; the record of the first open is still in the script, so the
  // latest entry is taken.
  EXPECT_NE(DeviceCalls("OpenIAP(").back().find("options=000001"), std::string::npos);
  EXPECT_EQ(FacadeScript().last_open.location_info.get(), location) << "the first open's bridge";
  EXPECT_NE(FacadeScript().last_open.power_updates.get(), power) << "a new bridge for the new instance";
  // Still the one request of the first open, so the reopen went through the view the facade
  // already had.
  EXPECT_EQ(SdkViewRequests::Get().All().size(), 1u) << "a reopen asks for no new view";
  EXPECT_EQ(facade->Close(), DAX_OK);
  facade->Release();
}

TEST_F(SdkFacadeTest, ADDPPartOpensTheRemoteProxyOfTheServingProcess) {
  pub::IVelmoraIAP* facade = MakeFacade();
  pub::VelmoraIAPOpenResult result{};
  EXPECT_EQ(facade->Open("ddp://127.0.0.1:49720?PATH=iap%3A%2F%2Fwifi%3A%2F%2Fphone", 0, nullptr, &result),
            DAXERR_NOT_CONNECTED);
  std::vector<SdkViewRequests::Request> requests = SdkViewRequests::Get().All();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "ddpiapdevice://127.0.0.1:49720?PATH=iapdevice%3A%2F%2Fwifi%3A%2F%2Fphone");
  EXPECT_EQ(requests[0].flags, 0x18u);
  facade->Release();
}

TEST_F(SdkFacadeTest, TheResultCarriesTheTypeAndTheFileTransferVersionOfAnIAP2Device) {
  for (uint32_t type : {0x34A5066Au, 0x30A5066Au}) {
    SCOPED_TRACE(type);
    FacadeScript().Reset();
    FacadeScript().type = type;
    pub::IVelmoraIAP* facade = MakeFacade();
    // Starts with 99 so that the 0 expected below must have been written by Open, also for the
    // type that is not asked for a version.
    pub::VelmoraIAPOpenResult result{0, 99};
    ASSERT_EQ(facade->Open("iap://phone", 0, nullptr, &result), DAX_OK);
    EXPECT_EQ(result.device_type, type);
    EXPECT_EQ(result.file_transfer_version, 0);
    // Only the first of the two types is asked for its version; for the other the device must not
    // see the question at all.
    EXPECT_EQ(DeviceCalls("GetFileTransferSessionVersion").size(), type == 0x34A5066Au ? 1u : 0u);
    EXPECT_EQ(facade->Close(), DAX_OK);
    facade->Release();
    sdk_test::DropDevices({"phone"});
  }
}

TEST_F(SdkFacadeTest, AFailedBridgeAllocationLeavesTheBridgesMadeBefore) {
  SdkRecordingUser user;
  pub::VelmoraIAPConfig config = FullConfig(&user);
  // The fifth bridge (veh) fails: find its allocation by counting.
  bool seen = false;
  // Moves the failing allocation one step further on each round until the log names the wanted
  // bridge. This keeps the test independent of how many allocations come before it; the bound only
  // ends the search.
  for (uint64_t fail_at = 1; fail_at < 400 && !seen; ++fail_at) {
    pub::IVelmoraIAP* facade = MakeFacade();
    LogCapture log;
    VelmoraError err;
    pub::VelmoraIAPOpenResult result{};
    {
      // The window covers Open alone, so making the facade and checking the result are not
      // disturbed by the failure.
      CountingWindow window(fail_at);
      err = facade->Open("iap://phone", 0, &config, &result);
    }
    if (log.Count("allocation of VEH callback handler failed!")) {
      seen = true;
      EXPECT_EQ(err, DAXERR_OUT_OF_MEMORY);
      // Bridges are made in a fixed order and are not rolled back: the four before the failed one
      // stay with the facade until it is released.
      EXPECT_EQ(SDK::BridgeInstances(), 4) << "eap, loc, pow and com stay";
      EXPECT_TRUE(DeviceCalls("OpenIAP(").empty());
      // The device was not opened, so the facade counts as closed even though it holds bridges.
      EXPECT_EQ(facade->Close(), DAXERR_NOT_AVAILABLE);
    } else if (err == DAX_OK) {
      facade->Close();
    }
    // Also drops the bridges of a failed round, so that each round starts from none.
    facade->Release();
    sdk_test::DropDevices({"phone"});
    FacadeScript().Reset();
  }
  EXPECT_TRUE(seen);
}

// ---- Close and the facade's life ----------------------------------------

TEST_F(SdkFacadeTest, CloseAnswersThirteenWhenClosedAndZeroWhenTheDeviceFails) {
  pub::IVelmoraIAP* facade = MakeFacade();
  LogCapture log;
  // DAXERR_NOT_AVAILABLE is the thirteen of the test's name.
  EXPECT_EQ(facade->Close(), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(log.Count(" - already closed"), 1u);
  pub::VelmoraIAPOpenResult result{};
  ASSERT_EQ(facade->Open("iap://phone", 0, nullptr, &result), DAX_OK);
  // Makes the device refuse its own close. The facade still answers success, drops the device and
  // leaves the code, 17, in a debug line.
  FacadeScript().answers["CloseIAP"] = DAXERR_INVALID_REQUEST;
  EXPECT_EQ(facade->Close(), DAX_OK);
  std::vector<LogCapture::Line> lines = log.Matching("->CloseIAP() returned 17");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, DaxLogEx::LEVEL_DEBUG);
  EXPECT_EQ(facade->StartHID("kbd"), DAXERR_NOT_AVAILABLE) << "no device after Close";
  facade->Release();
}

TEST_F(SdkFacadeTest, TheMediaLibraryBridgeOutlivesClose) {
  SdkRecordingUser user;
  pub::IVelmoraIAP* facade = MakeFacade();
  pub::VelmoraIAPOpenResult result{};
  ASSERT_EQ(facade->Open("iap://phone", 0, nullptr, &result), DAX_OK);
  ASSERT_EQ(facade->StartMediaLibraryInformation(&user, 0), DAX_OK);
  ASSERT_EQ(facade->Close(), DAX_OK);
  // Removes the device's references, so the one instance still counted is the one held by the
  // facade.
  FacadeScript().last_open.Clear();
  EXPECT_EQ(SDK::BridgeInstances(), 1) << "the mla bridge stays registered";
  // A reopened device gets it again.
  ASSERT_EQ(facade->Open("iap://phone", 0, nullptr, &result), DAX_OK);
  // This open had no configuration either, so the bridge can only come from the registration made
  // before Close.
  EXPECT_TRUE(FacadeScript().last_open.media_library_access);
  EXPECT_EQ(facade->Close(), DAX_OK);
  FacadeScript().last_open.Clear();
  // The bridge was not stopped, so this release has to free it; TearDown's count checks that.
  facade->Release();
}

TEST_F(SdkFacadeTest, ACloseDuringAnOpenEndsThatOpenAndEndsClosed) {
  // Close must come out the same whether the interrupted open then succeeds or fails.
  for (VelmoraError outcome : {DAX_OK, DAXERR_NOT_CONNECTED}) {
    SCOPED_TRACE(outcome);
    FacadeScript().Reset();
    // The device accepts the open but does not finish it, which holds Open in its wait until the
    // test sets a result.
    FacadeScript().complete_open = false;
    pub::IVelmoraIAP* facade = MakeFacade();
    pub::VelmoraIAPOpenResult result{};
    // On its own thread, because Open blocks until the device answers.
    std::future<VelmoraError> open =
        std::async(std::launch::async, [&] { return facade->Open("iap://phone", 0, nullptr, &result); });
    // Makes sure that Open has reached the device before Close starts; otherwise Close could find
    // the facade still closed.
    ASSERT_TRUE(FacadeScript().WaitFor("OpenIAP("));
    // The open waits in the device: a forwarder reaches the opening device.
    EXPECT_EQ(facade->StartHID("kbd"), DAX_OK);
    std::future<VelmoraError> close = std::async(std::launch::async, [&] { return facade->Close(); });
    ASSERT_TRUE(FacadeScript().WaitFor("CloseIAP(")) << "Close calls CloseIAP on the opening view";
    EXPECT_EQ(close.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "Close waits for the open to settle";
    {
      // The pending open is filled in on the opening thread, so it is read under the script's
      // mutex.
      std::lock_guard<std::mutex> lock(FacadeScript().mutex);
      ASSERT_NE(FacadeScript().pending_open, nullptr);
      FacadeScript().pending_open->SetResult(outcome);
    }
    // The opener gets the device's own outcome, even when a Close is already waiting to undo it.
    EXPECT_EQ(open.get(), outcome);
    EXPECT_EQ(close.get(), DAX_OK);
    EXPECT_EQ(facade->Close(), DAXERR_NOT_AVAILABLE) << "closed";
    EXPECT_EQ(facade->StartHID("kbd"), DAXERR_NOT_AVAILABLE) << "no device is kept";
    EXPECT_EQ(facade->Release(), 0);
    sdk_test::DropDevices({"phone"});
  }
}

TEST_F(SdkFacadeTest, TheLastReleaseClosesAnOpenFacade) {
  pub::IVelmoraIAP* facade = MakeFacade();
  pub::VelmoraIAPOpenResult result{};
  ASSERT_EQ(facade->Open("iap://phone", 0, nullptr, &result), DAX_OK);
  // Starts after Open, so it holds only what the last release causes.
  LogCapture log;
  EXPECT_EQ(facade->Release(), 0);
  // Exactly one: the implicit close reaches the device and is not repeated during destruction.
  EXPECT_EQ(DeviceCalls("CloseIAP(").size(), 1u);
  EXPECT_EQ(log.Count("->m_state.Delete(): calling m_state.Close()"), 1u);
  size_t facade_dtors = 0;
  // Other objects write "->dtor()" too, so the lines are narrowed to the facade's category before
  // counting.
  for (const LogCapture::Line& line : log.Matching("->dtor()"))
    if (line.category == "Velmora/iAP/SDK") ++facade_dtors;
  EXPECT_EQ(facade_dtors, 1u);
}

TEST_F(SdkFacadeTest, DeleteWorksOncePerCreate) {
  pub::IVelmoraIAP* facade = MakeFacade();
  LogCapture log;
  // Called by hand before the last release. It does the work and is silent; the destructor's later
  // call finds it done and only logs that it is redundant.
  EXPECT_EQ(sdk_test::Inner(facade)->State().Delete(), DAX_OK);
  EXPECT_EQ(log.Count("->m_state.Delete() redundant"), 0u);
  EXPECT_EQ(facade->Release(), 0);
  EXPECT_EQ(log.Count("->m_state.Delete() redundant"), 1u) << "the destructor's Delete";
}

// A failed reopen leaves the device disconnected: the facade must not keep
// it, or every later Open would answer 13 and Close "already closed".
TEST_F(SdkFacadeTest, AFailedReopenDropsTheDeviceSoThatANewOpenConnectsAgain) {
  pub::IVelmoraIAP* facade = MakeFacade();
  pub::VelmoraIAPOpenResult result{};
  ASSERT_EQ(facade->Open("iap://phone", VELMORA_IAP_OPEN_CONTROL_LIFECYCLE, nullptr, &result), DAX_OK);
  // Stays in force until it is set back, so it makes the reopen fail although the first open went
  // through.
  FacadeScript().open_result = DAXERR_NOT_SUPPORTED;
  EXPECT_EQ(facade->Open("iap://phone", VELMORA_IAP_OPEN_REOPEN | VELMORA_IAP_OPEN_CONTROL_LIFECYCLE, nullptr, &result),
            DAXERR_NOT_SUPPORTED);
  EXPECT_EQ(facade->Close(), DAXERR_NOT_AVAILABLE) << "closed, without a device";
  EXPECT_EQ(facade->StartHID("kbd"), DAXERR_NOT_AVAILABLE);
  FacadeScript().open_result = DAX_OK;
  int created = 0;
  {
    // The counter is changed by device code that may run on another thread, so it is read under
    // the mutex.
    std::lock_guard<std::mutex> lock(FacadeScript().mutex);
    created = FacadeScript().created;
  }
  ASSERT_EQ(facade->Open("iap://phone", VELMORA_IAP_OPEN_CONTROL_LIFECYCLE, nullptr, &result), DAX_OK);
  // One for the first open and one for this open; the failed reopen used the view it had and asked
  // for none.
  EXPECT_EQ(SdkViewRequests::Get().All().size(), 2u) << "a new view";
  {
    std::lock_guard<std::mutex> lock(FacadeScript().mutex);
    // The first device is left disconnected, so connecting again must create another one and not
    // pick up the old.
    EXPECT_EQ(FacadeScript().created, created + 1) << "through a new device object";
  }
  EXPECT_EQ(facade->Close(), DAX_OK);
  facade->Release();
}

TEST_F(SdkFacadeTest, AThousandOpenCloseCyclesLeaveNothingBehind) {
  SdkRecordingUser user;
  pub::VelmoraIAPConfig config = FullConfig(&user);
  pub::IVelmoraIAP* facade = MakeFacade();
  pub::VelmoraIAPOpenResult result{};
  for (int i = 0; i < 1000; ++i) {
    // Fatal, so that a failure is reported once with its cycle number instead of up to a thousand
    // times.
    ASSERT_EQ(facade->Open("iap://phone", VELMORA_IAP_OPEN_CONTROL_LIFECYCLE, &config, &result), DAX_OK) << i;
    ASSERT_EQ(facade->Close(), DAX_OK) << i;
    // Drops the parameters the device kept and the calls it recorded, which would otherwise hold
    // bridges and pile up over the cycles.
    FacadeScript().Reset();
  }
  EXPECT_EQ(SDK::BridgeInstances(), 0);
  {
    std::lock_guard<std::mutex> lock(FacadeScript().mutex);
    // Checked while the facade is still alive: the devices must go at each Close and not wait for
    // the facade's release.
    EXPECT_EQ(FacadeScript().alive, 0) << "each device went with its view (the facade controls it)";
  }
  facade->Release();
}

}  // namespace
