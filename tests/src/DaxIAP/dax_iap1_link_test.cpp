// The iAP1 link over a scripted transport: resends and give-up, matching of
// answers and acknowledgements, the user queue, cancellation, stream
// framing, the control queue, link failure, lifecycle and misuse.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAP1Link.h"
#include "device_fixture.h"
#include "eventually.h"
#include "iap1_link_checks.h"
#include "iap1_link_support.h"
#include "iap1_scripted_rig.h"
#include "log_capture.h"
#include "scripted_transport.h"
#include "transport/DaxIAPTransport.h"

namespace {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

Bytes Cat2(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

class DaxIAP1LinkTest : public ::testing::Test, protected IAP1ScriptedRig {
 protected:
  static void SetUpTestSuite() { std::thread([] {}).join(); }
  void SetUp() override {
    ASSERT_EQ(transport.Create(&create_params, nullptr), DAX_OK);
    ASSERT_EQ(link.Create(&transport, DaxIAP1LinkParameters{65536}, &owner), DAX_OK);
  }
  void TearDown() override {
    owner.Hold(false);
    transport.Abort();
    link.Delete();
    transport.Delete();
    // A joined thread can stay listed in /proc for a moment after the join.
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads_at_start; })) << ThreadCount();
  }

  RecordingLinkOwner owner;
  DaxIAP1Link link;
};

TEST_F(DaxIAP1LinkTest, ResendsWithNewTransactionIdsThenGivesUp) {
  LogCapture log;
  PlainCmd cmd(0x00, 0x4F, 0x51, link.NextTransactionId());
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(link.Send(cmd.cmd, 50, 3, 2), DAXERR_TIMEOUT);
  auto took = std::chrono::steady_clock::now() - begin;
  std::vector<IAP1Seen> written = Written();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].tid, 0);
  EXPECT_EQ(written[1].tid, 1);
  EXPECT_EQ(written[2].tid, 2);
  EXPECT_GE(wire->sent_at[1] - wire->sent_at[0], std::chrono::milliseconds(50));
  EXPECT_GE(wire->sent_at[2] - wire->sent_at[1], std::chrono::milliseconds(50));
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_EQ(log.Count("resend General::GetSupportedEventNotification"), 2u);
}

TEST_F(DaxIAP1LinkTest, AttemptRulesOfSynchronousSends) {
  {
    SCOPED_TRACE("max tries 0: the first expiry gives up");
    PlainCmd cmd(0x00, 0x4F, 0x51, link.NextTransactionId());
    EXPECT_EQ(link.Send(cmd.cmd, 20, 0, 2), DAXERR_TIMEOUT);
    EXPECT_EQ(WrittenCount(), 1u);
  }
  {
    SCOPED_TRACE("timeout 0: waits for a late answer without resending");
    PlainCmd cmd(0x00, 0x07, 0x08, link.NextTransactionId());
    int32_t tid = cmd->transaction_id;
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      wire->Push(IAP1Packet(0x00, 0x08, tid, {'D', 0}));
    });
    EXPECT_EQ(link.Send(cmd.cmd, 0, 1, 2), DAX_OK);
    late.join();
    EXPECT_EQ(WrittenCount(), 2u);
    EXPECT_EQ(cmd->command, 0x08u) << "the command holds the answer";
    EXPECT_EQ(cmd->payload.length(), 2u);
  }
}

TEST_F(DaxIAP1LinkTest, AnswersAndAcknowledgementsThatComplete) {
  struct Case {
    const char* name;
    uint32_t lingo;
    uint32_t command;
    int32_t expected;
    std::function<Bytes(int32_t tid)> answer;
    VelmoraError result;
  } cases[] = {
      // Lingo and command only: read through header recovery, without id.
      {"answer without transaction id matches any id", 0x00, 0x07, 0x08,
       [](int32_t) { return IAP1Packet(0x00, 0x08, -1); }, DAX_OK},
      {"Extended acknowledgement naming the 16-bit command", 0x04, 0x0029, 0x0001,
       [](int32_t tid) { return IAP1Packet(0x04, 0x0001, tid, {0x00, 0x00, 0x29}); }, DAX_OK},
      {"General acknowledgement completes an answer-expecting request", 0x00, 0x07, 0x08,
       [](int32_t tid) { return IAP1Packet(0x00, 0x02, tid, {0x04, 0x07}); }, DAX_OK},
      {"another transaction id does not complete", 0x00, 0x07, 0x08,
       [](int32_t tid) { return IAP1Packet(0x00, 0x08, tid + 7, {'x', 0}); }, DAXERR_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainCmd cmd(c.lingo, c.command, c.expected, link.NextTransactionId());
    int32_t tid = cmd->transaction_id;
    // Set under the wire's lock: the link's send thread runs on between cases.
    wire->SetReply([&](const Bytes&, int) { return std::vector<Bytes>{c.answer(tid)}; });
    EXPECT_EQ(link.Send(cmd.cmd, 100, 1, 2), c.result);
    wire->SetReply(nullptr);
  }
}

TEST_F(DaxIAP1LinkTest, PendingAcknowledgementChangesNothing) {
  wire->reply = [](const Bytes& packet, int) {
    IAP1Seen seen = IAP1Parse(packet, true);
    return std::vector<Bytes>{IAP1Packet(0x00, 0x02, seen.tid, {0x06, 0x07})};
  };
  PlainCmd cmd(0x00, 0x07, 0x08, link.NextTransactionId());
  EXPECT_EQ(link.Send(cmd.cmd, 40, 2, 2), DAXERR_TIMEOUT);
  EXPECT_EQ(WrittenCount(), 2u) << "the request kept resending";
}

TEST_F(DaxIAP1LinkTest, UserQueueRequestsGoOneAtATime) {
  AsyncRequest first(0x00, 0x07, 0x08, link.NextTransactionId());
  AsyncRequest second(0x00, 0x09, 0x0A, link.NextTransactionId());
  ASSERT_EQ(link.Post(first.cmd, 0, 1, 0), DAX_OK);
  ASSERT_EQ(link.Post(second.cmd, 0, 1, 0), DAX_OK);
  ASSERT_TRUE(WaitWritten(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(WrittenCount(), 1u) << "the second waits for the first's answer";
  wire->Push(IAP1Packet(0x00, 0x08, first.cmd->transaction_id, {'A', 0}));
  EXPECT_EQ(first.completion->WaitFirst(), DAX_OK);
  ASSERT_TRUE(WaitWritten(2));
  EXPECT_EQ(Written()[1].command, 0x09u);
  EXPECT_EQ(first.handler->calls.load(), 1);

  // A withdrawn first request lets the next one go as well.
  AsyncRequest third(0x00, 0x0B, 0x0C, link.NextTransactionId());
  AsyncRequest fourth(0x00, 0x0F, 0x10, link.NextTransactionId());
  wire->Push(IAP1Packet(0x00, 0x0A, second.cmd->transaction_id, {1}));
  ASSERT_EQ(second.completion->WaitFirst(), DAX_OK);
  ASSERT_EQ(link.Post(third.cmd, 0, 1, 0), DAX_OK);
  ASSERT_EQ(link.Post(fourth.cmd, 0, 1, 0), DAX_OK);
  ASSERT_TRUE(WaitWritten(3));
  EXPECT_EQ(link.AbortCommand(0x00, 0x0B, third.cmd->transaction_id), DAX_OK);
  ASSERT_TRUE(WaitWritten(4));  // the CancelCommand
  wire->Push(IAP1Packet(0x00, 0x02, Written()[3].tid, {0x00, 0x50}));
  EXPECT_EQ(third.completion->WaitFirst(), 19);
  ASSERT_TRUE(WaitWritten(5));
  EXPECT_EQ(Written()[4].command, 0x0Fu);

  // So does one given up at its deadline.
  AsyncRequest fifth(0x00, 0x0D, 0x0E, link.NextTransactionId());
  AsyncRequest sixth(0x00, 0x12, 0x13, link.NextTransactionId());
  wire->Push(IAP1Packet(0x00, 0x10, fourth.cmd->transaction_id, {0, 1, 0}));
  ASSERT_EQ(fourth.completion->WaitFirst(), DAX_OK);
  ASSERT_EQ(link.Post(fifth.cmd, 30, 1, 0), DAX_OK);
  ASSERT_EQ(link.Post(sixth.cmd, 0, 1, 0), DAX_OK);
  EXPECT_EQ(fifth.completion->WaitFirst(), DAXERR_TIMEOUT);
  ASSERT_TRUE(WaitWritten(7));
  EXPECT_EQ(Written()[6].command, 0x12u);
}

TEST_F(DaxIAP1LinkTest, AbortWithdrawsQueuedAndCancelsWrittenRequests) {
  // Queued behind an unanswered user request: withdrawn, nothing written.
  AsyncRequest blocker(0x00, 0x07, 0x08, link.NextTransactionId());
  AsyncRequest queued(0x00, 0x09, 0x0A, link.NextTransactionId());
  ASSERT_EQ(link.Post(blocker.cmd, 0, 1, 0), DAX_OK);
  ASSERT_EQ(link.Post(queued.cmd, 0, 1, 0), DAX_OK);
  ASSERT_TRUE(WaitWritten(1));
  EXPECT_EQ(link.AbortCommand(0x00, 0x09, queued.cmd->transaction_id), DAX_OK);
  EXPECT_EQ(queued.completion->WaitFirst(), 19);
  EXPECT_EQ(WrittenCount(), 1u);

  // Written: a CancelCommand goes out first; the device's acknowledgement
  // ends the request with 19. Without transaction ids its bytes are exact.
  wire->Push(IAP1Packet(0x00, 0x02, -1, {0x00, 0x13}));  // short acknowledgement: ids off
  ASSERT_TRUE(Eventually([&] { return !link.TransactionIdsOn(); }));
  ASSERT_EQ(link.AbortCommand(0x00, 0x07, blocker.cmd->transaction_id), DAX_OK);
  ASSERT_TRUE(WaitWritten(2));
  uint8_t tid_high = static_cast<uint8_t>(blocker.cmd->transaction_id >> 8);
  uint8_t tid_low = static_cast<uint8_t>(blocker.cmd->transaction_id);
  Bytes expected = {0x55, 0x07, 0x00, 0x50, 0x00, 0x00, 0x07, tid_high, tid_low};
  uint8_t sum = 0;
  for (size_t i = 1; i < expected.size(); ++i) sum = static_cast<uint8_t>(sum + expected[i]);
  expected.push_back(static_cast<uint8_t>(0x100 - sum));
  EXPECT_EQ(wire->Sent()[1], expected);
  EXPECT_TRUE(blocker.completion->Results().empty());
  wire->Push(IAP1Packet(0x00, 0x02, -1, {0x00, 0x50}));
  EXPECT_EQ(blocker.completion->WaitFirst(), 19);

  // A synchronous request the device cancels returns 19 to its sender.
  PlainCmd sync(0x00, 0x0B, 0x0C, -1);
  std::thread canceller([&] {
    ASSERT_TRUE(WaitWritten(3));
    link.AbortCommand(0x00, 0x0B, -1);
    ASSERT_TRUE(WaitWritten(4));
    wire->Push(IAP1Packet(0x00, 0x02, -1, {0x00, 0x50}));
  });
  EXPECT_EQ(link.Send(sync.cmd, 0, 1, 2), 19);
  canceller.join();
}

TEST_F(DaxIAP1LinkTest, ShortGeneralAcknowledgementTurnsTransactionIdsOff) {
  wire->Push(IAP1Packet(0x00, 0x02, -1, {0x00, 0x38}));
  ASSERT_TRUE(Eventually([&] { return !link.TransactionIdsOn(); }));
  EXPECT_EQ(link.NextTransactionId(), -1);
  PlainCmd cmd(0x00, 0x07, -1, link.NextTransactionId());
  ASSERT_EQ(link.Post(cmd.cmd, 0, 1, 2), DAX_OK);
  ASSERT_TRUE(WaitWritten(1));
  EXPECT_EQ(wire->Sent()[0], (Bytes{0x55, 0x02, 0x00, 0x07, 0xF7}));
  // Later packets from the device are read without ids too.
  wire->Push(IAP1Packet(0x04, 0x0027, -1, {0x01, 0x02}));
  ASSERT_TRUE(owner.WaitCommands(2));  // the acknowledgement itself went there first
  EXPECT_EQ(owner.Commands()[1].payload, (Bytes{0x01, 0x02}));
}

TEST_F(DaxIAP1LinkTest, AnAcknowledgementWithoutIdCompletesOnlyTheRequestItNames) {
  // A device without transaction ids: two Extended requests wait for their
  // acknowledgements; the second's comes first.
  wire->Push(IAP1Packet(0x00, 0x02, -1, {0x00, 0x38}));
  ASSERT_TRUE(Eventually([&] { return !link.TransactionIdsOn(); }));
  AsyncRequest play(0x04, 0x0029, 0x0001, link.NextTransactionId());
  AsyncRequest notifications(0x04, 0x0026, 0x0001, link.NextTransactionId());
  ASSERT_EQ(link.Post(play.cmd, 0, 1, 2), DAX_OK);
  ASSERT_EQ(link.Post(notifications.cmd, 0, 1, 2), DAX_OK);
  ASSERT_TRUE(WaitWritten(2));
  wire->Push(IAP1Packet(0x04, 0x0001, -1, {0x00, 0x00, 0x26}));
  EXPECT_EQ(notifications.completion->WaitFirst(), DAX_OK) << "the acknowledgement's own request";
  EXPECT_TRUE(play.completion->Results().empty()) << "the first waiting request is not the one it names";
  wire->Push(IAP1Packet(0x04, 0x0001, -1, {0x00, 0x00, 0x29}));
  EXPECT_EQ(play.completion->WaitFirst(), DAX_OK);
}

TEST_F(DaxIAP1LinkTest, StunnedDeviceFailsTheLinkOnce) {
  struct Case {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"RequestIdentify", IAP1Packet(0x00, 0x00, 3)},
      {"acknowledgement of the detection probe", IAP1Packet(0x00, 0x02, 3, {0x00, 0xEE})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A link of its own on a transport of its own (the wire pushes to the
    // transport made last).
    DaxIAPTransport own_transport;
    ASSERT_EQ(own_transport.Create(&create_params, nullptr), DAX_OK);
    RecordingLinkOwner fresh_owner;
    DaxIAP1Link fresh;
    ASSERT_EQ(fresh.Create(&own_transport, DaxIAP1LinkParameters{65536}, &fresh_owner), DAX_OK);
    AsyncRequest a(0x00, 0x07, 0x08, fresh.NextTransactionId());
    AsyncRequest b(0x00, 0x09, 0x0A, fresh.NextTransactionId());
    ASSERT_EQ(fresh.Post(a.cmd, 0, 1, 2), DAX_OK);
    ASSERT_EQ(fresh.Post(b.cmd, 0, 1, 0), DAX_OK);
    wire->Push(c.packet);
    ASSERT_TRUE(fresh_owner.WaitError());
    EXPECT_EQ(a.completion->WaitFirst(), 164);
    EXPECT_EQ(b.completion->WaitFirst(), 164);
    PlainCmd later_post(0x00, 0x07, -1, 1);
    PlainCmd later_send(0x00, 0x07, 0x08, 1);
    EXPECT_EQ(fresh.Post(later_post.cmd, 0, 1, 2), 164);
    EXPECT_EQ(fresh.Send(later_send.cmd, 0, 1, 2), 164);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fresh_owner.Errors(), std::vector<VelmoraError>{164});
    EXPECT_EQ(a.completion->Results().size(), 1u);
    EXPECT_EQ(b.completion->Results().size(), 1u);
    own_transport.Abort();
    fresh.Delete();
    own_transport.Delete();
  }
}

TEST_F(DaxIAP1LinkTest, StreamFraming) {
  LogCapture log;
  DaxLogEx::SetThreshold("Velmora/iAP/iAP1/link", DaxLogEx::LEVEL_DEBUG);
  Bytes notification = IAP1Packet(0x04, 0x0027, 5, {0x01, 0x02});
  // Noise before a start byte goes silently.
  wire->Push(Cat2(Bytes{0x00, 0x12, 0xAB}, notification));
  ASSERT_TRUE(owner.WaitCommands(1));
  EXPECT_EQ(log.Count("failed to decode"), 0u);
  // A corrupt packet starting with 0x55 is logged once; the scan resumes one
  // byte later and finds the next packet.
  Bytes corrupt = notification;
  corrupt[corrupt.size() - 1] ^= 0xFF;
  wire->Push(Cat2(corrupt, notification));
  ASSERT_TRUE(owner.WaitCommands(2));
  auto lines = log.Matching("failed to decode these bytes:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, DaxLogEx::LEVEL_WARNING);
  EXPECT_NE(lines[0].text.find("-> [55,"), std::string::npos);
  EXPECT_NE(lines[0].text.find("...]"), std::string::npos) << "at most 16 bytes unless tracing";
  // A packet split over reads, and one behind 1 MiB of noise.
  wire->Push(Bytes(notification.begin(), notification.begin() + 3));
  wire->Push(Bytes(notification.begin() + 3, notification.end()));
  ASSERT_TRUE(owner.WaitCommands(3));
  Bytes noise(1 << 20, 0x00);
  for (size_t i = 0; i < noise.size(); i += 4096) wire->Push(Bytes(noise.begin() + i, noise.begin() + i + 4096));
  wire->Push(notification);
  ASSERT_TRUE(owner.WaitCommands(4));
}

TEST_F(DaxIAP1LinkTest, ALengthBeyondTheIncomingMaximumCostsOnePacket) {
  // A link that takes lengths up to 105 (an announced maximum of 100).
  DaxIAPTransport own_transport;
  ASSERT_EQ(own_transport.Create(&create_params, nullptr), DAX_OK);
  RecordingLinkOwner small_owner;
  DaxIAP1Link small;
  DaxIAP1LinkParameters parameters;
  parameters.receive_block_size = 139;
  parameters.largest_length = 105;
  ASSERT_EQ(small.Create(&own_transport, parameters, &small_owner), DAX_OK);
  LogCapture log;
  Bytes notification = IAP1Packet(0x04, 0x0027, 5, {0x01, 0x02});
  Bytes largest = IAP1Packet(0x04, 0x0027, 6, Bytes(100, 0x07));  // length 105
  struct Case {
    const char* what;
    Bytes corrupt;
  } cases[] = {
      {"a long-form length of 0xFFF0", {0x55, 0x00, 0xFF, 0xF0}},
      {"a long-form length of 65535 with its lingo and command", {0x55, 0x00, 0xFF, 0xFF, 0x04, 0x00, 0x27}},
      {"a long-form length of 106", {0x55, 0x00, 0x00, 0x6A}},
      {"a short-form length of 200", {0x55, 0xC8, 0x04, 0x00}},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t lines = log.Count("beyond the incoming maximum 105");
    // The corrupt header, then at once a packet: it arrives without more
    // bytes behind it.
    wire->Push(Cat2(c.corrupt, notification));
    ASSERT_TRUE(small_owner.WaitCommands(++expected));
    EXPECT_EQ(log.Count("beyond the incoming maximum 105"), lines + 1);
  }
  // The largest length taken still makes a packet, split over reads.
  wire->Push(Bytes(largest.begin(), largest.begin() + 4));
  wire->Push(Bytes(largest.begin() + 4, largest.end()));
  ASSERT_TRUE(small_owner.WaitCommands(++expected));
  own_transport.Abort();
  small.Delete();
  own_transport.Delete();
}

TEST_F(DaxIAP1LinkTest, TrackInformationSectionsMatchOnTheSecondPass) {
  std::vector<int32_t> seen_tids;
  owner.on_receive = [&](DaxIAP1Cmd*, DaxIAP1Cmd* answer) {
    seen_tids.push_back(answer->transaction_id);
    return seen_tids.size() < 2 ? VelmoraError(1) : VelmoraError(DAX_OK);
  };
  AsyncRequest req(0x04, 0x0040, 0x0041, link.NextTransactionId());
  ASSERT_EQ(link.Post(req.cmd, 0, 1, 2), DAX_OK);
  ASSERT_TRUE(WaitWritten(1));
  int32_t tid = req.cmd->transaction_id;
  wire->Push(IAP1Packet(0x04, 0x0041, tid + 100, {0, 0, 0, 5, 1, 'a', 0}));
  wire->Push(IAP1Packet(0x04, 0x0041, tid + 200, {0, 0, 0, 5, 7}));
  EXPECT_EQ(req.completion->WaitFirst(), DAX_OK);
  EXPECT_EQ(seen_tids, (std::vector<int32_t>{tid, tid}));
}

TEST_F(DaxIAP1LinkTest, NotificationsCollapseBehindABusyHandler) {
  ExpectNotificationsCollapse(
      owner, [&](const Bytes& bytes) { wire->Push(bytes); },
      // Let the receive thread queue the whole burst behind the held handler.
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
}

TEST_F(DaxIAP1LinkTest, UnplugFailsTheLinkWith30) {
  AsyncRequest pending(0x00, 0x07, 0x08, link.NextTransactionId());
  ASSERT_EQ(link.Post(pending.cmd, 0, 1, 2), DAX_OK);
  ASSERT_TRUE(WaitWritten(1));
  wire->Unplug();
  ASSERT_TRUE(owner.WaitError());
  EXPECT_EQ(owner.Errors(), std::vector<VelmoraError>{30});
  EXPECT_EQ(pending.completion->WaitFirst(), 30);
  PlainCmd later(0x00, 0x07, 0x08, 1);
  EXPECT_EQ(link.Send(later.cmd, 0, 1, 2), 30);
}

TEST_F(DaxIAP1LinkTest, RefusedAnswerEndsTheRequestWithTheRefusal) {
  LogCapture log;
  owner.on_receive = [](DaxIAP1Cmd*, DaxIAP1Cmd* answer) {
    return answer->payload.length() && answer->payload[0] == 2 ? VelmoraError(152) : VelmoraError(1);
  };
  AsyncRequest req(0x04, 0x0010, 0x0011, link.NextTransactionId());
  ASSERT_EQ(link.Post(req.cmd, 0, 1, 2), DAX_OK);
  ASSERT_TRUE(WaitWritten(1));
  int32_t tid = req.cmd->transaction_id;
  wire->Push(IAP1Packet(0x04, 0x0011, tid, {0}));
  wire->Push(IAP1Packet(0x04, 0x0011, tid, {2}));
  EXPECT_EQ(req.completion->WaitFirst(), 152);
  // Later sections of the broken run find no request: they go to the control
  // thread, and the request is not completed a second time.
  wire->Push(IAP1Packet(0x04, 0x0011, tid, {3}));
  ASSERT_TRUE(owner.WaitCommands(1));
  EXPECT_EQ(req.completion->Results(), std::vector<VelmoraError>{152});
  EXPECT_EQ(log.Count("answer refused"), 1u);

  owner.on_receive = [](DaxIAP1Cmd*, DaxIAP1Cmd*) { return VelmoraError(11); };
  PlainCmd sync(0x04, 0x001A, 0x001B, link.NextTransactionId());
  // Set under the wire's lock: the link's send thread runs on.
  wire->SetReply([](const Bytes& packet, int) {
    return std::vector<Bytes>{IAP1Packet(0x04, 0x001B, IAP1Parse(packet, true).tid, {0, 0, 0, 9, 'x', 0})};
  });
  EXPECT_EQ(link.Send(sync.cmd, 0, 1, 2), 11);
}

/// The link fails while the owner is still looking at an answer: the
/// request has had its failure and is not completed a second time.
TEST_F(DaxIAP1LinkTest, ALinkFailureDuringDeliveryCompletesTheRequestOnce) {
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool in_delivery = false, go_on = false;
  owner.on_receive = [&](DaxIAP1Cmd*, DaxIAP1Cmd*) {
    std::unique_lock<std::mutex> lock(gate_mutex);
    in_delivery = true;
    gate_changed.notify_all();
    gate_changed.wait(lock, [&] { return go_on; });
    return VelmoraError(DAX_OK);
  };
  AsyncRequest req(0x00, 0x07, 0x08, link.NextTransactionId());
  ASSERT_EQ(link.Post(req.cmd, 0, 1, 2), DAX_OK);
  ASSERT_TRUE(WaitWritten(1));
  wire->Push(IAP1Packet(0x00, 0x08, req.cmd->transaction_id, {'D', 0}));
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    ASSERT_TRUE(gate_changed.wait_for(lock, std::chrono::seconds(5), [&] { return in_delivery; }));
  }
  // The device goes; the send thread finds out with its next write.
  wire->Unplug();
  PlainCmd next(0x00, 0x4B, -1, link.NextTransactionId());
  ASSERT_EQ(link.Post(next.cmd, 0, 1, 2), DAX_OK);
  ASSERT_TRUE(owner.WaitError());
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    go_on = true;
  }
  gate_changed.notify_all();
  EXPECT_EQ(req.completion->WaitFirst(), 30);
  transport.Abort();
  link.Delete();  // the receive thread has left the delivery
  EXPECT_EQ(req.completion->Results(), std::vector<VelmoraError>{30});
}

TEST_F(DaxIAP1LinkTest, MisuseIsRefusedWith13) {
  ExpectMisuseRefusedWith13(link);
  EXPECT_EQ(WrittenCount(), 0u);
}

TEST_F(DaxIAP1LinkTest, LifecycleCreateTwiceDeleteTwiceAndCallsDuringDelete) {
  ExpectLifecycleAroundDelete(link, transport, owner, [&](size_t n) { return WaitWritten(n); });
}

TEST_F(DaxIAP1LinkTest, ShutdownsRacingRequestsInFlightAlwaysEndPromptly) {
  // Every request answered at once; callers keep synchronous requests in
  // flight on both send queues and the user queue while the device tears the
  // link down (the transport aborted, then Delete) and starts it again.
  wire->SetReply([](const Bytes& packet, int) {
    IAP1Seen seen = IAP1Parse(packet, true);
    return std::vector<Bytes>{IAP1Packet(0x00, 0x08, seen.tid)};
  });
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (uint32_t queue = 0; queue < 3; ++queue) {
      callers.emplace_back([&, queue] {
        while (!stop.load()) {
          PlainCmd cmd(0x00, 0x07, 0x08, link.NextTransactionId());
          if (link.Send(cmd.cmd, 200, 2, queue) == DAXERR_CANCELLED && stop.load()) return;
        }
      });
    }
    const size_t before = WrittenCount();
    // Torn down whatever the wait gave: the callers must be joined.
    EXPECT_TRUE(WaitWritten(before + 3 + static_cast<size_t>(round % 7)));
    const auto start = std::chrono::steady_clock::now();
    transport.Abort();
    link.Delete();
    stop = true;
    for (std::thread& caller : callers) caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    transport.Delete();
    ASSERT_EQ(transport.Create(&create_params, nullptr), DAX_OK);
    ASSERT_EQ(link.Create(&transport, DaxIAP1LinkParameters{65536}, &owner), DAX_OK);
  }
}

TEST_F(DaxIAP1LinkTest, APacketQueuedOnTheReceiveThreadLeavesItReading) {
  // Taking an answer, the owner queues a packet on the receive thread just
  // as the device stops reading: that write waits on the send thread, and
  // the receive thread goes on reading what the device sends meanwhile (a
  // device that cannot write to us may be what keeps it from reading).
  std::atomic<int> posted{-1};
  owner.on_receive = [&](DaxIAP1Cmd*, DaxIAP1Cmd*) {
    wire->HoldSends(true);
    PlainCmd acknowledgement(0x00, 0x41, -1, link.NextTransactionId());
    posted = link.Post(acknowledgement.cmd, 0, 1, 2);
    return DAX_OK;
  };
  wire->SetReply([](const Bytes& packet, int n) {
    if (n != 0) return std::vector<Bytes>{};
    return std::vector<Bytes>{IAP1Packet(0x00, 0x08, IAP1Parse(packet, true).tid)};
  });
  PlainCmd request(0x00, 0x07, 0x08, link.NextTransactionId());
  std::atomic<int> sent{-1};
  std::thread asker([&] { sent = link.Send(request.cmd, 1000, 1, 2); });
  // A receive thread stuck in the write would leave the answer under
  // delivery for ever: the abort ends the wait for the check's sake.
  const bool answered = Eventually([&] { return sent.load() != -1; });
  if (!answered) transport.Abort();
  asker.join();
  ASSERT_TRUE(answered) << "the answer's delivery stuck behind a write on the receive thread";
  EXPECT_EQ(sent.load(), DAX_OK);
  EXPECT_EQ(posted.load(), DAX_OK);
  wire->Push(IAP1Packet(0x04, 0x0027, 1, {0x09}));
  EXPECT_TRUE(owner.WaitCommands(1)) << "the receive thread stopped reading";
  wire->HoldSends(false);
  EXPECT_TRUE(WaitWritten(2)) << "the queued packet was written once the device read again";
}

}  // namespace
