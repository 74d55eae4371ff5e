// The device operations of IDaxIAPDevice against recording protocol devices:
// what each slot answers (or completes its response with) in each state of
// the device, and which call with which arguments reaches the protocol
// device, plus the rows that do more than forward.

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/dax_iap_test_client.h"
#include "device_fixture.h"
#include "eventually.h"
#include "log_capture.h"
#include "recording_track.h"

namespace {

using dax_iap_test::Completion;
using dax_iap_test::DeviceFixture;
using dax_iap_test::FormatCall;
using dax_iap_test::Hex;
using dax_iap_test::LogCapture;
using dax_iap_test::RecordingClient;
using dax_iap_test::RecordingTrack;

const char kEcho[] = "FF550200EE10";
const char kAck4[] = "FF5504000204EE08";

/// A response that counts its completions.
class CountingResponse final : public DaxIAPResponse {
 public:
  void OperationResult(VelmoraError result) override {
    last = result;
    ++count;
  }
  void SetData(const void*, size_t) override {}
  bool IsActive() override { return true; }
  std::atomic<int> count{0};
  std::atomic<VelmoraError> last{-1};
};

/// Distinct addresses standing in for records the recording devices only
/// pass on (never read).
template <class T>
T* Fake(int n) {
  static char storage[64];
  return reinterpret_cast<T*>(storage + n);
}

/// The four states every row runs in.
enum State { kIdle, kOpening, kIAP1, kIAP2, kStates };
const char* const kStateNames[] = {"idle", "opening (iAP2)", "iAP1 open", "iAP2 open"};

/// What a row gives in one state: the result (or the response's code) and
/// the call the protocol device received ("" none; a trailing '*' matches
/// the rest).
struct Expect {
  VelmoraError result;
  std::string call;
};

/// Marks a row whose operation completes a response instead of returning.
const VelmoraError kCompletes = -1;

struct Row {
  const char* name;
  std::function<VelmoraError(IDaxIAPDevice&, const DaxIAPResponseRef&)> call;
  Expect expect[kStates];
};

std::string I1(const std::string& call) { return "iAP1 " + call; }
std::string I2(const std::string& call) { return "iAP2 " + call; }

typedef std::function<VelmoraError(IDaxIAPDevice&, const DaxIAPResponseRef&)> Call;

// Row shapes of the table, by status requirement and protocol columns.
Row OpenBoth(const char* name, Call call, const std::string& on1, const std::string& on2) {
  return {name, call, {{30, ""}, {30, ""}, {0, I1(on1)}, {0, I2(on2)}}};
}
Row OpenIAP2(const char* name, Call call, const std::string& on2) {
  return {name, call, {{30, ""}, {30, ""}, {162, ""}, {0, I2(on2)}}};
}
Row EarlyIAP2(const char* name, Call call, const std::string& on2) {
  return {name, call, {{30, ""}, {0, I2(on2)}, {162, ""}, {0, I2(on2)}}};
}
Row EarlyBoth(const char* name, Call call, const std::string& on1, const std::string& on2) {
  return {name, call, {{30, ""}, {0, I2(on2)}, {0, I1(on1)}, {0, I2(on2)}}};
}

class DeviceOperationsTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&client), DAX_OK);
  }
  void TearDown() override {
    client.reset();
    DeviceFixture::TearDown();
  }

  /// The client's parameters: communications and media-library access.
  void FillClient(DaxIAPOpenParameters* params) {
    if (with_eap) params->eap_announce = DaxSharedRef<IDaxIAPEAPAnnounce>(client);
    if (with_communications) params->communications = DaxSharedRef<IDaxIAPCommunications>(client);
    params->app_discovery = DaxSharedRef<IDaxIAPAppDiscovery>(client);
    params->route_guidance = DaxSharedRef<IDaxIAPRouteGuidance>(client);
    params->media_library_access = DaxSharedRef<IDaxIAPMediaLibraryAccess>(client);
  }
  /// Opens device as connector with the client's callbacks; the Apple
  /// device answers the probe with reply.
  VelmoraError Open(DaxIAPDevice* device, const char* reply, Completion* completion) {
    ReplyToProbes({Hex(reply)});
    DaxIAPOpenParameters params;
    params.connector = 1;
    params.max_probe_attempts = 3;
    FillClient(&params);
    return device->OpenIAP(params, completion, nullptr);
  }
  /// A new device opened as connector (null on failure, reported).
  DaxIAPDevice* Opened(const char* reply) {
    DaxIAPDevice* device = MakeDevice();
    if (!device) return nullptr;
    opened = std::make_unique<Completion>();
    VelmoraError err = Open(device, reply, opened.get());
    EXPECT_EQ(err, DAX_OK) << "open";
    if (err) {
      Let(device);
      return nullptr;
    }
    return device;
  }
  /// Closes and lets go a device of Opened.
  void Done(DaxIAPDevice* device) {
    Close(device, opened.get());
    Let(device);
  }
  void Close(DaxIAPDevice* device, Completion* completion) {
    DaxIAPOpenParameters params;
    params.connector = 1;
    FillClient(&params);
    EXPECT_EQ(device->CloseIAP(params, completion, nullptr), DAX_OK);
  }
  /// Closes as a second, non-connector client holding the same callbacks
  /// (the connection stays; the client's updates are stopped).
  void CloseClient(DaxIAPDevice* device) {
    Completion completion;
    DaxIAPOpenParameters params;
    FillClient(&params);
    EXPECT_EQ(device->CloseIAP(params, &completion, nullptr), DAX_OK);
  }

  /// The calls recorded since mark, without the connection's own.
  std::vector<std::string> CallsSince(size_t mark) {
    std::vector<std::string> all = script.Calls();
    return std::vector<std::string>(all.begin() + std::min(mark, all.size()), all.end());
  }

  /// Runs every row on device in state, checking result, completion count
  /// and the forwarded call.
  void RunRows(const std::vector<Row>& rows, IDaxIAPDevice& device, State state) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " / " + kStateNames[state]);
      DaxSharedRef<CountingResponse> counting;
      ASSERT_EQ(DaxSharedRef<CountingResponse>::Make(&counting), DAX_OK);
      DaxIAPResponseRef response(counting);
      size_t mark = script.Calls().size();
      VelmoraError result = row.call(device, response);
      const Expect& e = row.expect[state];
      if (result == kCompletes) {
        EXPECT_EQ(counting->count.load(), 1) << "completed exactly once";
        EXPECT_EQ(counting->last.load(), e.result);
      } else {
        EXPECT_EQ(result, e.result);
        EXPECT_EQ(counting->count.load(), 0);
      }
      std::vector<std::string> calls = CallsSince(mark);
      if (e.call.empty()) {
        EXPECT_TRUE(calls.empty()) << "forwarded " << (calls.empty() ? "" : calls[0]);
      } else if (e.call.back() == '*') {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].substr(0, e.call.size() - 1), e.call.substr(0, e.call.size() - 1));
      } else {
        EXPECT_EQ(calls, std::vector<std::string>{e.call});
      }
    }
  }

  /// Calls of the client that contain text.
  size_t ClientCalls(const std::string& text) {
    size_t n = 0;
    for (const std::string& c : client->Calls())
      if (c.find(text) != std::string::npos) ++n;
    return n;
  }
  /// Hands a session record to the device as its protocol device would.
  VelmoraError Inject(uint32_t type, uint16_t session, uint8_t protocol, uint16_t transaction,
                      const std::string& bytes = "") {
    EAPSessionActivity record = {type, session, protocol, transaction};
    DaxArray<uint8_t> packet(1);
    packet.append(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    return script.eap_sink->OnEAPSessionActivity(record, packet);
  }

  DaxSharedRef<RecordingClient> client;
  std::unique_ptr<Completion> opened;
  bool with_eap = false;
  bool with_communications = true;
};

// Arguments of the table's calls.
const char kUrl[] = "iap://1-1/music";
const char kUid[] = "library-1";
IDaxPool* g_listing = nullptr;
const uint8_t kBytes[] = {1, 2, 3};
const uint16_t kIdentifiers[] = {7, 9};

std::vector<Row> Table(const DaxSharedRef<RecordingClient>& client) {
  auto factory = Fake<DaxIAPResponseFactory>(1);
  auto media = Fake<DaxMedia>(2);
  auto pool = Fake<IDaxPool>(3);
  auto selection = Fake<const DaxIAPSelection>(4);
  static RecordingTrack recording_track;
  IDaxVfsIAPTrack* track = &recording_track;
  auto target = Fake<IDaxEventSink>(6);
  auto uids = Fake<const VelmoraIAPUIDList>(7);
  auto command = Fake<const VelmoraIAPPlayMediaLibraryCommand>(8);
  auto location = Fake<const VelmoraIAPLocationInformation>(9);
  auto power_attrs = Fake<const VelmoraIAPPowerUpdateAttributes>(10);
  auto power_source = Fake<const VelmoraIAPPowerSourceUpdate>(11);
  auto comm_attrs = Fake<const VelmoraIAPCommunicationsUpdateAttributes>(12);
  auto list_request = Fake<const VelmoraIAPListUpdateRequest>(13);
  auto vehicle = Fake<const VelmoraIAPVehicleStatusRecord>(14);
  auto bt_info = Fake<const VelmoraIAPBluetoothComponentInformation>(15);
  auto wifi = Fake<const VelmoraIAPAccessoryWiFiConfiguration>(16);
  auto discovery = Fake<const VelmoraIAPAppDiscoveryRequest>(17);
  auto ml_args = Fake<const VelmoraIAPMediaLibraryUpdateArguments>(18);
  auto announce = static_cast<const IDaxIAPEAPAnnounce*>(client.get());
  static uint8_t buffer[16];
  static int64_t sent;
  static uint64_t received;
  static uint32_t type;
  static uint8_t version;
  static int32_t value;
  static DaxArray<uint8_t> data(1);
  DaxSharedRef<IDaxIAPMediaLibraryAccess> ml_client(client);

#define R(expr)                                                              \
  [=](IDaxIAPDevice& d, const DaxIAPResponseRef& response) -> VelmoraError { \
    (void)response;                                                          \
    return d.expr;                                                           \
  }
#define C(expr)                                                              \
  [=](IDaxIAPDevice& d, const DaxIAPResponseRef& response) -> VelmoraError { \
    d.expr;                                                                  \
    return kCompletes;                                                       \
  }
  const std::string none;
  std::vector<Row> rows = {
      {"GetType", R(GetType(&type)), {{0, ""}, {0, ""}, {0, ""}, {0, ""}}},
      {"GetFileTransferSessionVersion",
       R(GetFileTransferSessionVersion(&version)),
       {{30, ""}, {30, ""}, {162, ""}, {0, I2(FormatCall("GetFileTransferSessionVersion", &version))}}},
      {"Browse",
       R(Browse(kUrl, &g_listing, 7, factory)),
       {{30, ""},
        {0, I2(FormatCall("Browse", kUrl, &g_listing, 7))},
        {0, I1(FormatCall("Browse", kUrl, &g_listing, factory))},
        {0, I2(FormatCall("Browse", kUrl, &g_listing, 7))}}},
      OpenBoth("GetTrackInfo", R(GetTrackInfo(kUrl, media, pool, factory)),
               FormatCall("GetTrackInfo", kUrl, media, pool, factory), FormatCall("GetTrackInfo", kUrl, media, pool)),
      OpenBoth("GetContainerInfo", R(GetContainerInfo(kUrl, &value)), FormatCall("GetContainerInfo", kUrl, &value),
               FormatCall("GetContainerInfo", kUrl, &value)),
      // One track: attached and detached again, so that it neither streams
      // nor is attached when the streaming rows come.
      {"AttachPlayer", R(AttachPlayer(track)), {{30, ""}, {30, ""}, {0, ""}, {0, I2("PlayerAttached()")}}},
      {"DetachPlayer", R(DetachPlayer(track)), {{0, ""}, {11, ""}, {0, ""}, {0, I2("PlayerDetached()")}}},
      {"EnableStreaming", C(EnableStreaming(track, response)), {{30, ""}, {30, ""}, {13, ""}, {13, ""}}},
      {"DisableStreaming", C(DisableStreaming(track, response)), {{0, ""}, {13, ""}, {13, ""}, {13, ""}}},
      {"AttachEvents",
       R(AttachEvents(kUrl, 1, target)),
       {{17, ""},
        {0, I2(FormatCall("AttachEvents", kUrl, 1, target))},
        {0, I1(FormatCall("AttachEvents", kUrl, target))},
        {0, I2(FormatCall("AttachEvents", kUrl, 1, target))}}},
      {"DetachEvents",
       R(DetachEvents(1, target)),
       {{0, ""},
        {0, I2(FormatCall("DetachEvents", 1, target))},
        {0, I1(FormatCall("DetachEvents", target))},
        {0, I2(FormatCall("DetachEvents", 1, target))}}},
      {"CanSeek", R(CanSeek()), {{30, ""}, {30, ""}, {0, ""}, {0, I2("CanSeek()")}}},
      {"HasChapters", R(HasChapters()), {{30, ""}, {30, ""}, {0, I1("HasChapters()")}, {1, ""}}},
      OpenBoth("Play", R(Play(kUrl, factory)), FormatCall("Play", kUrl, factory),
               FormatCall("Play", kUrl, static_cast<DaxIAPResponseFactory*>(nullptr))),
      OpenBoth("Stop", R(Stop(factory)), FormatCall("Stop", factory), "SetSpeed(0)"),
      OpenBoth("Seek", C(Seek(5000, response)), "Seek(5000)", "Seek(5000)"),
      {"SeekChapter", C(SeekChapter(2, response)), {{30, ""}, {30, ""}, {0, I1("SeekChapter(2)")}, {162, ""}}},
      OpenBoth("SetSpeed", C(SetSpeed(-1, response)), "SetSpeed(-1)", "SetSpeed(-1)"),
      OpenBoth("NextTrack", C(NextTrack(response)), "NextTrack()", "NextTrack()"),
      OpenBoth("PreviousTrack", C(PreviousTrack(response)), "PreviousTrack()", "PreviousTrack()"),
      OpenBoth("PlayNowPlayingIndex", C(PlayNowPlayingIndex(4, response)), "PlayNowPlayingIndex(4)",
               "PlayNowPlayingIndex(4)"),
      OpenBoth("KeyUserEvent", C(KeyUserEvent(1, 2, 3, response)), "KeyUserEvent(1, 2, 3)", "KeyUserEvent(1, 2, 3)"),
      {"RefreshKeyUserEvents",
       C(RefreshKeyUserEvents(response)),
       {{30, ""}, {30, ""}, {0, I1("RefreshKeyUserEvents()")}, {0, ""}}},
      {"GetAudiobookSpeed",
       R(GetAudiobookSpeed(&value)),
       {{30, ""}, {30, ""}, {0, I1(FormatCall("GetAudiobookSpeed", &value))}, {16, ""}}},
      OpenBoth("SetAudiobookSpeed", C(SetAudiobookSpeed(1500, response)), "SetAudiobookSpeed(1500)",
               "SetAudiobookSpeed(1500)"),
      {"ScanForward", C(ScanForward(response)), {{30, ""}, {30, ""}, {0, I1("ScanForward()")}, {16, ""}}},
      {"ScanBackwards", C(ScanBackwards(response)), {{30, ""}, {30, ""}, {0, I1("ScanBackwards()")}, {16, ""}}},
      OpenBoth("Select", R(Select(kUrl, selection, factory)), FormatCall("Select", kUrl, selection, factory),
               FormatCall("Select", kUrl, selection)),
      OpenIAP2("StartHID", R(StartHID("keys")), "StartHID(keys)"),
      OpenIAP2("SendHIDReport", R(SendHIDReport("keys", kBytes, 3)), FormatCall("SendHIDReport", "keys", kBytes, 3u)),
      OpenIAP2("StopHID", R(StopHID("keys")), "StopHID(keys)"),
      OpenBoth("ResumeDefaultPlayback", R(ResumeDefaultPlayback()), "ResumeDefaultPlayback()",
               "ResumeDefaultPlayback()"),
      OpenBoth("RequestAppLaunch", R(RequestAppLaunch("com.example.app", 1)), "RequestAppLaunch(com.example.app, 1)",
               "RequestAppLaunch(com.example.app, 1)"),
      {"SetRepeat", C(SetRepeat(1, response)), {{30, ""}, {30, ""}, {0, I1("SetRepeat(1)")}, {162, ""}}},
      {"SetShuffle", C(SetShuffle(1, response)), {{30, ""}, {30, ""}, {0, I1("SetShuffle(1)")}, {162, ""}}},
      OpenBoth("GetRepeat", R(GetRepeat(&value)), FormatCall("GetRepeat", &value), FormatCall("GetRepeat", &value)),
      OpenBoth("GetShuffle", R(GetShuffle(&value)), FormatCall("GetShuffle", &value), FormatCall("GetShuffle", &value)),
      // No session exists: the registry refuses before any protocol call.
      {"SendEAPData", R(SendEAPData(5, kBytes, 3, 1)), {{30, ""}, {118, ""}, {118, ""}, {118, ""}}},
      {"RecvEAPData", R(RecvEAPData(5, &data)), {{118, ""}, {118, ""}, {118, ""}, {118, ""}}},
      {"AcceptEAPSession", R(AcceptEAPSession(5, announce, nullptr)), {{30, ""}, {13, ""}, {13, ""}, {13, ""}}},
      {"RemoveEAPSession", R(RemoveEAPSession(5, announce, nullptr)), {{30, ""}, {13, ""}, {13, ""}, {13, ""}}},
      {"SignalEAPSession", R(SignalEAPSession(5)), {{118, ""}, {118, ""}, {118, ""}, {118, ""}}},
      // The iAP2 device receives the device's holder, not the client.
      {"StartMediaLibraryInformation",
       R(StartMediaLibraryInformation(ml_client, 3)),
       {{30, ""}, {30, ""}, {162, ""}, {0, I2("StartMediaLibraryInformation(*")}}},
      {"StopMediaLibraryInformation",
       R(StopMediaLibraryInformation()),
       {{30, ""}, {13, ""}, {162, ""}, {0, I2("StopMediaLibraryInformation()")}}},
      OpenIAP2("StartMediaLibraryUpdates", R(StartMediaLibraryUpdates(kUid, ml_args)),
               FormatCall("StartMediaLibraryUpdates", kUid, ml_args)),
      OpenIAP2("StopMediaLibraryUpdates", R(StopMediaLibraryUpdates(kUid)),
               FormatCall("StopMediaLibraryUpdates", kUid)),
      OpenIAP2("SetMediaLibraryStatus", R(SetMediaLibraryStatus(6)), "SetMediaLibraryStatus(6)"),
      OpenIAP2("SignalMediaLibraryQueryUpdate", R(SignalMediaLibraryQueryUpdate(8)),
               "SignalMediaLibraryQueryUpdate(8)"),
      OpenIAP2("SetMediaLibraryProgress", R(SetMediaLibraryProgress(kUid, 50)),
               FormatCall("SetMediaLibraryProgress", kUid, 50)),
      OpenIAP2("PlayMediaLibraryCollection", R(PlayMediaLibraryCollection(kUid, 11, 12, 13, 2, 3)),
               FormatCall("PlayMediaLibraryCollection", kUid, 11, 12, 13, 2, 3, 0)),
      OpenBoth("PlayUIDSelection", R(PlayUIDSelection(kUid, uids, 4, factory)),
               FormatCall("PlayUIDSelection", uids, 4, factory), FormatCall("PlayUIDSelection", kUid, uids, 4)),
      OpenIAP2("SendPlayMediaLibraryCommand", R(SendPlayMediaLibraryCommand(kUid, command)),
               FormatCall("SendPlayMediaLibraryCommand", kUid, command)),
      EarlyBoth("SendLocationInformation", R(SendLocationInformation(location)),
                FormatCall("SendLocationInformation", location), FormatCall("SendLocationInformation", location)),
      {"StartPowerUpdates",
       R(StartPowerUpdates(power_attrs)),
       {{30, ""}, {30, ""}, {0, ""}, {0, I2(FormatCall("StartPowerUpdates", power_attrs))}}},
      {"StopPowerUpdates", R(StopPowerUpdates()), {{30, ""}, {30, ""}, {0, ""}, {0, I2("StopPowerUpdates(1)")}}},
      OpenBoth("SendPowerSourceUpdate", R(SendPowerSourceUpdate(power_source)),
               FormatCall("SendPowerSourceUpdate", power_source), FormatCall("SendPowerSourceUpdate", power_source)),
      OpenIAP2("StartCallStateUpdates", R(StartCallStateUpdates(5)), "StartCallStateUpdates(5)"),
      OpenIAP2("StopCallStateUpdates", R(StopCallStateUpdates()), "StopCallStateUpdates(1)"),
      OpenIAP2("StartCommunicationsUpdates", R(StartCommunicationsUpdates(comm_attrs)),
               FormatCall("StartCommunicationsUpdates", comm_attrs)),
      OpenIAP2("StopCommunicationsUpdates", R(StopCommunicationsUpdates()), "StopCommunicationsUpdates(1)"),
      OpenIAP2("StartListUpdates", R(StartListUpdates(list_request)), FormatCall("StartListUpdates", list_request)),
      OpenIAP2("StopListUpdates", R(StopListUpdates()), "StopListUpdates(1)"),
      OpenIAP2("InitiateCall", R(InitiateCall(1, "555", 2, nullptr)), "InitiateCall(1, 555, 2, null)"),
      OpenIAP2("AcceptCall", R(AcceptCall(1, "uuid")), "AcceptCall(1, uuid)"),
      OpenIAP2("EndCall", R(EndCall(2, "uuid")), "EndCall(2, uuid)"),
      OpenIAP2("SwapCalls", R(SwapCalls()), "SwapCalls()"),
      OpenIAP2("MergeCalls", R(MergeCalls()), "MergeCalls()"),
      OpenIAP2("HoldStatusUpdate", R(HoldStatusUpdate(1, "uuid")), "HoldStatusUpdate(1, uuid)"),
      OpenIAP2("MuteStatusUpdate", R(MuteStatusUpdate(1)), "MuteStatusUpdate(1)"),
      OpenIAP2("SendDTMF", R(SendDTMF(9, "uuid")), "SendDTMF(9, uuid)"),
      EarlyIAP2("SendVehicleStatus", R(SendVehicleStatus(vehicle)), FormatCall("SendVehicleStatus", vehicle)),
      EarlyBoth("BluetoothComponentInformation", R(BluetoothComponentInformation(1, bt_info)),
                FormatCall("BluetoothComponentInformation", 1, bt_info),
                FormatCall("BluetoothComponentInformation", 1, bt_info)),
      OpenBoth("StartBluetoothConnectionUpdates", R(StartBluetoothConnectionUpdates()),
               "StartBluetoothConnectionUpdates()", "StartBluetoothConnectionUpdates()"),
      OpenBoth("StopBluetoothConnectionUpdates", R(StopBluetoothConnectionUpdates()),
               "StopBluetoothConnectionUpdates()", "StopBluetoothConnectionUpdates(1)"),
      OpenIAP2("StartDestinationInformation", R(StartDestinationInformation(3)), "StartDestinationInformation(3)"),
      OpenIAP2("StopDestinationInformation", R(StopDestinationInformation()), "StopDestinationInformation()"),
      OpenIAP2("DestinationInformationStatus", R(DestinationInformationStatus("home", 1, 2)),
               "DestinationInformationStatus(home, 1, 2)"),
      OpenIAP2("RequestWiFiInformation", R(RequestWiFiInformation()), "RequestWiFiInformation()"),
      EarlyIAP2("AccessoryWiFiConfigurationInformation", R(AccessoryWiFiConfigurationInformation(wifi)),
                FormatCall("AccessoryWiFiConfigurationInformation", wifi)),
      EarlyIAP2("StartAssistiveTouch", R(StartAssistiveTouch()), "StartAssistiveTouch()"),
      EarlyIAP2("StopAssistiveTouch", R(StopAssistiveTouch()), "StopAssistiveTouch()"),
      EarlyIAP2("StartAssistiveTouchInformation", R(StartAssistiveTouchInformation()),
                "StartAssistiveTouchInformation()"),
      EarlyIAP2("StopAssistiveTouchInformation", R(StopAssistiveTouchInformation()), "StopAssistiveTouchInformation()"),
      EarlyIAP2("OOBBTPairingAccessoryInformation", R(OOBBTPairingAccessoryInformation(4, 5)),
                "OOBBTPairingAccessoryInformation(4, 5)"),
      EarlyIAP2("OOBBTPairingCompletionInformation", R(OOBBTPairingCompletionInformation(1)),
                "OOBBTPairingCompletionInformation(1)"),
      EarlyIAP2("StartVoiceOver", R(StartVoiceOver()), "StartVoiceOver()"),
      EarlyIAP2("StopVoiceOver", R(StopVoiceOver()), "StopVoiceOver()"),
      EarlyIAP2("RequestVoiceOverMoveCursor", R(RequestVoiceOverMoveCursor(2)), "RequestVoiceOverMoveCursor(2)"),
      EarlyIAP2("RequestVoiceOverActivateCursor", R(RequestVoiceOverActivateCursor()),
                "RequestVoiceOverActivateCursor()"),
      EarlyIAP2("RequestVoiceOverScrollPage", R(RequestVoiceOverScrollPage(1)), "RequestVoiceOverScrollPage(1)"),
      EarlyIAP2("RequestVoiceOverSpeakText", R(RequestVoiceOverSpeakText(42, "hello")),
                "RequestVoiceOverSpeakText(42, hello)"),
      EarlyIAP2("RequestVoiceOverPauseText", R(RequestVoiceOverPauseText()), "RequestVoiceOverPauseText()"),
      EarlyIAP2("RequestVoiceOverResumeText", R(RequestVoiceOverResumeText()), "RequestVoiceOverResumeText()"),
      EarlyIAP2("StartVoiceOverUpdates", R(StartVoiceOverUpdates(1, 0, 1)), "StartVoiceOverUpdates(1, 0, 1)"),
      EarlyIAP2("StopVoiceOverUpdates", R(StopVoiceOverUpdates()), "StopVoiceOverUpdates()"),
      EarlyIAP2("RequestVoiceOverConfiguration", R(RequestVoiceOverConfiguration(3, 4)),
                "RequestVoiceOverConfiguration(3, 4)"),
      EarlyIAP2("StartVoiceOverCursorUpdates", R(StartVoiceOverCursorUpdates(1, 1, 0, -2)),
                "StartVoiceOverCursorUpdates(1, 1, 0, -2)"),
      EarlyIAP2("StopVoiceOverCursorUpdates", R(StopVoiceOverCursorUpdates()), "StopVoiceOverCursorUpdates()"),
      OpenIAP2("IdentificationInformationUpdate",
               R(IdentificationInformationUpdate("n", "m", "f", "s", "fw", "hw", "pp")),
               "IdentificationInformationUpdate(n, m, f, s, fw, hw, pp)"),
      OpenIAP2("StartRouteGuidanceUpdates", R(StartRouteGuidanceUpdates(2, kIdentifiers, 1, 7)),
               FormatCall("StartRouteGuidanceUpdates", 2, kIdentifiers, 1, 7)),
      OpenIAP2("StopRouteGuidanceUpdates", R(StopRouteGuidanceUpdates(2, kIdentifiers)),
               FormatCall("StopRouteGuidanceUpdates", 2, kIdentifiers)),
      OpenIAP2("StartAppDiscoveryUpdates", R(StartAppDiscoveryUpdates(discovery)),
               FormatCall("StartAppDiscoveryUpdates", discovery)),
      OpenIAP2("RequestAppDiscoveryAppIcons", R(RequestAppDiscoveryAppIcons(discovery)),
               FormatCall("RequestAppDiscoveryAppIcons", discovery)),
      OpenIAP2("StopAppDiscoveryUpdates", R(StopAppDiscoveryUpdates()), "StopAppDiscoveryUpdates()"),
      OpenIAP2("BluetoothPairingAccessoryInformation",
               R(BluetoothPairingAccessoryInformation(3, 1, kBytes, 2, kBytes, 0, nullptr, 3, kBytes)),
               FormatCall("BluetoothPairingAccessoryInformation", 3, 1, kBytes, 2, kBytes, 0,
                          static_cast<const uint8_t*>(nullptr), 3, kBytes)),
      OpenIAP2("BluetoothPairingStatus", R(BluetoothPairingStatus(3, 1, 4, "done")),
               "BluetoothPairingStatus(3, 1, 4, done)"),
      OpenIAP2("AttachNEAPSession", R(AttachNEAPSession(2)), "AttachNEAPSession(2)"),
      OpenIAP2("DetachNEAPSession", R(DetachNEAPSession(2)), "DetachNEAPSession(2)"),
      OpenIAP2("SendNEAPData", R(SendNEAPData(2, kBytes, 3, &sent)), FormatCall("SendNEAPData", 2, kBytes, 3, &sent)),
      OpenIAP2("RecvNEAPData", R(RecvNEAPData(2, buffer, sizeof buffer, &received)),
               FormatCall("RecvNEAPData", 2, buffer, sizeof buffer, &received)),
      {"CancelNEAPSession",
       R(CancelNEAPSession(2)),
       {{30, ""}, {0, I2("CancelNEAPSession(2)")}, {162, ""}, {0, I2("CancelNEAPSession(2)")}}},
      OpenIAP2("EnableNEAPSession", R(EnableNEAPSession(2)), "EnableNEAPSession(2)"),
  };
#undef R
#undef C
  return rows;
}

TEST_F(DeviceOperationsTest, EveryOperationInEveryStateAnswersAndForwardsAsItsRowSays) {
  std::vector<Row> rows = Table(client);
  ASSERT_EQ(rows.size(), 112u) << "slots 5 to 119 without the open, the close and the triggers";
  {
    SCOPED_TRACE("idle");
    DaxIAPDevice* device = MakeDevice();
    ASSERT_NE(device, nullptr);
    RunRows(rows, *device, kIdle);
    Let(device);
  }
  {
    SCOPED_TRACE("opening");
    DaxIAPDevice* device = MakeDevice();
    ASSERT_NE(device, nullptr);
    bool ran = false;
    script.during_create = [&] {
      ran = true;
      ASSERT_EQ(device->Status(), DeviceState::kOpening);
      RunRows(rows, *device, kOpening);
    };
    opened = std::make_unique<Completion>();
    EXPECT_EQ(Open(device, kEcho, opened.get()), DAX_OK);
    EXPECT_TRUE(ran);
    script.during_create = nullptr;
    Done(device);
  }
  for (State state : {kIAP1, kIAP2}) {
    SCOPED_TRACE(kStateNames[state]);
    SetUp();
    DaxIAPDevice* device = Opened(state == kIAP1 ? kAck4 : kEcho);
    ASSERT_NE(device, nullptr);
    RunRows(rows, *device, state);
    Done(device);
    TearDown();
  }
}

TEST_F(DeviceOperationsTest, FrontEndsRunTheTableConcurrentlyWhileTheConnectorCloses) {
  std::vector<Row> rows = Table(client);
  DaxIAPDevice* device = Opened(kEcho);
  ASSERT_NE(device, nullptr);
  std::atomic<bool> closed{false};
  std::atomic<int> wrong_completions{0}, unexpected{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto front_end = [&](size_t first) {
    int passes_after_close = 0;
    while (passes_after_close < 2) {
      bool was_closed = closed.load();
      for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[(first + i) % rows.size()];
        DaxSharedRef<CountingResponse> counting;
        if (DaxSharedRef<CountingResponse>::Make(&counting)) continue;
        VelmoraError result = row.call(*device, DaxIAPResponseRef(counting));
        if (result == kCompletes) {
          if (counting->count.load() != 1) ++wrong_completions;
          result = counting->last.load();
        } else if (counting->count.load() != 0) {
          ++wrong_completions;
        }
        // Open or closed, each row answers as in one of the two states;
        // media-library information has one client at a time.
        std::string name = row.name;
        bool one_client = name.find("MediaLibraryInformation") != std::string::npos && result == 13;
        // The one track is attached, detached and streamed by every thread.
        bool shared_track = (name.find("Player") != std::string::npos || name.find("Streaming") != std::string::npos) &&
                            (result == 0 || result == 11 || result == 13 || result == 163);
        if (result != row.expect[kIAP2].result && result != row.expect[kIdle].result && !one_client && !shared_track) {
          ++unexpected;
          std::lock_guard<std::mutex> lock(failures_mutex);
          failures.push_back(name + " answered " + std::to_string(result));
        }
      }
      if (was_closed) ++passes_after_close;
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) threads.emplace_back(front_end, t * rows.size() / 4);
  {
    // The close comes while the front ends are busy with the device.
    std::unique_lock<std::mutex> lock(script.mutex);
    script.changed.wait_for(lock, std::chrono::seconds(10), [&] { return script.calls.size() > 400; });
  }
  Close(device, opened.get());
  closed = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong_completions.load(), 0) << "every response completed exactly once";
  EXPECT_EQ(unexpected.load(), 0) << (failures.empty() ? "" : failures[0]);
  std::vector<std::string> calls = script.Calls();
  auto release = std::find(calls.begin(), calls.end(), "iAP2 Release");
  ASSERT_NE(release, calls.end());
  EXPECT_EQ(release + 1, calls.end()) << "a call reached the protocol device after its release: " << *(release + 1);
  EXPECT_EQ(script.alive, 0);
  Let(device);
}

TEST_F(DeviceOperationsTest, ARefusedStatusNeverWaitsForTheDeviceLock) {
  // Rows without a status test take the lock (or go to the registry).
  const std::set<std::string> any_status = {"GetType",          "Browse",           "DetachPlayer",
                                            "DisableStreaming", "AttachEvents",     "DetachEvents",
                                            "RecvEAPData",      "SignalEAPSession", "StopMediaLibraryInformation",
                                            "CancelNEAPSession"};
  std::vector<Row> rows = Table(client);
  DaxIAPDevice* device = MakeDevice();
  ASSERT_NE(device, nullptr);
  std::promise<void> held, release;
  std::thread holder([&] {
    device->DeviceLock().Lock();
    held.set_value();
    release.get_future().wait();
    device->DeviceLock().Unlock();
  });
  held.get_future().wait();
  std::future<void> refused = std::async(std::launch::async, [&] {
    for (const Row& row : rows) {
      if (any_status.count(row.name)) continue;
      SCOPED_TRACE(row.name);
      DaxSharedRef<CountingResponse> counting;
      ASSERT_EQ(DaxSharedRef<CountingResponse>::Make(&counting), DAX_OK);
      VelmoraError result = row.call(*device, DaxIAPResponseRef(counting));
      EXPECT_EQ(result == kCompletes ? counting->last.load() : result, DAXERR_NOT_CONNECTED);
    }
  });
  bool returned = refused.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  holder.join();
  refused.wait();
  EXPECT_TRUE(returned) << "a refused call waited for the exclusive hold";
  Let(device);
}

TEST_F(DeviceOperationsTest, StopsSendOnlyWhatAStartStarted) {
  DaxIAPDevice* device = Opened(kEcho);
  ASSERT_NE(device, nullptr);
  struct Case {
    const char* name;
    std::function<VelmoraError()> start, stop;
    std::string sent;
  } cases[] = {
      {"power", [&] { return device->StartPowerUpdates(nullptr); }, [&] { return device->StopPowerUpdates(); },
       "iAP2 StopPowerUpdates(1)"},
      {"call state", [&] { return device->StartCallStateUpdates(1); }, [&] { return device->StopCallStateUpdates(); },
       "iAP2 StopCallStateUpdates(1)"},
      {"communications", [&] { return device->StartCommunicationsUpdates(nullptr); },
       [&] { return device->StopCommunicationsUpdates(); }, "iAP2 StopCommunicationsUpdates(1)"},
      {"lists", [&] { return device->StartListUpdates(nullptr); }, [&] { return device->StopListUpdates(); },
       "iAP2 StopListUpdates(1)"},
      {"Bluetooth connection", [&] { return device->StartBluetoothConnectionUpdates(); },
       [&] { return device->StopBluetoothConnectionUpdates(); }, "iAP2 StopBluetoothConnectionUpdates(1)"},
      {"destination", [&] { return device->StartDestinationInformation(1); },
       [&] { return device->StopDestinationInformation(); }, "iAP2 StopDestinationInformation()"},
      {"assistive touch", [&] { return device->StartAssistiveTouch(); }, [&] { return device->StopAssistiveTouch(); },
       "iAP2 StopAssistiveTouch()"},
      {"assistive touch information", [&] { return device->StartAssistiveTouchInformation(); },
       [&] { return device->StopAssistiveTouchInformation(); }, "iAP2 StopAssistiveTouchInformation()"},
      {"VoiceOver", [&] { return device->StartVoiceOver(); }, [&] { return device->StopVoiceOver(); },
       "iAP2 StopVoiceOver()"},
      {"VoiceOver updates", [&] { return device->StartVoiceOverUpdates(1, 1, 1); },
       [&] { return device->StopVoiceOverUpdates(); }, "iAP2 StopVoiceOverUpdates()"},
      {"VoiceOver cursor", [&] { return device->StartVoiceOverCursorUpdates(1, 1, 1, 1); },
       [&] { return device->StopVoiceOverCursorUpdates(); }, "iAP2 StopVoiceOverCursorUpdates()"},
      {"media-library updates", [&] { return device->StartMediaLibraryUpdates("lib", nullptr); },
       [&] { return device->StopMediaLibraryUpdates("lib"); }, "iAP2 StopMediaLibraryUpdates(lib)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = script.Calls().size();
    EXPECT_EQ(c.stop(), DAX_OK) << "a stop without a start";
    EXPECT_TRUE(CallsSince(mark).empty()) << "nothing is sent for it";
    EXPECT_EQ(c.start(), DAX_OK);
    mark = script.Calls().size();
    EXPECT_EQ(c.stop(), DAX_OK);
    EXPECT_EQ(CallsSince(mark), std::vector<std::string>{c.sent});
    mark = script.Calls().size();
    EXPECT_EQ(c.stop(), DAX_OK) << "the second stop";
    EXPECT_TRUE(CallsSince(mark).empty());
  }
  // A stop's failure still clears the flag.
  ASSERT_EQ(device->StartVoiceOver(), DAX_OK);
  script.SetAnswer("StopVoiceOver", 17);
  EXPECT_EQ(device->StopVoiceOver(), 17);
  size_t mark = script.Calls().size();
  EXPECT_EQ(device->StopVoiceOver(), DAX_OK);
  EXPECT_TRUE(CallsSince(mark).empty());
  // So does a start's failure leave the flag clear.
  script.SetAnswer("StartVoiceOver", 17);
  EXPECT_EQ(device->StartVoiceOver(), 17);
  mark = script.Calls().size();
  EXPECT_EQ(device->StopVoiceOver(), DAX_OK);
  EXPECT_TRUE(CallsSince(mark).empty());
  Done(device);
}

TEST_F(DeviceOperationsTest, RouteGuidanceAndAppDiscoveryStopAgainAtTheClose) {
  DaxIAPDevice* device = Opened(kEcho);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->StartAppDiscoveryUpdates(nullptr), DAX_OK);
  ASSERT_EQ(device->StartRouteGuidanceUpdates(0, nullptr, 0, 0), DAX_OK);
  size_t mark = script.Calls().size();
  EXPECT_EQ(device->StopRouteGuidanceUpdates(1, kIdentifiers), DAX_OK);
  EXPECT_EQ(CallsSince(mark), std::vector<std::string>{I2(FormatCall("StopRouteGuidanceUpdates", 1, kIdentifiers))});
  mark = script.Calls().size();
  CloseClient(device);
  std::vector<std::string> sent = CallsSince(mark);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "iAP2 StopRouteGuidanceUpdates(0, null)"), 1)
      << "flag 13 outlived its stop";
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "iAP2 StopAppDiscoveryUpdates()"), 1);
  mark = script.Calls().size();
  CloseClient(device);
  EXPECT_TRUE(CallsSince(mark).empty()) << "the close cleared the flags";
  Done(device);
}

TEST_F(DeviceOperationsTest, MediaLibraryUpdatesStopForAnyUidWhileOneIsListed) {
  DaxIAPDevice* device = Opened(kEcho);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->StartMediaLibraryUpdates("a", nullptr), DAX_OK);
  ASSERT_EQ(device->StartMediaLibraryUpdates("a", nullptr), DAX_OK) << "listed once";
  size_t mark = script.Calls().size();
  EXPECT_EQ(device->StopMediaLibraryUpdates("b"), DAX_OK);
  EXPECT_EQ(CallsSince(mark), std::vector<std::string>{"iAP2 StopMediaLibraryUpdates(b)"})
      << "never started, still sent";
  mark = script.Calls().size();
  EXPECT_EQ(device->StopMediaLibraryUpdates("a"), DAX_OK);
  EXPECT_EQ(CallsSince(mark), std::vector<std::string>{"iAP2 StopMediaLibraryUpdates(a)"}) << "flag 1 stayed set";
  mark = script.Calls().size();
  EXPECT_EQ(device->StopMediaLibraryUpdates("a"), DAX_OK);
  EXPECT_TRUE(CallsSince(mark).empty()) << "the list is empty: flag 1 cleared";
  EXPECT_EQ(device->StartMediaLibraryUpdates(nullptr, nullptr), DAXERR_INVALID_ARG);
  EXPECT_EQ(device->StopMediaLibraryUpdates(nullptr), DAXERR_INVALID_ARG);
  // A close stops every library still listed, once.
  ASSERT_EQ(device->StartMediaLibraryUpdates("c", nullptr), DAX_OK);
  ASSERT_EQ(device->StartMediaLibraryUpdates("d", nullptr), DAX_OK);
  mark = script.Calls().size();
  CloseClient(device);
  std::vector<std::string> sent = CallsSince(mark);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "iAP2 StopMediaLibraryUpdates(c)"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "iAP2 StopMediaLibraryUpdates(d)"), 1);
  Done(device);
}

TEST_F(DeviceOperationsTest, MediaLibraryInformationHasOneClientAtATime) {
  DaxIAPDevice* device = Opened(kEcho);
  ASSERT_NE(device, nullptr);
  DaxSharedRef<IDaxIAPMediaLibraryAccess> ml(client);
  LogCapture log;
  EXPECT_EQ(device->StartMediaLibraryInformation(ml, 1), DAX_OK);
  EXPECT_EQ(device->StartMediaLibraryInformation(ml, 1), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(log.Count("StartMediaLibraryInformation: Media Library info SetCallbackInterface() returned: 13"), 1u);
  EXPECT_EQ(device->StopMediaLibraryInformation(), DAX_OK);
  EXPECT_EQ(device->StopMediaLibraryInformation(), DAXERR_NOT_AVAILABLE) << "the client was cleared";
  EXPECT_EQ(log.Count("StopMediaLibraryInformation: Media library information is not started!"), 1u);
  EXPECT_EQ(device->StartMediaLibraryInformation(ml, 1), DAX_OK) << "again after the stop";
  EXPECT_EQ(device->StopMediaLibraryInformation(), DAX_OK);
  // A start the iAP2 device refused leaves the client free to try again.
  script.SetAnswer("StartMediaLibraryInformation", 17);
  EXPECT_EQ(device->StartMediaLibraryInformation(ml, 1), 17) << "the start's own result";
  script.SetAnswer("StartMediaLibraryInformation", DAX_OK);
  size_t mark = script.Calls().size();
  EXPECT_EQ(device->StopMediaLibraryInformation(), DAXERR_NOT_AVAILABLE) << "nothing is stored";
  EXPECT_TRUE(CallsSince(mark).empty());
  EXPECT_EQ(device->StartMediaLibraryInformation(ml, 1), DAX_OK) << "the retry";
  EXPECT_EQ(device->StopMediaLibraryInformation(), DAX_OK);
  Done(device);
}

TEST_F(DeviceOperationsTest, CallOperationsNeedACommunicationsClientOnIAP2AndAnswer162OnIAP1) {
  with_communications = false;
  std::vector<std::pair<const char*, std::function<VelmoraError(IDaxIAPDevice&)>>> calls = {
      {"StartCallStateUpdates", [](IDaxIAPDevice& d) { return d.StartCallStateUpdates(1); }},
      {"StopCallStateUpdates", [](IDaxIAPDevice& d) { return d.StopCallStateUpdates(); }},
      {"StartCommunicationsUpdates", [](IDaxIAPDevice& d) { return d.StartCommunicationsUpdates(nullptr); }},
      {"StopCommunicationsUpdates", [](IDaxIAPDevice& d) { return d.StopCommunicationsUpdates(); }},
      {"StartListUpdates", [](IDaxIAPDevice& d) { return d.StartListUpdates(nullptr); }},
      {"StopListUpdates", [](IDaxIAPDevice& d) { return d.StopListUpdates(); }},
      {"InitiateCall", [](IDaxIAPDevice& d) { return d.InitiateCall(1, "1", 1, "x"); }},
      {"AcceptCall", [](IDaxIAPDevice& d) { return d.AcceptCall(1, "u"); }},
      {"EndCall", [](IDaxIAPDevice& d) { return d.EndCall(1, "u"); }},
      {"SwapCalls", [](IDaxIAPDevice& d) { return d.SwapCalls(); }},
      {"MergeCalls", [](IDaxIAPDevice& d) { return d.MergeCalls(); }},
      {"HoldStatusUpdate", [](IDaxIAPDevice& d) { return d.HoldStatusUpdate(1, "u"); }},
      {"MuteStatusUpdate", [](IDaxIAPDevice& d) { return d.MuteStatusUpdate(1); }},
      {"SendDTMF", [](IDaxIAPDevice& d) { return d.SendDTMF(1, "u"); }},
  };
  for (const char* reply : {kEcho, kAck4}) {
    bool iap2 = reply == kEcho;
    SCOPED_TRACE(iap2 ? "iAP2" : "iAP1");
    SetUp();
    with_communications = false;
    DaxIAPDevice* device = Opened(reply);
    ASSERT_NE(device, nullptr);
    for (const auto& call : calls) {
      SCOPED_TRACE(call.first);
      LogCapture log;
      size_t mark = script.Calls().size();
      EXPECT_EQ(call.second(*device), iap2 ? DAXERR_NOT_FOUND : DAXERR_NOT_SUPPORTED);
      EXPECT_TRUE(CallsSince(mark).empty());
      EXPECT_EQ(log.Count(std::string("->") + call.first + ": no communications callback instance registered -> 118"),
                iap2 ? 1u : 0u);
    }
    Done(device);
    TearDown();
  }
}

TEST_F(DeviceOperationsTest, TypeTellsTheProtocolAndTheLink) {
  struct Case {
    const char* reply;
    uint32_t link;
    uint32_t type;
  } cases[] = {
      {kAck4, 1, 0x30A4066A}, {kAck4, 2, 0x30A6066A}, {kAck4, 3, 0x30A5066A},
      {kEcho, 1, 0x34A4066A}, {kEcho, 2, 0x34A6066A}, {kEcho, 3, 0x34A5066A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reply == kEcho ? "iAP2" : "iAP1") + " link " + std::to_string(c.link));
    SetUp();
    wire->SetProtocol(c.link);
    const char* url = c.link == 1 ? "usb://1-1" : c.link == 2 ? "bluetooth://00:11:22:33:44:55" : "wifi://car";
    DaxIAPDevice* device = MakeDevice(url);
    ASSERT_NE(device, nullptr);
    uint32_t type = 7;
    EXPECT_EQ(device->GetType(&type), DAX_OK);
    EXPECT_EQ(type, 7u) << "no protocol device: unchanged";
    opened = std::make_unique<Completion>();
    ASSERT_EQ(Open(device, c.reply, opened.get()), DAX_OK);
    EXPECT_EQ(device->GetType(&type), DAX_OK);
    EXPECT_EQ(type, c.type) << std::hex << type;
    EXPECT_EQ(device->GetType(nullptr), DAXERR_INVALID_ARG);
    Done(device);
    TearDown();
  }
}

TEST_F(DeviceOperationsTest, DataBeforeAcceptanceArrivesWithTheQueueLengthAndReadsEndWith14) {
  with_eap = true;
  DaxIAPDevice* device = Opened(kEcho);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(Inject(0, 5, 1, 0), DAX_OK);
  ASSERT_EQ(Inject(1, 5, 1, 0, "ab"), DAX_OK);
  ASSERT_EQ(Inject(1, 5, 1, 0, "cd"), DAX_OK);
  EXPECT_TRUE(dax_iap_test::Eventually([&] { return ClientCalls("OnEAPSessionActivity(0,5,1,0,0)") == 1; }));
  EXPECT_EQ(ClientCalls("OnEAPSessionActivity(1,"), 0u) << "no data before acceptance";
  size_t mark = script.Calls().size();
  EXPECT_EQ(device->AcceptEAPSession(5, client.get(), nullptr), DAX_OK);
  EXPECT_EQ(CallsSince(mark), std::vector<std::string>{"iAP2 AcceptEAPSession(5)"});
  EXPECT_TRUE(dax_iap_test::Eventually([&] { return ClientCalls("OnEAPSessionActivity(1,5,1,0,2)") == 1; }))
      << "both queued packets announced at once";
  DaxArray<uint8_t> packet(1);
  for (const char* expected : {"ab", "cd"}) {
    ASSERT_EQ(device->RecvEAPData(5, &packet), DAX_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.data()), packet.length()), expected);
  }
  EXPECT_EQ(device->SendEAPData(5, reinterpret_cast<const uint8_t*>("xy"), 2, 1), DAX_OK);
  EXPECT_EQ(device->SendEAPData(5, nullptr, 2, 1), DAXERR_INVALID_ARG);
  ASSERT_EQ(Inject(1, 5, 1, 0, "ef"), DAX_OK);
  ASSERT_EQ(Inject(2, 5, 1, 0), DAX_OK);
  ASSERT_EQ(device->RecvEAPData(5, &packet), DAX_OK) << "what was queued before the end";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.data()), packet.length()), "ef");
  EXPECT_EQ(device->RecvEAPData(5, &packet), DAXERR_CANCELLED);
  EXPECT_EQ(device->RecvEAPData(5, nullptr), DAXERR_INVALID_ARG);
  Done(device);
}

TEST_F(DeviceOperationsTest, AWaitingReaderWakesWhenItsClientClosesOrTheDeviceGoes) {
  with_eap = true;
  DaxIAPDevice* device = Opened(kEcho);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(Inject(0, 5, 1, 0), DAX_OK);
  ASSERT_EQ(Inject(0, 6, 1, 0), DAX_OK);
  ASSERT_EQ(device->AcceptEAPSession(5, client.get(), nullptr), DAX_OK);
  // Both sessions are empty; 5 is the client's, 6 nobody's.
  auto reader = [device](uint16_t session, std::atomic<VelmoraError>* result) {
    return [device, session, result] {
      DaxArray<uint8_t> packet(1);
      *result = device->RecvEAPData(session, &packet);
    };
  };
  std::atomic<VelmoraError> accepted{-1}, unaccepted{-1};
  bool blocked = false;
  std::thread first = dax_iap_test::StartBlocked(reader(5, &accepted), &blocked);
  EXPECT_TRUE(blocked);
  std::thread second = dax_iap_test::StartBlocked(reader(6, &unaccepted), &blocked);
  EXPECT_TRUE(blocked);
  Close(device, opened.get());
  first.join();
  EXPECT_EQ(accepted.load(), DAXERR_CANCELLED) << "the client's close ends its sessions";
  EXPECT_EQ(unaccepted.load(), -1) << "a session nobody accepted outlives the client";
  device->Delete();
  second.join();
  EXPECT_EQ(unaccepted.load(), DAXERR_CANCELLED) << "the device's end wakes it";
  Let(device);
}

TEST_F(DeviceOperationsTest, IAP1SessionsAreAcknowledgedWithTheirTransactionAndEndedByTheDevice) {
  with_eap = true;
  DaxIAPDevice* device = Opened(kAck4);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(Inject(0, 5, 2, 33), DAX_OK);
  size_t mark = script.Calls().size();
  EXPECT_EQ(device->AcceptEAPSession(5, client.get(), nullptr), DAX_OK);
  EXPECT_EQ(CallsSince(mark), std::vector<std::string>{"iAP1 AcceptEAPSession(5, 33)"});
  mark = script.Calls().size();
  EXPECT_EQ(device->RemoveEAPSession(5, client.get(), nullptr), DAX_OK);
  EXPECT_TRUE(CallsSince(mark).empty()) << "an accepted session owes no refusal";
  EXPECT_TRUE(dax_iap_test::Eventually([&] { return ClientCalls("OnEAPSessionActivity(2,5,") == 1; }))
      << "the end reaches the application";
  DaxArray<uint8_t> packet(1);
  EXPECT_EQ(device->RecvEAPData(5, &packet), DAXERR_NOT_FOUND) << "the session is gone";

  // A session removed before its acceptance is refused with its
  // announcement's transaction.
  ASSERT_EQ(Inject(0, 7, 2, 35), DAX_OK);
  mark = script.Calls().size();
  EXPECT_EQ(device->RemoveEAPSession(7, client.get(), nullptr), DAX_OK);
  EXPECT_EQ(CallsSince(mark), std::vector<std::string>{"iAP1 RemoveEAPSession(7, 35)"});
  EXPECT_TRUE(dax_iap_test::Eventually([&] { return ClientCalls("OnEAPSessionActivity(2,7,") == 1; }));
  EXPECT_EQ(device->RecvEAPData(7, &packet), DAXERR_NOT_FOUND);

  // Data the Apple device keeps refusing removes the session.
  ASSERT_EQ(Inject(0, 6, 2, 34), DAX_OK);
  ASSERT_EQ(device->AcceptEAPSession(6, client.get(), nullptr), DAX_OK);
  script.SetAnswer("SendEAPData", 113);
  mark = script.Calls().size();
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(device->SendEAPData(6, bytes, 3, 0), 113);
  EXPECT_EQ(CallsSince(mark), std::vector<std::string>{I1(FormatCall("SendEAPData", 6, bytes, 3))});
  EXPECT_TRUE(dax_iap_test::Eventually([&] { return ClientCalls("OnEAPSessionActivity(2,6,") == 1; }));
  LogCapture log;
  mark = script.Calls().size();
  EXPECT_EQ(device->SendEAPData(6, bytes, 3, 0), DAXERR_NOT_FOUND);
  EXPECT_EQ(log.Count("SendEAPData: EAP session (6) not accepted: 118"), 1u);
  EXPECT_TRUE(CallsSince(mark).empty());
  Done(device);
}

TEST_F(DeviceOperationsTest, BadArgumentsAreRefusedWithALineAndReachNothing) {
  DaxIAPDevice* device = Opened(kEcho);
  ASSERT_NE(device, nullptr);
  IDaxPool* listing = nullptr;
  int32_t value = 0;
  int64_t sent = 0;
  uint64_t received = 0;
  const DaxIAPSelection* selection = Fake<const DaxIAPSelection>(1);
  struct Case {
    const char* name;
    std::function<VelmoraError()> call;
  } cases[] = {
      {"Browse", [&] { return device->Browse(nullptr, &listing, 0, nullptr); }},
      {"Browse", [&] { return device->Browse(kUrl, nullptr, 0, nullptr); }},
      {"GetTrackInfo", [&] { return device->GetTrackInfo(nullptr, nullptr, nullptr, nullptr); }},
      {"GetContainerInfo", [&] { return device->GetContainerInfo(kUrl, nullptr); }},
      {"GetFileTransferSessionVersion", [&] { return device->GetFileTransferSessionVersion(nullptr); }},
      {"AttachPlayer", [&] { return device->AttachPlayer(nullptr); }},
      {"AttachEvents", [&] { return device->AttachEvents(nullptr, 1, nullptr); }},
      {"Play", [&] { return device->Play(nullptr, nullptr); }},
      {"GetAudiobookSpeed", [&] { return device->GetAudiobookSpeed(nullptr); }},
      {"Select", [&] { return device->Select(nullptr, selection, nullptr); }},
      {"StartHID", [&] { return device->StartHID(nullptr); }},
      {"SendHIDReport", [&] { return device->SendHIDReport("keys", nullptr, 4); }},
      {"RequestAppLaunch", [&] { return device->RequestAppLaunch(nullptr, 0); }},
      {"GetRepeat", [&] { return device->GetRepeat(nullptr); }},
      {"GetShuffle", [&] { return device->GetShuffle(nullptr); }},
      {"SendEAPData", [&] { return device->SendEAPData(1, nullptr, 3, 0); }},
      {"SetMediaLibraryProgress", [&] { return device->SetMediaLibraryProgress(nullptr, 1); }},
      {"SendPlayMediaLibraryCommand", [&] { return device->SendPlayMediaLibraryCommand(nullptr, nullptr); }},
      {"BluetoothComponentInformation", [&] { return device->BluetoothComponentInformation(2, nullptr); }},
      {"StartRouteGuidanceUpdates", [&] { return device->StartRouteGuidanceUpdates(2, nullptr, 0, 0); }},
      {"BluetoothPairingStatus", [&] { return device->BluetoothPairingStatus(1, 1, 5, nullptr); }},
      {"SendNEAPData", [&] { return device->SendNEAPData(1, nullptr, 5, &sent); }},
      {"SendNEAPData", [&] { return device->SendNEAPData(1, kBytes, 3, nullptr); }},
      {"RecvNEAPData", [&] { return device->RecvNEAPData(1, nullptr, 5, &received); }},
      {"RecvNEAPData", [&] { return device->RecvNEAPData(1, nullptr, 0, nullptr); }},
  };
  (void)value;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    size_t mark = script.Calls().size();
    EXPECT_EQ(c.call(), DAXERR_INVALID_ARG);
    EXPECT_TRUE(CallsSince(mark).empty());
    EXPECT_EQ(log.Count(std::string("->") + c.name + ": invalid argument -> 11"), 1u);
  }
  // A completion operation without a response has nothing to complete.
  LogCapture log;
  device->Seek(1, DaxIAPResponseRef());
  EXPECT_EQ(log.Count("->Seek: invalid argument -> 11"), 1u);
  Done(device);
}

TEST_F(DeviceOperationsTest, FireCallbacksTriggersTheFeaturesOfLiveHoldersTheClientCarries) {
  const std::vector<std::string> kIAP2Triggers = {"iAP2 TriggerLocCallback()", "iAP2 TriggerVehicleStatusCallback()",
                                                  "iAP2 TriggerOOBBTPairingCallback()",
                                                  "iAP2 TriggerBluetoothPairingCallback()"};
  struct Case {
    const char* name;
    const char* reply;    ///< null: a client registered while nothing connects
    bool carry_all;       ///< the parameters of FireCallbacks carry all four
    const char* failing;  ///< an operation answering 17, or null
    VelmoraError result;
    std::vector<std::string> triggered;
    std::vector<std::string> lines;  ///< failure lines
  } cases[] = {
      {"iAP2", kEcho, true, nullptr, 0, kIAP2Triggers, {}},
      {"iAP1: only the location",
       kAck4,
       true,
       nullptr,
       1,
       {"iAP1 TriggerLocCallback()"},
       {"trigger VEH callback returned: 162", "trigger OBP callback returned: 162",
        "trigger BTP callback returned: 162"}},
      {"no protocol device",
       nullptr,
       true,
       nullptr,
       1,
       {},
       {"trigger LOC callback returned: 30", "trigger VEH callback returned: 30", "trigger OBP callback returned: 30",
        "trigger BTP callback returned: 30"}},
      {"parameters without the callbacks", kEcho, false, nullptr, 0, {"iAP2 TriggerLocCallback()"}, {}},
      {"a failing trigger goes on with the next",
       kEcho,
       true,
       "TriggerVehicleStatusCallback",
       1,
       kIAP2Triggers,
       {"trigger VEH callback returned: 17"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    DaxIAPDevice* device = MakeDevice();
    ASSERT_NE(device, nullptr);
    DaxIAPOpenParameters params;
    params.location_info = DaxSharedRef<IDaxIAPLocationInfo>(client);
    params.vehicle_status = DaxSharedRef<IDaxIAPVehicleStatus>(client);
    params.oob_bt_pairing = DaxSharedRef<IDaxIAPOOBBTPairing>(client);
    params.bluetooth_pairing = DaxSharedRef<IDaxIAPBluetoothPairing>(client);
    Completion completion;
    if (c.reply) {
      ReplyToProbes({Hex(c.reply)});
      params.connector = 1;
      params.max_probe_attempts = 3;
    }
    ASSERT_EQ(device->OpenIAP(params, &completion, nullptr), DAX_OK);
    if (c.failing) script.SetAnswer(c.failing, 17);
    DaxIAPOpenParameters fire;
    fire.location_info = params.location_info;
    if (c.carry_all) {
      fire.vehicle_status = params.vehicle_status;
      fire.oob_bt_pairing = params.oob_bt_pairing;
      fire.bluetooth_pairing = params.bluetooth_pairing;
    }
    LogCapture log;
    size_t mark = script.Calls().size();
    EXPECT_EQ(device->FireCallbacks(fire), c.result);
    EXPECT_EQ(CallsSince(mark), c.triggered);
    for (const std::string& line : c.lines) EXPECT_EQ(log.Count("->FireCallbacks: " + line), 1u) << line;
    EXPECT_EQ(log.Count("->FireCallbacks: "), c.lines.size());
    EXPECT_EQ(device->CloseIAP(params, &completion, nullptr), DAX_OK);
    // Holders without a client trigger nothing.
    mark = script.Calls().size();
    EXPECT_EQ(device->FireCallbacks(fire), DAX_OK);
    EXPECT_TRUE(CallsSince(mark).empty());
    Let(device);
    TearDown();
  }
}

/// The device side of a port's audio channel: accepts connections and holds
/// them silent until it goes.
class SilentAudioSide {
 public:
  SilentAudioSide() {
    char dir[] = "/tmp/dax_audio_XXXXXX";
    if (mkdtemp(dir)) m_path = std::string(dir) + "/audio";
    m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un where = {};
    where.sun_family = AF_UNIX;
    strncpy(where.sun_path, m_path.c_str(), sizeof where.sun_path - 1);
    bool ok = bind(m_listener, reinterpret_cast<const struct sockaddr*>(&where), sizeof where) == 0 &&
              listen(m_listener, 8) == 0;
    EXPECT_TRUE(ok) << "audio socket " << m_path;
    m_thread = std::thread([this] {
      for (;;) {
        int s = accept(m_listener, nullptr, nullptr);
        if (s < 0) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepted.push_back(s);
      }
    });
  }
  ~SilentAudioSide() {
    shutdown(m_listener, SHUT_RDWR);
    close(m_listener);
    m_thread.join();
    for (int s : m_accepted) close(s);
    unlink(m_path.c_str());
    rmdir(m_path.substr(0, m_path.rfind('/')).c_str());
  }
  const std::string& Path() const { return m_path; }
  size_t Accepted() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted.size();
  }

 private:
  std::string m_path;
  int m_listener = -1;
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<int> m_accepted;
};

TEST_F(DeviceOperationsTest, OnlyTheFirstAndTheLastPlayerReachTheIAP2Device) {
  RecordingTrack first, second;
  for (const char* reply : {kEcho, kAck4}) {
    bool iap2 = reply == kEcho;
    SCOPED_TRACE(iap2 ? "iAP2" : "iAP1");
    SetUp();
    DaxIAPDevice* device = Opened(reply);
    ASSERT_NE(device, nullptr);
    size_t mark = script.Calls().size();
    EXPECT_EQ(device->AttachPlayer(&first), DAX_OK);
    EXPECT_EQ(CallsSince(mark), iap2 ? std::vector<std::string>{"iAP2 PlayerAttached()"} : std::vector<std::string>{});
    mark = script.Calls().size();
    EXPECT_EQ(device->AttachPlayer(&second), DAX_OK);
    EXPECT_EQ(device->DetachPlayer(&first), DAX_OK);
    EXPECT_TRUE(CallsSince(mark).empty()) << "neither the second player nor the first to leave";
    mark = script.Calls().size();
    EXPECT_EQ(device->DetachPlayer(&second), DAX_OK);
    EXPECT_EQ(CallsSince(mark), iap2 ? std::vector<std::string>{"iAP2 PlayerDetached()"} : std::vector<std::string>{});
    LogCapture log;
    mark = script.Calls().size();
    EXPECT_EQ(device->DetachPlayer(&second), DAXERR_INVALID_ARG) << "the reader's answer";
    EXPECT_EQ(log.Count("DetachPlayer: Failed detaching from audio reader: 11"), 1u);
    EXPECT_TRUE(CallsSince(mark).empty());
    Done(device);
    TearDown();
  }
}

TEST_F(DeviceOperationsTest, TheFirstStreamingTrackStartsDeviceAudioAndTheLastStopsIt) {
  struct Case {
    const char* name;
    const char* reply;
    bool audio;          ///< the port has an audio channel
    bool device_mode;    ///< the USB state mask has bit 1
    VelmoraError first;  ///< the first EnableStreaming's completion
    std::vector<std::string> started, stopped;
  } cases[] = {
      {"iAP2", kEcho, true, true, 0, {"iAP2 StartUSBDeviceModeAudio()"}, {"iAP2 StopUSBDeviceModeAudio()"}},
      {"iAP1", kAck4, true, true, 0, {"iAP1 StartUSBDeviceModeAudio()"}, {}},
      {"iAP2, host mode (no bit 1)", kEcho, true, false, 0, {}, {}},
      {"iAP2, no audio channel", kEcho, false, true, 163, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SilentAudioSide side;
    if (c.audio) wire->audio_socket = side.Path();
    wire->SetU32(CTLI_PARAM_STATE, c.device_mode ? 1 : 2);
    DaxIAPDevice* device = Opened(c.reply);
    ASSERT_NE(device, nullptr);
    RecordingTrack first, second, stranger;
    ASSERT_EQ(device->AttachPlayer(&first), DAX_OK);
    ASSERT_EQ(device->AttachPlayer(&second), DAX_OK);
    auto enable = [&](IDaxVfsIAPTrack* track) {
      DaxSharedRef<CountingResponse> r;
      EXPECT_EQ(DaxSharedRef<CountingResponse>::Make(&r), DAX_OK);
      device->EnableStreaming(track, DaxIAPResponseRef(r));
      EXPECT_EQ(r->count.load(), 1);
      return r->last.load();
    };
    auto disable = [&](IDaxVfsIAPTrack* track) {
      DaxSharedRef<CountingResponse> r;
      EXPECT_EQ(DaxSharedRef<CountingResponse>::Make(&r), DAX_OK);
      device->DisableStreaming(track, DaxIAPResponseRef(r));
      EXPECT_EQ(r->count.load(), 1);
      return r->last.load();
    };
    size_t mark = script.Calls().size();
    EXPECT_EQ(enable(&first), c.first);
    EXPECT_EQ(CallsSince(mark), c.started);
    if (c.audio) {
      EXPECT_TRUE(dax_iap_test::Eventually([&] { return side.Accepted() == 1; })) << "the reader opened the channel";
    }
    if (c.first == DAX_OK) {
      mark = script.Calls().size();
      EXPECT_EQ(enable(&second), DAX_OK) << "a second track";
      EXPECT_EQ(enable(&second), DAXERR_NOT_AVAILABLE) << "twice";
      EXPECT_EQ(enable(&stranger), DAXERR_NOT_AVAILABLE) << "not attached";
      EXPECT_EQ(disable(&first), DAX_OK);
      EXPECT_TRUE(CallsSince(mark).empty()) << "only the first and the last track reach the protocol device";
      mark = script.Calls().size();
      EXPECT_EQ(disable(&second), DAX_OK);
      EXPECT_EQ(CallsSince(mark), c.stopped);
      EXPECT_EQ(disable(&second), DAXERR_NOT_AVAILABLE) << "no longer streaming";
    }
    EXPECT_EQ(device->DetachPlayer(&first), DAX_OK);
    EXPECT_EQ(device->DetachPlayer(&second), DAX_OK);
    Done(device);
    TearDown();
  }
}

}  // namespace
