// The device operations of IDaxIAPDevice against recording protocol devices:
// what each slot answers (or completes its response with) in each state of
// the device, and which call with which arguments reaches the protocol
// device; then the updates that a start starts and a stop or close ends.
// The sessions, argument checks, triggers and players are in
// dax_iap_device_sessions_test.cpp.

#include "dax_iap_device_operations.h"

namespace dax_iap_operations_test {
namespace {

// Runs one table in four states, each reached in its own way: idle is a device nobody has opened,
// opening is caught from inside the open, and iAP1 or iAP2 follows from the reply given to the
// open, kAck4 or kEcho.
TEST_F(DeviceOperationsTest, EveryOperationInEveryStateAnswersAndForwardsAsItsRowSays) {
  std::vector<Row> rows = Table(client);
  // Slots 5 to 119 are 115, so three are left out of the table. The exact count makes a slot that
  // lost its row fail here rather than go untested.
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
    // The hook runs the rows while the protocol device is being created, when the device still has
    // to be kOpening. A failed ASSERT in it leaves just the lambda, and the rest of the test goes
    // on.
    script.during_create = [&] {
      ran = true;
      ASSERT_EQ(device->Status(), DeviceState::kOpening);
      RunRows(rows, *device, kOpening);
    };
    opened = std::make_unique<Completion>();
    EXPECT_EQ(Open(device, kEcho, opened.get()), DAX_OK);
    // Without this check, a hook that is not called would let the opening round pass with no row
    // run.
    EXPECT_TRUE(ran);
    // The hook refers to ran and device, which end with this block, and must not outlive them.
    script.during_create = nullptr;
    Done(device);
  }
  for (State state : {kIAP1, kIAP2}) {
    SCOPED_TRACE(kStateNames[state]);
    // The framework has already called SetUp and will call TearDown after the body, so both must
    // bear being repeated. The pair separates the round of one protocol from that of the other.
    SetUp();
    DaxIAPDevice* device = Opened(state == kIAP1 ? kAck4 : kEcho);
    ASSERT_NE(device, nullptr);
    RunRows(rows, *device, state);
    Done(device);
    TearDown();
  }
}

// Four threads run the table against one device while the main thread closes it. A row may answer
// as open or as closed, but a response has to be completed exactly once, and no protocol call may
// follow the release.
TEST_F(DeviceOperationsTest, FrontEndsRunTheTableConcurrentlyWhileTheConnectorCloses) {
  // Each front end writes its outputs to its own place, as real callers do.
  const size_t kFrontEnds = 4;
  // Sized before the tables are built: they keep the addresses of its elements, which a growing
  // vector would move.
  std::vector<TableOutputs> outputs(kFrontEnds);
  std::vector<std::vector<Row>> tables;
  for (TableOutputs& o : outputs) tables.push_back(Table(client, &o));
  DaxIAPDevice* device = Opened(kEcho);
  ASSERT_NE(device, nullptr);
  std::atomic<bool> closed{false};
  std::atomic<int> wrong_completions{0}, unexpected{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto front_end = [&](size_t index) {
    const std::vector<Row>& rows = tables[index];
    // Each thread starts a quarter of the table further on, so that different operations meet:
    // with 112 rows the starts are 0, 28, 56 and 84, and the modulo below wraps round to the rest.
    size_t first = index * rows.size() / kFrontEnds;
    int passes_after_close = 0;
    while (passes_after_close < 2) {
      // Read before the pass, so that a pass counts towards the two only if the close had returned
      // before its first row. The pass during which the close happens is not counted.
      bool was_closed = closed.load();
      for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[(first + i) % rows.size()];
        // A new response for this single call, so its count can't include another call's
        // completions. Make returns nonzero on failure, and the row is then skipped.
        DaxSharedRef<CountingResponse> counting;
        if (DaxSharedRef<CountingResponse>::Make(&counting)) continue;
        VelmoraError result = row.call(*device, DaxIAPResponseRef(counting));
        // A row built with C must have completed its response once by the time it returns; one
        // built with R must leave it alone.
        if (result == kCompletes) {
          if (counting->count.load() != 1) ++wrong_completions;
          result = counting->last.load();
        } else if (counting->count.load() != 0) {
          ++wrong_completions;
        }
        // Open or closed, each row answers as in one of the two states;
        // media-library information has one client at a time.
        std::string name = row.name;
        // A start can find another thread's client stored, and a stop can find it already cleared.
        // Both answer 13, which neither the idle nor the iAP2 column has for these rows.
        bool one_client = name.find("MediaLibraryInformation") != std::string::npos && result == 13;
        // The one track is attached, detached and streamed by every thread.
        bool shared_track = (name.find("Player") != std::string::npos || name.find("Streaming") != std::string::npos) &&
                            (result == 0 || result == 11 || result == 13 || result == 163);
        // CanSeek, for example, may answer 0 from the iAP2 column or 30 from the idle one. The
        // iAP1 column plays no part, as the device was opened with kEcho.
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
  for (size_t t = 0; t < kFrontEnds; ++t) threads.emplace_back(front_end, t);
  {
    // The close comes while the front ends are busy with the device.
    std::unique_lock<std::mutex> lock(script.mutex);
    // Waits until more than 400 calls are recorded, so that the rows are well under way; after 10
    // seconds the test closes regardless. The block ends before Close so that script.mutex is free
    // when the close has calls to record.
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
  // The release has to be the last call recorded. The element after it is read only when the check
  // fails, since the message is not evaluated otherwise, and in that case it exists.
  EXPECT_EQ(release + 1, calls.end()) << "a call reached the protocol device after its release: " << *(release + 1);
  EXPECT_EQ(script.alive, 0);
  Let(device);
}

// One thread holds the device's lock for the whole run while another makes the calls. On a device
// that was not opened they must return DAXERR_NOT_CONNECTED without needing that lock.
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
    // held is set after the lock is taken, so no row runs before that. The same thread unlocks it
    // later.
    device->DeviceLock().Lock();
    held.set_value();
    release.get_future().wait();
    device->DeviceLock().Unlock();
  });
  held.get_future().wait();
  std::future<void> refused = std::async(std::launch::async, [&] {
    for (const Row& row : rows) {
      // The set is about the lock, not the answer: Browse, StopMediaLibraryInformation and
      // CancelNEAPSession answer 30 on an idle device too, yet are skipped.
      if (any_status.count(row.name)) continue;
      SCOPED_TRACE(row.name);
      DaxSharedRef<CountingResponse> counting;
      ASSERT_EQ(DaxSharedRef<CountingResponse>::Make(&counting), DAX_OK);
      VelmoraError result = row.call(*device, DaxIAPResponseRef(counting));
      EXPECT_EQ(result == kCompletes ? counting->last.load() : result, DAXERR_NOT_CONNECTED);
    }
  });
  // The verdict is stored first and checked last. Releasing the lock in between lets a blocked
  // call finish, so a failure ends the test instead of hanging it in refused.wait().
  bool returned = refused.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  holder.join();
  refused.wait();
  EXPECT_TRUE(returned) << "a refused call waited for the exclusive hold";
  Let(device);
}

// The pairs go through the same steps: stop, start, stop, stop. Of the three stops just the middle
// one may reach the protocol device, and with exactly one call.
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
    // A mark is the number of calls so far, and CallsSince gives those recorded after it. It is
    // taken again after the start, whose own call would otherwise appear beside the stop's.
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
  // The scripted 17 stays in force, so this stop could not answer DAX_OK if it reached the
  // protocol device. The same holds for the stop after the failed start below.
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

// A route guidance stop is sent at once yet leaves its flag set, so the close sends another, now
// with 0 and null in place of the identifiers. App discovery is not stopped before the close and
// gets its one stop there.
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

// Here Done ends the connection itself. Four of the stops carry 0 where the separate stop
// operations send 1, and media-library updates end with a single StopAllMediaLibraryUpdates. The
// order is that of the close, not of the starts: media-library information starts before the
// updates but stops after them. With nothing started there is no wait for an acknowledgement, just
// the release.
TEST_F(DeviceOperationsTest, TheConnectionsClosePostsTheStopsOfWhatWasStartedBeforeTheDeviceGoes) {
  struct Case {
    const char* name;
    bool start_all;
    std::vector<std::string> sent;
  } cases[] = {
      {"every update started", true,
       {"iAP2 StopPowerUpdates(0)", "iAP2 StopCallStateUpdates(0)", "iAP2 StopCommunicationsUpdates(0)",
        "iAP2 StopListUpdates(0)", "iAP2 StopAllMediaLibraryUpdates(0)", "iAP2 StopMediaLibraryInformation()",
        "iAP2 WaitUntilAcknowledged(6000)", "iAP2 Release"}},
      {"nothing started", false, {"iAP2 Release"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    DaxIAPDevice* device = Opened(kEcho);
    ASSERT_NE(device, nullptr);
    DaxSharedRef<IDaxIAPMediaLibraryAccess> ml(client);
    if (c.start_all) {
      ASSERT_EQ(device->StartPowerUpdates(nullptr), DAX_OK);
      ASSERT_EQ(device->StartCallStateUpdates(1), DAX_OK);
      ASSERT_EQ(device->StartCommunicationsUpdates(nullptr), DAX_OK);
      ASSERT_EQ(device->StartListUpdates(nullptr), DAX_OK);
      ASSERT_EQ(device->StartMediaLibraryInformation(ml, 1), DAX_OK);
      ASSERT_EQ(device->StartMediaLibraryUpdates("lib", nullptr), DAX_OK);
    }
    size_t mark = script.Calls().size();
    Done(device);
    std::vector<std::string> sent;
    // rfind with position 0 tests for the prefix, which keeps calls not marked iAP2 out of the
    // comparison.
    for (const std::string& call : CallsSince(mark))
      if (call.rfind("iAP2 ", 0) == 0) sent.push_back(call);
    EXPECT_EQ(sent, c.sent) << "each stop once, with the send flag clear, acknowledged before the device goes";
    TearDown();
  }
}

// Started identifiers are kept in a list beside a flag, and the flag decides whether a stop is
// sent. Starting a twice lists it once, so the stop of b goes out and leaves the list alone, the
// stop of a goes out and empties it, and the next stop of a answers DAX_OK unsent.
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
  // Unlike the connection's close, which sends one StopAllMediaLibraryUpdates, this close names
  // the listed libraries one by one.
  CloseClient(device);
  std::vector<std::string> sent = CallsSince(mark);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "iAP2 StopMediaLibraryUpdates(c)"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "iAP2 StopMediaLibraryUpdates(d)"), 1);
  Done(device);
}

// The device stores one client and refuses a start while one is stored, even for the same client.
// The refusal is DAXERR_NOT_AVAILABLE, the 13 in the log line.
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
  // The client has to be dropped again when the protocol device refuses; if it stayed stored, the
  // retry below would answer DAXERR_NOT_AVAILABLE.
  EXPECT_EQ(device->StartMediaLibraryInformation(ml, 1), 17) << "the start's own result";
  script.SetAnswer("StartMediaLibraryInformation", DAX_OK);
  size_t mark = script.Calls().size();
  EXPECT_EQ(device->StopMediaLibraryInformation(), DAXERR_NOT_AVAILABLE) << "nothing is stored";
  EXPECT_TRUE(CallsSince(mark).empty());
  EXPECT_EQ(device->StartMediaLibraryInformation(ml, 1), DAX_OK) << "the retry";
  EXPECT_EQ(device->StopMediaLibraryInformation(), DAX_OK);
  Done(device);
}

// iAP1 answers DAXERR_NOT_SUPPORTED without a log line about the missing client, while iAP2 gets
// as far as looking for the client, logs that there is none and answers DAXERR_NOT_FOUND, 118.
// Neither sends a call.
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
    // Set between SetUp and Opened, so the device is opened without a communications client even
    // if SetUp puts the flag back.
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

// The fourth hex digit of the type follows the link, 4, 6 and 5 for links 1, 2 and 3, and the
// second follows the protocol, 0 for iAP1 and 4 for iAP2: kEcho on link 2 gives 0x34A6066A.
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
    // 7 is none of the expected types, so a write to the output while there is no protocol device
    // would show up.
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

}  // namespace
}  // namespace dax_iap_operations_test
