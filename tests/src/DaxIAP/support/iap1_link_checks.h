#ifndef DAX_IAP_TEST_IAP1_LINK_CHECKS_H
#define DAX_IAP_TEST_IAP1_LINK_CHECKS_H

// Checks of the iAP1 link that hold whatever the device at the far end is:
// the link tests run them against the scripted wire, the fake-device tests
// against the fake Apple device as a process. The caller says how bytes
// reach the link from the device and how it learns what was written.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "DaxIAP1Link.h"
#include "eventually.h"
#include "iap1_link_support.h"
#include "log_capture.h"
#include "transport/DaxIAPTransport.h"

namespace dax_iap_test {

/// Every kind of misuse of Post and Send: 13 and its line, nothing queued.
inline void ExpectMisuseRefusedWith13(DaxIAP1Link& link) {
  LogCapture log;
  struct Case {
    const char* name;
    bool synchronous;
    int32_t expected;
    bool async;
    bool extra_reference;
    bool answered;
    bool with_handler;
    const char* line;
  } cases[] = {
      {"Post with a second reference", false, -1, false, true, false, false, "Post() Command with invalid refcount 2"},
      {"Send with a second reference", true, 0x08, false, true, false, false, "Send() Command with invalid refcount 2"},
      {"Post of an answered command", false, -1, false, false, true, false, "Post() Command with invalid response 1"},
      {"Send of an answered command", true, 0x08, false, false, true, false, "Send() Command with invalid response 1"},
      {"Send expecting nothing", true, -1, false, false, false, false, "Send() Command with ack -1"},
      {"Send with a handler", true, 0x08, true, false, false, true, "Send() Command with response found"},
      {"Post expecting an answer, not asynchronous", false, 0x08, false, false, false, false,
       "Post() Command with ack/async 8/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncRequest r(0x00, 0x07, c.expected, 1, {}, c.with_handler);
    r.cmd->async = c.async;
    r.cmd->response = c.answered;
    if (c.extra_reference) r.cmd->AddRef();
    VelmoraError rc = c.synchronous ? link.Send(r.cmd, 0, 1, 2) : link.Post(r.cmd, 0, 1, 2);
    if (c.extra_reference) r.cmd->Release();
    EXPECT_EQ(rc, 13);
    EXPECT_EQ(log.Count(c.line), 1u);
  }
}

/// Create over a running link (12), then Delete while a request is written
/// and a synchronous sender waits, with the receive thread blocked in the
/// transport's Recv: Delete returns once the transport is aborted (the
/// device core's order), the sender leaves with 14, the pending handler gets
/// 14 once, the owner hears of no failure; a second Delete only logs, later
/// calls answer 14. written(n) waits until the device has n packets.
inline void ExpectLifecycleAroundDelete(DaxIAP1Link& link, DaxIAPTransport& transport, RecordingLinkOwner& owner,
                                        const std::function<bool(size_t)>& written) {
  LogCapture log;
  EXPECT_EQ(link.Create(&transport, DaxIAP1LinkParameters{65536}, &owner), 12) << "Create without Delete";
  AsyncRequest pending(0x00, 0x07, 0x08, link.NextTransactionId());
  ASSERT_EQ(link.Post(pending.cmd, 0, 1, 2), DAX_OK);
  ASSERT_TRUE(written(1));
  PlainCmd sync(0x00, 0x09, 0x0A, link.NextTransactionId());
  VelmoraError sync_result = -1;
  bool blocked = false;
  std::thread sender = StartBlocked([&] { sync_result = link.Send(sync.cmd, 0, 1, 2); }, &blocked);
  ASSERT_TRUE(blocked);
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    transport.Abort();
  });
  EXPECT_EQ(link.Delete(), DAX_OK);
  aborter.join();
  sender.join();
  EXPECT_EQ(sync_result, 14);
  EXPECT_EQ(pending.completion->Results(), std::vector<VelmoraError>{14}) << "a pending handler is not left waiting";
  EXPECT_TRUE(owner.Errors().empty());
  EXPECT_EQ(link.Delete(), DAX_OK);
  EXPECT_EQ(log.Count("->Delete() redundant!"), 1u);
  PlainCmd after(0x00, 0x07, -1, 1);
  EXPECT_EQ(link.Post(after.cmd, 0, 1, 2), 14);
}

/// Notifications queued behind a handler held on the control thread: a
/// play-status notification (id 1) holds it, then a burst arrives; settle()
/// returns once the link has read all of it. The front one and the newest
/// of each type are handled, another type and empty payloads are never
/// collapsed, and the new audio attributes (id 8) go first.
inline void ExpectNotificationsCollapse(RecordingLinkOwner& owner, const std::function<void(const Bytes&)>& push,
                                        const std::function<void()>& settle) {
  owner.Hold(true);
  push(IAP1Packet(0x04, 0x0027, 1, {0x09}));
  ASSERT_TRUE(owner.WaitCommands(1));
  Bytes burst;
  auto add = [&](const Bytes& p) { burst.insert(burst.end(), p.begin(), p.end()); };
  add(IAP1Packet(0x04, 0x0027, 2, {0x01, 0xA0}));  // front of the queue: stays
  add(IAP1Packet(0x04, 0x0027, 3, {0x01, 0xA1}));  // superseded
  add(IAP1Packet(0x04, 0x0027, 4, {0x02, 0xB0}));  // another type: stays
  add(IAP1Packet(0x04, 0x0027, 5, {}));             // empty: never collapsed
  add(IAP1Packet(0x04, 0x0027, 6, {}));
  add(IAP1Packet(0x04, 0x0027, 7, {0x01, 0xA2}));  // newest of type 1
  add(IAP1Packet(0x0A, 0x04, 8, {0, 0, 0xAC, 0x44}));  // audio attributes go first
  push(burst);
  settle();
  owner.Hold(false);
  ASSERT_TRUE(owner.WaitCommands(7));
  std::vector<int32_t> order;
  for (const auto& c : owner.Commands()) order.push_back(c.tid);
  EXPECT_EQ(order, (std::vector<int32_t>{1, 8, 2, 4, 5, 6, 7}));
}

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_IAP1_LINK_CHECKS_H
