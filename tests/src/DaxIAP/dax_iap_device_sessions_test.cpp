// The device operations of IDaxIAPDevice that do more than forward: External
// Accessory sessions and their data, the checks of arguments, the triggers of
// the client's features, and the players and their audio.

#include "dax_iap_device_operations.h"

namespace dax_iap_operations_test {
namespace {

// Tests open a device over a scripted transport whose reply picks the protocol, kEcho for iAP2 and
// kAck4 for iAP1, then call operations and compare what reached the protocol device, the client
// and the log. The length of the script's call list is taken as a mark just before an operation,
// so CallsSince(mark) holds what that operation caused. Client calls are awaited with Eventually
// because they may come after the operation has returned. Tests that loop over protocols or whole
// openings run SetUp and TearDown in each round, so a round must let its device go before
// TearDown.
TEST_F(DeviceOperationsTest, DataBeforeAcceptanceArrivesWithTheQueueLengthAndReadsEndWith14) {
  with_eap = true;
  DaxIAPDevice* device = Opened(kEcho);
  ASSERT_NE(device, nullptr);
  // The first number is the activity: 0 starts a session, 1 delivers a packet, 2 ends it; the
  // second is the session. The client's OnEAPSessionActivity repeats the injected numbers and adds
  // the count of queued packets as its last one.
  ASSERT_EQ(Inject(0, 5, 1, 0), DAX_OK);
  ASSERT_EQ(Inject(1, 5, 1, 0, "ab"), DAX_OK);
  ASSERT_EQ(Inject(1, 5, 1, 0, "cd"), DAX_OK);
  // The start is awaited first. Had the packets been announced on arrival, their calls would have
  // been due by then, which gives the check for zero data calls its meaning.
  EXPECT_TRUE(dax_iap_test::Eventually([&] { return ClientCalls("OnEAPSessionActivity(0,5,1,0,0)") == 1; }));
  EXPECT_EQ(ClientCalls("OnEAPSessionActivity(1,"), 0u) << "no data before acceptance";
  size_t mark = script.Calls().size();
  EXPECT_EQ(device->AcceptEAPSession(5, client.get(), nullptr), DAX_OK);
  EXPECT_EQ(CallsSince(mark), std::vector<std::string>{"iAP2 AcceptEAPSession(5)"});
  EXPECT_TRUE(dax_iap_test::Eventually([&] { return ClientCalls("OnEAPSessionActivity(1,5,1,0,2)") == 1; }))
      << "both queued packets announced at once";
  // One array serves both reads, so RecvEAPData has to replace content and length; if it appended,
  // the second comparison would see "abcd".
  DaxArray<uint8_t> packet(1);
  for (const char* expected : {"ab", "cd"}) {
    ASSERT_EQ(device->RecvEAPData(5, &packet), DAX_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.data()), packet.length()), expected);
  }
  EXPECT_EQ(device->SendEAPData(5, reinterpret_cast<const uint8_t*>("xy"), 2, 1), DAX_OK);
  // The session is accepted and the length is 2, so the null buffer alone causes the refusal.
  EXPECT_EQ(device->SendEAPData(5, nullptr, 2, 1), DAXERR_INVALID_ARG);
  ASSERT_EQ(Inject(1, 5, 1, 0, "ef"), DAX_OK);
  // The end is queued behind "ef" and does not discard it: the next read still gets the packet,
  // and the one after that gets DAXERR_CANCELLED. The ended session stays known to the device,
  // unlike one taken away by RemoveEAPSession, whose reads give DAXERR_NOT_FOUND.
  ASSERT_EQ(Inject(2, 5, 1, 0), DAX_OK);
  ASSERT_EQ(device->RecvEAPData(5, &packet), DAX_OK) << "what was queued before the end";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.data()), packet.length()), "ef");
  EXPECT_EQ(device->RecvEAPData(5, &packet), DAXERR_CANCELLED);
  EXPECT_EQ(device->RecvEAPData(5, nullptr), DAXERR_INVALID_ARG);
  Done(device);
}

// Two threads block in RecvEAPData on empty sessions, and each must be woken by a different event:
// the close of the client that accepted the session, or the deletion of the device. If a wake-up
// were lost, the matching join would hang instead of failing an expectation.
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
  // -1 stands for a read that has not returned yet, which lets the test tell "still waiting" from
  // a result.
  std::atomic<VelmoraError> accepted{-1}, unaccepted{-1};
  bool blocked = false;
  std::thread first = dax_iap_test::StartBlocked(reader(5, &accepted), &blocked);
  EXPECT_TRUE(blocked);
  std::thread second = dax_iap_test::StartBlocked(reader(6, &unaccepted), &blocked);
  EXPECT_TRUE(blocked);
  // Ends the client but not the device. Session 5 was accepted for this client and ends with it;
  // session 6 has no owner, so its reader must go on waiting.
  Close(device, opened.get());
  first.join();
  EXPECT_EQ(accepted.load(), DAXERR_CANCELLED) << "the client's close ends its sessions";
  // Checked after the first join, when the close has had its effect on the accepted session, and
  // before Delete, which would wake this reader too.
  EXPECT_EQ(unaccepted.load(), -1) << "a session nobody accepted outlives the client";
  device->Delete();
  // The thread still uses the raw device pointer inside RecvEAPData, so it is joined before the
  // device is let go.
  second.join();
  EXPECT_EQ(unaccepted.load(), DAXERR_CANCELLED) << "the device's end wakes it";
  Let(device);
}

// On iAP1 the acceptance or refusal of a session must carry the transaction its announcement came
// with. Three sessions, 5, 7 and 6, have the transactions 33, 35 and 34, so an answer given with
// another session's transaction would show in the recorded call.
TEST_F(DeviceOperationsTest, IAP1SessionsAreAcknowledgedWithTheirTransactionAndEndedByTheDevice) {
  with_eap = true;
  DaxIAPDevice* device = Opened(kAck4);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(Inject(0, 5, 2, 33), DAX_OK);
  size_t mark = script.Calls().size();
  EXPECT_EQ(device->AcceptEAPSession(5, client.get(), nullptr), DAX_OK);
  EXPECT_EQ(CallsSince(mark), std::vector<std::string>{"iAP1 AcceptEAPSession(5, 33)"});
  mark = script.Calls().size();
  // The announcement was already answered by the acceptance, so the removal sends nothing to the
  // protocol device; it drops the session and tells the client with activity 2.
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
  // From here the protocol device answers sends with 113. SendEAPData hands that value to its
  // caller and also removes session 6, so the client hears of an end it did not ask for.
  script.SetAnswer("SendEAPData", 113);
  mark = script.Calls().size();
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(device->SendEAPData(6, bytes, 3, 0), 113);
  EXPECT_EQ(CallsSince(mark), std::vector<std::string>{I1(FormatCall("SendEAPData", 6, bytes, 3))});
  EXPECT_TRUE(dax_iap_test::Eventually([&] { return ClientCalls("OnEAPSessionActivity(2,6,") == 1; }));
  LogCapture log;
  mark = script.Calls().size();
  // The session is gone, so the second send stops at the lookup: it logs the session number and
  // makes no call to the protocol device.
  EXPECT_EQ(device->SendEAPData(6, bytes, 3, 0), DAXERR_NOT_FOUND);
  EXPECT_EQ(log.Count("SendEAPData: EAP session (6) not accepted: 118"), 1u);
  EXPECT_TRUE(CallsSince(mark).empty());
  Done(device);
}

// Calls operations with a required pointer missing. Where an operation has several arguments, the
// others are mostly valid, so that the refusal can be traced to one of them.
TEST_F(DeviceOperationsTest, BadArgumentsAreRefusedWithALineAndReachNothing) {
  DaxIAPDevice* device = Opened(kEcho);
  ASSERT_NE(device, nullptr);
  IDaxPool* listing = nullptr;
  int32_t value = 0;
  int64_t sent = 0;
  uint64_t received = 0;
  // A made-up pointer that is not null. In the Select case the first argument is the null one, and
  // this keeps the second from being the cause of the refusal.
  const VelmoraTrackSelection* selection = Fake<const VelmoraTrackSelection>(1);
  // The name is both the trace label and the operation name expected in the log line, so it must
  // match the method exactly. Names may repeat, as Browse does, once for each pointer it requires.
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
  // Each case has its own LogCapture and mark, which is why two Browse cases can each expect
  // exactly one line "->Browse: invalid argument -> 11". The refusal has to come before the
  // protocol device is asked.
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
  // With an empty response there is nowhere to deliver the error, so the log line is the evidence
  // looked at here.
  device->Seek(1, DaxIAPResponseRef());
  EXPECT_EQ(log.Count("->Seek: invalid argument -> 11"), 1u);
  Done(device);
}

// A feature is triggered when the device's holder for it has a client and the parameters given to
// FireCallbacks carry it. The result is 0 when the attempted triggers succeed and 1 when one of
// them fails; the single error codes appear in the log, one line per failure. A failure does not
// stop the later triggers.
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
    // One client object registers for all four features here, so in each case the holders are
    // filled and only the later `fire` parameters limit what is triggered.
    params.location_info = DaxSharedRef<IDaxIAPLocationInfo>(client);
    params.vehicle_status = DaxSharedRef<IDaxIAPVehicleStatus>(client);
    params.oob_bt_pairing = DaxSharedRef<IDaxIAPOOBBTPairing>(client);
    params.bluetooth_pairing = DaxSharedRef<IDaxIAPBluetoothPairing>(client);
    Completion completion;
    // Without a reply the open is not a connector's: it registers the callbacks and stays pending,
    // no protocol device is created, and each trigger then fails with 30.
    if (c.reply) {
      ReplyToProbes({Hex(c.reply)});
      params.connector = 1;
      params.max_probe_attempts = 3;
    }
    ASSERT_EQ(device->OpenIAP(params, &completion, nullptr), DAX_OK);
    if (c.failing) script.SetAnswer(c.failing, 17);
    DaxIAPOpenParameters fire;
    // The location is carried in each case. With carry_all false it is the one feature named, so a
    // single trigger is expected although all four holders have a client.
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
    // Together with the loop above this rules out extra lines. In the iAP1 case three features are
    // refused with 162, so exactly three lines may start with "->FireCallbacks: ".
    EXPECT_EQ(log.Count("->FireCallbacks: "), c.lines.size());
    EXPECT_EQ(device->CloseIAP(params, &completion, nullptr), DAX_OK);
    // Holders without a client trigger nothing.
    mark = script.Calls().size();
    // No protocol device is left after the close, yet the result is DAX_OK and not 1 as in the
    // case without one: a holder that has no client is passed over before a missing device can
    // count as a failure.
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
  // The socket lives in a fresh directory from mkdtemp, so parallel runs do not meet on one path.
  // It is bound and listening before the thread starts, so a connection can be made even before
  // the first accept runs.
  SilentAudioSide() {
    char dir[] = "/tmp/dax_audio_XXXXXX";
    if (mkdtemp(dir)) m_path = std::string(dir) + "/audio";
    m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un where = {};
    where.sun_family = AF_UNIX;
    // The structure was zeroed and one byte is kept free, so the copied path stays terminated; a
    // longer path would be cut.
    strncpy(where.sun_path, m_path.c_str(), sizeof where.sun_path - 1);
    bool ok = bind(m_listener, reinterpret_cast<const struct sockaddr*>(&where), sizeof where) == 0 &&
              listen(m_listener, 8) == 0;
    EXPECT_TRUE(ok) << "audio socket " << m_path;
    m_thread = std::thread([this] {
      for (;;) {
        int s = accept(m_listener, nullptr, nullptr);
        // A failing accept is the way out of the loop; the destructor brings it about with
        // shutdown.
        if (s < 0) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepted.push_back(s);
      }
    });
  }
  // The order matters: shutdown makes the blocked accept fail, which ends the thread and lets join
  // return. After that nobody adds to m_accepted, so it is read without the lock. The socket file
  // goes before its directory because rmdir needs an empty one.
  ~SilentAudioSide() {
    shutdown(m_listener, SHUT_RDWR);
    close(m_listener);
    m_thread.join();
    for (int s : m_accepted) close(s);
    unlink(m_path.c_str());
    // Cuts the path at its last slash: "/tmp/dax_audio_ab12cd/audio" gives
    // "/tmp/dax_audio_ab12cd".
    rmdir(m_path.substr(0, m_path.rfind('/')).c_str());
  }
  const std::string& Path() const { return m_path; }
  // Takes the lock because the accepting thread may be adding a connection while a test polls this
  // count.
  size_t Accepted() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted.size();
  }

 private:
  std::string m_path;
  int m_listener = -1;
  std::thread m_thread;
  std::mutex m_mutex;
  // Keeps the connections open and unanswered, so a reader sees neither data nor an end until the
  // destructor closes them.
  std::vector<int> m_accepted;
};

// The device tells an iAP2 protocol device when the number of attached players goes from 0 to 1
// and from 1 to 0, not in between. The first player leaves before the second here, so the detach
// call must follow the count and not the player that caused the attach. An iAP1 device is told
// nothing.
TEST_F(DeviceOperationsTest, OnlyTheFirstAndTheLastPlayerReachTheIAP2Device) {
  RecordingTrack first, second;
  for (const char* reply : {kEcho, kAck4}) {
    // Compares pointers, not text, which works because the list holds kEcho itself.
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
    // A second detach of the same player gets the audio reader's refusal, 11, passed on as the
    // result, and must not produce another PlayerDetached.
    EXPECT_EQ(device->DetachPlayer(&second), DAXERR_INVALID_ARG) << "the reader's answer";
    EXPECT_EQ(log.Count("DetachPlayer: Failed detaching from audio reader: 11"), 1u);
    EXPECT_TRUE(CallsSince(mark).empty());
    Done(device);
    TearDown();
  }
}

// Streaming is counted over the attached tracks: the first one enabled opens the audio channel and
// starts device audio, the last one disabled stops it. The cases vary the protocol, the USB mode
// and the presence of the channel.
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
    // 1 has the lowest bit of the mask set and 2 has it clear. Without that bit the channel is
    // still opened and the completion is 0, but no start or stop call is made.
    wire->SetU32(CTLI_PARAM_STATE, c.device_mode ? 1 : 2);
    DaxIAPDevice* device = Opened(c.reply);
    ASSERT_NE(device, nullptr);
    RecordingTrack first, second, stranger;
    ASSERT_EQ(device->AttachPlayer(&first), DAX_OK);
    ASSERT_EQ(device->AttachPlayer(&second), DAX_OK);
    // Returns the error the response was completed with. The count is read right after the call,
    // so the completion must have come exactly once by the time EnableStreaming returns.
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
    // In the case without a channel the first track ends with 163 and never streams, so there is
    // no second or last track to follow.
    if (c.first == DAX_OK) {
      // This mark spans three enables and one disable. The refused ones, a repeated track and one
      // never attached, must not change the count, or the disable of the second track below would
      // not be the last.
      mark = script.Calls().size();
      EXPECT_EQ(enable(&second), DAX_OK) << "a second track";
      EXPECT_EQ(enable(&second), DAXERR_NOT_AVAILABLE) << "twice";
      EXPECT_EQ(enable(&stranger), DAXERR_NOT_AVAILABLE) << "not attached";
      EXPECT_EQ(disable(&first), DAX_OK);
      EXPECT_TRUE(CallsSince(mark).empty()) << "only the first and the last track reach the protocol device";
      mark = script.Calls().size();
      EXPECT_EQ(disable(&second), DAX_OK);
      // For iAP1 the expected list is empty even though its start call was made: the stop is sent
      // to an iAP2 device only.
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
}  // namespace dax_iap_operations_test
