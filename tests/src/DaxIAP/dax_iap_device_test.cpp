// The device object end to end inside the process: made as the engine makes
// it, opened by clients, connected over a scripted transport to recording
// protocol devices. What the far end received, what the protocol devices
// were asked and what the clients got are the checks.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "DaxIAPDeviceEntries.h"
#include "base/dax_iap_test_client.h"
#include "device_fixture.h"
#include "eventually.h"
#include "log_capture.h"

namespace {

using dax_iap_test::Bytes;
using dax_iap_test::Completion;
using dax_iap_test::DeviceFixture;
using dax_iap_test::Eventually;
using dax_iap_test::Hex;
using dax_iap_test::kNotCompatibleHex;
using dax_iap_test::kProbeHex;
using dax_iap_test::LogCapture;
using dax_iap_test::RecordingClient;
using dax_iap_test::ThreadCount;

// Follows a device through its whole life: an open with `connector` set makes a transport, sends
// probes, chooses iAP2 or iAP1 by the reply and creates the protocol device, while opens without
// it wait for that outcome or join a device already open. `wire` records the transport and
// `script` the protocol device; their alive counts show whether a teardown released both. Replies,
// options and scripted results must be set before the connector's open, because that call returns
// only after success or failure. Tests that need to act during it run the open on another thread.
const char kEcho[] = "FF550200EE10";
// Recognised as an iAP1 reply; the table of replies below calls it an acknowledgement with status
// 4.
const char kAck4[] = "FF5504000204EE08";
const char kLinkPacket[] = "FF5A000940072A002D";

// A monotonic clock, so that a change of the system time cannot disturb the measured gaps and
// limits.
typedef std::chrono::steady_clock Clock;

// Adds the connector's open and close to the fixture. The open blocks until the connection stands
// or has failed, so its return value and the completion's result can be checked right after it.
class DeviceTest : public DeviceFixture {
 protected:
  /// Opens device as connector (internal identification) and returns the
  /// open's result.
  VelmoraError OpenConnector(DaxIAPDevice* device, Completion* completion, uint32_t max_probes = 3) {
    DaxIAPOpenParameters params;
    params.connector = 1;
    // The limit counts probes sent; 0 means no limit, and then only an unplug, a close or a
    // disconnection ends a silent detection.
    params.max_probe_attempts = max_probes;
    return device->OpenIAP(params, completion, nullptr);
  }
  // Takes the completion the open was given, because the device tells its clients apart by it: a
  // close ends the open that was made with the same completion.
  void CloseConnector(DaxIAPDevice* device, Completion* completion) {
    DaxIAPOpenParameters params;
    params.connector = 1;
    EXPECT_EQ(device->CloseIAP(params, completion, nullptr), DAX_OK);
  }
};

// Each reply is a list of chunks delivered one after another, so the detection has to keep its
// state between reads. In the split case "FF55" and "04000204EE08" together make kAck4 and select
// iAP1. Bytes that form no known reply, and a General command that decides nothing, must be passed
// over without ending the detection.
TEST_F(DeviceTest, TheReplyToTheProbeChoosesTheProtocolDevice) {
  struct Case {
    const char* name;
    std::vector<Bytes> reply;
    const char* created;
  } cases[] = {
      {"echo of the probe", {Hex(kEcho)}, "iAP2 Create"},
      {"iAP2 link packet", {Hex(kLinkPacket)}, "iAP2 Create"},
      {"acknowledgement status 4", {Hex(kAck4)}, "iAP1 Create"},
      {"acknowledgement without filler", {Hex("5504000204EE08")}, "iAP1 Create"},
      {"RequestIdentify", {Hex("55020000FE")}, "iAP1 Create"},
      {"reply split after FF 55", {Hex("FF55"), Hex("04000204EE08")}, "iAP1 Create"},
      {"garbage before the reply", {Hex("010203FF00AA"), Hex("FF5A000940072A002D")}, "iAP2 Create"},
      {"other General command skipped", {Hex("55020004FA"), Hex(kEcho)}, "iAP2 Create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ReplyToProbes(c.reply);
    DaxIAPDevice* device = MakeDevice();
    ASSERT_NE(device, nullptr);
    Completion completion;
    EXPECT_EQ(OpenConnector(device, &completion), DAX_OK);
    EXPECT_EQ(completion.Result(), DAX_OK);
    EXPECT_TRUE(script.Has(c.created));
    // The reply has to be recognised before the next probe is due; a missed one would show as a
    // second packet here.
    EXPECT_EQ(wire->Sent(), std::vector<Bytes>{Hex(kProbeHex)}) << "exactly one probe";
    CloseConnector(device, &completion);
    EXPECT_EQ(script.alive, 0) << "the protocol device is released at the close";
    Let(device);
    TearDown();
  }
}

// An unfinished packet must not outlive the probe it answered. If the header were kept, the echo
// sent for the second probe would be swallowed as part of the 65535 bytes it claims, and the
// detection would run into its limit.
TEST_F(DeviceTest, AStrayHeaderIsAbandonedAtTheNextProbe) {
  // The first probe is answered by a header that claims 65535 bytes which
  // never come; the valid answer to the second probe is still recognised.
  Bytes probe = Hex(kProbeHex);
  wire->reply = [probe](const Bytes& packet, int n) {
    // Only probes are answered and counted by n, so n is 0 for the first probe and 1 for the
    // second.
    if (packet != probe) return std::vector<Bytes>();
    return n == 0 ? std::vector<Bytes>{Hex("5500FFFF")} : std::vector<Bytes>{Hex(kEcho)};
  };
  DaxIAPDevice* device = MakeDevice();
  ASSERT_NE(device, nullptr);
  Completion completion;
  EXPECT_EQ(OpenConnector(device, &completion, 3), DAX_OK);
  EXPECT_EQ(completion.Result(), DAX_OK);
  EXPECT_TRUE(script.Has("iAP2 Create"));
  EXPECT_EQ(wire->Sent(), (std::vector<Bytes>{probe, probe})) << "detected after the second probe";
  CloseConnector(device, &completion);
  Let(device);
}

// No reply is installed, so the detection runs to its limit: three probes, then DAXERR_TIMEOUT,
// the 24 in the log line.
TEST_F(DeviceTest, ASilentDeviceIsProbedOnceASecondUntilTheLimit) {
  LogCapture log;
  DaxIAPDevice* device = MakeDevice();
  ASSERT_NE(device, nullptr);
  Completion completion;
  EXPECT_EQ(OpenConnector(device, &completion, 3), DAXERR_TIMEOUT);
  EXPECT_EQ(completion.Result(), DAXERR_TIMEOUT);
  std::vector<Bytes> sent = wire->Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    // The gap is the time between neighbouring probes. The lower bound catches probes sent too
    // early, the wider upper one leaves room for a loaded machine.
    double gap = std::chrono::duration<double>(wire->sent_at[i] - wire->sent_at[i - 1]).count();
    EXPECT_GT(gap, 0.9) << "probe " << i;
    EXPECT_LT(gap, 1.5) << "probe " << i;
  }
  EXPECT_EQ(log.Count("max number of probe attempts (3) reached. Giving up -> 24"), 1u);
  EXPECT_EQ(log.Count("CONFIGURING THIS VALUE IS AT YOUR OWN RISK."), 1u);
  EXPECT_EQ(log.Count("->DetectIAPVersion: +"), 9u) << "the nine-line box";
  EXPECT_EQ(wire->alive, 0) << "the connection is torn down";
  Let(device);
}

TEST_F(DeviceTest, UnpluggingWhileProbingEndsTheOpenWith30AndNoThreadIsLeft) {
  // Counted before the device exists, so that threads belonging to the device or its connection
  // show up as a difference at the end.
  int threads_before = ThreadCount();
  DaxIAPDevice* device = MakeDevice();
  ASSERT_NE(device, nullptr);
  Completion completion;
  // Pulls the plug after the second probe, when the detection is certain to be repeating. That is
  // about one second in, so the limit of 3.5 seconds below leaves no room for a long wait after
  // the unplug.
  std::thread unplug([&] {
    wire->WaitFor([&] { return wire->sent.size() >= 2; });
    wire->Unplug();
  });
  Clock::time_point start = Clock::now();
  EXPECT_EQ(OpenConnector(device, &completion, 0), DAXERR_NOT_CONNECTED) << "0 attempts: only the unplug ends it";
  unplug.join();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.5);
  EXPECT_EQ(completion.Result(), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(wire->alive, 0);
  Let(device);
  // The count is polled because a thread may need a moment to disappear after the device is let
  // go.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads_before; })) << ThreadCount() << " vs " << threads_before;
}

// The far end answers as an iAP1 device in each case, so the options alone make the difference.
// With both protocols disabled the not-compatible packet goes out without a probe; with iAP2
// disabled there is nothing to find out and nothing is sent; with iAP1 disabled the probe is
// needed before the device can be turned away.
TEST_F(DeviceTest, EnabledProtocolsDecideWhatIsSent) {
  struct Case {
    const char* name;
    const char* iap1;
    const char* iap2;
    VelmoraError result;
    std::vector<Bytes> sent;
    const char* created;
  } cases[] = {
      {"both disabled: the not-compatible packet on a transport", "0", "0", 27, {Hex(kNotCompatibleHex)}, nullptr},
      {"iAP2 disabled: no probe, iAP1 at once", "1", "0", DAX_OK, {}, "iAP1 Create"},
      {"iAP1 disabled, iAP1 device: not compatible", "0", "1", 27, {Hex(kProbeHex), Hex(kNotCompatibleHex)}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Comes after SetUp and before the open. The answer goes to probes alone, so it plays no part
    // in the cases that send none.
    ReplyToProbes({Hex(kAck4)});
    options->SetOption(DAXOPTION_IAP1_ENABLED, c.iap1);
    options->SetOption(DAXOPTION_IAP2_ENABLED, c.iap2);
    DaxIAPDevice* device = MakeDevice();
    ASSERT_NE(device, nullptr);
    Completion completion;
    EXPECT_EQ(OpenConnector(device, &completion), c.result);
    EXPECT_EQ(completion.Result(), c.result);
    EXPECT_EQ(wire->Sent(), c.sent);
    // Without a protocol device the open has failed and has already torn the connection down, so
    // there is no close, and no transport may be left alive.
    if (c.created) {
      EXPECT_TRUE(script.Has(c.created));
      CloseConnector(device, &completion);
    } else {
      EXPECT_TRUE(script.Calls().empty());
      EXPECT_EQ(wire->alive, 0);
    }
    Let(device);
    TearDown();
  }
}

// Follows two other clients through the states of one device: before the connection their opens
// wait, while it stands they are answered at once, and after the close they are refused.
TEST_F(DeviceTest, OpensOfOtherClientsWaitForTheConnectorOrCompleteAtOnce) {
  ReplyToProbes({Hex(kEcho)});
  DaxIAPDevice* device = MakeDevice();
  ASSERT_NE(device, nullptr);
  DaxSharedRef<RecordingClient> first, second;
  ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&first), DAX_OK);
  ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&second), DAX_OK);

  // A client before the connector: its open waits for the connection.
  DaxIAPOpenParameters early;
  early.location_info = DaxSharedRef<IDaxIAPLocationInfo>(first);
  Completion early_done;
  EXPECT_EQ(device->OpenIAP(early, &early_done, nullptr), DAX_OK);
  // A completion that has not been completed reports 1. The open itself already returned DAX_OK,
  // which only says that it was accepted.
  EXPECT_EQ(early_done.Result(), 1) << "pending";
  DaxIAPOpenParameters reopen_early;
  reopen_early.reopen = 1;
  Completion reopen_early_done;
  EXPECT_EQ(device->OpenIAP(reopen_early, &reopen_early_done, nullptr), DAXERR_NOT_AVAILABLE)
      << "re-open while opening";

  Completion connector;
  EXPECT_EQ(OpenConnector(device, &connector), DAX_OK);
  EXPECT_EQ(early_done.Result(), DAX_OK) << "completed by the connection";

  // A plain open of the open device completes at once and registers.
  LogCapture log;
  DaxIAPOpenParameters late;
  late.location_info = DaxSharedRef<IDaxIAPLocationInfo>(second);
  Completion late_done;
  // The device has one holder per feature, and the first client's location callback still occupies
  // it. A plain open does not displace it, so this open is refused and the second client is not
  // registered.
  EXPECT_EQ(device->OpenIAP(late, &late_done, nullptr), DAXERR_NOT_AVAILABLE)
      << "a second location client while the first lives";
  EXPECT_EQ(log.Count("location info SetCallbackInterface() returned: 13"), 1u);
  // The same parameters again, now as a re-open. That is possible on an iAP1 device, as a later
  // test shows, but an iAP2 device answers 162.
  late.reopen = 1;
  EXPECT_EQ(device->OpenIAP(late, &late_done, nullptr), 162) << "an iAP2 device is not re-identified";
  EXPECT_EQ(late_done.Result(), 162);

  CloseConnector(device, &connector);
  DaxIAPOpenParameters closing;
  closing.location_info = early.location_info;
  EXPECT_EQ(device->CloseIAP(closing, &early_done, nullptr), DAX_OK);
  Completion after;
  DaxIAPOpenParameters again;
  // Closing is final for a device object: a later open gets DAXERR_NOT_CONNECTED at once instead
  // of waiting for a connector.
  EXPECT_EQ(device->OpenIAP(again, &after, nullptr), DAXERR_NOT_CONNECTED) << "a closed device stays closed";
  Let(device);
}

// Both opens use the same parameters and differ only in their completion. The close made with
// `waiting` must therefore find its open by the completion and leave `other` pending at 1.
TEST_F(DeviceTest, AClientsCloseEndsItsOwnWaitingOpenAlsoWithoutAConnector) {
  DaxIAPDevice* device = MakeDevice();  // nobody opens it as its connector
  ASSERT_NE(device, nullptr);
  DaxIAPOpenParameters params;
  Completion waiting, other;
  ASSERT_EQ(device->OpenIAP(params, &waiting, nullptr), DAX_OK);
  ASSERT_EQ(device->OpenIAP(params, &other, nullptr), DAX_OK);
  EXPECT_EQ(waiting.Result(), 1) << "pending: no connection comes";
  EXPECT_EQ(device->CloseIAP(params, &waiting, nullptr), DAX_OK);
  EXPECT_EQ(waiting.Result(), DAXERR_NOT_CONNECTED) << "its own close ends it";
  EXPECT_EQ(other.Result(), 1) << "another client's open waits on";
  EXPECT_EQ(device->CloseIAP(params, &other, nullptr), DAX_OK);
  EXPECT_EQ(other.Result(), DAXERR_NOT_CONNECTED);
  Let(device);
}

// On iAP1 a re-open creates the identification anew and puts the new client's callback into the
// holder, although the first client's callback is still there. A plain open in that state is
// refused, as the test of other clients shows.
TEST_F(DeviceTest, ReopenOfAnIAP1DeviceReplacesTheClientsCallbacks) {
  ReplyToProbes({Hex(kAck4)});
  DaxIAPDevice* device = MakeDevice();
  ASSERT_NE(device, nullptr);
  DaxSharedRef<RecordingClient> first, second;
  ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&first), DAX_OK);
  ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&second), DAX_OK);
  DaxIAPOpenParameters params;
  params.connector = 1;
  params.location_info = DaxSharedRef<IDaxIAPLocationInfo>(first);
  Completion connector;
  ASSERT_EQ(device->OpenIAP(params, &connector, nullptr), DAX_OK);

  DaxIAPOpenParameters reopen;
  reopen.reopen = 1;
  reopen.location_info = DaxSharedRef<IDaxIAPLocationInfo>(second);
  Completion reopened;
  EXPECT_EQ(device->OpenIAP(reopen, &reopened, nullptr), DAX_OK);
  EXPECT_EQ(reopened.Result(), DAX_OK);
  EXPECT_TRUE(script.Has("iAP1 ReCreate"));
  // The holder now calls the second client.
  auto* holder = static_cast<CallbackHolder<IDaxIAPLocationInfo>*>(script.location_holder);
  ASSERT_NE(holder, nullptr);
  holder->OnLocationInfoActivity(1, 5);
  // The holder passes the call on through the device's executor, so it does not arrive within the
  // line above. The first client's count is read only after the second's call has come; earlier, a
  // zero would prove little.
  device->Executor().WaitUntilQueueEmpty();
  EXPECT_TRUE(Eventually([&] { return second->CallCount() == 1; }));
  EXPECT_EQ(first->CallCount(), 0u);
  CloseConnector(device, &connector);
  Let(device);
}

// The close comes from this thread while another is blocked inside the connector's open. It has to
// wake that open and also complete the plain open that was waiting for the connection.
TEST_F(DeviceTest, ClosingTheConnectorWhileOpeningCompletesTheOthersWith30) {
  DaxIAPDevice* device = MakeDevice();  // silent: probes until closed
  ASSERT_NE(device, nullptr);
  DaxIAPOpenParameters other;
  Completion other_done;
  ASSERT_EQ(device->OpenIAP(other, &other_done, nullptr), DAX_OK);
  Completion connector;
  // Written by the opener thread and read after join, so it needs no atomic; -1 would show that
  // the open never returned a result.
  VelmoraError open_result = -1;
  std::thread opener([&] { open_result = OpenConnector(device, &connector, 0); });
  // Waits for the first probe, so that the close meets a running detection and not an open that
  // has yet to begin.
  ASSERT_TRUE(wire->WaitFor([&] { return !wire->sent.empty(); }));
  Clock::time_point start = Clock::now();
  CloseConnector(device, &connector);
  opener.join();
  // Probes are a second apart. A limit of one second from the close means that the pause between
  // two probes is cut short, not slept through.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
  EXPECT_EQ(open_result, DAXERR_NOT_CONNECTED);
  EXPECT_EQ(other_done.Result(), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(wire->alive, 0);
  Let(device);
}

// 164 from the protocol device's Create means stunned and leads to another attempt, up to three in
// all. The list is used up in order: 164, 164, 0 succeeds on the third create; three times 164
// gives up with 113, not 164; and 164, 5 stops at the second create because any other error is
// final.
TEST_F(DeviceTest, AStunnedDeviceIsRetriedTwice) {
  struct Case {
    std::deque<VelmoraError> creates;
    VelmoraError result;
    int creates_made;
  } cases[] = {
      {{164, 164, 0}, DAX_OK, 3},
      {{164, 164, 164}, 113, 3},
      {{164, 5}, 5, 2},
  };
  for (const Case& c : cases) {
    SetUp();
    SCOPED_TRACE(c.result);
    ReplyToProbes({Hex(kEcho)});
    script.create_results = c.creates;
    DaxIAPDevice* device = MakeDevice();
    ASSERT_NE(device, nullptr);
    Completion completion;
    EXPECT_EQ(OpenConnector(device, &completion), c.result);
    EXPECT_EQ(completion.Result(), c.result);
    int creates = 0;
    // Adds 1 for each matching call, as the comparison yields true or false.
    for (const std::string& call : script.Calls()) creates += call == "iAP2 Create";
    EXPECT_EQ(creates, c.creates_made);
    // A retry does not reuse the connection: a new transport is made for each create, so both
    // counts agree.
    EXPECT_EQ(wire->made, c.creates_made) << "a transport per attempt";
    if (c.result == DAX_OK) CloseConnector(device, &completion);
    Let(device);
    TearDown();
  }
}

// The error is reported directly to a device that is still opening and has no connection. 164
// leaves its state and its waiting opens alone, since a retry may still succeed; 5 closes the
// device and completes the open with DAXERR_NOT_CONNECTED, not with the 5 itself.
TEST_F(DeviceTest, DeviceErrorsCompletePendingOpensExceptStunned) {
  DaxIAPDevice* device = MakeDevice();
  ASSERT_NE(device, nullptr);
  DaxIAPOpenParameters params;
  Completion pending;
  ASSERT_EQ(device->OpenIAP(params, &pending, nullptr), DAX_OK);
  device->OnIAPDeviceError(164);
  EXPECT_EQ(pending.Result(), 1) << "stunned: still pending";
  EXPECT_EQ(device->Status(), DeviceState::kOpening);
  device->OnIAPDeviceError(5);
  EXPECT_EQ(pending.Result(), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(device->Status(), DeviceState::kClosed);
  Let(device);
}

// Both reasons release the protocol device and the transport, but after 164 the device may come
// back, so its holders keep their clients; after 30 they are emptied.
TEST_F(DeviceTest, DisconnectionWith164KeepsTheCallbacksAnyOtherClearsThem) {
  for (VelmoraError reason : {164, 30}) {
    SetUp();
    SCOPED_TRACE(reason);
    ReplyToProbes({Hex(kEcho)});
    DaxIAPDevice* device = MakeDevice();
    ASSERT_NE(device, nullptr);
    DaxSharedRef<RecordingClient> client;
    ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&client), DAX_OK);
    DaxIAPOpenParameters params;
    params.connector = 1;
    params.power_updates = DaxSharedRef<IDaxIAPPowerUpdates>(client);
    params.location_info = DaxSharedRef<IDaxIAPLocationInfo>(client);
    Completion connector;
    ASSERT_EQ(device->OpenIAP(params, &connector, nullptr), DAX_OK);
    // The pointer is taken while the device is open and used again after the disconnection, so the
    // holder must belong to the device and not to the protocol device, which is gone by then.
    auto* holder = static_cast<CallbackHolder<IDaxIAPLocationInfo>*>(script.location_holder);
    ASSERT_TRUE(holder->HasCallback());
    EXPECT_EQ(device->DisconnectDevice(reason), DAX_OK);
    EXPECT_EQ(script.alive, 0);
    EXPECT_EQ(wire->alive, 0);
    EXPECT_EQ(holder->HasCallback(), reason == 164);
    Let(device);
    TearDown();
  }
}

// A disconnection that finds no transport is remembered. The next open must not connect behind its
// back: it fails with 113 before a transport is made, and the log line gives 112 as the cause.
TEST_F(DeviceTest, ADisconnectionBeforeAnyTransportRefusesTheNextOne) {
  LogCapture log;
  DaxIAPDevice* device = MakeDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->DisconnectDevice(30), DAX_OK);
  EXPECT_EQ(log.Count("Transport not available!"), 1u);
  Completion completion;
  EXPECT_EQ(OpenConnector(device, &completion), 113);
  EXPECT_EQ(log.Count("CreateTransport() Connection already closed, no new transport will be created: 112"), 1u);
  EXPECT_EQ(wire->made, 0);
  Let(device);
}

// Delete on an open device does the disconnection itself, with 19 as the reason. The second call
// returns DAX_OK and only logs; the pointer stays valid for it because the reference is given back
// at the very end.
TEST_F(DeviceTest, DeleteWhileOpenDisconnectsWith19AndASecondDeleteIsRedundant) {
  LogCapture log;
  ReplyToProbes({Hex(kEcho)});
  DaxIAPDevice* device = MakeDevice();
  ASSERT_NE(device, nullptr);
  Completion connector;
  ASSERT_EQ(OpenConnector(device, &connector), DAX_OK);
  EXPECT_EQ(device->Delete(), DAX_OK);
  EXPECT_EQ(log.Count("Delete() called without closing the device!"), 1u);
  EXPECT_EQ(log.Count("DisconnectDevice(19"), 1u);
  EXPECT_TRUE(script.Has("iAP2 Release"));
  EXPECT_EQ(wire->alive, 0);
  EXPECT_EQ(device->Delete(), DAX_OK);
  EXPECT_EQ(log.Count("Delete() redundant"), 1u);
  static_cast<IDaxIAPDevice*>(device)->Release();
}

// Stops an open from outside at two points where it blocks: while it waits for a reply to the
// probe, and while the protocol device's Create reads from the transport. In both the
// disconnection has to end the blocking read, or the join would not return.
TEST_F(DeviceTest, ADisconnectionAtEachStageEndsTheOpenWithinASecond) {
  struct Case {
    const char* stage;
    bool silent;
    bool create_reads;
  } cases[] = {
      {"during detection", true, false},
      {"inside the protocol device's Create", false, true},
  };
  for (const Case& c : cases) {
    SetUp();
    SCOPED_TRACE(c.stage);
    if (!c.silent) ReplyToProbes({Hex(kEcho)});
    // Makes the scripted Create read from the transport, so that it stays inside the call until
    // the disconnection.
    script.create_reads_transport = c.create_reads;
    DaxIAPDevice* device = MakeDevice();
    ASSERT_NE(device, nullptr);
    Completion connector;
    VelmoraError open_result = -1;
    std::thread opener([&] { open_result = OpenConnector(device, &connector, 0); });
    // Waits for the sign that the wanted stage is reached: the recorded Create, or the first probe
    // sent.
    if (c.create_reads) {
      ASSERT_TRUE(Eventually([&] { return script.Has("iAP2 Create"); }));
    } else {
      ASSERT_TRUE(wire->WaitFor([&] { return !wire->sent.empty(); }));
    }
    Clock::time_point start = Clock::now();
    device->DisconnectDevice(DAXERR_NOT_CONNECTED);
    opener.join();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
    // The returned error may differ with the stage and is only required to be one; the completion
    // must report DAXERR_NOT_CONNECTED in both.
    EXPECT_NE(open_result, DAX_OK);
    EXPECT_EQ(connector.Result(), DAXERR_NOT_CONNECTED);
    EXPECT_EQ(wire->alive, 0);
    EXPECT_EQ(script.alive, 0);
    Let(device);
    TearDown();
  }
}

// A client's own identification pool, completed (or checked when strict)
// by the connection to an iAP2 device.
class IdentificationTest : public DeviceTest {
 protected:
  // Owns one reference to a pool for the length of a test. The device writes its additions into
  // this same pool, so it has to outlive the open and is examined afterwards.
  struct Pool {
    Pool() { EXPECT_EQ(DaxCreatePool(&pool), DAX_OK); }
    ~Pool() { pool->Release(); }
    // 0xDEAD stands for a missing entry: v keeps it when GetUint32 finds nothing, as the result of
    // the call is not looked at.
    uint32_t U32(const char* key, uint32_t index) {
      uint32_t v = 0xDEAD;
      pool->GetUint32(key, 0, index, &v);
      return v;
    }
    IDaxPool* pool = nullptr;
  };
  // Runs one open and close with the given pool and returns the open's result. The close is made
  // after a refused open too and must succeed there as well. When strict is false, missing entries
  // are added to the pool; when it is true, they make the open fail and the pool stays as it was.
  VelmoraError OpenWith(IDaxPool* pool, bool strict) {
    ReplyToProbes({Hex(kEcho)});
    DaxIAPDevice* device = MakeDevice();
    EXPECT_NE(device, nullptr);
    if (!device) return -1;
    DaxIAPOpenParameters params;
    params.connector = 1;
    params.strict = strict;
    params.SetPool(pool);
    Completion connector;
    VelmoraError result = device->OpenIAP(params, &connector, nullptr);
    CloseConnector(device, &connector);
    Let(device);
    return result;
  }
};

// The entries at 0 and 4 leave a gap. The missing 0x4E0C goes to 5, one after the highest index in
// use, and not into the free place at 1.
TEST_F(IdentificationTest, DeviceUUIDNotificationIsAddedOrRequired) {
  for (bool strict : {false, true}) {
    SetUp();
    SCOPED_TRACE(strict);
    Pool p;
    p.pool->AddUint32(DAXMETANAME_IAP_RECV_MSGS, 0, 0x4C01);
    p.pool->AddUint32(DAXMETANAME_IAP_RECV_MSGS, 4, 0x4E09);
    EXPECT_EQ(OpenWith(p.pool, strict), strict ? DAXERR_INVALID_ARG : DAX_OK);
    EXPECT_EQ(p.U32(DAXMETANAME_IAP_RECV_MSGS, 5), strict ? 0xDEADu : 0x4E0Cu) << "at the index after the last";
    TearDown();
  }
}

TEST_F(IdentificationTest, StartHIDNeedsAHIDComponent) {
  for (bool strict : {false, true}) {
    SetUp();
    SCOPED_TRACE(strict);
    Pool p;
    // Supplies the notification that the previous test shows to be required, so a strict refusal
    // here can only be due to the HID component.
    p.pool->AddUint32(DAXMETANAME_IAP_RECV_MSGS, 0, 0x4E0C);
    // With this message in the send list an identification needs at least one HID component. The
    // one added gets index 1, regardless of the message's own index 3.
    p.pool->AddUint32(DAXMETANAME_IAP_SEND_MSGS, 3, 0x6800);
    EXPECT_EQ(OpenWith(p.pool, strict), strict ? DAXERR_INVALID_ARG : DAX_OK);
    DaxString name;
    EXPECT_EQ(p.pool->GetString(DAXMETANAME_IAP_HID_COMPONENT_NAME, 0, 1, &name), strict ? DAXERR_NOT_FOUND : DAX_OK);
    if (!strict) {
      EXPECT_STREQ(name.c_str(), "VelmoraHIDRemote");
    }
    TearDown();
  }
}

// The transport is given one data port per native component, the HID ones before the External
// Accessory ones, and each component's pool index receives the position of its port. Index 3 holds
// "wheel", whose port "nhid:bluetooth" is second in the list, so its position is 1.
TEST_F(IdentificationTest, NativeHIDAndExternalAccessoryDataPorts) {
  Pool p;
  p.pool->AddUint32(DAXMETANAME_IAP_RECV_MSGS, 0, 0x4E0C);
  const uint8_t descriptor[3] = {1, 2, 3};
  p.pool->AddString(DAXMETANAME_IAP_HID_COMPONENT_NAME, 1, "keys");
  // The interface number 2 becomes part of the port's name, "nhid:2"; the Bluetooth component's 7
  // does not appear in its own.
  p.pool->AddUint32(DAXMETANAME_IAP_HID_USBHOST_TRANS_IF_NUM, 1, 2);
  p.pool->AddData(DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, 1, descriptor, 3);
  p.pool->AddString(DAXMETANAME_IAP_HID_COMPONENT_NAME, 3, "wheel");
  p.pool->AddUint32(DAXMETANAME_IAP_HID_BLUETOOTH_TRANS_COMP_ID, 3, 7);
  p.pool->AddData(DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, 3, descriptor, 2);
  p.pool->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 5, "com.example.watch");
  p.pool->AddUint32(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, 5, 1);
  p.pool->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 6, "com.example.plain");
  p.pool->AddUint32(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, 6, 2);
  // An explicit 0 here turns the port of index 6 into "pneap"; index 5 has no such entry and gets
  // "neap".
  p.pool->AddUint32(DAXMETANAME_IAP_EAP_WATCH_NATIVE_SESSION, 6, 0);
  p.pool->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 7, "com.example.none");
  // This value means that the app has no native transport, so index 7 adds no port and gets no
  // position.
  p.pool->AddUint32(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, 7, 0xFFFFFFFF);
  EXPECT_EQ(OpenWith(p.pool, false), DAX_OK);
  ASSERT_EQ(wire->dataports.size(), 1u);
  EXPECT_EQ(wire->dataports[0], "nhid:2,nhid:bluetooth,neap:com.example.watch,pneap:com.example.plain");
  EXPECT_EQ(wire->options[0], "enable_carplay=0");
  struct Index {
    uint32_t at;
    uint32_t port;
  } indices[] = {{1, 0}, {3, 1}, {5, 2}, {6, 3}};
  for (const Index& i : indices) EXPECT_EQ(p.U32(DAXMETANAME_CTLI_DATAPORT_INDEX, i.at), i.port) << i.at;
  EXPECT_EQ(p.U32(DAXMETANAME_CTLI_DATAPORT_INDEX, 7), 0xDEADu) << "no native transport";
}

// The option's setting selects the current offered to the Apple device, and only with protocol
// value 1. Setting "3" gives 1500 there and nothing with protocol 2; "6" is outside the known
// settings and also adds nothing.
TEST_F(IdentificationTest, UsbPowerSettingsGiveTheAvailableCurrent) {
  struct Case {
    const char* setting;
    uint32_t protocol;
    uint32_t current;  // 0xDEAD: no power entries
  } cases[] = {
      {"1", 1, 500}, {"2", 1, 1000}, {"3", 1, 1500}, {"4", 1, 2100}, {"5", 1, 2400},
      {"6", 1, 0xDEAD}, {"3", 2, 0xDEAD},
  };
  for (const Case& c : cases) {
    SetUp();
    SCOPED_TRACE(std::string("setting ") + c.setting + " protocol " + std::to_string(c.protocol));
    // Protocol and option are read during the open, so both are set before OpenWith.
    wire->SetProtocol(c.protocol);
    options->SetOption(DAXOPTION_IAP_USB_POWER, c.setting);
    Pool p;
    p.pool->AddUint32(DAXMETANAME_IAP_RECV_MSGS, 0, 0x4E0C);
    EXPECT_EQ(OpenWith(p.pool, false), DAX_OK);
    EXPECT_EQ(p.U32(DAXMETANAME_IAP_AVAILABLE_CURRENT, 0), c.current);
    if (c.current != 0xDEAD) {
      // The power entries come with a message in the send list, at index 201, well away from the
      // indices a client's own list would use in these tests.
      EXPECT_EQ(p.U32(DAXMETANAME_IAP_SEND_MSGS, 201), 0xAE02u);
    }
    TearDown();
  }
}

// One device is made, opened, closed and let go per cycle. Small leaks that a single run might
// hide add up over 100 cycles: the transports made must be 100, those alive 0, and the thread
// count must return to its start.
TEST_F(DeviceTest, AHundredOpenCloseCyclesLeaveNoThreadBehind) {
  ReplyToProbes({Hex(kEcho)});
  int threads_before = ThreadCount();
  for (int i = 0; i < 100; ++i) {
    DaxIAPDevice* device = MakeDevice();
    ASSERT_NE(device, nullptr);
    Completion connector;
    ASSERT_EQ(OpenConnector(device, &connector), DAX_OK) << "cycle " << i;
    CloseConnector(device, &connector);
    Let(device);
  }
  EXPECT_EQ(wire->made, 100);
  EXPECT_EQ(wire->alive, 0);
  EXPECT_EQ(script.alive, 0);
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads_before; })) << ThreadCount() << " vs " << threads_before;
}

}  // namespace
