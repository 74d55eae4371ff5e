// Every object of the plug-in that makes a mutex, a condition or a thread,
// with each of those creations failing in turn: 12, nothing half made is
// used, and the object works once a later creation succeeds.

#include <gtest/gtest.h>

#include <string>

#include "DaxIAPAssistiveTouch.h"
#include "DaxIAPDevice.h"
#include "DaxIAPOpenCompletion.h"
#include "DaxIAPResponseUtils.h"
#include "DaxSharedMonitor.h"
#include "dax_iap_test_client.h"
#include "log_capture.h"
#include "primitive_failures.h"

namespace {

using dax_iap_test::LogCapture;
using dax_iap_test::PrimitiveWindow;
using dax_iap_test::RecordingClient;

const DaxLogEx::Description kTestLog = {"Velmora/iAP/test/primitives", "PrimitivesTest", 0};
const DaxLogEx::Logger s_log(kTestLog);

// Primitive creations made by run when none fails.
template <class F>
uint64_t CountPrimitives(F run) {
  // Passing 0 only counts. Elsewhere in these tests the argument is the 1-based number of the
  // creation that is to fail.
  dax_iap_test::StartPrimitiveWindow(0);
  run();
  return dax_iap_test::StopPrimitiveWindow();
}

// A first run without failures measures how many primitives Create makes. That number is then the
// loop bound, so each creation is the failing one exactly once.
TEST(PrimitiveFailureTest, MonitorCreateReportsEachMissingPrimitiveAndMakesItLater) {
  uint64_t made = CountPrimitives([] {
    DaxSharedMonitor monitor;
    EXPECT_EQ(monitor.Create(), DAX_OK);
  });
  ASSERT_EQ(made, 4u) << "the mutex and three conditions";
  for (uint64_t n = 1; n <= made; ++n) {
    SCOPED_TRACE(n);
    DaxSharedMonitor monitor;
    {
      PrimitiveWindow window(n);
      EXPECT_EQ(monitor.Create(), DAXERR_OUT_OF_MEMORY);
    }
    EXPECT_EQ(monitor.CreationResult(), DAXERR_OUT_OF_MEMORY);
    // The count of 1 holds for each n, so the failed Create went on past the missing primitive.
    // With n = 1 the mutex is missing, yet the three conditions were already made and are kept.
    EXPECT_EQ(CountPrimitives([&] { EXPECT_EQ(monitor.Create(), DAX_OK); }), 1u)
        << "a later Create makes only the missing one";
    monitor.Lock();
    // The exclusive lock is not recursive: even the thread that holds it is refused by TryLock.
    // The Unlock has to come before LockShared on this same thread.
    EXPECT_FALSE(monitor.TryLock());
    monitor.Unlock();
    monitor.LockShared();
    monitor.UnlockShared();
  }
}

TEST(PrimitiveFailureTest, HolderWithoutItsLocksRefusesEverything) {
  DaxIAPInPlaceExecutor executor;
  uint64_t made = CountPrimitives([&] {
    CallbackHolder<IDaxIAPAssistiveTouch> holder("IAPAssistiveTouch", &executor, s_log);
  });
  ASSERT_EQ(made, 5u) << "the activity lock and the monitor's four";
  DaxSharedRef<RecordingClient> client;
  ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&client), DAX_OK);
  for (uint64_t n = 1; n <= made; ++n) {
    SCOPED_TRACE(n);
    LogCapture log;
    // Start and Stop are called by hand because the holder has to outlive the window. A
    // PrimitiveWindow in its own block would end the holder's scope as well.
    dax_iap_test::StartPrimitiveWindow(n);
    CallbackHolder<IDaxIAPAssistiveTouch> holder("IAPAssistiveTouch", &executor, s_log);
    dax_iap_test::StopPrimitiveWindow();
    // The constructor cannot return an error, so the failure shows up here. The window is already
    // closed, yet Create still answers 12: unlike the monitor, the holder does not make a missing
    // lock later.
    EXPECT_EQ(holder.Create(&executor), DAXERR_OUT_OF_MEMORY);
    EXPECT_EQ(holder.SetCallbackInterface(DaxSharedRef<IDaxIAPAssistiveTouch>(client), 0), DAXERR_OUT_OF_MEMORY);
    EXPECT_FALSE(holder.HasCallback());
    EXPECT_EQ(holder.OnAssistiveTouchInformation(1), DAXERR_OUT_OF_MEMORY);
    EXPECT_EQ(client->CallCount(), 0u);
    // Both calls, and the destructor after them, have to get by without the missing lock. This
    // part of the test passes simply by returning.
    holder.ClearCallback();
    holder.Shutdown();
  }
}

TEST(PrimitiveFailureTest, ResponseManagerAndFactory) {
  DaxIAPResponseManager manager;
  {
    PrimitiveWindow window(1);
    EXPECT_EQ(manager.Create(), DAXERR_OUT_OF_MEMORY);
  }
  EXPECT_EQ(manager.NextOwnerId(), 0) << "nothing works without its mutex";
  EXPECT_EQ(manager.Cancel(), DAXERR_NOT_AVAILABLE);
  ASSERT_EQ(manager.Create(), DAX_OK) << "a later Create succeeds";

  uint64_t made = 0;
  {
    // The inner scope matters for the later EntryCount check. If this factory were still alive,
    // its stored response would be counted in the manager next to those of the second factory.
    DaxIAPResponseFactory counting(&manager);  // takes its response along when it goes
    made = CountPrimitives([&] {
      DaxSharedRef<DaxIAPCommandResponse> response;
      EXPECT_EQ(counting.CreateResponse(&response), DAX_OK);
    });
  }
  ASSERT_EQ(made, 2u) << "the response's mutex and condition";
  DaxIAPResponseFactory factory(&manager);
  for (uint64_t n = 1; n <= made; ++n) {
    SCOPED_TRACE(n);
    LogCapture log;
    DaxSharedRef<DaxIAPCommandResponse> response;
    {
      PrimitiveWindow window(n);
      EXPECT_EQ(factory.CreateResponse(&response), DAXERR_OUT_OF_MEMORY);
    }
    EXPECT_FALSE(response) << "no half-made response is handed out";
    EXPECT_EQ(manager.EntryCount(), 0u) << "nor stored";
    EXPECT_EQ(log.Count("Error creating DaxIAPCommandResponse"), 1u);
  }
  DaxSharedRef<DaxIAPCommandResponse> response;
  ASSERT_EQ(factory.CreateResponse(&response), DAX_OK);
  // The result is set before Wait, so the single test thread does not block. Wait hands back the
  // number given to OperationResult, here 7.
  response->OperationResult(7);
  EXPECT_EQ(response->Wait(), 7);
}

TEST(PrimitiveFailureTest, OpenCompletionHalfFailedCreateIsCleanedUpByDelete) {
  struct Case {
    const char* name;
    uint64_t fail_at;
    VelmoraError create_again;  // without Delete in between
  };
  const Case kCases[] = {
      {"the mutex fails", 1, DAX_OK},
      {"the condition fails: the mutex stays until Delete", 2, DAXERR_NOT_AVAILABLE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DaxIAPOpenCompletion completion;
    {
      PrimitiveWindow window(c.fail_at);
      EXPECT_EQ(completion.Create(), DAXERR_OUT_OF_MEMORY);
    }
    EXPECT_EQ(completion.SetResult(0), DAXERR_NOT_AVAILABLE);
    EXPECT_EQ(completion.WaitToComplete(), DAXERR_NOT_AVAILABLE) << "never waits on a missing condition";
    // After a failed mutex nothing is left, so a second Create starts afresh and succeeds. After a
    // failed condition the mutex still exists, and Create refuses until Delete has removed it.
    EXPECT_EQ(completion.Create(), c.create_again);
    EXPECT_EQ(completion.Delete(), DAX_OK);
    ASSERT_EQ(completion.Create(), DAX_OK);
    // SetResult has to come first: nobody else would complete the wait on this single thread. The
    // stored 30 comes back as the return value of WaitToComplete.
    ASSERT_EQ(completion.SetResult(30), DAX_OK);
    EXPECT_EQ(completion.WaitToComplete(), 30);
  }
}

TEST(PrimitiveFailureTest, ExecutorCreateFailsCleanlyAndCanBeCreatedAgain) {
  // The constructor makes every mutex and condition (the queue's too, so
  // that they outlive a Delete racing a late Execute); Create the thread.
  uint64_t made_by_constructor = CountPrimitives([] { CallbackExecutor executor; });
  ASSERT_EQ(made_by_constructor, 5u) << "call mutex and condition, queue mutex, work and empty conditions";
  for (uint64_t n = 1; n <= made_by_constructor; ++n) {
    SCOPED_TRACE("constructor, creation " + std::to_string(n));
    dax_iap_test::StartPrimitiveWindow(n);
    CallbackExecutor executor;
    dax_iap_test::StopPrimitiveWindow();
    // The constructor's failure is reported only here. Create does not repair it, so Execute stays
    // refused, and Delete must still cope with an executor that was not fully made.
    EXPECT_EQ(executor.Create(), DAXERR_OUT_OF_MEMORY);
    DaxIAPCallable* none = nullptr;
    EXPECT_EQ(executor.Execute("Test::Call", &none, 0), DAXERR_NOT_AVAILABLE);
    executor.Delete();
  }

  uint64_t made_by_create = CountPrimitives([] {
    CallbackExecutor executor;
    EXPECT_EQ(executor.Create(), DAX_OK);
    executor.Delete();
  });
  ASSERT_GE(made_by_create, 6u) << "five in the constructor and the thread";
  // Creations 1 to 5 belong to the constructor and were failed one by one above. Starting at 6
  // leaves only those made by Create, and the measured count is the end because a second try at
  // the thread can add one.
  for (uint64_t n = made_by_constructor + 1; n <= made_by_create; ++n) {
    SCOPED_TRACE("creation " + std::to_string(n));
    dax_iap_test::StartPrimitiveWindow(n);
    CallbackExecutor executor;
    VelmoraError err = executor.Create();
    dax_iap_test::StopPrimitiveWindow();
    if (err == DAX_OK) {
      executor.Delete();  // a thread made on a second try (normal scheduling)
      continue;
    }
    EXPECT_EQ(err, DAXERR_OUT_OF_MEMORY);
    DaxIAPCallable* none = nullptr;
    EXPECT_EQ(executor.Execute("Test::Call", &none, 0), DAXERR_NOT_AVAILABLE);
    // The same executor is used again without a Delete in between, so a failed Create must itself
    // undo what it had begun.
    ASSERT_EQ(executor.Create(), DAX_OK) << "a failed Create leaves nothing behind";
    EXPECT_EQ(executor.Execute("Test::Call", &none, 1), DAX_OK);
    executor.Delete();
  }
}

}  // namespace
