// The External Accessory session registry: announcing, accepting, denying,
// queued data, ending, device loss and the registry's own deletion, with
// applications behind real announce holders running their calls in place.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAPEAPSessions.h"
#include "eventually.h"

namespace {

using dax_iap_test::Eventually;

/// Starts a reader of session id; returns once it is blocked in RecvData.
std::thread BlockedReader(DaxIAPEAPSessions* registry, uint16_t id, std::atomic<VelmoraError>* result) {
  // The thread uses the registry and result through pointers, so both must outlive it, and the
  // caller has to join the returned thread: destroying a joinable std::thread terminates the
  // program. The result is written only after RecvData returns, so it keeps its starting value
  // while the reader is blocked.
  bool blocked = false;
  std::thread reader = dax_iap_test::StartBlocked(
      [registry, id, result] {
        DaxArray<uint8_t> packet;
        *result = registry->RecvData(id, &packet);
      },
      &blocked);
  EXPECT_TRUE(blocked);
  return reader;
}

const DaxLogEx::Description kEapSessionsTestLog = {"Velmora/iAP/test/eap", "EAPTest", 0};
const DaxLogEx::Logger s_eapSessionsLog(kEapSessionsTestLog);

/// An application: records "type:id:protocol:transaction:pending".
class Application : public IDaxIAPEAPAnnounce {
 public:
  VelmoraError OnEAPSessionActivity(const VelmoraIAPEAPSessionActivity* r, uint32_t pending) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // For example, "1:5:1:14:1" is a data record for session 5, protocol 1, transaction 14, with
    // one packet pending.
    m_calls.push_back(std::to_string(r->Activity) + ":" + std::to_string(r->SessionIdentifier) + ":" +
                      std::to_string(r->ProtocolIndex) + ":" + std::to_string(r->TransactionIdentifier) + ":" +
                      std::to_string(pending));
    // The registry hands this value back as the result of an end record once a target has accepted
    // or denied the session.
    return result;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  // Swapping empties the log under the lock, so the next check sees only calls made after this
  // one.
  std::vector<std::string> TakeCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> calls;
    calls.swap(m_calls);
    return calls;
  }
  VelmoraError result = DAX_OK;

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

/// An application with its announce holder.
struct Target {
  // The registry takes the holder when a target is added or removed, but the bare application
  // pointer when a session is accepted or denied, so tests keep both.
  DaxSharedRef<Application> app;
  DaxSharedRef<DaxIAPEAPAnnounce> holder;
};

// Holders run their calls through the in-place executor, so a target's calls are already recorded
// when the registry method returns and the tests can compare them without waiting.
class EAPSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m_registry.Create(), DAX_OK); }

  Target MakeTarget() {
    Target t;
    // EXPECT rather than ASSERT, because the fatal macros need a function returning void.
    EXPECT_EQ(DaxSharedRef<Application>::Make(&t.app), DAX_OK);
    EXPECT_EQ(DaxSharedRef<DaxIAPEAPAnnounce>::Make(&t.holder, "IAPEAPAnnounce", this, s_eapSessionsLog), DAX_OK);
    EXPECT_EQ(t.holder->Create(&m_in_place), DAX_OK);
    EXPECT_EQ(t.holder->SetCallbackInterface(DaxSharedRef<IDaxIAPEAPAnnounce>(t.app), 0), DAX_OK);
    return t;
  }
  // Sends one record through the registry's entry point. The types used are 0 to initiate a
  // session, 1 for data, 2 to end it and 3 to ask whether a transaction id repeats the last one.
  VelmoraError Record(uint32_t type, uint16_t id, uint8_t protocol = 0, uint16_t transaction = 0,
                      const std::string& bytes = "") {
    EAPSessionActivity r = {type, id, protocol, transaction};
    DaxArray<uint8_t> packet;
    packet.append(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    VelmoraError err = m_registry.OnEAPSessionActivity(r, packet);
    // Only an accepted data record has to empty the caller's packet; a refused one, such as data
    // for an unknown session, is not held to that.
    if (type == 1 && err == DAX_OK) {
      EXPECT_EQ(packet.length(), 0u) << "the packet is taken over";
    }
    return err;
  }
  // Blocks when the session is live and its queue empty, so call it directly only when a packet is
  // queued or the session has ended or is unknown.
  std::string Read(uint16_t id, VelmoraError* err) {
    DaxArray<uint8_t> packet;
    *err = m_registry.RecvData(id, &packet);
    return std::string(reinterpret_cast<const char*>(packet.data()), packet.length());
  }

  // Declared before the registry and so destroyed after it, because holders the registry still
  // keeps were created with a pointer to this executor.
  DaxIAPInPlaceExecutor m_in_place;
  DaxIAPEAPSessions m_registry;
};

TEST_F(EAPSessionsTest, AnnouncedToEveryTargetAndToLaterOnesUntilAccepted) {
  ASSERT_EQ(Record(0, 7, 2, 40), DAX_OK);  // before any target
  Target a = MakeTarget();
  ASSERT_EQ(m_registry.AddAnnounceTarget(a.holder, false), DAX_OK);
  // The announcement carries the protocol index but not the transaction id: 40 went in and 0 comes
  // out. The id is handed out by AcceptSession or DenySession instead.
  EXPECT_EQ(a.app->TakeCalls(), std::vector<std::string>{"0:7:2:0:0"}) << "re-announced to the first target";
  EXPECT_EQ(m_registry.AddAnnounceTarget(a.holder, true), DAX_OK);
  EXPECT_TRUE(a.app->TakeCalls().empty()) << "a unique target registered again changes nothing";

  Target b = MakeTarget();
  ASSERT_EQ(m_registry.AddAnnounceTarget(b.holder, true), DAX_OK);
  // Drops what registering brought, the still unaccepted session 7, so the next check sees session
  // 8 alone.
  b.app->TakeCalls();
  ASSERT_EQ(Record(0, 8, 3, 41), DAX_OK);
  EXPECT_EQ(a.app->TakeCalls(), std::vector<std::string>{"0:8:3:0:0"});
  EXPECT_EQ(b.app->TakeCalls(), std::vector<std::string>{"0:8:3:0:0"});
  EXPECT_EQ(Record(0, 8, 9, 42), DAX_OK) << "a second initiate of a known id";
  EXPECT_TRUE(a.app->Calls().empty());

  // The first to accept wins; the second gets 111, the first again 13.
  EXPECT_EQ(m_registry.ClearToSend(8), 25);
  uint16_t transaction = 0;
  EXPECT_EQ(m_registry.AcceptSession(8, a.app.get(), &transaction), DAX_OK);
  EXPECT_EQ(transaction, 41) << "the initiate's transaction id, not the ignored one's";
  EXPECT_EQ(m_registry.AcceptSession(8, b.app.get(), &transaction), 111);
  EXPECT_EQ(m_registry.AcceptSession(8, a.app.get(), &transaction), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(m_registry.ClearToSend(8), DAX_OK);
  EXPECT_EQ(m_registry.ClearToSend(99), DAXERR_NOT_FOUND);
  // An application without a registered holder gets DAXERR_NOT_AVAILABLE, where the registered but
  // late b gets 111.
  Application stranger;
  EXPECT_EQ(m_registry.AcceptSession(8, &stranger, &transaction), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(m_registry.AcceptSession(99, a.app.get(), &transaction), DAXERR_NOT_FOUND);

  // A later target hears only of the session nobody accepted.
  Target c = MakeTarget();
  ASSERT_EQ(m_registry.AddAnnounceTarget(c.holder, false), DAX_OK);
  EXPECT_EQ(c.app->TakeCalls(), std::vector<std::string>{"0:7:2:0:0"});
  EXPECT_EQ(m_registry.FindAnnounceTarget(c.app.get()).get(), c.holder.get());
  EXPECT_EQ(m_registry.FindAnnounceTarget(&stranger).get(), nullptr);
}

// Packets may arrive before anyone accepts. They wait in the session's queue, and acceptance
// reports them together in a single call.
TEST_F(EAPSessionsTest, DataBeforeAcceptanceIsOfferedOnceThenEachPacket) {
  Target a = MakeTarget();
  ASSERT_EQ(m_registry.AddAnnounceTarget(a.holder, false), DAX_OK);
  ASSERT_EQ(Record(0, 5, 1, 10), DAX_OK);
  ASSERT_EQ(Record(1, 5, 1, 11, "one"), DAX_OK);
  ASSERT_EQ(Record(1, 5, 1, 12, "two"), DAX_OK);
  EXPECT_EQ(Record(1, 6, 1, 13, "lost"), DAXERR_NOT_FOUND);
  a.app->TakeCalls();
  uint16_t transaction = 0;
  ASSERT_EQ(m_registry.AcceptSession(5, a.app.get(), &transaction), DAX_OK);
  // The last record's id, not the initiate's 10: the two data records moved it on to 11 and then
  // 12.
  EXPECT_EQ(transaction, 12);
  // One call for both packets, with pending 2 and transaction 0 because it stands for no single
  // record.
  EXPECT_EQ(a.app->TakeCalls(), std::vector<std::string>{"1:5:1:0:2"});
  ASSERT_EQ(Record(1, 5, 1, 14, "three"), DAX_OK);
  // Pending is 1 although "one" and "two" are still unread: after acceptance each call counts the
  // packet it brings, not the whole queue. The reads below then return all three in arrival order.
  EXPECT_EQ(a.app->TakeCalls(), std::vector<std::string>{"1:5:1:14:1"});
  VelmoraError err;
  EXPECT_EQ(Read(5, &err), "one");
  EXPECT_EQ(Read(5, &err), "two");
  EXPECT_EQ(Read(5, &err), "three");
  EXPECT_EQ(err, DAX_OK);
}

// A session remembers one transaction id, and each initiate or data record replaces it. Here it
// goes from 100 to 101, after which 100 passes the check again.
TEST_F(EAPSessionsTest, DuplicateCheckAnswers40OnlyForTheLastTransaction) {
  ASSERT_EQ(Record(0, 3, 0, 100), DAX_OK);
  struct Case {
    const char* what;
    uint16_t id;
    uint16_t transaction;
    VelmoraError expected;
  } cases[] = {
      {"the initiate's id", 3, 100, DAXERR_CHANGED},
      {"another id", 3, 101, DAX_OK},
      {"unknown session", 4, 100, DAXERR_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(Record(3, c.id, 0, c.transaction), c.expected) << c.what;
  ASSERT_EQ(Record(1, 3, 0, 101, "x"), DAX_OK);
  EXPECT_EQ(Record(3, 3, 0, 101), DAXERR_CHANGED) << "the data record's id";
  EXPECT_EQ(Record(3, 3, 0, 100), DAX_OK) << "the initiate's id is no longer the last";
  EXPECT_EQ(Record(9, 3), 1) << "unknown record type";
}

// An end record doesn't discard unread data. The session stays until its reader has taken the
// queue and been told once that it is over.
TEST_F(EAPSessionsTest, EndWithPacketsQueuedLetsTheReaderDrainThenCancels) {
  Target a = MakeTarget();
  ASSERT_EQ(m_registry.AddAnnounceTarget(a.holder, false), DAX_OK);
  ASSERT_EQ(Record(0, 1, 4), DAX_OK);
  uint16_t transaction;
  ASSERT_EQ(m_registry.AcceptSession(1, a.app.get(), &transaction), DAX_OK);
  ASSERT_EQ(Record(1, 1, 4, 2, "left"), DAX_OK);
  a.app->TakeCalls();
  EXPECT_EQ(Record(2, 1, 4, 3), DAX_OK) << "the target's result";
  // Unlike an announcement, the end call passes on the record's own transaction id, 3, and reports
  // the one packet still to be read.
  EXPECT_EQ(a.app->TakeCalls(), std::vector<std::string>{"2:1:4:3:1"});
  VelmoraError err;
  EXPECT_EQ(Read(1, &err), "left");
  EXPECT_EQ(err, DAX_OK);
  // The queue is now empty and the session ended, so this read returns DAXERR_CANCELLED instead of
  // blocking. A reader sees that result once; later reads no longer find the session.
  Read(1, &err);
  EXPECT_EQ(err, DAXERR_CANCELLED);
  Read(1, &err);
  EXPECT_EQ(err, DAXERR_NOT_FOUND) << "the drained session is gone";
  EXPECT_EQ(Record(2, 1), DAXERR_NOT_FOUND);
}

TEST_F(EAPSessionsTest, EndWithAnEmptyQueueRemovesAtOnceAndReleasesABlockedReader) {
  Target a = MakeTarget();
  ASSERT_EQ(m_registry.AddAnnounceTarget(a.holder, false), DAX_OK);
  ASSERT_EQ(Record(0, 2), DAX_OK);
  // -1 marks a read that has not returned yet.
  std::atomic<VelmoraError> read_result{-1};
  std::thread reader = BlockedReader(&m_registry, 2, &read_result);
  EXPECT_EQ(m_registry.SignalSession(2), DAX_OK);
  // Gives a reader that was wrongly woken time to store its result before the check that it is
  // still waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_result.load(), -1) << "a signal with nothing to read does not release the reader";
  // A target is registered, but with no acceptance or refusal there is nobody whose result could
  // be returned, so the registry answers 1.
  EXPECT_EQ(Record(2, 2), 1) << "no target accepted or denied it";
  reader.join();
  EXPECT_EQ(read_result.load(), DAXERR_CANCELLED);
  EXPECT_EQ(m_registry.ClearToSend(2), DAXERR_NOT_FOUND);
  EXPECT_EQ(m_registry.SignalSession(2), DAXERR_NOT_FOUND);
}

// A refused session stays known until its end record arrives, and that record goes to the target
// that refused it.
TEST_F(EAPSessionsTest, DenyRecordsTheTargetForTheEndRecord) {
  Target a = MakeTarget();
  ASSERT_EQ(m_registry.AddAnnounceTarget(a.holder, false), DAX_OK);
  ASSERT_EQ(Record(0, 9, 1, 55), DAX_OK);
  a.app->TakeCalls();
  uint16_t transaction = 0;
  ASSERT_EQ(m_registry.DenySession(9, a.app.get(), &transaction), DAX_OK);
  EXPECT_EQ(transaction, 55);
  EXPECT_EQ(m_registry.ClearToSend(9), 25) << "denying does not accept";
  EXPECT_EQ(Record(2, 9, 1, 0), DAX_OK);
  EXPECT_EQ(a.app->TakeCalls(), std::vector<std::string>{"2:9:1:0:0"});
  // An accepted session needs no refusal acknowledgement: transaction 0.
  ASSERT_EQ(Record(0, 10, 1, 56), DAX_OK);
  ASSERT_EQ(m_registry.AcceptSession(10, a.app.get(), &transaction), DAX_OK);
  ASSERT_EQ(m_registry.DenySession(10, a.app.get(), &transaction), DAX_OK);
  // The variable held the initiate's id from the calls before, so the 0 has to come from
  // DenySession itself.
  EXPECT_EQ(transaction, 0);
}

// Session 1 is accepted by a and session 2 by nobody. Removing a ends only the first, with an end
// call whose transaction and pending are both 0.
TEST_F(EAPSessionsTest, DelAnnounceTargetEndsItsSessionsTowardsItOnly) {
  Target a = MakeTarget();
  Target b = MakeTarget();
  ASSERT_EQ(m_registry.AddAnnounceTarget(a.holder, false), DAX_OK);
  ASSERT_EQ(Record(0, 1, 6), DAX_OK);
  ASSERT_EQ(Record(0, 2, 7), DAX_OK);
  uint16_t transaction;
  ASSERT_EQ(m_registry.AcceptSession(1, a.app.get(), &transaction), DAX_OK);
  a.app->TakeCalls();
  // Removing a holder that was never added must fail without side effects, which the next line
  // checks on a's session.
  EXPECT_EQ(m_registry.DelAnnounceTarget(b.holder), DAXERR_NOT_AVAILABLE) << "never added";
  EXPECT_EQ(m_registry.ClearToSend(1), DAX_OK) << "sessions untouched";
  EXPECT_EQ(m_registry.DelAnnounceTarget(a.holder), DAX_OK);
  EXPECT_EQ(a.app->TakeCalls(), std::vector<std::string>{"2:1:6:0:0"});
  EXPECT_EQ(m_registry.ClearToSend(1), DAXERR_NOT_FOUND);
  EXPECT_EQ(m_registry.ClearToSend(2), 25) << "the unaccepted session stays";
  EXPECT_FALSE(m_registry.HasAnnounceTargets());
}

// Removing a target must also wake a thread blocked on a session it accepted, or the join below
// would never return.
TEST_F(EAPSessionsTest, DelAnnounceTargetReleasesAReaderWaitingOnItsSession) {
  Target a = MakeTarget();
  ASSERT_EQ(m_registry.AddAnnounceTarget(a.holder, false), DAX_OK);
  ASSERT_EQ(Record(0, 3), DAX_OK);
  uint16_t transaction;
  ASSERT_EQ(m_registry.AcceptSession(3, a.app.get(), &transaction), DAX_OK);
  std::atomic<VelmoraError> read_result{-1};
  std::thread reader = BlockedReader(&m_registry, 3, &read_result);
  EXPECT_EQ(m_registry.DelAnnounceTarget(a.holder), DAX_OK);
  reader.join();
  EXPECT_EQ(read_result.load(), DAXERR_CANCELLED);
  EXPECT_EQ(m_registry.SignalSession(3), DAXERR_NOT_FOUND) << "the session is gone";
}

TEST_F(EAPSessionsTest, DeviceRemovedEndsSessionsAndDisables) {
  Target a = MakeTarget();
  ASSERT_EQ(m_registry.AddAnnounceTarget(a.holder, false), DAX_OK);
  ASSERT_EQ(Record(0, 1), DAX_OK);
  ASSERT_EQ(Record(0, 2), DAX_OK);
  uint16_t transaction;
  ASSERT_EQ(m_registry.AcceptSession(1, a.app.get(), &transaction), DAX_OK);
  ASSERT_EQ(m_registry.AcceptSession(2, a.app.get(), &transaction), DAX_OK);
  // Leaves a packet in session 2 only, so device removal meets both cases: session 1 with an empty
  // queue goes at once, while session 2 stays until it is read.
  ASSERT_EQ(Record(1, 2, 0, 1, "kept"), DAX_OK);
  a.app->TakeCalls();
  m_registry.HandleDeviceRemoved();
  // The outer parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
  // comma between the two strings would split the macro's arguments.
  EXPECT_EQ(a.app->TakeCalls(), (std::vector<std::string>{"2:1:0:0:0", "2:2:0:0:1"}));
  EXPECT_EQ(m_registry.ClearToSend(1), DAXERR_NOT_FOUND) << "the empty session is cleared";
  VelmoraError err;
  EXPECT_EQ(Read(2, &err), "kept") << "the flushed session stays for its reader";
  Read(2, &err);
  EXPECT_EQ(err, DAXERR_CANCELLED);
  // The registry stays disabled after the device is gone, refusing new sessions and, below, new
  // targets.
  EXPECT_EQ(Record(0, 3), DAXERR_NOT_AVAILABLE);
  Target b = MakeTarget();
  EXPECT_EQ(m_registry.AddAnnounceTarget(b.holder, false), DAXERR_NOT_AVAILABLE);
}

// The reader waits on an unaccepted session with nothing queued, so Delete has to cancel it
// directly.
TEST_F(EAPSessionsTest, DeleteReleasesABlockedReaderAfterWhatIsQueued) {
  Target a = MakeTarget();
  ASSERT_EQ(m_registry.AddAnnounceTarget(a.holder, false), DAX_OK);
  ASSERT_EQ(Record(0, 4), DAX_OK);
  a.app->TakeCalls();
  std::atomic<VelmoraError> read_result{-1};
  std::thread reader = BlockedReader(&m_registry, 4, &read_result);
  EXPECT_EQ(m_registry.Delete(), DAX_OK);
  // Joining first makes sure the reader has stored its result and left the registry before the
  // checks and the fixture's teardown.
  reader.join();
  EXPECT_EQ(read_result.load(), DAXERR_CANCELLED);
  EXPECT_FALSE(m_registry.HasAnnounceTargets());
  EXPECT_TRUE(a.app->TakeCalls().empty()) << "Delete tells no target";
  EXPECT_EQ(Record(0, 5), DAXERR_NOT_AVAILABLE) << "disabled";
}

}  // namespace
