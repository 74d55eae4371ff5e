// The manager's timer: calls in the order they fall due, a cancelled one
// never runs (also while the thread waits for it), and stopping drops what
// is pending and waits for a call under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delayed_calls.h"
#include "wait_until.h"

namespace peer {
namespace media {
namespace {

using std::chrono::milliseconds;

TEST(DelayedCalls, RunInOrderCancelAndStop) {
  std::mutex mutex;
  std::vector<std::string> ran;
  auto record = [&](const std::string& name) {
    return [&, name] {
      std::lock_guard<std::mutex> lock(mutex);
      ran.push_back(name);
    };
  };
  DelayedCalls calls;
  // The thread waits for the only call; cancelled then, it never runs.
  const DelayedCalls::Ticket cancelled = calls.Schedule(milliseconds(500), record("cancelled"));
  std::this_thread::sleep_for(milliseconds(10));
  calls.Cancel(cancelled);
  calls.Schedule(milliseconds(60), record("late"));
  calls.Schedule(milliseconds(20), record("early"));
  calls.Schedule(milliseconds(20), record("early too"));
  ASSERT_TRUE(peer_test::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return ran.size() == 3;
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"early", "early too", "late"}));
  }
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(calls.pending(), 0u);

  // A call under way is waited for; pending ones are dropped.
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  calls.Schedule(milliseconds(0), [&] {
    entered = true;
    std::this_thread::sleep_for(milliseconds(100));
    finished = true;
  });
  calls.Schedule(milliseconds(10000), record("dropped"));
  ASSERT_TRUE(peer_test::WaitUntil([&] { return entered.load(); }));
  calls.Stop();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(calls.pending(), 0u);
  EXPECT_EQ(calls.Schedule(milliseconds(0), record("after stop")), 0u);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(ran.size(), 3u);
}

// Scheduling and cancelling from many threads while calls fall due, then
// the owner goes with calls pending (also under ThreadSanitizer).
TEST(DelayedCalls, ConcurrentUseAndDestruction) {
  std::atomic<int> ran{0};
  for (int round = 0; round < 20; ++round) {
    DelayedCalls calls;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&calls, &ran, t] {
        for (int i = 0; i < 50; ++i) {
          const DelayedCalls::Ticket ticket =
              calls.Schedule(milliseconds((i * 7 + t) % 5), [&ran] { ran.fetch_add(1); });
          if (i % 3 == 0) calls.Cancel(ticket);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_LE(ran.load(), 20 * 4 * 50);
}

}  // namespace
}  // namespace media
}  // namespace peer
