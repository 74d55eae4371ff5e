/*
 * Checks how tasks reach the UI thread: from a worker, in posting order, after a delay, across a
 * shutdown, and in a message loop on the calling thread. Tasks write into a reference-counted
 * Journal, which also notes whether each entry was made on the UI thread and wakes a waiting test.
 * The bound closures hold references to the journal, so it lives as long as a queued task may need
 * it. The fixture starts a separate UI thread for each of its tests, while the loop test starts
 * and stops its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "include/base/cef_bind.h"
#include "include/cef_app.h"
#include "include/cef_task.h"
#include "include/cef_trace.h"
#include "include/wrapper/cef_closure_task.h"
#include "include/wrapper/cef_helpers.h"

namespace {

// Upper limit of a wait; it costs time just when a test fails, since the wait ends as soon as the
// entries are there.
constexpr auto kGenerousWait = std::chrono::seconds(30);

// What the UI tasks saw, with a wait for a number of entries.
class Journal : public virtual CefBase {
 public:
  void Add(int entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    // Asked on the thread that calls Add. Both vectors grow under one lock, so equal indexes
    // describe the same call.
    on_ui_.push_back(CefCurrentlyOn(TID_UI));
    changed_.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers entries added before the wait began; false means that the time ran
    // out.
    return changed_.wait_for(lock, kGenerousWait, [&] { return entries_.size() >= count; });
  }
  std::vector<int> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::vector<bool> on_ui() {
    std::lock_guard<std::mutex> lock(mutex_);
    return on_ui_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> entries_;
  std::vector<bool> on_ui_;
  IMPLEMENT_REFCOUNTING(Journal);
};

void AddEntry(CefRefPtr<Journal> journal, int entry) { journal->Add(entry); }

void AddElapsed(CefRefPtr<Journal> journal, int64 posted_us) {
  CEF_REQUIRE_UI_THREAD();
  // Microseconds become whole milliseconds, rounded down: 30999 gives 30.
  journal->Add(static_cast<int>((CefNowFromSystemTraceTime() - posted_us) / 1000));
}

class CefUiThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CefInitializeUIThread(true)); }
  void TearDown() override { CefShutdownUIThread(); }
};

TEST_F(CefUiThreadTest, TaskFromWorkerRunsOnUiThread) {
  CefRefPtr<Journal> journal = new Journal();
  EXPECT_FALSE(CefCurrentlyOn(TID_UI));
  std::thread worker([journal] {
    EXPECT_FALSE(CefCurrentlyOn(TID_UI));
    EXPECT_TRUE(CefPostTask(TID_UI, base::Bind(&AddEntry, journal, 7)));
  });
  worker.join();
  ASSERT_TRUE(journal->WaitFor(1));
  EXPECT_EQ(journal->entries(), std::vector<int>{7});
  EXPECT_EQ(journal->on_ui(), std::vector<bool>{true});
}

TEST_F(CefUiThreadTest, TasksKeepTheirOrder) {
  CefRefPtr<Journal> journal = new Journal();
  std::vector<int> expected;
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(CefPostTask(TID_UI, base::Bind(&AddEntry, journal, i)));
    expected.push_back(i);
  }
  ASSERT_TRUE(journal->WaitFor(expected.size()));
  EXPECT_EQ(journal->entries(), expected);
}

TEST_F(CefUiThreadTest, DelayedTaskRunsNoEarlierThanItsDelay) {
  CefRefPtr<Journal> journal = new Journal();
  // Longest first, so that posting order and due order differ.
  const int64 delays_ms[] = {100, 30, 0};
  for (int64 delay : delays_ms) {
    // Bind stores the clock reading now, so AddElapsed measures from just before the post.
    ASSERT_TRUE(CefPostDelayedTask(
        TID_UI, base::Bind(&AddElapsed, journal, CefNowFromSystemTraceTime()), delay));
  }
  ASSERT_TRUE(journal->WaitFor(3));
  std::vector<int> elapsed = journal->entries();
  // Run in order of due time: 0, 30, 100 ms.
  EXPECT_GE(elapsed[0], 0);
  EXPECT_GE(elapsed[1], 30);
  EXPECT_GE(elapsed[2], 100);
}

TEST_F(CefUiThreadTest, ShutdownDropsPendingTasksAndRefusesNewOnes) {
  CefRefPtr<Journal> journal = new Journal();
  ASSERT_TRUE(CefPostDelayedTask(TID_UI, base::Bind(&AddEntry, journal, 1), 3600 * 1000));
  EXPECT_FALSE(journal->HasOneRef());  // the queued closure holds a reference
  CefShutdownUIThread();
  // Shutdown destroyed the task without running it, which released the closure's reference.
  EXPECT_TRUE(journal->HasOneRef());
  EXPECT_FALSE(CefPostTask(TID_UI, base::Bind(&AddEntry, journal, 2)));
  EXPECT_TRUE(journal->entries().empty());
  EXPECT_FALSE(CefPostTask(TID_IO, base::Bind(&AddEntry, journal, 3)));  // never up
  ASSERT_TRUE(CefInitializeUIThread(true));  // for TearDown
  EXPECT_FALSE(CefInitializeUIThread(true));
}

TEST(CefUiMessageLoopTest, RunsOnTheCallingThreadUntilQuit) {
  // With false no thread is started: this thread becomes the UI thread, and its tasks wait for
  // CefRunMessageLoop.
  ASSERT_TRUE(CefInitializeUIThread(false));
  CefRefPtr<Journal> journal = new Journal();
  // Posted before the loop runs: kept until it does.
  ASSERT_TRUE(CefPostTask(TID_UI, base::Bind(&AddEntry, journal, 1)));
  // Waiting for entry 1 makes sure that the loop is running before the rest is posted. The quit
  // goes in last, so entry 2 runs before it.
  std::thread worker([journal] {
    ASSERT_TRUE(journal->WaitFor(1));
    CefPostTask(TID_UI, base::Bind(&AddEntry, journal, 2));
    CefPostTask(TID_UI, base::Bind(&CefQuitMessageLoop));
  });
  CefRunMessageLoop();
  worker.join();
  EXPECT_FALSE(CefCurrentlyOn(TID_UI));
  CefShutdownUIThread();
  EXPECT_EQ(journal->entries(), (std::vector<int>{1, 2}));
  EXPECT_EQ(journal->on_ui(), (std::vector<bool>{true, true}));
}

}  // namespace
