// Command responses, their manager and factory, and the open completion.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "DaxIAPOpenCompletion.h"
#include "DaxIAPResponseUtils.h"
#include "allocation_counter.h"
#include "eventually.h"
#include "log_capture.h"

namespace {

using dax_iap_test::Eventually;
using dax_iap_test::LogCapture;
// Counted reference to a response. The tests read control()->StrongCount() through it to tell
// whether the manager still holds a reference of its own.
typedef DaxSharedRef<DaxIAPCommandResponse> ResponseRef;

/// Waits on r in a thread; Done()/Result() report.
class Waiter {
 public:
  // Starts the thread at once. The lambda copies wait, so the callable outlives the constructor
  // argument, but whatever wait captured by reference must be declared before the Waiter.
  explicit Waiter(std::function<VelmoraError()> wait)
      : m_thread([this, wait] {
          // Stored before m_done, so once Done() is true, Result() is the value that the wait
          // returned.
          m_result = wait();
          m_done = true;
        }) {}
  // Blocks until the wait has returned, so each Waiter has to be released before its scope ends.
  ~Waiter() { m_thread.join(); }
  bool Done() const { return m_done.load(); }
  VelmoraError Result() const { return m_result.load(); }

 private:
  std::atomic<bool> m_done{false};
  // No test expects -99, so a result read before the wait has returned cannot match by chance.
  std::atomic<VelmoraError> m_result{-99};
  // Declared last because members are initialized in declaration order: both atomics must exist
  // before the thread writes to them.
  std::thread m_thread;
};

class ResponseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(manager.Create(), DAX_OK); }
  // On success two references exist, the returned one and the manager's. It uses EXPECT because
  // gtest's fatal assertions need a function returning void.
  ResponseRef Make(DaxIAPResponseFactory& factory) {
    ResponseRef r;
    EXPECT_EQ(factory.CreateResponse(&r), DAX_OK);
    return r;
  }
  DaxIAPResponseManager manager;
};

TEST_F(ResponseTest, OutcomesWaitsAndCancel) {
  struct Case {
    const char* name;
    std::function<void(ResponseRef&, DaxIAPResponseManager&)> before;  // before Wait
    bool waits;                                                        // Wait blocks at first
    // Called only when waits is true, so the other cases leave it null.
    std::function<void(ResponseRef&, DaxIAPResponseManager&)> release;  // while waiting
    VelmoraError expected;
  };
  const Case kCases[] = {
      {"outcome stored before Wait", [](ResponseRef& r, DaxIAPResponseManager&) { r->OperationResult(30); }, false,
       nullptr, 30},
      {"0 wakes a waiter", nullptr, true, [](ResponseRef& r, DaxIAPResponseManager&) { r->OperationResult(0); }, 0},
      {"negative outcome kept by the arithmetic shift",
       [](ResponseRef& r, DaxIAPResponseManager&) { r->OperationResult(-5); }, false, nullptr, -5},
      {"Cancel while waiting", nullptr, true, [](ResponseRef&, DaxIAPResponseManager& m) { m.Cancel(); },
       DAXERR_CANCELLED},
      {"Cancel after an untaken outcome replaces it",
       [](ResponseRef& r, DaxIAPResponseManager& m) {
         r->OperationResult(7);
         m.Cancel();
       },
       false, nullptr, DAXERR_CANCELLED},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Undoes the Cancel of an earlier case. The fourth case leaves the manager cancelled, and
    // without this the fifth could not create its response.
    manager.Enable();
    DaxIAPResponseFactory factory(&manager);
    ResponseRef r = Make(factory);
    if (c.before) c.before(r, manager);
    // The outcome is already stored, so Wait returns at once and can run on the test thread.
    if (!c.waits) {
      EXPECT_EQ(r->Wait(), c.expected);
    } else {
      Waiter waiter([&r] { return r->Wait(); });
      // Gives the thread time to enter Wait, so that a Wait returning without an outcome shows up
      // as Done.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(waiter.Done());
      c.release(r, manager);
      ASSERT_TRUE(Eventually([&] { return waiter.Done(); }));
      EXPECT_EQ(waiter.Result(), c.expected);
    }
    // The outcome was consumed: a second Wait blocks until the next one.
    Waiter second([&r] { return r->Wait(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(second.Done());
    // Also works in the cases that cancelled the manager: a cancellation is one outcome, taken by
    // one Wait, and the same response can deliver 3 afterwards.
    r->OperationResult(3);
    ASSERT_TRUE(Eventually([&] { return second.Done(); }));
    EXPECT_EQ(second.Result(), 3);
  }
}

TEST_F(ResponseTest, IsActiveAndCreateAfterCancel) {
  DaxIAPResponseFactory factory(&manager);
  ResponseRef a = Make(factory), b = Make(factory);
  EXPECT_TRUE(a->IsActive());
  ASSERT_EQ(manager.Cancel(), DAX_OK);
  EXPECT_TRUE(manager.IsCanceled());
  EXPECT_FALSE(a->IsActive());
  EXPECT_FALSE(b->IsActive());
  // Taking the cancelled outcome empties the slot, which is why the next check finds the response
  // active again.
  EXPECT_EQ(a->Wait(), DAXERR_CANCELLED);
  EXPECT_TRUE(a->IsActive()) << "an empty slot is active again";

  ResponseRef late;
  // The call reports an error and still fills the reference. Its count of 1 shows that the manager
  // kept none, and the two entries are still a and b.
  EXPECT_EQ(factory.CreateResponse(&late), DAXERR_CANCELLED);
  ASSERT_TRUE(late) << "the response is handed out, unregistered";
  EXPECT_EQ(late.control()->StrongCount(), 1);
  EXPECT_EQ(manager.EntryCount(), 2u);
  ASSERT_EQ(manager.Enable(), DAX_OK);
  ResponseRef again = Make(factory);
  EXPECT_EQ(again.control()->StrongCount(), 2) << "stored again after Enable";
  // The entries are a, b and again. Enable does not register late after the fact.
  EXPECT_EQ(manager.EntryCount(), 3u);
}

TEST_F(ResponseTest, OwnerIdsRemovalOrderAndDelete) {
  auto first = std::make_unique<DaxIAPResponseFactory>(&manager);
  DaxIAPResponseFactory second(&manager);
  EXPECT_EQ(first->OwnerId(), 1);
  EXPECT_EQ(second.OwnerId(), 2);
  // Created alternately, so removing the first factory's entries has to pick a1 and a2 from
  // between b1 and b2.
  ResponseRef a1 = Make(*first), b1 = Make(second), a2 = Make(*first), b2 = Make(second);
  first.reset();  // removes a1 and a2 only
  EXPECT_EQ(manager.EntryCount(), 2u);
  EXPECT_EQ(a1.control()->StrongCount(), 1) << "outlives the factory through its own reference";
  a1->OperationResult(0);  // stored, and nobody takes it
  manager.Cancel();
  // A stored 0 leaves a response active while a cancelled outcome does not, so this check tells
  // whether Cancel reached a1.
  EXPECT_TRUE(a1->IsActive()) << "a removed response is no longer reached by Cancel";
  // Takes the cancelled outcome, so the IsActive check after Delete can only fail if Delete itself
  // completed b1.
  EXPECT_EQ(b1->Wait(), DAXERR_CANCELLED);
  EXPECT_EQ(b2->Wait(), DAXERR_CANCELLED);

  ResponseRef kept = b1;
  ASSERT_EQ(manager.Delete(), DAX_OK);
  // The two references are b1 and kept; the manager's own is gone.
  EXPECT_EQ(b1.control()->StrongCount(), 2) << "released without being completed";
  EXPECT_TRUE(b1->IsActive());
  // The earlier Cancel does not survive Delete.
  EXPECT_FALSE(manager.IsCanceled());
  ASSERT_EQ(manager.Create(), DAX_OK);
  EXPECT_EQ(manager.Create(), DAXERR_NOT_AVAILABLE);
  DaxIAPResponseFactory third(&manager);
  EXPECT_EQ(third.OwnerId(), 1) << "owner ids restart after Delete";
}

TEST_F(ResponseTest, AllocationFailuresGive12AndLeaveTheManagerUsable) {
  LogCapture log;
  DaxIAPResponseFactory factory(&manager);
  uint64_t allocations = 0;
  {
    // Counts allocations while in scope, so the count is read before the block closes.
    dax_iap_test::CountingWindow window;
    ResponseRef r;
    ASSERT_EQ(factory.CreateResponse(&r), DAX_OK);
    allocations = window.Count();
  }
  ASSERT_EQ(allocations, 3u) << "response, control block, the registry's growth";
  struct Case {
    // Which allocation inside the window fails, counted from 1.
    uint64_t fail_at;
    const char* line;
    bool handed_out;
  };
  const Case kCases[] = {
      {1, "Error allocating DaxIAPCommandResponse: ", false},
      {2, "Error allocating DaxIAPCommandResponse: ", false},
      {3, "Error storing DaxIAPCommandResponse: ", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fail_at);
    log.Clear();
    // The first success and one per finished case add up: the third case starts with three
    // entries, and its third allocation is the registry growing from there. Adding or reordering
    // cases changes that number.
    uint32_t before = manager.EntryCount();
    ResponseRef r;
    VelmoraError err;
    {
      // Covers the call alone, so the assertions below can allocate freely.
      dax_iap_test::CountingWindow window(c.fail_at);
      err = factory.CreateResponse(&r);
    }
    EXPECT_EQ(err, DAXERR_OUT_OF_MEMORY);
    EXPECT_EQ(log.Count(c.line), 1u);
    EXPECT_EQ(static_cast<bool>(r), c.handed_out);
    EXPECT_EQ(manager.EntryCount(), before);
    ResponseRef ok;
    EXPECT_EQ(factory.CreateResponse(&ok), DAX_OK) << "usable afterwards";
  }
  EXPECT_EQ(factory.CreateResponse(nullptr), DAXERR_INVALID_ARG);
}

// Unlike a command response, a completion keeps its result: later waits return it again without
// blocking.
TEST(OpenCompletionTest, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(DaxIAPOpenCompletion&)> before;
    bool waits;
    std::function<void(DaxIAPOpenCompletion&)> release;
    VelmoraError expected;
  };
  const Case kCases[] = {
      {"SetResult(0) before the wait", [](DaxIAPOpenCompletion& c) { c.SetResult(0); }, false, nullptr, 0},
      {"cancel releases a pending wait", nullptr, true, [](DaxIAPOpenCompletion& c) { c.SetResult(14); }, 14},
      {"SetResult(1) keeps waiting", nullptr, true,
       [](DaxIAPOpenCompletion& c) {
         // A result of 1 counts as still pending. The waiter sleeps on until 113 arrives, and 113
         // is what it returns.
         c.SetResult(1);
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
         c.SetResult(113);
       },
       113},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DaxIAPOpenCompletion completion;
    ASSERT_EQ(completion.Create(), DAX_OK);
    if (c.before) c.before(completion);
    if (!c.waits) {
      EXPECT_EQ(completion.WaitToComplete(), c.expected);
    } else {
      Waiter waiter([&completion] { return completion.WaitToComplete(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(waiter.Done());
      c.release(completion);
      ASSERT_TRUE(Eventually([&] { return waiter.Done(); }));
      EXPECT_EQ(waiter.Result(), c.expected);
    }
    EXPECT_EQ(completion.WaitToComplete(), c.expected) << "the result stays";
  }

  DaxIAPOpenCompletion completion;
  ASSERT_EQ(completion.Create(), DAX_OK);
  completion.SetResult(30);
  EXPECT_EQ(completion.WaitToComplete(), 30);
  EXPECT_EQ(completion.WaitToComplete(), 30);
  EXPECT_EQ(completion.Create(), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(completion.WaitToComplete(), 30) << "a refused Create changes nothing";
  EXPECT_EQ(completion.Delete(), DAX_OK);
  EXPECT_EQ(completion.Delete(), DAX_OK);
  // Delete makes Create possible again, and the new round returns its own 0 instead of the earlier
  // 30.
  ASSERT_EQ(completion.Create(), DAX_OK);
  completion.SetResult(0);
  EXPECT_EQ(completion.WaitToComplete(), 0);
}

}  // namespace
