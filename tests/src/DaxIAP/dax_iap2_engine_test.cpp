// The protocol engine on its link against a scripted Apple device: the link
// parameters and sessions Create proposes, its life cycle, control-message
// reassembly and dispatch, the start-up signal and its waits.

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DaxMetaNames.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

// Runs the engine over a real link to a scripted device and judges it by the SYN it proposes, the
// codes its calls return, the listener's calls, the log and the messages the device took. Pool
// entries are set before Create, which builds the proposal from them. Messages sent by the device
// are handled on the link's threads, so the tests wait for a listener call, a start-up signal or a
// message count before they compare. Where a test needs the result of a single packet, it calls
// OnPacket itself while the link is quiet. This constant is the code the start-up waits report
// once the transport is aborted or unplugged.
constexpr VelmoraError kEngineTestLinkLost = DAXERR_NOT_CONNECTED;
const DaxLogEx::Description kEngineTestHolderLog = {"Velmora/iAP/test", "EngineTestHolder", 0};
const DaxLogEx::Logger s_engine_test_holder_log(kEngineTestHolderLog);

// Turns bytes into upper-case hex so that they compare with the table's strings and a mismatch can
// be read in the failure text. Each byte gives two digits, high half first: 0xF2 becomes "F2" and
// 5 becomes "05".
std::string EngineTestHex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

/// The SYN payload the accessory proposed first.
Bytes FirstSyn(Iap2EngineRig& rig) {
  // Bit 0x80 of the control byte marks a SYN. The first match is taken, so a repeated SYN does not
  // matter; without one the result is empty, which the caller's size check catches.
  for (const auto& s : rig.device.Seen_())
    if (s.packet.control & 0x80) return s.packet.payload;
  return {};
}

TEST(Iap2EngineCreateTest, ProposesLinkValuesAndSessionsFromPoolAndTransport) {
  // A plain function pointer is enough because none of the lambdas in the table captures anything;
  // each works on the pool it is given.
  typedef void (*Configure)(TestPool&);
  const struct {
    const char* name;
    uint32_t protocol;
    bool carplay;
    Configure configure;
    // After the first two bytes come the maximum packet length (2 bytes), the retransmission
    // timeout (2), the cumulative ack timeout (2), the retransmission count and the number of
    // cumulative acks. The packet length is the configured payload plus 10: 1000 gives 1010, or
    // 03F2. It is kept in 16 bits and raised to at least 24, so 65530 + 10 wraps to 4 and then
    // becomes 0018.
    const char* values;    // the SYN's ten value bytes
    // Each triple is session id, type and version: 010001 is the control session, 020102 file
    // transfer in version 2, 030201 the External Accessory session.
    const char* sessions;  // its session triples
  } kCases[] = {
      {"USB defaults", 1, false, [](TestPool&) {}, "0105FFFF07D000161E03", "010001"},
      {"Wi-Fi defaults", 3, false, [](TestPool&) {}, "0105FFFF07D000161E03", "010001"},
      {"Bluetooth", 2, false, [](TestPool&) {}, "0105080005DC00491E03", "010001"},
      {"payload 4 is cut up to 24", 2, false,
       [](TestPool& p) { p.U32(DAXMETANAME_IAP_INCOMING_MAX_PAYLOAD_SIZE, 0, 4); }, "0105001805DC00491E03", "010001"},
      {"payload 1000", 2, false, [](TestPool& p) { p.U32(DAXMETANAME_IAP_INCOMING_MAX_PAYLOAD_SIZE, 0, 1000); },
       "010503F205DC00491E03", "010001"},
      {"payload 65530 wraps to 4, then 24", 1, false,
       [](TestPool& p) { p.U32(DAXMETANAME_IAP_INCOMING_MAX_PAYLOAD_SIZE, 0, 65530); }, "0105001807D000161E03",
       "010001"},
      {"override of the matching transport, type 0 skipped", 2, false,
       [](TestPool& p) {
         // Settings belong to the transport entry with the same index. Entry 3 is the one matching
         // protocol 2, so its 40, 900 and 7 appear as 0028, 0384 and 07, while the 11 set for
         // entry 1 must not show.
         p.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1).U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 2, 0);
         p.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 3, 2);
         p.U32(DAXMETANAME_IAP_LINK_CUMULATIVE_ACK_TIMEOUT, 1, 11).U32(DAXMETANAME_IAP_LINK_CUMULATIVE_ACK_TIMEOUT, 3, 40);
         p.U32(DAXMETANAME_IAP_LINK_RETRANSMISSION_TIMEOUT, 3, 900);
         p.U32(DAXMETANAME_IAP_LINK_MAX_RETRANSMISSION_COUNT, 3, 7);
       },
       "01050800038400280703", "010001"},
      {"cumulative ack timeout alone", 1, false,
       [](TestPool& p) {
         // Just this value moves, 30 giving 001E; the timeouts and count not set in the entry keep
         // the USB defaults. The next two cases do the same for the other settings.
         p.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1).U32(DAXMETANAME_IAP_LINK_CUMULATIVE_ACK_TIMEOUT, 1, 30);
       },
       "0105FFFF07D0001E1E03", "010001"},
      {"retransmission timeout alone", 1, false,
       [](TestPool& p) {
         p.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1).U32(DAXMETANAME_IAP_LINK_RETRANSMISSION_TIMEOUT, 1, 1000);
       },
       "0105FFFF03E800161E03", "010001"},
      {"retransmission count alone", 1, false,
       [](TestPool& p) {
         p.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1).U32(DAXMETANAME_IAP_LINK_MAX_RETRANSMISSION_COUNT, 1, 9);
       },
       "0105FFFF07D00016" "0903", "010001"},
      {"override of another transport ignored", 1, false,
       [](TestPool& p) {
         // The entry is for transport 3 while the link runs on 1, so the count stays at 1E instead
         // of 09.
         p.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 3).U32(DAXMETANAME_IAP_LINK_MAX_RETRANSMISSION_COUNT, 1, 9);
       },
       "0105FFFF07D000161E03", "010001"},
      {"CarPlay: control version 2", 1, true, [](TestPool&) {}, "0105FFFF07D000161E03", "010002"},
      {"more bundle ids than native transports: EA session", 1, false,
       [](TestPool& p) {
         // Two bundle ids against one native transport id leave one that needs the link, so the
         // session is proposed. With one of each, as in the next case, it is not.
         p.Text(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "a").Text(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 2, "b");
         p.U32(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, 1, 1);
       },
       "0105FFFF07D000161E03", "010001030201"},
      {"every bundle id natively carried: no EA session", 1, false,
       [](TestPool& p) {
         p.Text(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "a").U32(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, 1, 1);
       },
       "0105FFFF07D000161E03", "010001"},
      {"config 0x20: zero acknowledgements", 1, false,
       [](TestPool& p) { p.U32(DAXMETANAME_IAP_IAP2_CONFIG_FLAGS, 0, 0x20); }, "0105FFFF000000000000", "010001"},
      {"media-library updates: file transfer version 2", 1, false,
       [](TestPool& p) { p.U32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x4C04); }, "0105FFFF07D000161E03", "010001020102"},
      {"now playing with config 0x08: file transfer version 1", 1, false,
       [](TestPool& p) {
         p.U32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x4E09).U32(DAXMETANAME_IAP_RECV_MSGS, 2, 0x5001);
         p.U32(DAXMETANAME_IAP_IAP2_CONFIG_FLAGS, 0, 0x08);
       },
       "0105FFFF07D000161E03", "010001020101"},
      {"config 0x08 without either message: no file transfer", 1, false,
       [](TestPool& p) {
         // The same as the case before but for 0x5001, which shows that flag 0x08 brings no
         // file-transfer session by itself.
         p.U32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x4E09).U32(DAXMETANAME_IAP_IAP2_CONFIG_FLAGS, 0, 0x08);
       },
       "0105FFFF07D000161E03", "010001"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Iap2EngineRig rig(c.protocol);
    rig.open.carplay = c.carplay ? 1 : 0;
    c.configure(rig.pool);
    ASSERT_EQ(rig.Create(), DAX_OK);
    // Read without a wait: the test relies on the SYN having reached the device by the time Create
    // returns.
    Bytes syn = FirstSyn(rig);
    // Fatal on failure, since the slices below step ten bytes into the payload.
    ASSERT_GE(syn.size(), 10u);
    EXPECT_EQ(EngineTestHex(Bytes(syn.begin(), syn.begin() + 10)), c.values);
    EXPECT_EQ(EngineTestHex(Bytes(syn.begin() + 10, syn.end())), c.sessions);
  }
}

TEST(Iap2EngineCreateTest, LifeCycle) {
  LogCapture log;
  {
    // No identification pool: 11 with its line, and no link.
    Iap2EngineRig rig;
    rig.open.SetPool(nullptr);
    EXPECT_EQ(rig.Create(), DAXERR_INVALID_ARG);
    EXPECT_EQ(log.Count("Invalid identification setting pool=0x"), 1u);
    EXPECT_TRUE(rig.device.Seen_().empty());
  }
  Iap2EngineRig rig;
  ASSERT_EQ(rig.Create(), DAX_OK);
  // A second Create fails and leaves the first link working.
  EXPECT_EQ(rig.Create(), DAXERR_OUT_OF_MEMORY);
  // Still one SYN: the refused Create proposed no second link. The HID message that follows shows
  // the first one still dispatching.
  EXPECT_EQ(rig.device.SynCount(), 1);
  rig.device.SendData(1, Iap2ControlMessage(0x6806));
  EXPECT_TRUE(rig.listener.WaitFor("OnStartNativeHID"));
  // Delete twice: the second only logs.
  rig.transport.Abort();
  EXPECT_EQ(rig.engine.Delete(), DAX_OK);
  // Drops what the first Delete logged, so that the line counted below comes from the second.
  log.Clear();
  EXPECT_EQ(rig.engine.Delete(), DAX_OK);
  EXPECT_EQ(log.Count("->Delete() redundant"), 1u);
  // Created again on a new transport after Delete.
  Iap2EngineRig second;
  // The second rig's own Create is not called, so its record gets the transport by hand. The first
  // rig's engine then runs against the second rig's device and listener.
  second.record.transport = &second.transport;
  EXPECT_EQ(rig.engine.Create(&second.open, second.record, nullptr, &second.listener), DAX_OK);
  EXPECT_EQ(second.device.SynCount(), 1);
  // The second rig is declared later and so destroyed first, while the engine belongs to the first
  // rig. The engine has to be deleted here, before the open data, transport and listener it was
  // given go away.
  second.transport.Abort();
  rig.engine.Delete();
}

class Iap2EngineTest : public ::testing::Test {
 protected:
  // Creates the engine with the rig's default pool. The assertion is fatal, so a failed Create
  // skips the test body; tests that need pool entries build their own rig instead, as entries must
  // be in place before Create.
  void SetUp() override { ASSERT_EQ(rig.Create(), DAX_OK); }
  Iap2EngineRig rig;
};

TEST_F(Iap2EngineTest, ControlMessageSplitOverThreePacketsIsDispatchedOnce) {
  LogCapture log;
  // A 6-byte header, a 4-byte parameter header and 60 data bytes make 70, sent as 8, 22 and 40.
  // The first cut falls inside the parameter header and the second inside its data, so no piece
  // can be decoded alone.
  Bytes message = Iap2ControlMessage(0x6806, {{0, Bytes(60, 0xAB)}});
  rig.device.SendData(1, Bytes(message.begin(), message.begin() + 8));
  rig.device.SendData(1, Bytes(message.begin() + 8, message.begin() + 30));
  rig.device.SendData(1, Bytes(message.begin() + 30, message.end()));
  ASSERT_TRUE(rig.listener.WaitFor("OnStartNativeHID"));
  // An unknown id after it: logged, answered 0, nothing left collected (the
  // message after it is dispatched on its own).
  rig.device.SendData(1, Iap2ControlMessage(0x1234, {{1, {1, 2}}}));
  rig.device.SendData(1, Iap2ControlMessage(0x6806));
  // Two calls in all: one for the three pieces together and one for the last message. A call for
  // each piece, or bytes of the unknown message left in front of the next, would change the count.
  ASSERT_TRUE(Eventually([&] { return rig.listener.Calls().size() == 2; }));
  EXPECT_EQ(rig.listener.Calls(), (std::vector<std::string>{"OnStartNativeHID", "OnStartNativeHID"}));
  EXPECT_EQ(log.Count("->OnControl() - message_id: 0x1234"), 1u);
}

TEST_F(Iap2EngineTest, PacketResultsOnTheirOwn) {
  // Called directly (the link is quiet), so that each result shows.
  auto packet = [](uint8_t session, const Bytes& payload) {
    // The caller owns the packet returned and releases it once OnPacket has come back.
    DaxIAP2Packet* p = new DaxIAP2Packet();
    p->Create(0x40, session, DaxWeakRef<DaxIAPResponse>(), payload.data(), static_cast<uint32_t>(payload.size()));
    return p;
  };
  // 6 + 4 + 20 = 30 bytes, delivered below as 8, 8 and 14.
  Bytes message = Iap2ControlMessage(0xAA05, {{0, Bytes(20, 1)}});
  // The rows share one engine and their order matters, since collected bytes pass from one row to
  // the next. The row announcing 12 bytes brings 6 and is accepted as incomplete; the next 6
  // complete it, and only then does the parameter length of 2, less than its own 4-byte header,
  // give the error. The last row would fail if those 12 bytes were still held.
  const struct {
    const char* name;
    uint8_t session;
    Bytes payload;
    VelmoraError result;
  } kCases[] = {
      {"first third", 1, Bytes(message.begin(), message.begin() + 8), DAX_OK},
      {"second third", 1, Bytes(message.begin() + 8, message.begin() + 16), DAX_OK},
      {"completing third", 1, Bytes(message.begin() + 16, message.end()), DAX_OK},
      {"file transfer of one byte", 2, {7}, DAXERR_INVALID_ARG},
      {"unknown session", 9, {1, 2, 3}, DAX_OK},
      {"empty control payload", 1, {}, DAX_OK},
      {"wrong start", 1, {0x41, 0x40, 0, 6, 0, 1}, DAXERR_CORRUPT},
      {"shorter than a header", 1, {0x40, 0x40, 0}, DAXERR_INVALID_ARG},
      {"announces more, then a parameter of length 2", 1, {0x40, 0x40, 0, 12, 0x12, 0x34}, DAX_OK},
      {"the rest of it", 1, {0, 2, 0, 0, 0, 0}, DAXERR_INVALID_ARG},
      {"after the error nothing stays collected", 1, Iap2ControlMessage(0x1234), DAX_OK},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DaxIAP2Packet* p = packet(c.session, c.payload);
    EXPECT_EQ(rig.engine.OnPacket(p), c.result);
    p->Release();
  }
  // The reassembled AuthenticationSucceeded set its bit.
  rig.device.SendData(1, Iap2ControlMessage(0x1D02));
  EXPECT_EQ(rig.engine.WaitAuthentication(), DAX_OK);
}

TEST(Iap2EngineStartupTest, WaitsReportTheFirstOutcome) {
  const struct {
    const char* name;
    // Sent in this order: 0xAA04 reports failed authentication, 0xAA05 success, and 0x1D02 accepts
    // the identification. A failure counts even after a success, and it ends the identification
    // wait with 121 too.
    std::vector<uint16_t> messages;
    bool unplug;
    VelmoraError identification;
    VelmoraError authentication;
  } kCases[] = {
      {"authentication failed before acceptance", {0xAA04}, false, 121, 121},
      {"succeeded, then accepted", {0xAA05, 0x1D02}, false, DAX_OK, DAX_OK},
      {"a later failure keeps the first code", {0xAA04}, true, 121, 121},
      {"failed after succeeded", {0xAA05, 0xAA04}, false, 121, 121},
      {"the link lost", {}, true, kEngineTestLinkLost, kEngineTestLinkLost},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Iap2EngineRig rig;
    ASSERT_EQ(rig.Create(), DAX_OK);
    for (uint16_t id : c.messages) rig.device.SendData(1, Iap2ControlMessage(id));
    if (c.unplug) {
      // The failure has to be recorded before the link goes, or the unplug could become the first
      // outcome and the case would prove nothing about which code is kept.
      if (!c.messages.empty()) {
        ASSERT_EQ(rig.engine.WaitIdentification(), c.identification);
      }
      rig.wire->Unplug();
      // Waits until the loss has been reported, so that the comparisons below run after both
      // events and not between them.
      ASSERT_TRUE(rig.listener.WaitFor("OnDeviceError 30"));
    }
    // The outcome stays set: waiting again after the wait above gives the same code, and both
    // waits can be called in turn.
    EXPECT_EQ(rig.engine.WaitIdentification(), c.identification);
    EXPECT_EQ(rig.engine.WaitAuthentication(), c.authentication);
  }
  // A signal never made: broken.
  DaxIAP2 engine;
  // This engine was not created, so there is nothing to wait for; the call returns at once with an
  // error and does not block.
  EXPECT_EQ(engine.WaitIdentification(), DAXERR_CANCELLED);
}

TEST(Iap2EngineStartupTest, AnAbortEndsEveryWaitWithTheLinksCode) {
  Iap2EngineRig rig;
  ASSERT_EQ(rig.Create(), DAX_OK);
  // Each wait blocks, so it gets a thread of its own. The abort may come before or after a thread
  // has entered its wait, and either order must end in the link's code.
  auto identification = std::async(std::launch::async, [&] { return rig.engine.WaitIdentification(); });
  auto authentication = std::async(std::launch::async, [&] { return rig.engine.WaitAuthentication(); });
  rig.transport.Abort();
  EXPECT_EQ(identification.get(), kEngineTestLinkLost);
  EXPECT_EQ(authentication.get(), kEngineTestLinkLost);
  EXPECT_TRUE(rig.listener.WaitFor("OnDeviceError 30"));
}

TEST(Iap2EngineStartupTest, SendersAndAnAbortRaceTheStartUp) {
  // Senders on their own threads while the device answers and the
  // transport is aborted mid-way: the waits end with the link's code or
  // success, every sender returns, and Delete (after them, as the device
  // lock orders it) joins the link.
  for (int round = 0; round < 5; ++round) {
    Iap2EngineRig rig;
    ASSERT_EQ(rig.Create(), DAX_OK);
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
      senders.emplace_back([&rig, t] {
        VelmoraIAPPowerSourceUpdate update = {};
        update.hasShouldCharge = 1;
        for (int i = 0; i < 20; ++i) {
          // Thread 0 sends power source updates, thread 1 stops power updates with true and thread
          // 2 with false. A sender leaves its loop at the first error, which is what the abort may
          // bring it mid-way.
          VelmoraError err = t == 0 ? rig.engine.SendPowerSourceUpdate(update) : rig.engine.StopPowerUpdates(t == 1);
          if (err) break;
        }
      });
    auto identification = std::async(std::launch::async, [&] { return rig.engine.WaitAuthentication(); });
    rig.device.SendData(1, Iap2ControlMessage(0xAA05));
    // Odd rounds also accept the identification; rounds 0, 2 and 4 leave it open, so the abort
    // meets the start-up in different states.
    if (round % 2) rig.device.SendData(1, Iap2ControlMessage(0x1D02));
    // Moves the abort by 0 to 4 ms from round to round to vary where it falls among the senders
    // and answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    rig.transport.Abort();
    VelmoraError result = identification.get();
    // Either code is right, depending on whether the start-up or the abort came first; a wait that
    // hangs or another code is not.
    EXPECT_TRUE(result == DAX_OK || result == kEngineTestLinkLost) << result;
    for (auto& s : senders) s.join();
    rig.engine.Delete();
  }
}

TEST(Iap2EngineStartupTest, DeviceNameWaitLastsASecondOnlyWhenTheNameWasAskedFor) {
  LogCapture log;
  {
    Iap2EngineRig rig;
    ASSERT_EQ(rig.Create(), DAX_OK);
    auto start = std::chrono::steady_clock::now();
    // 0x4E09 is not among the messages to receive, so there is no name to wait for. The call gives
    // DAX_OK with a warning, and the 500 ms bound lies well under the second a real wait takes.
    EXPECT_EQ(rig.engine.WaitDeviceName(), DAX_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    auto lines = log.Matching("'DeviceNameNotification' message was not identified");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, DaxLogEx::LEVEL_WARNING);
  }
  Iap2EngineRig rig;
  rig.pool.U32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x4E09);
  ASSERT_EQ(rig.Create(), DAX_OK);
  // The one test that waits its second: the time-out is what it shows.
  auto start = std::chrono::steady_clock::now();
  // A time-out is not an error to the caller: the result is DAX_OK here as well, and just the log
  // line and the elapsed time tell the two apart.
  EXPECT_EQ(rig.engine.WaitDeviceName(), DAX_OK);
  // 990 rather than 1000 leaves room for small differences between the wait's timing and this
  // clock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
  EXPECT_EQ(log.Count("timeout waiting for 'DeviceNameNotification'"), 1u);
}

// No name comes over a failed link: the wait ends without its time-out, also
// when the link failed before the wait began.
TEST(Iap2EngineStartupTest, AFailedLinkEndsTheDeviceNameWait) {
  LogCapture log;
  Iap2EngineRig rig;
  rig.pool.U32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x4E09);
  ASSERT_EQ(rig.Create(), DAX_OK);
  rig.transport.Abort();
  // The abort is handled on another thread. Waiting for its report makes sure the link has failed
  // before WaitDeviceName begins, which is the order this test is about.
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& call : rig.listener.Calls())
      if (call.compare(0, 13, "OnDeviceError") == 0) return true;
    return false;
  }));
  EXPECT_EQ(rig.engine.WaitDeviceName(), DAX_OK);
  // Shows that the call got as far as its wait line, so that the missing time-out line below means
  // an early end and not a skipped wait.
  EXPECT_EQ(log.Count("->WaitDeviceName()"), 1u);
  EXPECT_EQ(log.Count("timeout waiting for 'DeviceNameNotification'"), 0u);
}

TEST_F(Iap2EngineTest, SendersPutTheirMessagesOnTheControlSession) {
  // Each value is paired with a flag saying whether it is given. With neither given the call is
  // invalid; the first value alone is refused as not honoured; the second is sent as a 4-byte
  // parameter 1.
  EXPECT_EQ(rig.engine.SetNowPlayingInformation(0, false, 0, false), DAXERR_INVALID_ARG);
  EXPECT_EQ(rig.engine.SetNowPlayingInformation(1000, true, 0, false), DAXERR_NOT_HONOURED);
  EXPECT_EQ(rig.engine.SetNowPlayingInformation(0, false, 3, true), DAX_OK);
  const uint8_t report[] = {1, 2, 3};
  EXPECT_EQ(rig.engine.AccessoryHIDReport(0x0102, report, sizeof report), DAX_OK);
  DaxIAP2Message message(0x4E0E);
  message.Params().AddParam(5, report, 1);
  EXPECT_EQ(rig.engine.SendControlMessage(message, 0, true), DAX_OK);
  ASSERT_TRUE(rig.WaitControl(3));
  // Exactly three messages in the order of the calls: the two refused ones put nothing on the
  // session. The HID component id 0x0102 travels high byte first, and the hand-built message
  // carries one byte because its length argument is 1.
  EXPECT_EQ(rig.Control(), (std::vector<Bytes>{Iap2ControlMessage(0x5003, {{1, {0, 0, 0, 3}}}),
                                               Iap2ControlMessage(0x6802, {{0, {1, 2}}, {1, {1, 2, 3}}}),
                                               Iap2ControlMessage(0x4E0E, {{5, {1}}})}));
  // Preset to 9 so that the 0 below must have been written by the call; this rig's default pool
  // asks for no file-transfer session.
  uint8_t version = 9;
  EXPECT_EQ(rig.engine.GetFileTransferSessionVersion(&version), DAX_OK);
  EXPECT_EQ(version, 0);
  // The values of the USB defaults in the first table, read back in decimal: FFFF is 65535, 07D0
  // is 2000, 0016 is 22 and 1E is 30.
  EXPECT_EQ(rig.engine.GetPeerMaxPacketLength(), 65535);
  EXPECT_EQ(rig.engine.GetPeerRetransmissionTimeout(), 2000);
  EXPECT_EQ(rig.engine.GetPeerCumulativeAckTimeout(), 22);
  EXPECT_EQ(rig.engine.GetPeerMaxRetransmissions(), 30);
  EXPECT_EQ(rig.engine.IsDeviceUUIDExpected(), 0);
}

TEST(Iap2EngineIdentificationTest, AcceptanceSetsTheCommunicationsPropertiesTheListsDeclare) {
  const struct {
    const char* name;
    std::vector<uint32_t> send;
    std::vector<uint32_t> recv;
    // In call_ctrl a declared message sets the bit at its distance from 0x415A. 0x415A, 0x415C and
    // 0x4161 set bits 0, 2 and 7, together 0x85; 0x415B and 0x4160 set bits 1 and 6, together
    // 0x42. 0x4170 adds no bit there.
    const char* properties;  // the communications line's values
    uint8_t uuid_expected;
  } kCases[] = {
      {"nothing declared", {}, {}, "call_ctrl=0x00000000, call_state=default, list_updates=no", 0},
      {"call control, list updates, UUID", {0x415A, 0x415C, 0x4161, 0x4170}, {0x4E0C},
       "call_ctrl=0x00000085, call_state=default, list_updates=yes", 1},
      {"call control without SendDTMF", {0x415B, 0x4160}, {}, "call_ctrl=0x00000042, call_state=default, list_updates=no",
       0},
  };
  LogCapture log;
  // Declared ahead of the loop, so it outlives each rig whose engine is given a reference to it.
  CallbackHolder<IDaxIAPCommunications> communications("IAPCommunications", nullptr, s_engine_test_holder_log);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    Iap2EngineRig rig;
    rig.open.communications = DaxSharedRef<IDaxIAPCommunications>::Plain(&communications);
    // List entries are numbered from 1, hence i + 1.
    for (size_t i = 0; i < c.send.size(); ++i) rig.pool.U32(DAXMETANAME_IAP_SEND_MSGS, i + 1, c.send[i]);
    for (size_t i = 0; i < c.recv.size(); ++i) rig.pool.U32(DAXMETANAME_IAP_RECV_MSGS, i + 1, c.recv[i]);
    ASSERT_EQ(rig.Create(), DAX_OK);
    rig.device.SendData(1, Iap2ControlMessage(0x1D02));
    // The properties are logged when the acceptance is handled, so the log is read after this
    // wait.
    EXPECT_EQ(rig.engine.WaitIdentification(), DAX_OK);
    EXPECT_EQ(log.Count(std::string("Communications interface properties: ") + c.properties), 1u);
    EXPECT_EQ(rig.engine.IsDeviceUUIDExpected(), c.uuid_expected);
  }
}

TEST_F(Iap2EngineTest, IdentificationInformationUpdateSendsEveryTextNullAsEmpty) {
  EXPECT_EQ(rig.engine.IdentificationInformationUpdate("Car", nullptr, "Maker", "SN1", "1.0.0", "2.0.0", "en"), DAX_OK);
  ASSERT_TRUE(rig.WaitControl(1));
  // Takes the terminating zero along, so "Car" is 4 bytes. The null second argument therefore
  // appears as parameter 1 with a single zero byte, not as a missing parameter.
  auto text = [](const char* t) { return Bytes(t, t + strlen(t) + 1); };
  EXPECT_EQ(rig.Control(), std::vector<Bytes>{Iap2ControlMessage(
                               0x1D06, {{0, text("Car")}, {1, {0}}, {2, text("Maker")}, {3, text("SN1")},
                                        {4, text("1.0.0")}, {5, text("2.0.0")}, {6, text("en")}})});
}

/// A transfer in a chosen state and of a chosen file type, as the
/// file-transfer session leaves them.
class EngineTestTransfer : public DaxIAP2FileTransfer {
 public:
  // Writes the inherited state and file type directly, which puts a transfer in the middle or at
  // the end of its life without running a session.
  EngineTestTransfer(uint32_t state, uint32_t file_type, int* destroyed) : m_destroyed(destroyed) {
    m_state = state;
    m_file_type = file_type;
  }
  ~EngineTestTransfer() override { ++*m_destroyed; }

 private:
  int* m_destroyed;
};

TEST(Iap2EngineFileTransferTableTest, QueriesByStateAndFileTypeAndDeleteReleases) {
  LogCapture log;
  // Declared before the rig so that it is still there when the engine's last transfers are
  // destroyed and count themselves.
  int destroyed = 0;
  Iap2EngineRig rig;
  ASSERT_EQ(rig.Create(), DAX_OK);
  const struct {
    uint8_t id;
    uint32_t state, file_type;
    // valid depends on the state: of these rows just the one in kStateSetupReceived may be taken,
    // and even a transfer that has sent its success still holds its id. cover_art depends on the
    // file type alone, whatever the state.
    uint8_t valid, cover_art;
  } kRows[] = {
      {7, DaxIAP2FileTransfer::kStateSetupReceived, 4, 1, 0},   // waits for its owner: may be taken
      {8, 3, DaxIAP2FileTransfer::kFileTypeCoverArt, 0, 1},     // running
      {200, DaxIAP2FileTransfer::kStateSuccessSent, DaxIAP2FileTransfer::kFileTypeCoverArt, 0, 1},
  };
  for (const auto& r : kRows) {
    // This reference ends with each pass, so afterwards the engine's table is what keeps the
    // transfer alive.
    DaxSharedRef<DaxIAP2FileTransfer> transfer;
    ASSERT_EQ(DaxSharedRef<DaxIAP2FileTransfer>::Adopt(new EngineTestTransfer(r.state, r.file_type, &destroyed),
                                                        &transfer),
              DAX_OK);
    ASSERT_EQ(rig.engine.AddFileTransfer(r.id, transfer), DAX_OK);
  }
  for (const auto& r : kRows) {
    SCOPED_TRACE(static_cast<int>(r.id));
    EXPECT_EQ(rig.engine.IsValidFileTransferID(r.id), r.valid);
    EXPECT_EQ(rig.engine.IsCoverArtTransfer(r.id), r.cover_art);
  }
  EXPECT_EQ(log.Count("FileTransferIdentifier 8 received, which is already in use"), 1u);
  // No transfer under an id: free, and no cover art.
  EXPECT_EQ(rig.engine.IsValidFileTransferID(9), 1);
  EXPECT_EQ(rig.engine.IsCoverArtTransfer(9), 0);
  // A transfer put under a held id replaces the one held there.
  DaxSharedRef<DaxIAP2FileTransfer> replacement;
  ASSERT_EQ(DaxSharedRef<DaxIAP2FileTransfer>::Adopt(new EngineTestTransfer(0, 0, &destroyed), &replacement), DAX_OK);
  ASSERT_EQ(rig.engine.AddFileTransfer(8, replacement), DAX_OK);
  replacement.reset();
  // The one destroyed is the transfer first held under 8. The replacement lives on through the
  // table although the test has dropped its own reference.
  EXPECT_EQ(destroyed, 1);
  // The replacement has file type 0, so the answer changes from 1 to 0, showing that the lookup
  // now finds the new transfer.
  EXPECT_EQ(rig.engine.IsCoverArtTransfer(8), 0);
  rig.Stop();
  // The one replaced earlier plus the three still held under 7, 8 and 200 when the engine stopped.
  EXPECT_EQ(destroyed, 4);
}

}  // namespace
}  // namespace dax_iap_test
