// The bridges between the device's feature callbacks and the application:
// the facade opens strictly with every callback instance, and each row calls
// a bridge the device received in its open parameters, as a stack would,
// and checks what the application's instance got and what came back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "sdk_facade_rig.h"

namespace {

using dax_iap_test::LogCapture;
using dax_iap_test::RecordingIAPDeviceScript;
using sdk_test::FullConfig;
using sdk_test::MakeFacade;
using sdk_test::SdkRecordingUser;

// One script object serves the whole process, so whatever one test leaves in it is seen by the
// next. That is why SetUp and TearDown both reset it.
RecordingIAPDeviceScript& BridgeScript() { return RecordingIAPDeviceScript::Get(); }

/// One device-side callback: what the user instance records (empty: no
/// user call) and the result the device gets.
struct SdkBridgeRow {
  const char* name;
  // Gets the parameters the device was opened with, calls one bridge in them, and returns what the
  // device would see as that bridge's answer.
  std::function<VelmoraError(DaxIAPOpenParameters&)> call;
  // Compared in full with the recorded text. It must not be null, because RunRows reads its first
  // character to tell "no call expected" from a call.
  const char* user_call;
  // What the bridge returns: the user instance's own answer if it was called, otherwise the
  // relay's refusal.
  VelmoraError result;
  const char* log_line;  // a line the relay writes, or null
};

// Makes a shared record and lets the caller fill it before a bridge sees it. Callers have to name
// T, since a lambda is not a std::function and gives the compiler nothing to deduce T from.
template <class T>
DaxSharedRef<T> SdkRecord(const std::function<void(T&)>& fill = nullptr) {
  DaxSharedRef<T> record;
  // EXPECT rather than ASSERT: a fatal gtest assertion does a plain return, which a function with
  // a result cannot do.
  EXPECT_EQ(DaxSharedRef<T>::Make(&record), DAX_OK);
  if (fill) fill(*record);
  return record;
}

// Opens one facade strictly for every test, with a single recording user behind all callbacks.
// Tests then play the device: they call bridges through params_ and read the user's record.
// TearDown checks that the facade, the script and the user leave no bridge alive.
class SdkBridgesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(sdk_test::InstallSdkViews()) << "the recording views are installed"; }
  void SetUp() override {
    BridgeScript().Reset();
    ASSERT_EQ(DaxCreatePool(&pool_), DAX_OK);
    // The rejection test relies on this entry: "Desk" must still be there after a refused update
    // and gone after an accepted one.
    pool_->AddString("IAP_NAME", 0, "Desk");
    config_ = FullConfig(&user_);
    // A strict open is refused without both an identification configuration and a result instance,
    // so these two fields are set on top of the full configuration.
    config_.identify_config = pool_;
    config_.identification_result = &user_;
    facade_ = MakeFacade();
    pub::VelmoraIAPOpenResult result{};
    // Strict is combined with the lifecycle flag because Open rejects strict alone. Only a strict
    // open hands the device an identification-result bridge, which the rejection test needs.
    ASSERT_EQ(facade_->Open("iap://phone", VELMORA_IAP_OPEN_STRICT | VELMORA_IAP_OPEN_CONTROL_LIFECYCLE, &config_,
                            &result),
              DAX_OK);
    // Open makes no media-library bridge when none is registered; this call makes it. It comes
    // after Open because it works on the opened facade.
    ASSERT_EQ(facade_->StartMediaLibraryInformation(&user_, 0), DAX_OK);
    // A pointer into the script, not a copy. It sees whatever the script holds now, so a test must
    // not reset the script and then go on using the bridges.
    params_ = &BridgeScript().last_open;
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, so the facade may not have been
    // made yet.
    if (facade_) {
      // The media-library bridge stays registered across Close, so it is stopped explicitly before
      // the facade is closed and released.
      facade_->StopMediaLibraryInformation();
      facade_->Close();
      facade_->Release();
    }
    // The script's last_open holds references to the bridges too. They have to go before the
    // instance count below can reach 0.
    BridgeScript().Reset();
    pool_->Release();
    sdk_test::DropDevices({"phone"});
    // Comes last, once the facade and the script have both let go: a bridge still counted here has
    // a reference that nobody gave back.
    EXPECT_EQ(SDK::BridgeInstances(), 0);
  }
  // Plays the rows in order against the same open facade. Device-side calls are not cleared
  // between rows, so a test can count them over the whole table afterwards.
  void RunRows(const std::vector<SdkBridgeRow>& rows) {
    for (const SdkBridgeRow& row : rows) {
      SCOPED_TRACE(row.name);
      // Clears the recorded calls but keeps prepared answers: the power test sets its answer once
      // before RunRows and still gets it in the first row.
      user_.Clear();
      // A new capture for each row, so that a line written by an earlier row cannot satisfy this
      // row's log_line.
      LogCapture log;
      EXPECT_EQ(row.call(*params_), row.result);
      std::vector<std::string> calls = user_.Calls();
      // Tests the first character, so "" means that the user instance must not be called.
      if (*row.user_call) {
        // Fatal, because the next line indexes the first call. It also ends the table at this row.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], row.user_call);
      } else {
        // calls[0] is evaluated only when the expectation fails, that is, when there is at least
        // one call; with an empty vector the stream part is not reached.
        EXPECT_TRUE(calls.empty()) << calls[0];
      }
      if (row.log_line) {
        // At least one line rather than exactly one, because several lines of the same relay may
        // contain the text.
        EXPECT_GE(log.Count(row.log_line), 1u) << row.log_line;
      }
    }
  }
  /// The media-library bridge the device got from StartMediaLibraryInformation.
  IDaxIAPMediaLibraryAccess* MediaLibraryBridge() {
    // Taken from the facade's state rather than from params_: the bridge was made after the device
    // recorded its open parameters. The pointer is borrowed and is good only while the state keeps
    // its reference.
    return sdk_test::Inner(facade_)->State().mla.get();
  }
  size_t DeviceCalls(const std::string& prefix) {
    size_t n = 0;
    // rfind with position 0 can match only at the start, so this is a prefix test; the bool adds 0
    // or 1 to the count.
    for (const std::string& c : BridgeScript().Calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  // The bridges call into this object, so it has to outlive the facade. As a member it does, since
  // TearDown releases the facade before the fixture is destroyed.
  SdkRecordingUser user_;
  IDaxPool* pool_ = nullptr;
  pub::VelmoraIAPConfig config_{};
  // Owns one reference, which TearDown gives back.
  pub::IVelmoraIAP* facade_ = nullptr;
  DaxIAPOpenParameters* params_ = nullptr;
};

// The kind picks the user's function: 1 starts and passes the value on (15 is recorded as
// 0x0000000F), 0 stops. Kind 2 is refused with a logged programming error, kind 5 as an invalid
// request; neither reaches the user.
TEST_F(SdkBridgesTest, LocationActivitiesByKind) {
  RunRows({
      {"kind 1", [](DaxIAPOpenParameters& p) { return p.location_info->OnLocationInfoActivity(1, 15); },
       "StartLocationInformation(0x0000000F)", DAX_OK,
       "return value from calling user instance: 0x"},
      {"kind 0", [](DaxIAPOpenParameters& p) { return p.location_info->OnLocationInfoActivity(0, 0); },
       "StopLocationInformation()", DAX_OK, "StopLocationInformation(0x00000000)"},
      {"kind 2", [](DaxIAPOpenParameters& p) { return p.location_info->OnLocationInfoActivity(2, 0); }, "",
       DAXERR_NOT_APPLICABLE, "->OnLocationInfoActivity: wrong function was called! (programming error)"},
      {"kind 5", [](DaxIAPOpenParameters& p) { return p.location_info->OnLocationInfoActivity(5, 0); }, "",
       DAXERR_INVALID_REQUEST, nullptr},
      {"GPRMC status", [](DaxIAPOpenParameters& p) { return p.location_info->OnGPRMCDataStatusValuesNotification(3); },
       "GPRMCDataStatusValuesNotification(0x00000003)", DAX_OK, "GPRMCDataStatusValuesNotification(0x00000003)"},
  });
}

// Two bridges with the same start and stop kinds but different refusals: vehicle kind 3 is an
// invalid request, while pairing kind 2 is not applicable and is logged as a programming error.
TEST_F(SdkBridgesTest, VehicleAndOutOfBandPairingActivitiesByKind) {
  DaxSharedRef<VelmoraIAPVehicleStatus> status = SdkRecord<VelmoraIAPVehicleStatus>([](VelmoraIAPVehicleStatus& s) {
    s.rangePresent = 1;
    s.range = 300;
  });
  DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation> key =
      SdkRecord<VelmoraIAPOOBBTPairingLinkKeyInformation>([](VelmoraIAPOOBBTPairingLinkKeyInformation& k) {
        // Static, because the record is given the arrays' addresses and is read long after this
        // lambda has returned.
        static const uint8_t a[] = {1, 2}, b[] = {0xA, 0xB, 0xC};
        // Each length goes with the pointer set after it. The different lengths, 2 and 3, show in
        // "2:0102, 3:0a0b0c" that the two parameters are not mixed up.
        k.Parameter0Length = 2;
        k.Parameter0 = a;
        k.Parameter1Length = 3;
        k.Parameter1 = b;
      });
  // The lambdas capture the records by reference, which works because RunRows calls them before it
  // returns.
  RunRows({
      {"vehicle kind 1", [&](DaxIAPOpenParameters& p) { return p.vehicle_status->OnVehicleActivity(1, status); },
       "StartVehicleStatus(300)", DAX_OK, "->StartVehicleStatus()"},
      {"vehicle kind 0", [&](DaxIAPOpenParameters& p) { return p.vehicle_status->OnVehicleActivity(0, status); },
       "StopVehicleStatus()", DAX_OK, nullptr},
      {"vehicle kind 3", [&](DaxIAPOpenParameters& p) { return p.vehicle_status->OnVehicleActivity(3, status); }, "",
       DAXERR_INVALID_REQUEST, nullptr},
      {"pairing kind 1", [](DaxIAPOpenParameters& p) { return p.oob_bt_pairing->OnOOBBTPairingActivity(1); },
       "StartOOBBTPairing()", DAX_OK, nullptr},
      {"pairing kind 0", [](DaxIAPOpenParameters& p) { return p.oob_bt_pairing->OnOOBBTPairingActivity(0); },
       "StopOOBBTPairing()", DAX_OK, nullptr},
      {"pairing kind 2", [](DaxIAPOpenParameters& p) { return p.oob_bt_pairing->OnOOBBTPairingActivity(2); }, "",
       DAXERR_NOT_APPLICABLE, "->OnOOBBTPairingActivity: wrong function was called! (programming error)"},
      {"link key", [&](DaxIAPOpenParameters& p) { return p.oob_bt_pairing->OnOOBBTPairingLinkKeyInformation(key); },
       "OOBBTPairingLinkKeyInformation(2:0102, 3:0a0b0c)", DAX_OK, nullptr},
  });
  // The key's bytes reach no log line.
  LogCapture log;
  // The table has already checked the result. This second call runs only to fill the new capture,
  // which is then searched for the second parameter's bytes as hex text.
  params_->oob_bt_pairing->OnOOBBTPairingLinkKeyInformation(key);
  EXPECT_EQ(log.Count("0a0b0c"), 0u);
}

TEST_F(SdkBridgesTest, PowerCommunicationsAndBluetoothUpdates) {
  DaxSharedRef<VelmoraIAPPowerUpdate> power = SdkRecord<VelmoraIAPPowerUpdate>([](VelmoraIAPPowerUpdate& u) {
    // Optional values carry a presence mark. Two of the six are set here, so the user's record
    // reads "1500, 1" followed by four "-" for the absent ones.
    u.Parameter0Present = 1;
    u.Parameter0 = 1500;
    u.Parameter1Present = 1;
    u.Parameter1 = 1;
  });
  DaxSharedRef<VelmoraIAPCallStateUpdate> call = SdkRecord<VelmoraIAPCallStateUpdate>([](VelmoraIAPCallStateUpdate& u) {
    u.Parameter0Present = 1;
    u.Parameter0 = "+4930";
  });
  DaxSharedRef<VelmoraIAPCommunicationsUpdate> comm =
      SdkRecord<VelmoraIAPCommunicationsUpdate>([](VelmoraIAPCommunicationsUpdate& u) {
        u.Parameter0Present = 1;
        u.Parameter0 = 4;
      });
  // Left unfilled on purpose: an empty record is still delivered, and the user records it as
  // ListUpdate(0).
  DaxSharedRef<VelmoraIAPListUpdate> list = SdkRecord<VelmoraIAPListUpdate>();
  DaxSharedRef<VelmoraIAPBluetoothComponentStatus> bt =
      SdkRecord<VelmoraIAPBluetoothComponentStatus>([](VelmoraIAPBluetoothComponentStatus& s) { s.ComponentIdentifier = 9; });
  // A value unlike the relay's own codes. The power row expects the same 161 back, which shows
  // that the bridge returns the user's answer unchanged instead of turning it into success or a
  // general error.
  user_.Answer("PowerUpdate", 161);
  RunRows({
      {"power", [&](DaxIAPOpenParameters& p) { return p.power_updates->OnPowerUpdate(power); },
       "PowerUpdate(1500, 1, -, -, -, -)", 161, "->PowerUpdate()"},
      {"call state", [&](DaxIAPOpenParameters& p) { return p.communications->OnCallStateUpdate(call); },
       "CallStateUpdate(+4930)", DAX_OK, nullptr},
      {"communications", [&](DaxIAPOpenParameters& p) { return p.communications->OnCommunicationsUpdate(comm); },
       "CommunicationsUpdate(4)", DAX_OK, nullptr},
      {"list", [&](DaxIAPOpenParameters& p) { return p.communications->OnListUpdate(list); }, "ListUpdate(0)", DAX_OK,
       nullptr},
      {"bluetooth", [&](DaxIAPOpenParameters& p) { return p.bluetooth_updates->OnBluetoothUpdate(bt); },
       "BluetoothConnectionUpdate(9)", DAX_OK, nullptr},
      {"initial bluetooth",
       [](DaxIAPOpenParameters& p) { return p.bluetooth_updates->OnInitialBluetoothComponentInformationRequest(); },
       "InitialBluetoothComponentInformationRequest()", DAX_OK, nullptr},
  });
}

// Covers plain values, requests without arguments and a record passed next to a number. The stop
// row uses 3, 1, 0, 1 so that a dropped or swapped argument would show in the recorded text.
TEST_F(SdkBridgesTest, DestinationWiFiAssistiveTouchAndBluetoothPairing) {
  DaxSharedRef<VelmoraIAPDestinationInformation> dst =
      SdkRecord<VelmoraIAPDestinationInformation>([](VelmoraIAPDestinationInformation& d) { d.Parameter0 = "home"; });
  DaxSharedRef<VelmoraIAPWiFiInformation> wifi =
      SdkRecord<VelmoraIAPWiFiInformation>([](VelmoraIAPWiFiInformation& w) { w.Parameter0 = 2; });
  DaxSharedRef<VelmoraIAPBluetoothPairingData> data =
      SdkRecord<VelmoraIAPBluetoothPairingData>([](VelmoraIAPBluetoothPairingData& d) {
        // Static for the same reason as the link key's bytes: the record points at them after the
        // lambda has ended.
        static const uint8_t bytes[] = {0xDE, 0xAD};
        d.Length = 2;
        d.Bytes = bytes;
      });
  RunRows({
      {"destination", [&](DaxIAPOpenParameters& p) { return p.destination_info->OnDestinationInformation(dst); },
       "DestinationInformation(home)", DAX_OK, nullptr},
      {"wifi", [&](DaxIAPOpenParameters& p) { return p.wifi_info_sharing->OnWifiInformation(wifi); },
       "WiFiInformation(2)", DAX_OK, nullptr},
      {"wifi configuration", [](DaxIAPOpenParameters& p) { return p.wifi_info_sharing->OnRequestAccessoryWiFiConfig(); },
       "RequestAccessoryWiFiConfigurationInformation()", DAX_OK, nullptr},
      {"assistive touch", [](DaxIAPOpenParameters& p) { return p.assistive_touch->OnAssistiveTouchInformation(1); },
       "AssistiveTouchInformation(true)", DAX_OK, nullptr},
      {"pairing start", [&](DaxIAPOpenParameters& p) { return p.bluetooth_pairing->StartBluetoothPairing(3, data); },
       "StartBluetoothPairing(3, 2:dead)", DAX_OK, "->OnStartBluetoothPairing()"},
      {"pairing stop", [](DaxIAPOpenParameters& p) { return p.bluetooth_pairing->StopBluetoothPairing(3, 1, 0, 1); },
       "StopBluetoothPairing(3, 1, 0, 1)", DAX_OK, "->OnStopBluetoothPairing()"},
  });
}

TEST_F(SdkBridgesTest, VoiceOverRouteGuidanceAndAppDiscovery) {
  // The middle value is zero on purpose. All three must arrive, so a relay that took a zero for
  // the end of the list would fail here.
  DaxSharedRef<VelmoraIAPVoiceOverUpdate> voice = SdkRecord<VelmoraIAPVoiceOverUpdate>(
      [](VelmoraIAPVoiceOverUpdate& v) { v.Set(0x0501, 0x0000, 0x0101); });
  DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate> cursor =
      SdkRecord<VelmoraIAPVoiceOverCursorUpdate>([](VelmoraIAPVoiceOverCursorUpdate& c) {
        static const uint8_t values[] = {7, 8};
        // Only the first optional text is marked present, so the record shows "1 Mail" and then "0
        // " twice. The byte list has a length instead of a mark and shows as "2:0708".
        c.Parameter0Present = 1;
        c.Parameter0 = "Mail";
        c.Parameter3Length = 2;
        c.Parameter3 = values;
      });
  DaxSharedRef<VelmoraIAPRouteGuidanceUpdate> route =
      SdkRecord<VelmoraIAPRouteGuidanceUpdate>([](VelmoraIAPRouteGuidanceUpdate& r) {
        r.currentRoadName.Present = 1;
        r.currentRoadName.Value = "Main St";
      });
  // This record and the three after it stay empty. They check that a bridge passes on a record
  // with nothing set, which the user writes as "-" or 0.
  DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation> maneuver =
      SdkRecord<VelmoraIAPRouteGuidanceManeuverInformation>();
  DaxSharedRef<VelmoraIAPLaneGuidanceInformation> lanes = SdkRecord<VelmoraIAPLaneGuidanceInformation>();
  DaxSharedRef<VelmoraIAPAppDiscoveryUpdate> apps = SdkRecord<VelmoraIAPAppDiscoveryUpdate>();
  DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon> icon = SdkRecord<VelmoraIAPAppDiscoveryAppIcon>();
  RunRows({
      {"voice-over pairs", [&](DaxIAPOpenParameters& p) { return p.voice_over->OnVoiceOverUpdate(voice); },
       "VoiceOverUpdate(0x0501, 0x0000, 0x0101)", DAX_OK, nullptr},
      {"cursor", [&](DaxIAPOpenParameters& p) { return p.voice_over->OnVoiceOverCursorUpdate(cursor); },
       "VoiceOverCursorUpdate(1 Mail, 0 , 0 , 2:0708)", DAX_OK, nullptr},
      {"route", [&](DaxIAPOpenParameters& p) { return p.route_guidance->OnRouteGuidanceUpdate(route); },
       "RouteGuidanceUpdate(Main St)", DAX_OK, nullptr},
      {"maneuver", [&](DaxIAPOpenParameters& p) { return p.route_guidance->OnRouteGuidanceManeuverUpdate(maneuver); },
       "RouteGuidanceManeuverUpdate(-)", DAX_OK, "->OnRouteGuidanceManeuverUpdate()"},
      {"lanes", [&](DaxIAPOpenParameters& p) { return p.route_guidance->OnLaneGuidanceInfoUpdate(lanes); },
       "LaneGuidanceInfoUpdate(-)", DAX_OK, nullptr},
      {"apps", [&](DaxIAPOpenParameters& p) { return p.app_discovery->OnAppDiscoveryUpdate(apps); },
       "AppDiscoveryUpdate(-)", DAX_OK, nullptr},
      {"icon", [&](DaxIAPOpenParameters& p) { return p.app_discovery->OnAppDiscoveryAppIcon(icon); },
       "AppDiscoveryAppIcon(0)", DAX_OK, "->OnAppDiscoveryAppIcon()"},
  });
}

TEST_F(SdkBridgesTest, SessionActivitiesReachTheUserAndSignalTheDevice) {
  // Builds the call for one kind, so the rows differ only in that number. The kind is captured by
  // value because the inner lambda outlives this call.
  auto activity = [](uint32_t kind) {
    return [kind](DaxIAPOpenParameters& p) {
      // Lives on the stack for the length of the call only. The 7 and the 1 come back as the two
      // arguments of EAPSessionInitiated(7, 1).
      VelmoraIAPEAPSessionActivity a = {kind, 7, 1, 0};
      // The second argument is 5 except for kind 2, which gets 0. The packet row sees the 5 in
      // EAPPacketArrived(7, 5); the end row needs the 0 to check that such an end sends no signal.
      return p.eap_announce->OnEAPSessionActivity(&a, kind == 2 ? 0 : 5);
    };
  };
  RunRows({
      {"initiated", activity(0), "EAPSessionInitiated(7, 1)", DAX_OK, "->EAPSessionInitiated(7, 1) returned."},
      {"packet", activity(1), "EAPPacketArrived(7, 5)", DAX_OK, nullptr},
      {"ended, value 0", activity(2), "EndEAPSession(7)", DAX_OK, nullptr},
      {"kind 3", activity(3), "", DAXERR_NOT_APPLICABLE,
       "->OnEAPSessionActivity: wrong function was called! (programming error)"},
  });
  // Counts over all four rows: the start, the end with value 0 and the refused kind add nothing to
  // the packet's one signal.
  EXPECT_EQ(DeviceCalls("SignalEAPSession(7)"), 1u) << "after the packet only";
  // The same end as in the table, but sent with value 1. The total goes from 1 to 2, so it is the
  // value that decides whether an end signals.
  VelmoraIAPEAPSessionActivity ended = {2, 7, 1, 0};
  EXPECT_EQ(params_->eap_announce->OnEAPSessionActivity(&ended, 1), DAX_OK);
  EXPECT_EQ(DeviceCalls("SignalEAPSession(7)"), 2u) << "an end with a value signals";
  // Without a user instance the packet still signals the device.
  SDK::VelmoraIAPEAPAnnounce lone(this, nullptr);
  // A relay made by hand has no connection to the device. It borrows the open facade's link,
  // through which the signal travels.
  lone.SetLink(sdk_test::Inner(facade_)->State().link);
  // Session 8 keeps this signal apart from the two already counted for session 7.
  VelmoraIAPEAPSessionActivity packet = {1, 8, 1, 0};
  EXPECT_EQ(lone.OnEAPSessionActivity(&packet, 0), DAX_OK);
  EXPECT_EQ(DeviceCalls("SignalEAPSession(8)"), 1u);
}

// 17 is DAXERR_INVALID_REQUEST, the relay's own answer when it has nobody to call. The entry and
// exit lines are still written.
TEST_F(SdkBridgesTest, ARelayWithoutUserInstanceAnswersSeventeen) {
  SDK::VelmoraIAPPowerUpdates lone(this, nullptr);
  LogCapture log;
  EXPECT_EQ(lone.OnPowerUpdate(SdkRecord<VelmoraIAPPowerUpdate>()), DAXERR_INVALID_REQUEST);
  std::vector<LogCapture::Line> lines = log.Matching("->OnPowerUpdate()");
  // Fatal, because both lines are indexed below.
  ASSERT_EQ(lines.size(), 2u) << "entry and exit";
  EXPECT_EQ(lines[0].level, DaxLogEx::LEVEL_INFO);
  EXPECT_NE(lines[1].text.find("<=: 17"), std::string::npos);
  // An exit line puts " - " before its message, so the absence of that text means that the line
  // ends with the code.
  EXPECT_EQ(lines[1].text.find(" - "), std::string::npos) << "no message";
  SDK::VelmoraIAPLocationInfo location(this, nullptr);
  // With a user, kind 2 answers DAXERR_NOT_APPLICABLE. Getting 17 here shows that the missing user
  // is noticed before the kind is looked at.
  EXPECT_EQ(location.OnLocationInfoActivity(2, 0), DAXERR_INVALID_REQUEST) << "17 for every kind without a user";
}

TEST_F(SdkBridgesTest, MediaLibraryRecordsArriveInObjectsTheUserMayKeep) {
  IDaxIAPMediaLibraryAccess* mla = MediaLibraryBridge();
  ASSERT_NE(mla, nullptr);
  DaxSharedRef<MediaLibraryUpdateInfo> update = SdkRecord<MediaLibraryUpdateInfo>([](MediaLibraryUpdateInfo& u) {
    u.MediaLibraryUniqueIdentifier.Present = 1;
    u.MediaLibraryUniqueIdentifier.Value = "L1";
  });
  DaxSharedRef<VelmoraIAPMediaLibraryInformation> info =
      SdkRecord<VelmoraIAPMediaLibraryInformation>([](VelmoraIAPMediaLibraryInformation& i) {
        i.Name.Present = 1;
        i.Name.Value = "Music";
      });
  // Watches the record without keeping it alive, so the test can tell when the last real reference
  // is gone.
  DaxWeakRef<MediaLibraryUpdateInfo> watch(update);
  // Makes the user hold on to the objects it is given instead of letting them go when the callback
  // returns.
  user_.keep = true;
  EXPECT_EQ(mla->OnOnMediaLibraryUpdate(&update), DAX_OK);
  EXPECT_EQ(mla->OnOnMediaLibraryInformation(&info), DAX_OK);
  EXPECT_EQ(user_.Calls(), (std::vector<std::string>{"OnMediaLibraryUpdate(L1, 0)", "OnMediaLibraryInformation(Music)"}));
  // Gives up the test's own reference. From here on only the object kept by the user can keep the
  // record alive.
  update.reset();
  ASSERT_EQ(user_.Kept().size(), 2u);
  EXPECT_TRUE(watch.Alive()) << "the kept object holds the record";
  // The update was delivered first, so it is the first object kept; the library information is the
  // second.
  auto* kept = static_cast<pub::IVelmoraIAPManagedLibraryUpdate*>(user_.Kept()[0]);
  ASSERT_NE(kept->Get(), nullptr);
  EXPECT_STREQ(kept->Get()->MediaLibraryUniqueIdentifier.Value, "L1");
  // Lets go of the kept objects, which must free the update record as well.
  user_.Drop();
  EXPECT_FALSE(watch.Alive()) << "freed at the object's last release";

  // Items come back through the device's list.
  pub::VelmoraIAPMediaItem item{};
  item.Title.Present = 1;
  item.Title.Value = "Song";
  user_.items = {item, item};
  // Differs from the two items returned, so the test can tell the reported total from the length
  // of the list.
  user_.total = 40;
  // Removes the two calls recorded above but leaves items and total in place, as the next calls
  // return them.
  user_.Clear();
  DaxIAP2MediaItemList list;
  EXPECT_EQ(mla->OnGetMediaItem(77, &list), DAX_OK);
  EXPECT_EQ(list.Items().length(), 2u);
  VelmoraIAPCollectionListingRequest request{};
  request.Kind = 6;
  uint64_t total = 0;
  DaxIAP2MediaItemList listing;
  EXPECT_EQ(mla->OnGetCollectionListing(request, &listing, &total), DAX_OK);
  EXPECT_EQ(listing.Items().length(), 2u);
  EXPECT_EQ(total, 40u);
  VelmoraIAPOptionalU32 duration = {1, 5000};
  // No artwork but a duration: the user records size 0 and 5000, so a null artwork is passed on
  // and not refused.
  EXPECT_EQ(mla->OnOnArtwork(12, nullptr, &duration), DAX_OK);
  EXPECT_EQ(mla->OnOnStatus(3), DAX_OK);
  // Starts only now, so that the two counts below cover StopWatching and none of the calls before
  // it.
  LogCapture log;
  EXPECT_EQ(mla->OnStopWatching(9), DAX_OK);
  EXPECT_EQ(log.Count("return value from calling user instance: 0x"), 1u);
  EXPECT_EQ(log.Count("->StopWatching(9)"), 1u);
  EXPECT_EQ(user_.Calls(), (std::vector<std::string>{"GetMediaItem(77)", "GetCollectionListing(6)",
                                                     "OnArtwork(12, 0, 5000)", "OnStatus(3)", "StopWatching(9)"}));
}

TEST_F(SdkBridgesTest, AnAcceptedRejectionReplacesTheIdentificationConfiguration) {
  ASSERT_TRUE(params_->identification_result);
  // The device's pool as a plain pointer, read again after each answer. An accepted update has to
  // show up through this same pointer, so the content changes while the pool object stays.
  IDaxPool* pool = params_->identification_pool;
  ASSERT_NE(pool, nullptr);
  VelmoraIAPIdentificationRejection rejection{};
  rejection.Name = 1;
  // Anything but 0 leaves the configuration and reaches the stack unchanged.
  for (VelmoraError answer : {40, 149, 17}) {
    SCOPED_TRACE(answer);
    user_.Answer("OnIAP2Rejected", answer);
    // New entries are offered along with a refusal. They must be ignored, so IAP_NAME still reads
    // "Desk" after each of the three answers.
    user_.updated_entries = {{"IAP_NAME", "Other"}};
    EXPECT_EQ(params_->identification_result->OnIAP2Rejected(&rejection), answer);
    DaxString name;
    EXPECT_EQ(pool->GetString("IAP_NAME", 0, 0, &name), DAX_OK);
    EXPECT_STREQ(name.c_str(), "Desk");
  }
  // Replaces the last answer of the loop, which would otherwise still be 17.
  user_.Answer("OnIAP2Rejected", DAX_OK);
  // Offers the model and no name. Finding the model but no IAP_NAME afterwards proves that the
  // content is replaced, not merged.
  user_.updated_entries = {{"IAP_MODEL", "HU-2"}};
  EXPECT_EQ(params_->identification_result->OnIAP2Rejected(&rejection), DAX_OK);
  DaxString model;
  EXPECT_EQ(pool->GetString("IAP_MODEL", 0, 0, &model), DAX_OK) << "the device identifies with the new entries";
  EXPECT_STREQ(model.c_str(), "HU-2");
  DaxString name;
  EXPECT_NE(pool->GetString("IAP_NAME", 0, 0, &name), DAX_OK) << "the old ones are gone";
  VelmoraIAPIAP1Rejection iap1{};
  // One rejected token, which the user records as the 1 in OnIAP1Rejected(1).
  iap1.tokens[0].rejected = 1;
  user_.Clear();
  EXPECT_EQ(params_->identification_result->OnIAP1Rejected(&iap1), DAX_OK);
  EXPECT_EQ(user_.Last(), "OnIAP1Rejected(1)");
}

}  // namespace
